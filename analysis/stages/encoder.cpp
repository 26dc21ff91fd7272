// Chooses how the top event is encoded: first reach, one order, the order portfolio or sifting.
#include "encoder.h"

#include "encodingwork.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <algorithm>

namespace {

// A tree of at most this many events keeps first-reach order, the order every earlier answer came in:
// its diagram is cheap in any order, and its answer stays the same to the last bit (importance values
// that tie up to rounding keep their places). Larger trees get the order that keeps their diagram small.
constexpr int kMostEventsInFirstReach = 100;
// The most work one order may take where no other is tried, some tens of seconds as the portfolio's: a
// tree that needs more ends with "Too many nodes.", as one that outgrows the node table does.
constexpr std::uint64_t kMostSingleOrderWork = std::uint64_t(1) << 24;
// Sifting, the last resort, gets this much work to find an order.
constexpr std::uint64_t kSiftingWork = std::uint64_t(1) << 22;
// Sifting is tried on at most this many variables: the package sets up one block per variable with a
// walk along the blocks before it for each (quadratic, and no check point can reach inside it), and
// moving each variable through every level is quadratic too. A million events would keep it for hours.
constexpr std::size_t kMostSiftedVariables = std::size_t(1) << 14;

} // namespace

Encoder::Encoder(BddManager &manager, const FaultTreeDocument &document, const AnalysisLimits &limits)
    : bdd(manager), document(document), limits(limits),
      documentGates(manager, document, limits.firstReachOnly)
{ }

void Encoder::releaseDiagrams()
{
    documentGates.forget();
    graphGates = GraphMemo();
}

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
    const Candidate firstReach {VariableOrder::FirstReach, identity};
    // The implicants, and the cut sets of a top that is not monotone, are read off the first-reach
    // diagram; everything else holds in any order.
    const bool monotoneCutSets = cutSetMode && !reached.breaksMonotonicity;
    if (!monotoneCutSets && !measuresOnly)
        return encodeOnce(reached, firstReach, attempts);
    const int mostInFirstReach
        = limits.mostEventsInFirstReach < 0 ? kMostEventsInFirstReach : limits.mostEventsInFirstReach;
    if (reached.firstReach.size() <= std::size_t(mostInFirstReach)) {
        if (!measuresOnly)
            return encodeOnce(reached, firstReach, attempts);
        // Probabilities alone still come from a diagram in another order where first reach outgrows the
        // node table.
        try {
            return encodeOnce(reached, firstReach, attempts);
        } catch (const PackageError &error) {
            if (error.kind() != PackageError::TooManyNodes)
                throw;
        }
        restart(true);
        return portfolio(
            reached,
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
        if (limits.onlyOrder == orderName(variableOrder(order))) {
            restart(true);
            return encodeOnce(reached, {variableOrder(order), staticOrder(order, document, top, reached)},
                              attempts);
        }
    }
    return portfolio(reached, candidates(top, reached, orders), attempts);
}

std::vector<Candidate> Encoder::candidates(const FaultTreeNode *top, const ReachedEvents &reached,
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
            result.push_back({variableOrder(order), std::move(positions)});
    }
    return result;
}

Encoding Encoder::encodeOnce(const ReachedEvents &reached, const Candidate &candidate,
                             std::vector<EncodingAttempt> &attempts)
{
    EncodingAttempt attempt;
    attempt.order = candidate.order;
    attempt.budget = kMostSingleOrderWork;
    QElapsedTimer timer;
    timer.start();
    const std::uint64_t start = BddManager::work();
    Encoding encoding;
    attempt.outcome = runAttempt([&] {
        const WorkLimit limit(kMostSingleOrderWork, kMostSingleOrderWork, workLimit);
        encoding = encodeInOrder(reached, candidate);
    });
    if (attempt.outcome == EncodingAttempt::Finished) {
        attempt.nodes = BddManager::nodeCount(encoding.top);
        attempt.taken = true;
    }
    attempt.work = BddManager::work() - start;
    attempt.ms = double(timer.nsecsElapsed()) / 1e6;
    attempts.push_back(attempt);
    if (attempt.outcome == EncodingAttempt::OverBudget)
        restart();
    if (attempt.outcome != EncodingAttempt::Finished)
        throw PackageError(PackageError::TooManyNodes);
    return encoding;
}

Encoding Encoder::portfolio(const ReachedEvents &reached, const std::vector<Candidate> &candidates,
                            std::vector<EncodingAttempt> &attempts)
{
    restart(true);
    if (graph->node(TreeGraph::nodeOf(graph->top())).args.empty() || candidates.size() < 2)
        return encodeOnce(reached, candidates.front(), attempts);
    OrderPortfolio orders(bdd, *graph, candidates, reached.firstReach.size(), limits.firstRoundWork,
                          limits.portfolioWork, [this] { restart(true); });
    orders.choose(attempts);
    const Candidate chosen = orders.chosen();
    if (orders.exhausted()) {
        orders.release();
        return sifted(reached, chosen, attempts);
    }
    if (orders.takeFullDiagram(graphGates)) {
        Encoding encoding;
        encoding.order = chosen.order;
        for (const int e : chosen.positions)
            eventVariable(bdd, *reached.firstReach[std::size_t(e)], encoding.events);
        encoding.top = encodeGraph(bdd, *graph, graphGates, graph->top(), workLimit);
        encoding.monotone = !reached.breaksMonotonicity;
        return encoding;
    }
    // What the package holds for the levels goes before it may be started afresh.
    orders.release();
    LevelDiagrams *diagrams = orders.levelDiagrams();
    if (!diagrams) {
        // Nothing of the levels is needed: a fresh package holds nothing another order left.
        restart(true);
        return encodeOnce(reached, chosen, attempts);
    }
    return composed(reached, chosen, orders.moduleLevels(), *diagrams, attempts);
}

Encoding Encoder::composed(const ReachedEvents &reached, const Candidate &chosen, const ModuleLevels &levels,
                           LevelDiagrams &diagrams, std::vector<EncodingAttempt> &attempts)
{
    EncodingAttempt attempt;
    attempt.order = chosen.order;
    attempt.budget = kMostSingleOrderWork;
    attempt.round = attempts.empty() ? 0 : attempts.back().round;
    QElapsedTimer timer;
    timer.start();
    Encoding encoding;
    encoding.order = chosen.order;
    graphGates = GraphMemo::sized(graph->nodes().size(), reached.firstReach.size());
    for (const int e : chosen.positions)
        graphGates.events[std::size_t(e)]
            = eventVariable(bdd, *reached.firstReach[std::size_t(e)], encoding.events);
    attempt.outcome = runAttempt([&] {
        const WorkLimit limit(kMostSingleOrderWork, kMostSingleOrderWork, workLimit);
        const auto account = qScopeGuard([&] {
            attempt.work = limit.done();
            attempt.ms = double(timer.nsecsElapsed()) / 1e6;
        });
        composeLevels(bdd, levels, diagrams, graphGates);
        encoding.top = encodeGraph(bdd, *graph, graphGates, graph->top(), workLimit);
        attempt.nodes = BddManager::nodeCount(encoding.top);
        attempt.taken = true;
    });
    attempts.push_back(attempt);
    if (attempt.outcome == EncodingAttempt::OverBudget) {
        graphGates = GraphMemo();
        throw PackageError(PackageError::TooManyNodes);
    }
    if (attempt.outcome == EncodingAttempt::TooManyNodes) {
        // The levels' diagrams and the garbage of their orders may have filled the package: the order
        // chosen gets one more try alone in a fresh one.
        graphGates = GraphMemo();
        diagrams.kept.clear();
        encoding.events = EventTable();
        restart(true);
        return encodeOnce(reached, chosen, attempts);
    }
    encoding.monotone = !reached.breaksMonotonicity;
    return encoding;
}

Encoding Encoder::sifted(const ReachedEvents &reached, const Candidate &start,
                         std::vector<EncodingAttempt> &attempts)
{
    if (start.positions.size() > kMostSiftedVariables) {
        restart(true);
        throw PackageError(PackageError::TooManyNodes);
    }
    restart(true);
    EncodingAttempt attempt;
    attempt.kind = EncodingAttempt::Sifting;
    attempt.order = start.order;
    const std::uint64_t budget = limits.siftingWork > 0 ? limits.siftingWork : kSiftingWork;
    attempt.budget = budget;
    QElapsedTimer timer;
    timer.start();
    Candidate found {VariableOrder::Sifted, {}};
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
        attempt.outcome = runAttempt([&] {
            const Encoding encoding = encodeInOrder(reached, start);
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
        });
    } catch (...) {
        restart(true);
        throw;
    }
    // The later stages read levels as variable indices, which only a fresh package gives again.
    restart(true);
    if (attempt.outcome != EncodingAttempt::Finished)
        throw PackageError(PackageError::TooManyNodes);
    return encodeOnce(reached, found, attempts);
}

Encoding Encoder::encodeInFirstReach(FaultTreeNode *top)
{
    Encoding encoding;
    encoding.order = VariableOrder::FirstReach;
    encoding.top = encode(top, encoding.events);
    encoding.monotone = !documentGates.breaksMonotonicity();
    return encoding;
}

Encoding Encoder::encodeInOrder(const ReachedEvents &reached, const Candidate &candidate)
{
    Encoding encoding;
    encoding.order = candidate.order;
    const std::size_t nodes = graph->nodes().size();
    graphGates = GraphMemo::sized(nodes, reached.firstReach.size());
    // Each record still comes from the node the first-reach walk meets first. An order too large to
    // compute leaves the events in first-reach order.
    const std::vector<int> &positions = candidate.positions;
    for (std::size_t k = 0; k < reached.firstReach.size(); ++k) {
        const std::size_t e = positions.empty() ? k : std::size_t(positions[k]);
        graphGates.events[e] = eventVariable(bdd, *reached.firstReach[e], encoding.events);
    }
    encoding.top = encodeGraph(bdd, *graph, graphGates, graph->top(), workLimit);
    encoding.monotone = !reached.breaksMonotonicity;
    return encoding;
}

void Encoder::restart(bool freshPackage)
{
    documentGates.forget();
    graphGates = GraphMemo();
    if (freshPackage)
        bdd.restartPackage();
    else
        bdd.recycleIfNeeded();
}

Bdd Encoder::encode(FaultTreeNode *root, EventTable &events)
{
    return documentGates.encode(root, events, graph && !graphGates.bdds.empty() ? graph.get() : nullptr,
                                graphGates, workLimit);
}
