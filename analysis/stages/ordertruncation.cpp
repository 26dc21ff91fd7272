// Minimal cut sets within an order cut-off as truncated zero-suppressed families, gate by gate.
#include "ordertruncation.h"
#include "worklimit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>

namespace {

// More events than any set can hold: what a node that makes no set within the order needs.
constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max() / 2;
// The operations' cache at first.
constexpr std::size_t kFewestCacheSlots = std::size_t(1) << 12;
// The walks round each product and sum on their own; the interval's ends move outwards by far more.
constexpr double kRounding = 1e-12;
// Sets are pruned a little below the weight cut-off, so that no rounding drops one the exact test keeps.
constexpr double kWeightSlack = 1e-9;

} // namespace

OrderTruncationOutgrown::OrderTruncationOutgrown(std::uint64_t work, std::size_t nodes)
    : OutgrownError("Out of memory. The cut sets within the order took more than " + std::to_string(work)
                    + " steps and " + std::to_string(nodes)
                    + " family nodes; a smaller maxOrder gives an answer.")
{ }

OrderTruncation::OrderTruncation(BddManager &manager, const TreeGraph &graph,
                                 const std::vector<EventInfo> &events, const std::vector<int> &order)
    : bdd(manager), graph(graph), eventAt(order)
{
    if (eventAt.size() != events.size()) {
        eventAt.resize(events.size());
        std::iota(eventAt.begin(), eventAt.end(), 0);
    }
    variableOf.assign(events.size(), 0);
    probabilityAt.assign(events.size(), 0.0);
    for (std::size_t v = 0; v < eventAt.size(); ++v) {
        variableOf[std::size_t(eventAt[v])] = int(v);
        probabilityAt[v] = events[std::size_t(eventAt[v])].probability;
    }
}

OrderTruncation::~OrderTruncation() = default;

bool OrderTruncation::applies(const TreeGraph &graph, const std::vector<TreeGraph::Literal> &wanted)
{
    // The constant false is a negated literal, and monotone all the same.
    if (TreeGraph::isNegated(graph.top()) && graph.top() != TreeGraph::kFalse)
        return false;
    for (const TreeGraph::Literal l : wanted)
        if (TreeGraph::isNegated(l) && l != TreeGraph::kFalse)
            return false;
    for (const TreeGraph::Node &node : graph.nodes()) {
        if (node.kind == TreeGraph::Kind::Xor)
            return false;
        for (const TreeGraph::Literal arg : node.args)
            if (TreeGraph::isNegated(arg))
                return false;
    }
    return true;
}

std::uint32_t OrderTruncation::fewestOutside(int node, const std::uint64_t *outside,
                                             std::unordered_map<int, std::uint32_t> &memo) const
{
    const TreeGraph::Node &n = graph.node(node);
    if (n.kind == TreeGraph::Kind::True)
        return 0;
    if (n.kind == TreeGraph::Kind::Event)
        return (outside[std::size_t(n.event) / 64] >> (n.event % 64)) & 1 ? 0 : 1;
    // A cone that meets none of the free events needs what it needs on its own.
    const std::uint64_t *bits = supports.data() + std::size_t(node) * words;
    bool meets = false;
    for (std::size_t w = 0; w < words && !meets; ++w)
        meets = (bits[w] & outside[w]) != 0;
    if (!meets)
        return fewest[std::size_t(node)];
    const auto found = memo.find(node);
    if (found != memo.end())
        return found->second;
    std::vector<std::uint32_t> each;
    for (const TreeGraph::Literal arg : n.args)
        each.push_back(fewestOutside(TreeGraph::nodeOf(arg), outside, memo));
    const std::uint32_t result = combinedFewest(n, each);
    memo.emplace(node, result);
    return result;
}

std::uint32_t OrderTruncation::combinedFewest(const TreeGraph::Node &node,
                                              std::vector<std::uint32_t> each) const
{
    // Arguments over disjoint events add up; arguments that share events need at least the most any
    // of them needs, as one set of events may serve them all.
    std::sort(each.begin(), each.end());
    const bool disjoint = disjointArgs[std::size_t(&node - graph.nodes().data())] != 0;
    std::size_t needed = each.size();
    if (node.kind == TreeGraph::Kind::Or) {
        if (each.empty())
            return kNever;
        needed = 1;
    } else if (node.kind == TreeGraph::Kind::Vote) {
        if (node.threshold > int(each.size()))
            return kNever;
        needed = std::size_t(std::max(node.threshold, 0));
    }
    if (needed == 0)
        return 0;
    if (!disjoint)
        return each[needed - 1];
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < needed; ++i)
        sum = std::min(kNever, sum + each[i]);
    return sum;
}

void OrderTruncation::computeContexts(const std::vector<std::uint8_t> &needed)
{
    const std::size_t nodes = graph.nodes().size();
    words = (eventAt.size() + 63) / 64;
    supports = eventSupports(graph, words);
    disjointArgs.assign(nodes, 0);
    std::vector<std::uint64_t> seen(words);
    for (std::size_t n = 0; n < nodes; ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        std::fill(seen.begin(), seen.end(), 0);
        bool disjoint = true;
        for (const TreeGraph::Literal arg : node.args) {
            const std::uint64_t *child = supports.data() + std::size_t(TreeGraph::nodeOf(arg)) * words;
            for (std::size_t w = 0; w < words; ++w) {
                disjoint = disjoint && (seen[w] & child[w]) == 0;
                seen[w] |= child[w];
            }
        }
        disjointArgs[n] = disjoint ? 1 : 0;
    }
    fewest.assign(nodes, 0);
    for (std::size_t n = 0; n < nodes; ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        if (node.kind == TreeGraph::Kind::Event) {
            fewest[n] = 1;
        } else if (node.kind != TreeGraph::Kind::True) {
            std::vector<std::uint32_t> each;
            for (const TreeGraph::Literal arg : node.args)
                each.push_back(fewest[std::size_t(TreeGraph::nodeOf(arg))]);
            fewest[n] = combinedFewest(node, each);
        }
    }
    // context[c]: at least this many events beside those of c's cone are in any minimal cut set of the
    // top that a minimal set of c is part of, over every way up; every wanted gate keeps all its sets.
    context.assign(nodes, kNever);
    context[std::size_t(TreeGraph::nodeOf(graph.top()))] = 0;
    for (std::size_t n = nodes; n-- > 0;) {
        if (!needed[n] || context[n] == kNever)
            continue;
        const TreeGraph::Node &node = graph.node(int(n));
        if (node.kind == TreeGraph::Kind::Or) {
            for (const TreeGraph::Literal arg : node.args) {
                std::uint32_t &c = context[std::size_t(TreeGraph::nodeOf(arg))];
                c = std::min(c, context[n]);
            }
            continue;
        }
        for (std::size_t a = 0; a < node.args.size(); ++a) {
            const int child = TreeGraph::nodeOf(node.args[a]);
            std::uint32_t &c = context[std::size_t(child)];
            if (c <= context[n])
                continue;
            // The other arguments, with the events of the child's cone free.
            std::unordered_map<int, std::uint32_t> memo;
            const std::uint64_t *free = supports.data() + std::size_t(child) * words;
            std::vector<std::uint32_t> others;
            for (std::size_t b = 0; b < node.args.size(); ++b)
                if (b != a)
                    others.push_back(fewestOutside(TreeGraph::nodeOf(node.args[b]), free, memo));
            // An AND needs all the others, a vote gate its threshold less one of them.
            std::vector<std::uint32_t> sorted = others;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t need = node.kind == TreeGraph::Kind::Vote
                ? std::size_t(std::clamp<int>(node.threshold - 1, 0, int(sorted.size())))
                : sorted.size();
            std::uint32_t extra = 0;
            if (need > 0) {
                if (disjointArgs[n]) {
                    for (std::size_t i = 0; i < need; ++i)
                        extra = std::min(kNever, extra + sorted[i]);
                } else {
                    extra = sorted[need - 1];
                }
            }
            c = std::min(c, std::min(kNever, context[n] + extra));
        }
    }
}

std::vector<OrderTruncation::Id> OrderTruncation::buildFamilies(const std::vector<TreeGraph::Literal> &wanted)
{
    const std::size_t nodes = graph.nodes().size();
    std::vector<std::uint8_t> needed(nodes, 0);
    needed[std::size_t(TreeGraph::nodeOf(graph.top()))] = 1;
    for (const TreeGraph::Literal l : wanted)
        needed[std::size_t(TreeGraph::nodeOf(l))] = 1;
    // Arguments come before their gates.
    for (std::size_t n = nodes; n-- > 0;)
        if (needed[n])
            for (const TreeGraph::Literal arg : graph.node(int(n)).args)
                needed[std::size_t(TreeGraph::nodeOf(arg))] = 1;

    computeContexts(needed);

    std::vector<Id> family(nodes, SetFamilies::kEmpty);
    const auto of = [&](TreeGraph::Literal l) { return family[std::size_t(TreeGraph::nodeOf(l))]; };
    for (std::size_t n = 0; n < nodes; ++n) {
        if (!needed[n])
            continue;
        bdd.checkpoint();
        const TreeGraph::Node &node = graph.node(int(n));
        Id f = SetFamilies::kEmpty;
        // A set of this node with more events than this can make no minimal cut set of the top within
        // the order.
        if (context[n] > maxOrder) {
            family[n] = f;
            explicitSets = std::max(explicitSets, explicitSets + families->count(f));
            continue;
        }
        const std::uint32_t order = maxOrder - context[n];
        switch (node.kind) {
        case TreeGraph::Kind::True:
            f = SetFamilies::kBase;
            break;
        case TreeGraph::Kind::Event:
            if (order > 0)
                f = families->node(std::uint32_t(variableOf[std::size_t(node.event)]), SetFamilies::kBase,
                                   SetFamilies::kEmpty);
            break;
        case TreeGraph::Kind::And:
            // Over arguments that share no event, products and unions of minimal families are minimal.
            f = SetFamilies::kBase;
            for (const TreeGraph::Literal arg : node.args) {
                f = product(f, of(arg), order);
                if (!disjointArgs[n])
                    f = minimal(f);
            }
            break;
        case TreeGraph::Kind::Or:
            for (const TreeGraph::Literal arg : node.args)
                f = unite(f, truncated(of(arg), order));
            if (!disjointArgs[n])
                f = minimal(f);
            break;
        case TreeGraph::Kind::Vote: {
            // atLeast[j]: the sets of at least j of the arguments looked at so far.
            const std::size_t threshold = std::size_t(std::max(node.threshold, 0));
            std::vector<Id> atLeast(threshold + 1, SetFamilies::kEmpty);
            atLeast[0] = SetFamilies::kBase;
            for (const TreeGraph::Literal arg : node.args)
                for (std::size_t j = threshold; j > 0; --j)
                    atLeast[j] = minimal(unite(atLeast[j], product(of(arg), atLeast[j - 1], order)));
            f = atLeast[threshold];
            break;
        }
        case TreeGraph::Kind::Xor:
            throw AnalysisError("An exclusive-or gate in a monotone graph.");
        }
        family[n] = f;
    }

    return family;
}

double OrderTruncation::beyondOrder(int node) const
{
    // count[c]: the probability that exactly c of the events looked at occur, for c up to the order; the
    // mass that passes it is summed apart, never taken from 1, so that a small tail keeps its digits.
    std::vector<double> count(std::size_t(maxOrder) + 1, 0.0);
    count[0] = 1.0;
    double beyond = 0.0;
    const std::uint64_t *bits = supports.data() + std::size_t(node) * words;
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
            const std::size_t event = w * 64 + std::size_t(__builtin_ctzll(word));
            const double p = std::clamp(probabilityAt[std::size_t(variableOf[event])], 0.0, 1.0);
            beyond += count[maxOrder] * p;
            for (std::size_t c = maxOrder; c > 0; --c)
                count[c] = count[c] * (1.0 - p) + count[c - 1] * p;
            count[0] *= 1.0 - p;
        }
    }
    return beyond;
}

double OrderTruncation::weightSum(Id f)
{
    if (f <= SetFamilies::kBase)
        return double(f);
    if (sumMemo.size() < families->size())
        sumMemo.resize(families->size(), -1.0);
    if (sumMemo[f] >= 0.0)
        return sumMemo[f];
    const double w = weightSum(families->lowOf(f))
        + probabilityAt[families->literalOf(f)] * weightSum(families->highOf(f));
    sumMemo[f] = w;
    return w;
}

double OrderTruncation::heaviest(Id f)
{
    if (f <= SetFamilies::kBase)
        return double(f);
    if (heaviestMemo.size() < families->size())
        heaviestMemo.resize(families->size(), -1.0);
    if (heaviestMemo[f] >= 0.0)
        return heaviestMemo[f];
    const double w = std::max(heaviest(families->lowOf(f)),
                              probabilityAt[families->literalOf(f)] * heaviest(families->highOf(f)));
    heaviestMemo[f] = w;
    return w;
}

double OrderTruncation::unionLower(Id f, std::uint64_t work, bool &exact)
{
    exact = false;
    double lower = exactUnion(f, work, exact);
    // The smaller sets are cut sets too, and their union's diagram is smaller.
    for (std::uint32_t order = maxOrder; !exact && order-- > 1;) {
        bool fits = false;
        Id smaller = SetFamilies::kEmpty;
        try {
            smaller = truncated(f, order);
        } catch (const OrderTruncationOutgrown &) {
            break;
        }
        const double p = exactUnion(smaller, work, fits);
        if (fits) {
            lower = p;
            break;
        }
    }
    return std::max(lower, heaviest(f));
}

double OrderTruncation::exactUnion(Id f, std::uint64_t work, bool &fits)
{
    fits = false;
    bool failed = false;
    try {
        // The union of the sets as a diagram: a node's sets with its literal, or without it.
        std::unordered_map<Id, Bdd> diagram;
        const WorkLimit limit(std::max<std::uint64_t>(work, 1));
        const auto build = [&](const auto &self, Id g) -> Bdd {
            if (g <= SetFamilies::kBase)
                return Bdd(int(g));
            const auto found = diagram.find(g);
            if (found != diagram.end())
                return found->second;
            bdd.checkpoint();
            const Bdd low = self(self, families->lowOf(g));
            const Bdd high = bdd.disjunction(self(self, families->highOf(g)), low);
            const Bdd d = bdd.node(BddManager::kReservedVariables + int(families->literalOf(g)), low, high);
            diagram.emplace(g, d);
            return d;
        };
        if (!eventAt.empty())
            bdd.variable(BddManager::kReservedVariables + int(eventAt.size()) - 1);
        const Bdd top = build(build, f);
        diagram.clear();
        std::unordered_map<int, double> memo;
        const auto walk = [&](const auto &self, int node) -> double {
            if (node <= 1)
                return double(node);
            const auto found = memo.find(node);
            if (found != memo.end())
                return found->second;
            const double p
                = probabilityAt[std::size_t(BddManager::topVariable(node) - BddManager::kReservedVariables)];
            const double value
                = (1.0 - p) * self(self, BddManager::low(node)) + p * self(self, BddManager::high(node));
            memo.emplace(node, value);
            return value;
        };
        const double p = walk(walk, top.id());
        fits = true;
        return p;
    } catch (const WorkBudgetExceeded &) {
    } catch (const PackageError &) {
        failed = true;
    }
    if (failed)
        bdd.recycleIfNeeded();
    return 0.0;
}

void OrderTruncation::narrow(BoundedStage::Outcome &outcome, const BoundedStage::Outcome &other)
{
    const auto meet = [](LiteralInterval &mine, const LiteralInterval &theirs) {
        mine.lower = std::max(mine.lower, theirs.lower);
        mine.upper = std::max(mine.lower, std::min(mine.upper, theirs.upper));
        mine.estimate = std::clamp(mine.estimate, mine.lower, mine.upper);
    };
    meet(outcome.top, other.top);
    for (std::size_t w = 0; w < outcome.wanted.size() && w < other.wanted.size(); ++w)
        meet(outcome.wanted[w], other.wanted[w]);
}

OrderTruncation::Answer OrderTruncation::run(const AnalysisOptions &options,
                                             const std::vector<TreeGraph::Literal> &wanted,
                                             const Budgets &given)
{
    budgets = given;
    steps = 0;
    explicitSets = 0;
    // Beyond the number of events the order cuts nothing.
    maxOrder
        = std::uint32_t(std::clamp<std::uint64_t>(options.maxOrder, 1, std::uint64_t(eventAt.size()) + 1));
    families = std::make_unique<SetFamilies>(budgets.nodes, std::size_t(1) << 16);
    families->pace = [this] { bdd.checkpoint(); };
    families->setLiteralWeights(probabilityAt);
    cache.assign(kFewestCacheSlots, CacheEntry {0, 0, 0, kFreeKey});
    sumMemo.clear();
    heaviestMemo.clear();
    emptyMemo.clear();

    Answer answer;
    BoundedStage::Outcome &outcome = answer.outcome;
    try {
        const std::vector<Id> family = buildFamilies(wanted);
        const auto familyOf = [&](TreeGraph::Literal l) {
            // A negated literal of a monotone graph is the constant false.
            return TreeGraph::isNegated(l) ? SetFamilies::kEmpty : family[std::size_t(TreeGraph::nodeOf(l))];
        };
        const auto interval = [&](TreeGraph::Literal l, std::uint64_t work, bool &point) {
            const Id f = familyOf(l);
            bool exact = false;
            const double lower = unionLower(f, work, exact);
            // P(g) is P(g and at most k of its events occur) plus at most P(more than k occur); the first
            // is at most the union of g's sets within the order, which the sum of their weights bounds.
            const double tail = TreeGraph::isNegated(l) ? 0.0 : beyondOrder(TreeGraph::nodeOf(l));
            LiteralInterval i;
            i.lower = lower * (1.0 - kRounding);
            i.upper = std::min(1.0, ((exact ? lower : weightSum(f)) + tail) * (1.0 + kRounding));
            i.estimate = std::clamp(lower, i.lower, i.upper);
            // A gate whose sets were cut in the context of the top keeps no bound of what it misses.
            if (!TreeGraph::isNegated(l) && context[std::size_t(TreeGraph::nodeOf(l))] > 0)
                i.upper = 1.0;
            point = exact && tail == 0.0 && i.upper < 1.0;
            return i;
        };
        bool point = false;
        for (const TreeGraph::Literal l : wanted)
            outcome.wanted.push_back(interval(l, budgets.gateUnionWork, point));
        outcome.top = interval(graph.top(), budgets.unionWork, point);
        outcome.whole = point;
        outcome.work = steps;
        answer.explicitSets = explicitSets;

        const Id top = familyOf(graph.top());
        answer.total = families->total(top);
        Id listed = top;
        if (options.minProbability > 0.0)
            listed = families->bounded(top, maxOrder, options.minProbability * (1.0 - kWeightSlack));
        // The sets straight into the outcome, whose room is known from the counts: millions of sets
        // are not written out twice nor moved as their vectors grow.
        EventSets &sets = outcome.sets;
        if (families->literalCount(listed) <= std::numeric_limits<std::uint32_t>::max()) {
            sets.events.reserve(std::size_t(families->literalCount(listed)));
            sets.ends.reserve(std::size_t(families->count(listed)));
            sets.weights.reserve(sets.ends.capacity());
        }
        double missed = 1.0;
        families->visitSets(listed, [&](const std::uint32_t *literals, std::size_t size) {
            const std::size_t begin = sets.events.size();
            double weight = 1.0;
            for (std::size_t l = 0; l < size; ++l) {
                sets.events.push_back(std::uint32_t(eventAt[literals[l]]));
                weight *= probabilityAt[literals[l]];
            }
            if (options.minProbability > 0.0 && weight < options.minProbability) {
                sets.events.resize(begin);
                return;
            }
            std::sort(sets.events.begin() + std::ptrdiff_t(begin), sets.events.end());
            sets.ends.push_back(std::uint32_t(sets.events.size()));
            sets.weights.push_back(weight);
            missed *= 1.0 - weight;
        });
        // The estimate is the min-cut upper bound of the listed sets, within the interval.
        outcome.top.estimate = std::clamp(1.0 - missed, outcome.top.lower, outcome.top.upper);
        outcome.setsTop = outcome.top;
    } catch (const FamilyOverflow &) {
        throw OrderTruncationOutgrown(steps, families->size());
    } catch (const std::bad_alloc &) {
        throw OrderTruncationOutgrown(steps, families->size());
    }
    return answer;
}
