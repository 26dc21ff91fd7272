#include "encoder.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QScopeGuard>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace {

enum GateState : std::uint8_t { kUnvisited, kOnStack, kEncoded };

// A tree of at most this many events keeps first-reach order, the order every earlier answer came in:
// its diagram is cheap in any order, and its answer stays the same to the last bit (importance values
// that tie up to rounding keep their places). Larger trees get the order that keeps their diagram small.
constexpr int kMostEventsInFirstReach = 100;
// The work budget of every order in the first round at each level of the portfolio: enough for a level
// of a few hundred gates that some order suits to be done in it, and for a larger level a few times what
// its gates take at the least, so that an order that does not suit it cannot take much more than one
// that does before the budgets grow. It doubles each round.
constexpr std::uint64_t kFirstRoundWork = std::uint64_t(1) << 19;
constexpr std::uint64_t kFirstRoundWorkPerGate = 64;
// Once an order has finished in a round, the orders after it in that round get this many times less work
// than it took: a diagram that costs more than that to build is rarely worth the wait.
constexpr std::uint64_t kCheaperAlternative = 8;
// Below the top, every order first gets the same slices of work, the first 2^kFirstSliceShift times smaller
// than the first round's budget, doubling each slice up to it and beyond.
constexpr int kFirstSliceShift = 5;
// The most work all rounds of one portfolio may take together, and one order where no other holds, some
// tens of seconds: a tree that needs more ends with "Too many nodes.", as one that outgrows the node
// table does.
constexpr std::uint64_t kMostPortfolioWork = std::uint64_t(1) << 26;
constexpr std::uint64_t kMostSingleOrderWork = std::uint64_t(1) << 24;
// Sifting, the last resort, gets this much work to find an order.
// The name of an order taken from first reach at the top and from other orders in modules below it.
constexpr const char *kModuleOrders = "first-reach-modules";
constexpr std::uint64_t kSiftingWork = std::uint64_t(1) << 22;
// Sifting is tried on at most this many variables: the package sets up one block per variable with a
// walk along the blocks before it for each (quadratic, and no check point can reach inside it), and
// moving each variable through every level is quadratic too. A million events would keep it for hours.
constexpr std::size_t kMostSiftedVariables = std::size_t(1) << 14;

bool isPlainVariable(const Bdd &f)
{
    return f.id() > 1 && BddManager::low(f.id()) == 0 && BddManager::high(f.id()) == 1;
}

template<typename Operation>
Bdd balancedFold(const BddManager &bdd, std::vector<Bdd> level, const Bdd &identity, Operation operation)
{
    if (level.empty())
        return identity;
    while (level.size() > 1) {
        std::vector<Bdd> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
            bdd.checkpoint();
            next.push_back(operation(level[i], level[i + 1]));
        }
        if (level.size() % 2 == 1)
            next.push_back(level.back());
        level.swap(next);
    }
    return level.front();
}

// Smallest first: the two operands with the fewest nodes are combined, and the result goes back among the
// operands, until one is left; equal sizes go in argument order. Where operands that belong together were
// merged into one gate from gates of their own, this combines them before the large ones, as the gates
// did, and a wide gate of small operands costs its result's size times the logarithm of its width. It
// costs one node count per operand and result. Combining from the bottom of the variable order up
// instead lets the merged operands of a gate meet the large ones early: on one bench tree that more than
// doubled the encoding's work.
template<typename Operation>
Bdd smallestFirstFold(const BddManager &bdd, std::vector<Bdd> operands, const std::vector<int> &sizes,
                      const Bdd &identity, Operation operation)
{
    if (operands.empty())
        return identity;
    struct Entry {
        int nodes;
        std::size_t sequence;
        Bdd f;
    };
    const auto later = [](const Entry &a, const Entry &b) {
        return a.nodes != b.nodes ? a.nodes > b.nodes : a.sequence > b.sequence;
    };
    std::vector<Entry> heap;
    heap.reserve(operands.size());
    std::size_t sequence = 0;
    for (Bdd &f : operands) {
        const int nodes
            = sequence < sizes.size() && sizes[sequence] >= 0 ? sizes[sequence] : BddManager::nodeCount(f);
        heap.push_back({nodes, sequence++, std::move(f)});
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (heap.size() > 1) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Entry first = std::move(heap.back());
        heap.pop_back();
        std::pop_heap(heap.begin(), heap.end(), later);
        Entry second = std::move(heap.back());
        heap.pop_back();
        bdd.checkpoint();
        Bdd result = operation(first.f, second.f);
        if (heap.empty())
            return result;
        const int nodes = BddManager::nodeCount(result);
        heap.push_back({nodes, sequence++, std::move(result)});
        std::push_heap(heap.begin(), heap.end(), later);
    }
    return std::move(heap.front().f);
}

} // namespace

Encoder::Encoder(BddManager &manager, const FaultTreeDocument &document, const AnalysisLimits &limits)
    : bdd(manager), document(document), limits(limits)
{
    gates.bdds.resize(document.inIdOrder().size());
    gates.state.assign(document.inIdOrder().size(), kUnvisited);
}

void Encoder::releaseDiagrams()
{
    gates.bdds.clear();
    graphGates = GraphMemo();
}

namespace {

bool outgrewNodeTable(const PackageError &error)
{
    return error.kind() == PackageError::TooManyNodes;
}

// Bounds the work of what runs while it lives: past `budget` the encoding stops after the gate it is
// encoding, and past `hardBudget` in the middle of a diagram operation.
class WorkLimit
{
public:
    WorkLimit(std::uint64_t budget, std::uint64_t hardBudget, std::uint64_t &encoderLimit)
        : start(BddManager::work()), encoderLimit(encoderLimit)
    {
        encoderLimit = start + budget;
        BddManager::setWorkLimit(start + hardBudget);
    }
    ~WorkLimit()
    {
        encoderLimit = 0;
        BddManager::setWorkLimit(0);
    }
    std::uint64_t done() const { return BddManager::work() - start; }

private:
    std::uint64_t start;
    std::uint64_t &encoderLimit;
};

// Bounds one order's attempt among others that share the package. Where `ownWork` is set, `budget`
// counts the attempt's own work, the operations' (as WorkLimit's two budgets do), and `shared` all work,
// the collections' too, so the whole stays bounded: a collection marks the diagrams every order keeps, so
// charged to the order that runs into it, it would make one order's budget depend on how much the others
// hold. Otherwise `budget` counts all work, as WorkLimit's.
class AttemptLimit
{
public:
    AttemptLimit(bool ownWork, std::uint64_t budget, std::uint64_t shared, std::uint64_t &encoderLimit,
                 std::uint64_t (*&encoderCounts)())
        : ownWork(ownWork), start(BddManager::operationWork()), startAll(BddManager::work()),
          encoderLimit(encoderLimit), encoderCounts(encoderCounts)
    {
        if (ownWork) {
            encoderLimit = start + budget;
            encoderCounts = &BddManager::operationWork;
            BddManager::setOperationWorkLimit(start + budget);
            BddManager::setWorkLimit(startAll + shared);
        } else {
            encoderLimit = startAll + budget;
            BddManager::setWorkLimit(startAll + budget);
        }
    }
    ~AttemptLimit()
    {
        encoderLimit = 0;
        encoderCounts = &BddManager::work;
        BddManager::setOperationWorkLimit(0);
        BddManager::setWorkLimit(0);
    }
    // The work that counts against the attempt's budget, and all it did.
    std::uint64_t done() const { return ownWork ? BddManager::operationWork() - start : doneAll(); }
    std::uint64_t doneAll() const { return BddManager::work() - startAll; }

private:
    bool ownWork;
    std::uint64_t start;
    std::uint64_t startAll;
    std::uint64_t &encoderLimit;
    std::uint64_t (*&encoderCounts)();
};

} // namespace

Encoding Encoder::encodeTop(FaultTreeNode *top, bool cutSetMode, bool measuresOnly,
                            std::vector<EncodingAttempt> &attempts)
{
    if (limits.firstReachOnly)
        return encodeInFirstReach(top);
    const ReachedEvents reached = reachedEvents(document, top);
    bdd.checkpoint();
    graph = std::make_unique<TreeGraph>(document, top, reached);
    bdd.checkpoint();
    graph->simplify();
    bdd.checkpoint();
    std::vector<int> identity(reached.firstReach.size());
    for (std::size_t e = 0; e < identity.size(); ++e)
        identity[e] = int(e);
    const Candidate firstReach {kFirstReachOrder, identity};
    // The implicants, and the cut sets of a top that is not monotone, are read off the first-reach
    // diagram; everything else holds in any order.
    const bool monotoneCutSets = cutSetMode && !reached.breaksMonotonicity;
    if (!monotoneCutSets && !measuresOnly)
        return encodeOnce(top, reached, firstReach, attempts);
    const int mostInFirstReach
        = limits.mostEventsInFirstReach < 0 ? kMostEventsInFirstReach : limits.mostEventsInFirstReach;
    if (reached.firstReach.size() <= std::size_t(mostInFirstReach)) {
        if (!measuresOnly)
            return encodeOnce(top, reached, firstReach, attempts);
        // Probabilities alone still come from a diagram in another order where first reach outgrows the
        // node table.
        try {
            return encodeOnce(top, reached, firstReach, attempts);
        } catch (const PackageError &error) {
            if (!outgrewNodeTable(error))
                throw;
        }
        restart(true);
        return portfolio(
            top, reached,
            candidates(top, reached,
                       {StaticOrder::SharedFirst, StaticOrder::Reversed, StaticOrder::LightFirst}),
            attempts);
    }
    // The order listed first has the best chance to be kept, and equal diagrams go to it: shared-first
    // where every order gives the same sets (it suits trees with much sharing), first reach where its
    // implicants can then still be counted.
    const std::vector<StaticOrder> orders = monotoneCutSets
        ? std::vector<StaticOrder> {StaticOrder::SharedFirst, StaticOrder::LightFirst, StaticOrder::Reversed,
                                    StaticOrder::FirstReach}
        : std::vector<StaticOrder> {StaticOrder::FirstReach, StaticOrder::LightFirst, StaticOrder::Reversed,
                                    StaticOrder::SharedFirst};
    for (const StaticOrder order : orders) {
        if (limits.onlyOrder == staticOrderName(order)) {
            restart(true);
            return encodeOnce(top, reached,
                              {staticOrderName(order), staticOrder(order, document, top, reached)}, attempts);
        }
    }
    return portfolio(top, reached, candidates(top, reached, orders), attempts);
}

std::vector<Encoder::Candidate> Encoder::candidates(const FaultTreeNode *top, const ReachedEvents &reached,
                                                    const std::vector<StaticOrder> &orders) const
{
    std::vector<Candidate> result;
    for (const StaticOrder order : orders) {
        // Each order walks the whole tree, a second or more for a million events.
        bdd.checkpoint();
        std::vector<int> positions = staticOrder(order, document, top, reached);
        if (positions.empty() && !reached.firstReach.empty())
            continue;
        // An order equal to one listed before would only repeat its attempt.
        const bool repeated = std::any_of(result.begin(), result.end(),
                                          [&](const Candidate &c) { return c.positions == positions; });
        if (!repeated)
            result.push_back({staticOrderName(order), std::move(positions)});
    }
    return result;
}

Encoding Encoder::encodeOnce(FaultTreeNode *top, const ReachedEvents &reached, const Candidate &candidate,
                             std::vector<EncodingAttempt> &attempts)
{
    EncodingAttempt attempt;
    attempt.order = candidate.name;
    QElapsedTimer timer;
    timer.start();
    const std::uint64_t start = BddManager::work();
    const auto record = [&](EncodingAttempt::Outcome outcome) {
        attempt.outcome = outcome;
        attempt.work = BddManager::work() - start;
        attempt.ms = double(timer.nsecsElapsed()) / 1e6;
        attempts.push_back(attempt);
    };
    attempt.budget = kMostSingleOrderWork;
    try {
        const WorkLimit limit(kMostSingleOrderWork, kMostSingleOrderWork, workLimit);
        Encoding encoding = encodeInOrder(top, reached, candidate);
        attempt.nodes = BddManager::nodeCount(encoding.top);
        attempt.taken = true;
        record(EncodingAttempt::Finished);
        return encoding;
    } catch (const WorkBudgetExceeded &) {
        record(EncodingAttempt::OverBudget);
        restart();
        throw PackageError(PackageError::TooManyNodes);
    } catch (const PackageError &error) {
        if (outgrewNodeTable(error))
            record(EncodingAttempt::TooManyNodes);
        throw;
    }
}

Encoder::GraphMemo Encoder::GraphMemo::sized(std::size_t nodes, std::size_t events)
{
    return GraphMemo {std::vector<Bdd>(nodes),
                      std::vector<Bdd>(nodes),
                      std::vector<std::uint8_t>(nodes, 0),
                      std::vector<std::uint8_t>(nodes, 0),
                      std::vector<Bdd>(events),
                      std::vector<int>(nodes, -1),
                      {}};
}

void Encoder::GraphMemo::empty()
{
    for (const int n : touched) {
        bdds[std::size_t(n)] = Bdd();
        negations[std::size_t(n)] = Bdd();
        done[std::size_t(n)] = 0;
        negated[std::size_t(n)] = 0;
        sizes[std::size_t(n)] = -1;
    }
    touched.clear();
}

namespace {

// The levels of a graph: the top's cone, and the cone of each module within it, each without the
// modules inside it. Every event and every gate belongs to one level, since a module's events and gates
// are reached through it alone.
struct ModuleLevels {
    // Level nodes, each after the level that holds it; the top's node first.
    std::vector<int> order;
    // Of each level node: the level that holds it (-1 for the top), and its own gates.
    std::vector<int> parent;
    std::vector<int> gates;
    // Of each event: its level.
    std::vector<int> level;
    std::vector<std::uint8_t> isLevel;
};

ModuleLevels moduleLevels(const TreeGraph &graph, int root, std::size_t events)
{
    const std::size_t nodes = graph.nodes().size();
    ModuleLevels levels;
    levels.parent.assign(nodes, -1);
    levels.gates.assign(nodes, 0);
    levels.level.assign(events, root);
    levels.isLevel.assign(nodes, 0);
    levels.isLevel[std::size_t(root)] = 1;
    levels.order.push_back(root);
    levels.gates[std::size_t(root)] = 1;
    std::vector<std::uint8_t> seen(nodes, 0);
    struct Frame {
        int node;
        std::size_t next;
        int level;
    };
    std::vector<Frame> stack {{root, 0, root}};
    seen[std::size_t(root)] = 1;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        const TreeGraph::Node &node = graph.node(frame.node);
        if (frame.next == node.args.size()) {
            stack.pop_back();
            continue;
        }
        const int level = frame.level;
        const int child = TreeGraph::nodeOf(node.args[frame.next++]);
        if (seen[std::size_t(child)])
            continue;
        seen[std::size_t(child)] = 1;
        const TreeGraph::Node &c = graph.node(child);
        if (c.kind == TreeGraph::Kind::Event) {
            levels.level[std::size_t(c.event)] = level;
        } else if (!c.args.empty()) {
            int own = level;
            if (graph.isModule(child)) {
                levels.parent[std::size_t(child)] = level;
                levels.isLevel[std::size_t(child)] = 1;
                levels.order.push_back(child);
                own = child;
            }
            ++levels.gates[std::size_t(own)];
            stack.push_back({child, 0, own});
        }
    }
    return levels;
}

// The nodes of `f`'s diagram, each weighing what its variable stands for: one for an event, the nodes
// of a module's own diagram for a module. Where the modules' diagrams are put in for their variables,
// each node of a module's variable becomes a copy of the module's diagram, since no variable of a module
// is anywhere else; so this is the size of the full diagram, for monotone modules exactly and otherwise
// at most (a copy for a negated reference may share nodes with one for the plain one).
double weightedSize(const Bdd &f, const std::vector<double> &weights)
{
    if (f.id() <= 1)
        return 0;
    std::unordered_set<int> seen {f.id()};
    std::vector<int> stack {f.id()};
    double size = 0;
    while (!stack.empty()) {
        const int node = stack.back();
        stack.pop_back();
        size += weights[std::size_t(BddManager::topVariable(node) - BddManager::kReservedVariables)];
        for (const int next : {BddManager::low(node), BddManager::high(node)}) {
            if (next > 1 && seen.insert(next).second)
                stack.push_back(next);
        }
    }
    return size;
}

} // namespace

Encoding Encoder::portfolio(FaultTreeNode *top, const ReachedEvents &reached,
                            const std::vector<Candidate> &candidates, std::vector<EncodingAttempt> &attempts)
{
    // No static order suits every tree, and an order that does not suit one can take minutes where
    // another takes milliseconds. So every order gets the same budget of work, doubled each round until
    // one finishes, and the smallest diagram of that round is taken: the work spent stays within a small
    // factor of the best order's own. An order resumes each round from the gates it finished before. The
    // package starts afresh and the budget counts work, never time, so the same tree takes the same order
    // on every run.
    //
    // A module shares no event with the rest of the tree, so its events can sit together, in the order
    // that suits the module best, whatever order suits the rest. So the order is chosen level by level
    // from the innermost modules out, and at each level the modules below stand for one variable each:
    // every gate is encoded once per order, not once for each module around it.
    const std::size_t nodes = graph->nodes().size();
    const std::size_t events = reached.firstReach.size();
    const int root = TreeGraph::nodeOf(graph->top());
    restart(true);
    if (graph->node(root).args.empty() || candidates.size() < 2)
        return encodeOnce(top, reached, candidates.front(), attempts);
    const ModuleLevels levels = moduleLevels(*graph, root, events);

    // Per candidate, the items of each level in the candidate's order: an event (value e) or a module
    // (value -1 - node), each module where its first event shows.
    std::vector<std::vector<std::vector<int>>> items(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        std::vector<std::vector<int>> &of = items[k];
        of.resize(nodes);
        std::vector<std::uint8_t> placed(nodes, 0);
        for (const int e : candidates[k].positions) {
            int m = levels.level[std::size_t(e)];
            of[std::size_t(m)].push_back(e);
            for (; m != root && !placed[std::size_t(m)]; m = levels.parent[std::size_t(m)]) {
                placed[std::size_t(m)] = 1;
                of[std::size_t(levels.parent[std::size_t(m)])].push_back(-1 - m);
            }
        }
    }

    // Of each level: the candidate whose order its items take, and the size of its full diagram.
    std::vector<int> choice(nodes, 0);
    std::vector<double> fullSize(nodes, 0);
    std::vector<GraphMemo> memos;
    for (std::size_t k = 0; k < candidates.size(); ++k)
        memos.push_back(GraphMemo::sized(nodes, events));
    const auto emptyMemos = [&] {
        for (GraphMemo &memo : memos)
            memo.empty();
    };
    const auto cleanUp = qScopeGuard(emptyMemos);
    const std::uint64_t most = limits.portfolioWork > 0 ? limits.portfolioWork : kMostPortfolioWork;
    std::uint64_t spent = 0;
    EncodingAttempt modules;
    modules.order = "modules";
    QElapsedTimer modulesTimer;
    modulesTimer.start();
    bool exhausted = false;
    // Where the top's level holds no module, its winner's diagram is the full one.
    std::size_t fullWinner = candidates.size();
    // Each level's gates in its chosen order, over the level's items, kept until the full diagrams are
    // made from them; lost where the package had to start afresh.
    std::vector<Bdd> kept(nodes);
    std::vector<std::vector<int>> gatesOf(nodes);
    bool keptLost = false;
    std::size_t topAttempt = 0;
    // Every handle of the levels goes before the package starts afresh: none may outlive the package it
    // came from, so the levels' diagrams go too.
    const auto startAfresh = [&] {
        for (GraphMemo &memo : memos) {
            memo.empty();
            memo.events.assign(events, Bdd());
        }
        kept.assign(nodes, Bdd());
        keptLost = true;
        restart(true);
    };
    // A gate of the level itself, not a module below it that stands for one variable there.
    const auto ownGate = [&](int n, int level) {
        return !graph->node(n).args.empty() && (n == level || !levels.isLevel[std::size_t(n)]);
    };

    for (auto l = levels.order.rbegin(); l != levels.order.rend(); ++l) {
        const int level = *l;
        const bool isTop = level == root;
        if (isTop && levels.order.size() > 1) {
            modules.work = spent;
            modules.ms = double(modulesTimer.nsecsElapsed()) / 1e6;
            attempts.push_back(modules);
        }
        // The distinct item orders of the level, by the first candidate that gives each.
        std::vector<std::size_t> distinct;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (std::none_of(distinct.begin(), distinct.end(), [&](std::size_t d) {
                    return items[d][std::size_t(level)] == items[k][std::size_t(level)];
                }))
                distinct.push_back(k);
        }
        std::vector<std::vector<double>> weights(distinct.size());
        bool modulesBelow = false;
        const auto placeVariables = [&](std::size_t d) {
            GraphMemo &memo = memos[d];
            const std::vector<int> &list = items[distinct[d]][std::size_t(level)];
            weights[d].clear();
            for (std::size_t i = 0; i < list.size(); ++i) {
                Bdd variable = bdd.variable(BddManager::kReservedVariables + int(i));
                if (list[i] >= 0) {
                    memo.events[std::size_t(list[i])] = std::move(variable);
                    weights[d].push_back(1);
                } else {
                    const std::size_t m = std::size_t(-1 - list[i]);
                    memo.bdds[m] = std::move(variable);
                    memo.done[m] = 1;
                    memo.touched.push_back(int(m));
                    weights[d].push_back(fullSize[m]);
                    modulesBelow = true;
                }
            }
        };
        for (std::size_t d = 0; d < distinct.size(); ++d)
            placeVariables(d);

        std::vector<std::uint64_t> work(distinct.size(), 0);
        std::vector<std::uint8_t> failed(distinct.size(), 0);
        std::vector<double> sizes(distinct.size(), -1);
        // The level's own gates each order has finished.
        std::vector<std::size_t> progress(distinct.size(), 0);
        bool oneAtATime = false;
        std::uint64_t budget = limits.firstRoundWork > 0
            ? limits.firstRoundWork
            : std::max(kFirstRoundWork,
                       kFirstRoundWorkPerGate * std::uint64_t(levels.gates[std::size_t(level)]));
        std::size_t winner = distinct.size();
        // Order d goes on up to `allowed` work in all, from the gates it finished before; a finished
        // diagram smaller than the winner's makes it the winner.
        const auto attemptOrder = [&](std::size_t d, std::uint64_t allowed, int round) {
            EncodingAttempt attempt;
            attempt.order = candidates[distinct[d]].name;
            attempt.round = round;
            attempt.budget = allowed;
            QElapsedTimer timer;
            if (isTop)
                timer.start();
            {
                const AttemptLimit limit(!isTop, allowed - work[d], most - spent, workLimit, workCounted);
                const auto account = qScopeGuard([&] {
                    work[d] += limit.done();
                    spent += limit.doneAll();
                });
                try {
                    const Bdd f = encodeGraph(memos[d], TreeGraph::literal(level));
                    sizes[d] = weightedSize(f, weights[d]);
                    attempt.outcome = EncodingAttempt::Finished;
                } catch (const WorkBudgetExceeded &) {
                    attempt.outcome = EncodingAttempt::OverBudget;
                } catch (const PackageError &error) {
                    if (!outgrewNodeTable(error))
                        throw;
                    attempt.outcome = EncodingAttempt::TooManyNodes;
                    // Where other orders' diagrams shared the package, they may have filled it: from now
                    // on each order of the level runs alone, and only one that outgrows the package alone
                    // is given up.
                    bool alone = true;
                    for (std::size_t e = 0; e < distinct.size(); ++e)
                        alone = alone && (e == d || memos[e].touched.empty());
                    if (alone || oneAtATime)
                        failed[d] = 1;
                    oneAtATime = true;
                }
            }
            progress[d] = 0;
            for (const int n : memos[d].touched)
                progress[d] += ownGate(n, level) ? 1 : 0;
            if (attempt.outcome == EncodingAttempt::TooManyNodes) {
                // Every order of the level starts again in a fresh package; the sizes of those that
                // finished are kept.
                startAfresh();
                for (std::size_t e = 0; e < distinct.size(); ++e)
                    placeVariables(e);
            }
            const bool smallest = attempt.outcome == EncodingAttempt::Finished
                && (winner == distinct.size() || sizes[d] < sizes[winner]);
            if (smallest)
                winner = d;
            if (isTop) {
                attempt.work = work[d];
                attempt.nodes = attempt.outcome == EncodingAttempt::Finished
                    ? std::int64_t(std::min(sizes[d], 9e18))
                    : 0;
                attempt.ms = double(timer.nsecsElapsed()) / 1e6;
                if (smallest)
                    topAttempt = attempts.size();
                attempts.push_back(attempt);
            }
            return attempt.outcome;
        };

        // Below the top, every order gets the same slices of work before the rounds, the first a small
        // part of the first round's budget, doubling each slice, each order going on from the gates it
        // finished; the first slice in which one finishes decides as a round does. So no order burns a
        // round's budget on a module that another order finishes in a fraction of it. Below the top an
        // order's budgets count its own work, not the collections it runs into, which mark every order's
        // diagrams: those count to the portfolio. The top keeps the rounds, whose budgets count the
        // collections too: on the large real trees small slices there (counting collections or not) left the
        // order that finishes alone in its first round unfinished while the others filled the table. Where
        // the node table overflows, the rounds decide, each order alone in a fresh package.
        int round = 0;
        bool separated = false;
        for (int slice = 0; !isTop && !oneAtATime && spent < most && winner == distinct.size();
             ++slice, ++round) {
            const std::uint64_t target = slice < kFirstSliceShift
                ? std::max<std::uint64_t>(1, budget >> (kFirstSliceShift - slice))
                : budget << std::min(slice - kFirstSliceShift, 40);
            // Once an order has finished, those after it in the slice get only a little more: an order
            // that costs much more to build is rarely worth the wait. After the first slice the orders go
            // by how many of the level's gates they have finished, the furthest first, so the one most
            // likely to finish in the slice does before the others take the slice's whole work; each
            // still gets the slice's work unless one finishes.
            std::uint64_t finishedWork = 0;
            std::vector<std::size_t> ranked(distinct.size());
            for (std::size_t d = 0; d < distinct.size(); ++d)
                ranked[d] = d;
            if (slice > 0)
                std::stable_sort(ranked.begin(), ranked.end(),
                                 [&](std::size_t a, std::size_t b) { return progress[a] > progress[b]; });
            for (std::size_t r = 0; r < ranked.size() && !oneAtATime && spent < most; ++r) {
                const std::size_t d = ranked[r];
                std::uint64_t allowed = std::min(target, work[d] + (most - spent));
                if (finishedWork > 0)
                    allowed = std::min(
                        allowed, work[d] + std::max<std::uint64_t>(1, finishedWork / kCheaperAlternative));
                if (failed[d] || allowed <= work[d])
                    continue;
                if (attemptOrder(d, allowed, round) == EncodingAttempt::Finished && finishedWork == 0)
                    finishedWork = work[d];
            }
            separated = winner < distinct.size() && !oneAtATime;
        }
        if (!separated) {
            // The rounds take the smallest diagram among the orders that finish in them, each order from
            // where the slices left it.
            winner = distinct.size();
        }
        const int firstRound = round;
        for (; !separated; ++round) {
            // Once an order has finished, the others get only a little more: an order that costs much more
            // to build is rarely worth the wait.
            std::uint64_t finishedWork = 0;
            bool anyLeft = false;
            // After the first round the orders go by how many of the level's gates they have finished,
            // the furthest first, and each gets half the budget of the one before it: an order that
            // keeps up gets ahead within a round or two, and one that lags costs little.
            std::vector<std::size_t> ranked(distinct.size());
            for (std::size_t d = 0; d < distinct.size(); ++d)
                ranked[d] = d;
            if (round > firstRound)
                std::stable_sort(ranked.begin(), ranked.end(),
                                 [&](std::size_t a, std::size_t b) { return progress[a] > progress[b]; });
            for (std::size_t r = 0; r < ranked.size(); ++r) {
                const std::size_t d = ranked[r];
                if (failed[d])
                    continue;
                anyLeft = true;
                if (spent >= most)
                    break;
                if (oneAtATime) {
                    // Each order runs alone in a fresh package, from the start: what another left there
                    // cannot fill it.
                    startAfresh();
                    placeVariables(d);
                    work[d] = 0;
                }
                std::uint64_t allowed = round > firstRound ? std::max<std::uint64_t>(1, budget >> r) : budget;
                if (finishedWork > 0)
                    allowed = std::min(
                        allowed, work[d] + std::max<std::uint64_t>(1, finishedWork / kCheaperAlternative));
                allowed = std::min(allowed, work[d] + (most - spent));
                if (allowed <= work[d])
                    continue;
                if (attemptOrder(d, allowed, round) == EncodingAttempt::Finished && finishedWork == 0)
                    finishedWork = work[d];
            }
            if (winner < distinct.size())
                break;
            if (!anyLeft)
                throw PackageError(PackageError::TooManyNodes);
            if (spent >= most) {
                exhausted = true;
                break;
            }
            budget *= 2;
        }
        if (exhausted)
            break;
        choice[std::size_t(level)] = int(distinct[winner]);
        fullSize[std::size_t(level)] = sizes[winner];
        if (isTop && !modulesBelow && memos[winner].done[std::size_t(root)]) {
            fullWinner = winner;
        } else {
            // The winner's diagrams are gone where the package started afresh after it finished.
            if (!memos[winner].done[std::size_t(level)]) {
                kept.assign(nodes, Bdd());
                keptLost = true;
            }
            if (!keptLost) {
                for (const int n : memos[winner].touched) {
                    if (ownGate(n, level)) {
                        kept[std::size_t(n)] = memos[winner].bdds[std::size_t(n)];
                        gatesOf[std::size_t(level)].push_back(n);
                    }
                }
            }
            emptyMemos();
        }
        ++modules.modules;
    }

    // The order the levels chose: the top's items, each module's block in its own level's order.
    std::vector<int> positions;
    positions.reserve(events);
    {
        std::vector<std::pair<const std::vector<int> *, std::size_t>> stack {
            {&items[std::size_t(choice[std::size_t(root)])][std::size_t(root)], 0}};
        while (!stack.empty()) {
            auto &[list, next] = stack.back();
            if (next == list->size()) {
                stack.pop_back();
                continue;
            }
            const int item = (*list)[next++];
            if (item >= 0) {
                positions.push_back(item);
                continue;
            }
            const std::size_t m = std::size_t(-1 - item);
            stack.push_back({&items[std::size_t(choice[m])][m], 0});
        }
    }
    // The top's order names the whole; first reach only where every level took it, since its name says
    // the implicants can be read off the diagram.
    const char *name = candidates[std::size_t(choice[std::size_t(root)])].name;
    if (std::strcmp(name, kFirstReachOrder) == 0 && !std::is_sorted(positions.begin(), positions.end()))
        name = kModuleOrders;
    const Candidate chosen {name, std::move(positions)};
    // What the package holds for the levels goes before it may be started afresh.
    const auto release = [&] {
        memos.clear();
        if (keptLost)
            kept.clear();
    };
    if (exhausted) {
        release();
        kept.clear();
        return sifted(top, reached, chosen, attempts);
    }
    if (fullWinner < candidates.size()) {
        attempts[topAttempt].taken = true;
        Encoding encoding;
        encoding.order = chosen.name;
        graphGates = std::move(memos[fullWinner]);
        memos[fullWinner] = GraphMemo::sized(0, 0);
        for (const int e : chosen.positions)
            eventVariable(*reached.firstReach[std::size_t(e)], encoding.events);
        encoding.top = encodeGraph(graphGates, graph->top());
        encoding.monotone = !reached.breaksMonotonicity;
        return encoding;
    }
    release();
    if (keptLost) {
        // Nothing of the levels is needed: a fresh package holds nothing another order left.
        restart(true);
        return encodeOnce(top, reached, chosen, attempts);
    }

    // The full diagrams from the levels', innermost first: each item's variable gets its event's
    // variable or its module's full diagram. The items of a level keep their order, and each module's
    // events sit together where its item was, so each step only copies a module's diagram under nodes
    // that are already there.
    EncodingAttempt attempt;
    attempt.order = chosen.name;
    attempt.budget = kMostSingleOrderWork;
    attempt.round = attempts.empty() ? 0 : attempts.back().round;
    QElapsedTimer timer;
    timer.start();
    Encoding encoding;
    encoding.order = chosen.name;
    graphGates = GraphMemo::sized(nodes, events);
    for (const int e : chosen.positions)
        graphGates.events[std::size_t(e)]
            = eventVariable(*reached.firstReach[std::size_t(e)], encoding.events);
    try {
        const WorkLimit limit(kMostSingleOrderWork, kMostSingleOrderWork, workLimit);
        const auto account = qScopeGuard([&] {
            attempt.work = limit.done();
            attempt.ms = double(timer.nsecsElapsed()) / 1e6;
        });
        const auto clear = qScopeGuard([this] { bdd.clearSubstitution(); });
        for (auto l = levels.order.rbegin(); l != levels.order.rend(); ++l) {
            const std::size_t level = std::size_t(*l);
            const std::vector<int> &list = items[std::size_t(choice[level])][level];
            for (std::size_t i = 0; i < list.size(); ++i) {
                bdd.substituteFor(BddManager::kReservedVariables + int(i),
                                  list[i] >= 0 ? graphGates.events[std::size_t(list[i])]
                                               : graphGates.bdds[std::size_t(-1 - list[i])]);
            }
            for (const int g : gatesOf[level]) {
                bdd.checkpoint();
                graphGates.bdds[std::size_t(g)] = bdd.substitute(kept[std::size_t(g)]);
                kept[std::size_t(g)] = Bdd();
                graphGates.done[std::size_t(g)] = 1;
                graphGates.touched.push_back(g);
            }
            bdd.clearSubstitution();
        }
        encoding.top = encodeGraph(graphGates, graph->top());
        attempt.nodes = BddManager::nodeCount(encoding.top);
        attempt.taken = true;
        attempt.outcome = EncodingAttempt::Finished;
    } catch (const WorkBudgetExceeded &) {
        attempt.outcome = EncodingAttempt::OverBudget;
        attempts.push_back(attempt);
        graphGates = GraphMemo();
        throw PackageError(PackageError::TooManyNodes);
    } catch (const PackageError &error) {
        if (!outgrewNodeTable(error))
            throw;
        attempt.outcome = EncodingAttempt::TooManyNodes;
        attempts.push_back(attempt);
        // The levels' diagrams and the garbage of their orders may have filled the package: the order
        // chosen gets one more try alone in a fresh one.
        graphGates = GraphMemo();
        kept.clear();
        encoding.events = EventTable();
        restart(true);
        return encodeOnce(top, reached, chosen, attempts);
    }
    attempts.push_back(attempt);
    encoding.monotone = !reached.breaksMonotonicity;
    return encoding;
}

Encoding Encoder::sifted(FaultTreeNode *top, const ReachedEvents &reached, const Candidate &start,
                         std::vector<EncodingAttempt> &attempts)
{
    if (start.positions.size() > kMostSiftedVariables) {
        restart(true);
        throw PackageError(PackageError::TooManyNodes);
    }
    restart(true);
    EncodingAttempt attempt;
    attempt.order = "sifting";
    const std::uint64_t budget = limits.siftingWork > 0 ? limits.siftingWork : kSiftingWork;
    attempt.budget = budget;
    QElapsedTimer timer;
    timer.start();
    Candidate found {"sifted", {}};
    try {
        const WorkLimit limit(budget, budget, workLimit);
        const auto account = qScopeGuard([&] {
            attempt.work = limit.done();
            attempt.ms = double(timer.nsecsElapsed()) / 1e6;
            attempts.push_back(attempt);
        });
        // Sifting moves the variables that exist when it is switched on.
        if (!start.positions.empty())
            bdd.variable(BddManager::kReservedVariables + int(start.positions.size()) - 1);
        BddManager::setSifting(true);
        const auto off = qScopeGuard([] { BddManager::setSifting(false); });
        try {
            const Encoding encoding = encodeInOrder(top, reached, start);
            attempt.nodes = BddManager::nodeCount(encoding.top);
            // Variable k holds the event at start.positions[k]; the events go by the level it ended at.
            std::vector<int> variables(start.positions.size());
            for (std::size_t k = 0; k < variables.size(); ++k)
                variables[k] = int(k);
            std::stable_sort(variables.begin(), variables.end(), [](int a, int b) {
                return BddManager::levelOf(BddManager::kReservedVariables + a)
                    < BddManager::levelOf(BddManager::kReservedVariables + b);
            });
            for (const int k : variables)
                found.positions.push_back(start.positions[std::size_t(k)]);
            attempt.outcome = EncodingAttempt::Finished;
        } catch (const WorkBudgetExceeded &) {
            attempt.outcome = EncodingAttempt::OverBudget;
        } catch (const PackageError &error) {
            if (!outgrewNodeTable(error))
                throw;
            attempt.outcome = EncodingAttempt::TooManyNodes;
        }
    } catch (...) {
        restart(true);
        throw;
    }
    // The later stages read levels as variable indices, which only a fresh package gives again.
    restart(true);
    if (attempt.outcome != EncodingAttempt::Finished)
        throw PackageError(PackageError::TooManyNodes);
    return encodeOnce(top, reached, found, attempts);
}

Encoding Encoder::encodeInFirstReach(FaultTreeNode *top)
{
    Encoding encoding;
    encoding.order = kFirstReachOrder;
    encoding.top = encode(top, encoding.events);
    encoding.monotone = !gateBreaksMonotonicity;
    return encoding;
}

Encoding Encoder::encodeInOrder(FaultTreeNode *, const ReachedEvents &reached, const Candidate &candidate)
{
    Encoding encoding;
    encoding.order = candidate.name;
    const std::size_t nodes = graph->nodes().size();
    graphGates = GraphMemo::sized(nodes, reached.firstReach.size());
    // Each record still comes from the node the first-reach walk meets first. An order too large to
    // compute leaves the events in first-reach order.
    const std::vector<int> &positions = candidate.positions;
    for (std::size_t k = 0; k < reached.firstReach.size(); ++k) {
        const std::size_t e = positions.empty() ? k : std::size_t(positions[k]);
        graphGates.events[e] = eventVariable(*reached.firstReach[e], encoding.events);
    }
    encoding.top = encodeGraph(graphGates, graph->top());
    encoding.monotone = !reached.breaksMonotonicity;
    return encoding;
}

void Encoder::restart(bool freshPackage)
{
    gates.bdds.assign(gates.bdds.size(), Bdd());
    gates.state.assign(gates.state.size(), kUnvisited);
    gateBreaksMonotonicity = false;
    graphGates = GraphMemo();
    if (freshPackage)
        bdd.restartPackage();
    else
        bdd.recycleIfNeeded();
}

Bdd Encoder::eventVariable(const FaultTreeNode &node, EventTable &events)
{
    const QString &serial = node.serial;
    const QByteArray key = serial.toUtf8();
    const auto found = events.byKey.find(key);
    if (found != events.byKey.end())
        return events.variables[found->second];

    const int ordinal = int(events.size());
    Bdd variable = bdd.variable(BddManager::kReservedVariables + ordinal);
    EventInfo info;
    info.eventSn = serial;
    info.eventDescription = recordDescription(node);
    info.eventType = node.type;
    info.probability = node.probability;
    events.byKey.emplace(key, ordinal);
    events.bySerial.insert(serial, ordinal);
    events.infos.push_back(info);
    events.variables.push_back(variable);
    events.nodeIndex.push_back(node.index);
    return variable;
}

Bdd Encoder::encode(FaultTreeNode *root, EventTable &events)
{
    // Within the top's cone a node's function is the graph's.
    auto inGraph = [this](const FaultTreeNode *node) {
        return graph && !graphGates.bdds.empty() ? graph->ofDocumentNode(node->index)
                                                 : TreeGraph::Literal(-1);
    };
    if (root->isEvent())
        return eventVariable(*root, events);
    if (inGraph(root) >= 0)
        return encodeGraph(graphGates, inGraph(root));
    if (gates.state[root->index] == kEncoded)
        return gates.bdds[root->index];

    // Depth-first with an explicit stack, children in edge order, so events get their variables in the
    // order they are first reached and no document is deep enough to exhaust the stack.
    struct Frame {
        FaultTreeNode *node;
        std::size_t next;
        std::vector<Bdd> operands;
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, {}});
    gates.state[root->index] = kOnStack;
    while (true) {
        Frame &frame = stack.back();
        if (frame.next < frame.node->children.size()) {
            FaultTreeNode *child = frame.node->children[frame.next++];
            if (child->isEvent()) {
                frame.operands.push_back(eventVariable(*child, events));
            } else if (inGraph(child) >= 0) {
                frame.operands.push_back(encodeGraph(graphGates, inGraph(child)));
            } else if (gates.state[child->index] == kEncoded) {
                frame.operands.push_back(gates.bdds[child->index]);
            } else if (gates.state[child->index] == kOnStack) {
                throw std::runtime_error(
                    QStringLiteral("Fault tree contains a cycle at node %1.").arg(child->id).toStdString());
            } else {
                gates.state[child->index] = kOnStack;
                stack.push_back({child, 0, {}});
            }
            continue;
        }
        bdd.checkpoint();
        Bdd result = combine(*frame.node, frame.operands);
        gates.bdds[frame.node->index] = result;
        gates.state[frame.node->index] = kEncoded;
        stack.pop_back();
        if (stack.empty())
            return result;
        // An attempt stops between gates, where it loses nothing it has done.
        if (workLimit > 0 && workCounted() > workLimit)
            throw WorkBudgetExceeded();
        stack.back().operands.push_back(std::move(result));
    }
}

template<typename Operation>
Bdd Encoder::fold(const std::vector<Bdd> &operands, const Bdd &identity, Operation operation,
                  bool pairPlainVariables, const std::vector<int> &sizes)
{
    // The function, and so the diagram, is the same in any fold order; only the intermediates differ.
    // XOR of plain variables is the one wide case where pairs pay: each sequential step would rebuild the
    // whole parity below the new variable.
    if (limits.firstReachOnly
        || (pairPlainVariables && std::all_of(operands.begin(), operands.end(), isPlainVariable)))
        return balancedFold(bdd, operands, identity, operation);
    if (operands.empty())
        return identity;
    if (operands.size() == 1)
        return operands.front();
    if (operands.size() == 2)
        return operation(operands[0], operands[1]);
    return smallestFirstFold(bdd, operands, sizes, identity, operation);
}

Bdd Encoder::combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands)
{
    const auto conjunction = [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); };
    const auto disjunction = [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); };
    const auto exclusiveOr = [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); };
    switch (gate.kind) {
    case NodeKind::And:
        return fold(operands, bdd.one(), conjunction, false, {});
    case NodeKind::Or:
        return fold(operands, bdd.zero(), disjunction, false, {});
    case NodeKind::Not:
        gateBreaksMonotonicity = true;
        return operands.size() == 1 ? bdd.complement(operands.front()) : bdd.zero();
    case NodeKind::Xor:
        gateBreaksMonotonicity = true;
        return fold(operands, bdd.zero(), exclusiveOr, true, {});
    case NodeKind::Vote:
        return atLeast(operands, gate.k);
    case NodeKind::Event:
    case NodeKind::Unsupported:
        break;
    }
    qWarning() << "Unsupported gate type:" << gate.type;
    return bdd.zero();
}

Bdd Encoder::combine(const TreeGraph::Node &node, const std::vector<Bdd> &operands,
                     const std::vector<int> &sizes)
{
    const auto conjunction = [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); };
    const auto disjunction = [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); };
    const auto exclusiveOr = [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); };
    switch (node.kind) {
    case TreeGraph::Kind::And:
        return fold(operands, bdd.one(), conjunction, false, sizes);
    case TreeGraph::Kind::Or:
        return fold(operands, bdd.zero(), disjunction, false, sizes);
    case TreeGraph::Kind::Xor:
        return fold(operands, bdd.zero(), exclusiveOr, true, sizes);
    case TreeGraph::Kind::Vote:
        return atLeast(operands, node.threshold);
    case TreeGraph::Kind::True:
    case TreeGraph::Kind::Event:
        break;
    }
    return bdd.one();
}

Bdd Encoder::encodeGraph(GraphMemo &memo, TreeGraph::Literal root)
{
    const auto literalBdd = [&](TreeGraph::Literal literal) -> Bdd {
        const int n = TreeGraph::nodeOf(literal);
        if (!TreeGraph::isNegated(literal))
            return memo.bdds[std::size_t(n)];
        if (!memo.negated[std::size_t(n)]) {
            memo.negations[std::size_t(n)] = bdd.complement(memo.bdds[std::size_t(n)]);
            memo.negated[std::size_t(n)] = 1;
        }
        return memo.negations[std::size_t(n)];
    };
    const auto leaf = [&](int n) {
        const TreeGraph::Node &node = graph->node(n);
        memo.bdds[std::size_t(n)]
            = node.kind == TreeGraph::Kind::True ? bdd.one() : memo.events[std::size_t(node.event)];
        memo.done[std::size_t(n)] = 1;
        memo.touched.push_back(n);
    };
    const int rootNode = TreeGraph::nodeOf(root);
    if (!memo.done[std::size_t(rootNode)] && graph->node(rootNode).args.empty())
        leaf(rootNode);
    // Depth-first with an explicit stack: arguments before their gate, each node once.
    struct Frame {
        int node;
        std::size_t next;
    };
    std::vector<Frame> stack;
    if (!memo.done[std::size_t(rootNode)])
        stack.push_back({rootNode, 0});
    while (!stack.empty()) {
        Frame &frame = stack.back();
        const TreeGraph::Node &node = graph->node(frame.node);
        if (frame.next < node.args.size()) {
            const int child = TreeGraph::nodeOf(node.args[frame.next++]);
            if (!memo.done[std::size_t(child)]) {
                if (graph->node(child).args.empty())
                    leaf(child);
                else
                    stack.push_back({child, 0});
            }
            continue;
        }
        bdd.checkpoint();
        std::vector<Bdd> operands;
        operands.reserve(node.args.size());
        for (const TreeGraph::Literal a : node.args)
            operands.push_back(literalBdd(a));
        // The sizes of the arguments of a wide gate, each counted once however many gates take it (a
        // negation has the size of what it negates).
        std::vector<int> sizes;
        if (node.args.size() > 2) {
            for (const TreeGraph::Literal a : node.args) {
                int &size = memo.sizes[std::size_t(TreeGraph::nodeOf(a))];
                if (size < 0)
                    size = BddManager::nodeCount(memo.bdds[std::size_t(TreeGraph::nodeOf(a))]);
                sizes.push_back(size);
            }
        }
        memo.bdds[std::size_t(frame.node)] = combine(node, operands, sizes);
        memo.done[std::size_t(frame.node)] = 1;
        memo.touched.push_back(frame.node);
        stack.pop_back();
        // An attempt stops between gates, where it loses nothing it has done.
        if (!stack.empty() && workLimit > 0 && workCounted() > workLimit)
            throw WorkBudgetExceeded();
    }
    return literalBdd(root);
}

Bdd Encoder::atLeast(const std::vector<Bdd> &operands, int threshold)
{
    const int n = int(operands.size());
    if (threshold <= 0)
        return bdd.one();
    if (n < threshold)
        return bdd.zero();
    // "At least t of operands[pos..]" for every (pos, t) the recursion can reach, from the last operand
    // back: level[t] holds the function for the current pos.
    std::vector<Bdd> level(std::size_t(threshold) + 1, bdd.zero());
    level[0] = bdd.one();
    for (int pos = n - 1; pos >= 0; --pos) {
        bdd.checkpoint();
        const int remaining = n - pos;
        const int lowest = std::max(1, threshold - pos);
        const int highest = std::min(threshold, remaining);
        // Descending t, so level[t - 1] still holds the value for pos + 1.
        for (int t = highest; t >= lowest; --t)
            level[t] = bdd.ite(operands[pos], level[t - 1], level[t]);
    }
    return level[threshold];
}
