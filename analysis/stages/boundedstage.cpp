// The bounded stage: the runs over the graph, the gates' own diagrams and the union of the kept sets.
#include "boundedstage.h"

#include "boundedvalue.h"
#include "setfamily.h"
#include "worklimit.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// Sets whose diagram is built in one balanced fold before it joins the union.
constexpr std::size_t kUnionChunk = 64;
// Widens a bound taken from a difference of two computed probabilities by more than their rounding.
constexpr double kSlack = 1.0 + 1e-12;

} // namespace

BoundedOutgrownError::BoundedOutgrownError(std::uint64_t work, std::size_t events)
    : OutgrownError("Out of memory. The cut sets within the cut-offs took more than " + std::to_string(work)
                    + " steps and held up to " + std::to_string(events)
                    + " events; a larger minProbability or a smaller maxOrder gives an answer.")
{ }

// Keeps references to the manager and the graph, so both must outlive the stage. The parameter
// `probabilities` has been moved from by the time the body runs, which is why the sizes come from
// the member. One XOR gate or negated argument anywhere makes the graph non-monotone; the plain
// bounds and contexts then stay empty, which also switches off the context limits in runPass.
BoundedStage::BoundedStage(BddManager &manager, const TreeGraph &graph, std::vector<double> probabilities,
                           const Budgets &budgets, const std::vector<int> &order)
    : bdd(manager), graph(graph), probability(std::move(probabilities)), budgets(budgets)
{
    EventLevels levels = eventLevels(order, probability.size());
    eventAt = std::move(levels.eventAt);
    levelOf = std::move(levels.levelOf);
    // Rounds up to whole 64-bit words: 64 events take 1 word, 65 take 2.
    words = (probability.size() + 63) / 64;
    supports = eventSupports(graph, words);
    const std::size_t nodes = graph.nodes().size();
    for (const TreeGraph::Node &node : graph.nodes()) {
        if (node.kind == TreeGraph::Kind::Xor)
            monotone = false;
        for (const TreeGraph::Literal arg : node.args)
            if (TreeGraph::isNegated(arg))
                monotone = false;
    }
    // A negated top is not monotone, unless it is the constant false.
    if (TreeGraph::isNegated(graph.top()) && graph.top() != TreeGraph::kFalse)
        monotone = false;
    if (monotone) {
        plainUpper.assign(nodes, 1.0);
        for (std::size_t n = 0; n < nodes; ++n)
            plainUpper[n] = upperGiven(int(n), nullptr, nullptr);
        plainFewest.assign(nodes, 0);
        for (std::size_t n = 0; n < nodes; ++n)
            plainFewest[n] = fewestGiven(int(n), nullptr, nullptr);
        computeContexts();
    }
}

BoundedStage::~BoundedStage() = default;

// Goes through the nodes in index order, arguments before the gates that use them, and combines
// the finished diagrams. The diagrams are local and released on return; only the probabilities
// stay. When the work or the memory runs out, the loop ends quietly and the gates done so far keep
// their results.
void BoundedStage::encodeGates(std::uint64_t work)
{
    const std::size_t nodes = graph.nodes().size();
    // -1 marks a gate without a diagram; the readers test for >= 0, since 0 is a valid
    // probability.
    exactProbability.assign(nodes, -1.0);
    // The loop below looks arguments up by node and ignores their sign, which is right only where
    // no argument is negated.
    if (!monotone)
        return;
    std::vector<Bdd> diagram(nodes);
    std::vector<std::uint8_t> built(nodes, 0);
    const WorkLimit limit(work);
    try {
        for (std::size_t n = 0; n < nodes; ++n) {
            bdd.checkpoint();
            const TreeGraph::Node &node = graph.node(int(n));
            switch (node.kind) {
            case TreeGraph::Kind::True:
                diagram[n] = bdd.one();
                break;
            case TreeGraph::Kind::Event:
                diagram[n] = bdd.variable(BddManager::kReservedVariables + levelOf[std::size_t(node.event)]);
                break;
            case TreeGraph::Kind::And:
            case TreeGraph::Kind::Or: {
                const bool conjoined = node.kind == TreeGraph::Kind::And;
                // Starts from the neutral element, so an AND without arguments is true and an OR
                // without arguments is false.
                Bdd f = conjoined ? bdd.one() : bdd.zero();
                bool all = true;
                for (const TreeGraph::Literal l : node.args) {
                    const auto c = std::size_t(TreeGraph::nodeOf(l));
                    // An argument without a diagram leaves this gate without one too, and so every
                    // AND or OR above it.
                    if (!built[c]) {
                        all = false;
                        break;
                    }
                    f = conjoined ? bdd.conjunction(f, diagram[c]) : bdd.disjunction(f, diagram[c]);
                }
                if (!all)
                    continue;
                diagram[n] = f;
                break;
            }
            // Vote gates are not encoded; the `continue` goes on to the next node and skips the
            // marking as built below the switch.
            case TreeGraph::Kind::Vote:
            case TreeGraph::Kind::Xor:
                continue;
            }
            built[n] = 1;
            exactProbability[n] = probabilityOf(diagram[n]);
        }
    } catch (const WorkBudgetExceeded &) {
    } catch (const PackageError &) { }
}

// Joins the sets heaviest first, in chunks folded pairwise, so that the part reached before the
// work runs out covers the heaviest sets. No sets give probability 0, and a set without events
// makes the union certain.
double BoundedStage::unionProbability(const EventSets &sets, std::uint64_t work, bool &complete)
{
    complete = true;
    std::vector<std::uint32_t> order(sets.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return sets.weights[x] > sets.weights[y]; });
    Bdd all = bdd.zero();
    const WorkLimit limit(work);
    try {
        // With 150 sets the chunks hold 64, 64 and 22 sets.
        for (std::size_t first = 0; first < order.size(); first += kUnionChunk) {
            bdd.checkpoint();
            std::vector<Bdd> level;
            for (std::size_t i = first; i < std::min(order.size(), first + kUnionChunk); ++i) {
                const std::uint32_t s = order[i];
                // From the lowest level up, each step puts one variable on top.
                std::vector<int> levels;
                for (std::uint32_t k = sets.begin(s); k < sets.ends[s]; ++k)
                    levels.push_back(levelOf[sets.events[k]]);
                std::sort(levels.begin(), levels.end());
                Bdd set = bdd.one();
                for (std::size_t k = levels.size(); k-- > 0;)
                    set = bdd.conjunction(bdd.variable(BddManager::kReservedVariables + levels[k]), set);
                level.push_back(set);
            }
            // Halves the list each round, carrying an odd last diagram over: 22, 11, 6, 3, 2, 1.
            // This keeps the operands of a disjunction similar in the number of sets they cover.
            while (level.size() > 1) {
                std::vector<Bdd> up;
                for (std::size_t i = 0; i + 1 < level.size(); i += 2)
                    up.push_back(bdd.disjunction(level[i], level[i + 1]));
                if (level.size() % 2 == 1)
                    up.push_back(level.back());
                level.swap(up);
            }
            // `all` changes only once a chunk is complete, so an exception inside a chunk leaves
            // the union of the chunks before it, still a valid lower bound. Running out in the
            // first chunk gives 0.
            all = bdd.disjunction(all, level.front());
        }
    } catch (const WorkBudgetExceeded &) {
        complete = false;
    } catch (const PackageError &) {
        complete = false;
    }
    return probabilityOf(all);
}

// Walks the diagram with an explicit stack, children before parents, and computes each node once,
// so shared nodes cost nothing extra and a deep diagram needs no recursion. The terminals have ids
// 0 and 1, which are also their probabilities.
double BoundedStage::probabilityOf(const Bdd &f) const
{
    // One node at a time: each variable is an event of the reached ones.
    std::unordered_map<int, double> memo;
    std::vector<std::pair<int, bool>> stack {{f.id(), false}};
    while (!stack.empty()) {
        // Taken by value: the pushes below may reallocate the stack, and the pop destroys the
        // entry.
        auto [node, expanded] = stack.back();
        // Two parents can push the same node before it is computed; the later entry is dropped
        // here.
        if (node < 2 || memo.count(node)) {
            stack.pop_back();
            continue;
        }
        const int low = BddManager::low(node), high = BddManager::high(node);
        if (!expanded) {
            stack.back().second = true;
            stack.push_back({low, false});
            stack.push_back({high, false});
            continue;
        }
        stack.pop_back();
        const auto of = [&](int g) { return g < 2 ? double(g) : memo.at(g); };
        const double p = probability[std::size_t(
            eventAt[std::size_t(BddManager::topVariable(node) - BddManager::kReservedVariables)])];
        // Splits on the event, which is independent of those below it. For "a or b" with
        // probabilities 0.1 and 0.2, the node of b gives 0.2 and that of a gives 0.9 * 0.2 + 0.1 *
        // 1 = 0.28.
        memo.emplace(node, (1.0 - p) * of(low) + p * of(high));
    }
    return f.id() < 2 ? double(f.id()) : memo.at(f.id());
}

// Makes two sweeps. The first goes from the top down and marks the literals needed, counting their
// uses; the second goes from the bottom up, builds each value, and frees it after its last use.
// Literal 2n is node n, 2n + 1 its negation. The caller must have sized and seeded `needed`,
// `wanted` and `intervals`.
void BoundedStage::runPass(Pass &pass)
{
    const std::size_t literals = graph.nodes().size() * 2;
    pass.uses.assign(literals, 0);
    pass.values.clear();
    pass.values.resize(literals);
    pass.summarised.assign(literals, 0);
    // Downward, so every user of a literal has marked it before its own node is visited.
    for (std::size_t n = graph.nodes().size(); n-- > 0;) {
        const TreeGraph::Node &node = graph.node(int(n));
        for (const bool negated : {false, true}) {
            if (!pass.needed[2 * n + (negated ? 1 : 0)])
                continue;
            if (node.kind == TreeGraph::Kind::Event && negated)
                continue;
            for (const TreeGraph::Literal l : node.args) {
                // A negated AND, OR or vote gate passes the negation on to its arguments, so it
                // needs one sign of each; an XOR needs both signs whichever way it is taken
                // itself.
                const bool both = node.kind == TreeGraph::Kind::Xor;
                for (const bool flip : {false, true}) {
                    if (!both && flip != negated)
                        continue;
                    const auto child = std::size_t(flip ? TreeGraph::negation(l) : l);
                    pass.needed[child] = 1;
                    ++pass.uses[child];
                }
            }
        }
    }
    // Reads the literal's value, so it must run before release frees it. The flag keeps a literal
    // from being summarised twice.
    const auto summarise = [&](std::size_t literal) {
        if (!pass.wanted[literal] || pass.summarised[literal])
            return;
        pass.summarised[literal] = 1;
        const Value &v = *pass.values[literal];
        const bool top = literal == std::size_t(graph.top());
        bool complete = false;
        const double exact
            = unionProbability(v.kept, top ? budgets.unionWork : budgets.gateUnionWork, complete);
        LiteralInterval &interval = pass.intervals[literal];
        interval.lower = exact;
        // With a complete union of 0.020 and a residual of 0.001 the upper bound is 0.021. If the
        // union stopped early, its result is only a lower bound, so keptUpper takes its place in
        // the sum.
        interval.upper = std::min({1.0, (complete ? exact : v.keptUpper) + v.residual, v.exactUpper});
        interval.estimate = std::clamp(v.keptUpper, interval.lower, interval.upper);
        if (top)
            pass.topOfSets = {exact, std::min(1.0, (complete ? exact : v.keptUpper) + v.residual), 0.0};
        // A gate whose own diagram was built has its probability: the interval is that point.
        const std::size_t n = literal / 2;
        // Even literals only: the stored probability is that of the node itself, not of its
        // negation. `interval` is a reference, so this overwrites the entry in the pass, while
        // topOfSets keeps the figures from the sets.
        if (literal % 2 == 0 && n < exactProbability.size() && exactProbability[n] >= 0.0)
            interval = {exactProbability[n], exactProbability[n], exactProbability[n]};
    };
    const auto release = [&](std::size_t literal) {
        if (--pass.uses[literal] > 0)
            return;
        summarise(literal);
        // The top's value stays, because run moves its kept sets out after the pass.
        if (literal != std::size_t(graph.top())) {
            pass.liveLiterals -= std::min(pass.liveLiterals, pass.values[literal]->kept.events.size());
            pass.values[literal].reset();
        }
    };
    for (std::size_t n = 0; n < graph.nodes().size(); ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        for (const bool negated : {false, true}) {
            const std::size_t literal = 2 * n + (negated ? 1 : 0);
            if (!pass.needed[literal])
                continue;
            bdd.checkpoint();
            // A set of a node of a monotone tree that cannot make a set of the top within the cut-offs
            // is dropped as it is made: its weight stays in the residual like that of any other.
            const bool inContext = context && !negated && n < contextWeight.size();
            // The limits are set anew for each literal, since the context differs from node to
            // node.
            pass.minWeight = pass.cutOff.minProbability;
            pass.longest = pass.cutOff.maxOrder == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : pass.cutOff.maxOrder;
            if (inContext) {
                // With a cut-off of 1e-9 and a context weight of 0.01, a set here must weigh about
                // 1e-7 to matter at the top. The slack lowers the limit slightly, so rounding does
                // not drop a borderline set. A context weight of 0 means that no set can matter,
                // hence infinity.
                if (pass.minWeight > 0.0)
                    pass.minWeight = contextWeight[n] > 0.0 ? pass.minWeight / (contextWeight[n] * kSlack)
                                                            : std::numeric_limits<double>::infinity();
                // With maxOrder 5 and at least 2 more events from the context, 3 are left for a
                // set here. The comparison keeps the unsigned subtraction from wrapping.
                if (pass.cutOff.maxOrder > 0)
                    pass.longest = contextOrder[n] < pass.longest ? pass.longest - contextOrder[n] : 0;
            }
            pass.values[literal] = valueOf(pass, int(n), negated);
            if (inContext)
                dropOutOfContext(pass, *pass.values[literal]);
            if (!negated) {
                Value &v = *pass.values[literal];
                v.conjuncts = {int(n)};
                // Where the gate's own diagram is known, what its kept sets miss is at most its
                // probability less a lower bound of theirs.
                if (n < exactProbability.size() && exactProbability[n] >= 0.0 && v.residual > 0.0) {
                    bool complete = false;
                    // `complete` needs no check: a union cut short is smaller, which only makes
                    // the difference, and so the bound, larger. With an exact 0.050 and a kept
                    // 0.048, at most about 0.002 is missing.
                    const double kept = unionProbability(v.kept, budgets.gateUnionWork, complete);
                    v.residual = std::min(v.residual, std::max(0.0, exactProbability[n] - kept) * kSlack);
                    v.exactUpper = std::min(1.0, exactProbability[n] * kSlack);
                }
            }
            // Counted before the arguments are released, so the limit applies to the moment when a
            // value and its arguments are held together.
            pass.liveLiterals += pass.values[literal]->kept.events.size();
            if (pass.liveLiterals > budgets.mostLiterals)
                throw FamilyOverflow();
            if (node.kind == TreeGraph::Kind::Event && negated)
                continue;
            // Must mirror the counting in the first sweep exactly; otherwise a value would be
            // freed while still in use, or never.
            for (const TreeGraph::Literal l : node.args) {
                const bool both = node.kind == TreeGraph::Kind::Xor;
                for (const bool flip : {false, true})
                    if (both || flip == negated)
                        release(std::size_t(flip ? TreeGraph::negation(l) : l));
            }
            // The top or a wanted literal that no gate uses never reaches release, so it is
            // summarised here.
            if (pass.uses[literal] == 0)
                summarise(literal);
        }
    }
}

// Runs the upper relaxation, and the lower one only where negation is involved, then merges the
// intervals. The upper pass must come first, as the lower one caps its result by the upper bound
// already stored.
BoundedStage::Outcome BoundedStage::run(const BoundedCutOff &cutOff,
                                        const std::vector<TreeGraph::Literal> &wanted)
{
    const std::size_t literals = graph.nodes().size() * 2;
    // Reset before any work, so that the counters describe this run even if it throws.
    runWork = 0;
    runEvents = 0;
    Outcome outcome;
    std::vector<LiteralInterval> upper;
    std::vector<LiteralInterval> lower;
    bool dropped = false;
    // A negated literal is relaxed both ways, so it needs the lower pass too.
    const bool relaxed = !monotone || std::any_of(wanted.begin(), wanted.end(), [](TreeGraph::Literal l) {
        // The constant false is written as a negated literal but needs no relaxation.
        return TreeGraph::isNegated(l) && l != TreeGraph::kFalse;
    });
    for (const Relaxation relaxation : {Relaxation::Upper, Relaxation::Lower}) {
        if (!relaxed && relaxation == Relaxation::Lower)
            break;
        Pass pass;
        pass.relaxation = relaxation;
        pass.cutOff = cutOff;
        pass.needed.assign(literals, 0);
        pass.wanted.assign(literals, 0);
        pass.intervals.assign(literals, LiteralInterval());
        pass.needed[std::size_t(graph.top())] = 1;
        pass.wanted[std::size_t(graph.top())] = 1;
        for (const TreeGraph::Literal l : wanted) {
            pass.needed[std::size_t(l)] = 1;
            pass.wanted[std::size_t(l)] = 1;
        }
        runPass(pass);
        outcome.work += pass.work;
        dropped = dropped || pass.dropped;
        if (relaxation == Relaxation::Upper) {
            // The sets come from the upper pass alone; the lower pass contributes only lower
            // bounds.
            outcome.sets = std::move(pass.values[std::size_t(graph.top())]->kept);
            upper = std::move(pass.intervals);
            outcome.setsTop = pass.topOfSets;
        } else {
            lower = std::move(pass.intervals);
            outcome.setsTop.lower = std::min(pass.topOfSets.lower, outcome.setsTop.upper);
        }
    }
    const auto combined = [&](TreeGraph::Literal l) {
        LiteralInterval interval = upper[std::size_t(l)];
        if (relaxed) {
            // The upper pass bounds a function that is at least the real one, so its lower end
            // need not hold for the real one and is replaced. An upper pass of 0.02 to 0.03 with a
            // lower pass starting at 0.01 gives 0.01 to 0.03.
            interval.lower = std::min(lower[std::size_t(l)].lower, interval.upper);
            interval.estimate = std::clamp(interval.estimate, interval.lower, interval.upper);
        }
        return interval;
    };
    outcome.top = combined(graph.top());
    // One entry per request, so a literal asked for twice appears twice.
    for (const TreeGraph::Literal l : wanted)
        outcome.wanted.push_back(combined(l));
    outcome.whole = !relaxed && !dropped;
    return outcome;
}
