#include "encoder.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QScopeGuard>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

enum GateState : std::uint8_t { kUnvisited, kOnStack, kEncoded };

// A tree of at most this many events keeps first-reach order, the order every earlier answer came in:
// its diagram is cheap in any order, and its answer stays the same to the last bit (importance values
// that tie up to rounding keep their places). Larger trees get the order that keeps their diagram small.
constexpr int kMostEventsInFirstReach = 100;
// The work budget of every order in the portfolio's first round; it doubles each round. A tree of a few
// hundred events that any order suits is done within it.
constexpr std::uint64_t kFirstRoundWork = std::uint64_t(1) << 19;
// Once an order has finished in a round, the orders after it in that round get this many times less work
// than it took: a diagram that costs more than that to build is rarely worth the wait.
constexpr std::uint64_t kCheaperAlternative = 8;
// The most work all rounds of one portfolio may take together, and one order where no other holds, some
// tens of seconds: a tree that needs more ends with "Too many nodes.", as one that outgrows the node
// table does.
constexpr std::uint64_t kMostPortfolioWork = std::uint64_t(1) << 26;
constexpr std::uint64_t kMostSingleOrderWork = std::uint64_t(1) << 24;
// Modules of fewer events than this keep each candidate's order: any order suits them.
constexpr std::size_t kFewestModuleEvents = 4;
// Choosing the modules' own orders may take this share of the first round's work, each probe at most
// this part of what is left.
constexpr std::uint64_t kModuleProbeShare = 4;
constexpr std::uint64_t kModuleProbeParts = 4;
// Sifting, the last resort, gets this much work to find an order.
constexpr std::uint64_t kSiftingWork = std::uint64_t(1) << 22;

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

} // namespace

Encoding Encoder::encodeTop(FaultTreeNode *top, bool cutSetMode, bool measuresOnly,
                            std::vector<EncodingAttempt> &attempts)
{
    if (limits.firstReachOnly)
        return encodeInFirstReach(top);
    const ReachedEvents reached = reachedEvents(document, top);
    graph = std::make_unique<TreeGraph>(document, top, reached);
    graph->simplify();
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
    return portfolio(top, reached, withModuleOrders(reached, candidates(top, reached, orders)), attempts);
}

std::vector<Encoder::Candidate> Encoder::withModuleOrders(const ReachedEvents &reached,
                                                          std::vector<Candidate> candidates)
{
    const std::size_t nodes = graph->nodes().size();
    const std::size_t events = reached.firstReach.size();
    const int root = TreeGraph::nodeOf(graph->top());
    restart(true);
    if (candidates.size() < 2 || graph->counts().modules < 2)
        return candidates;
    // The module tree: the module each event is first reached in (-1 for none but the top), and each
    // module's parent; first reach is enough, since a module's events are reached through it alone.
    std::vector<int> innermost(events, -1);
    std::vector<int> parent(nodes, -1);
    std::vector<int> moduleEvents(nodes, 0);
    {
        std::vector<std::uint8_t> seen(nodes, 0);
        struct Frame {
            int node;
            std::size_t next;
            int module;
        };
        std::vector<Frame> stack {{root, 0, -1}};
        seen[std::size_t(root)] = 1;
        while (!stack.empty()) {
            Frame &frame = stack.back();
            const TreeGraph::Node &node = graph->node(frame.node);
            if (frame.next == node.args.size()) {
                stack.pop_back();
                continue;
            }
            const int child = TreeGraph::nodeOf(node.args[frame.next++]);
            if (seen[std::size_t(child)])
                continue;
            seen[std::size_t(child)] = 1;
            const TreeGraph::Node &c = graph->node(child);
            if (c.kind == TreeGraph::Kind::Event) {
                innermost[std::size_t(c.event)] = frame.module;
            } else if (!c.args.empty()) {
                int module = frame.module;
                if (graph->isModule(child)) {
                    parent[std::size_t(child)] = frame.module;
                    module = child;
                }
                stack.push_back({child, 0, module});
            }
        }
        for (std::size_t e = 0; e < events; ++e) {
            for (int m = innermost[e]; m >= 0; m = parent[std::size_t(m)])
                ++moduleEvents[std::size_t(m)];
        }
    }

    // Per candidate, the items of each module and of the top level in the candidate's order: an event
    // (value e) or a module below (value -1 - node), each module's block where it first shows.
    struct Items {
        std::vector<std::vector<int>> ofModule;
        std::vector<int> top;
    };
    std::vector<Items> items(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        Items &it = items[k];
        it.ofModule.resize(nodes);
        std::vector<std::uint8_t> placed(nodes, 0);
        for (const int e : candidates[k].positions) {
            int m = innermost[std::size_t(e)];
            (m >= 0 ? it.ofModule[std::size_t(m)] : it.top).push_back(e);
            for (; m >= 0 && !placed[std::size_t(m)]; m = parent[std::size_t(m)]) {
                placed[std::size_t(m)] = 1;
                const int up = parent[std::size_t(m)];
                (up >= 0 ? it.ofModule[std::size_t(up)] : it.top).push_back(-1 - m);
            }
        }
    }
    // The events of a module (or the top) in candidate k's order, its modules in their chosen orders.
    std::vector<int> choice(nodes, -1);
    const auto expand = [&](const std::vector<int> &start, std::size_t k) {
        std::vector<int> order;
        std::vector<std::pair<const std::vector<int> *, std::size_t>> stack {{&start, 0}};
        while (!stack.empty()) {
            auto &[list, next] = stack.back();
            if (next == list->size()) {
                stack.pop_back();
                continue;
            }
            const int item = (*list)[next++];
            if (item >= 0) {
                order.push_back(item);
                continue;
            }
            const std::size_t m = std::size_t(-1 - item);
            const std::size_t from = choice[m] >= 0 ? std::size_t(choice[m]) : k;
            stack.push_back({&items[from].ofModule[m], 0});
        }
        return order;
    };

    // Smallest modules first, each encoded alone in the order every candidate gives it.
    std::vector<int> modules;
    for (std::size_t n = 0; n < nodes; ++n) {
        if (int(n) != root && graph->isModule(int(n)) && std::size_t(moduleEvents[n]) >= kFewestModuleEvents)
            modules.push_back(int(n));
    }
    std::stable_sort(modules.begin(), modules.end(), [&](int a, int b) {
        return moduleEvents[std::size_t(a)] < moduleEvents[std::size_t(b)];
    });
    // One order that does not suit a module must not take the probes of the others: each probe gets a
    // part of what is left.
    std::uint64_t left
        = (limits.firstRoundWork > 0 ? limits.firstRoundWork : kFirstRoundWork) / kModuleProbeShare;
    for (const int m : modules) {
        std::int64_t best = -1;
        for (std::size_t k = 0; k < candidates.size() && left >= kModuleProbeParts; ++k) {
            const std::vector<int> order = expand(items[k].ofModule[std::size_t(m)], k);
            graphGates = GraphMemo {std::vector<Bdd>(nodes),
                                    std::vector<Bdd>(nodes),
                                    std::vector<std::uint8_t>(nodes, 0),
                                    std::vector<std::uint8_t>(nodes, 0),
                                    std::vector<Bdd>(events),
                                    std::vector<int>(nodes, -1)};
            for (std::size_t i = 0; i < order.size(); ++i)
                graphGates.events[std::size_t(order[i])]
                    = bdd.variable(BddManager::kReservedVariables + int(i));
            const std::uint64_t allowed = left / kModuleProbeParts;
            const WorkLimit limit(allowed, allowed, workLimit);
            try {
                const std::int64_t size = BddManager::nodeCount(encodeGraph(TreeGraph::literal(m)));
                if (best < 0 || size < best) {
                    best = size;
                    choice[std::size_t(m)] = int(k);
                }
            } catch (const WorkBudgetExceeded &) {
                // This order does not suit the module.
            }
            left -= std::min(left, limit.done());
        }
    }
    // The portfolio's first attempt runs in this package: it was started afresh before the probes, so
    // what it holds is the same on every run.
    restart();
    // First reach stays as it is: it is the order the implicants are defined in, and its name says so.
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (std::strcmp(candidates[k].name, kFirstReachOrder) != 0)
            candidates[k].positions = expand(items[k].top, k);
    }
    // Candidates that became equal would only repeat an attempt.
    std::vector<Candidate> distinct;
    for (Candidate &candidate : candidates) {
        if (std::none_of(distinct.begin(), distinct.end(),
                         [&](const Candidate &c) { return c.positions == candidate.positions; }))
            distinct.push_back(std::move(candidate));
    }
    return distinct;
}

std::vector<Encoder::Candidate> Encoder::candidates(const FaultTreeNode *top, const ReachedEvents &reached,
                                                    const std::vector<StaticOrder> &orders) const
{
    std::vector<Candidate> result;
    for (const StaticOrder order : orders) {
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

Encoding Encoder::portfolio(FaultTreeNode *top, const ReachedEvents &reached,
                            const std::vector<Candidate> &candidates, std::vector<EncodingAttempt> &attempts)
{
    // No static order suits every tree, and an order that does not suit one can take minutes where
    // another takes milliseconds. So every order gets the same budget of work, doubled each round until
    // one finishes, and the smallest diagram of that round is taken: the work spent stays within a small
    // factor of the best order's own. The package starts afresh and the budget counts work, never time,
    // so the same tree takes the same order on every run. The caller starts the package afresh for the
    // first attempt.
    struct Done {
        Encoding encoding;
        GraphMemo gates;
        std::size_t candidate;
        std::size_t attempt;
        std::int64_t nodes;
    };
    const std::size_t firstAttempt = attempts.size();
    std::vector<std::uint8_t> failed(candidates.size(), 0);
    std::uint64_t budget = limits.firstRoundWork > 0 ? limits.firstRoundWork : kFirstRoundWork;
    const std::uint64_t most = limits.portfolioWork > 0 ? limits.portfolioWork : kMostPortfolioWork;
    std::uint64_t spent = 0;
    for (int round = 0;; ++round) {
        std::vector<Done> done;
        // The smallest diagram of the round, kept by its order where the package had to be started
        // afresh after another order outgrew the node table.
        std::size_t bestLost = candidates.size();
        std::int64_t bestLostNodes = 0;
        // Once an order has finished, the rest of the round only looks for a diagram far cheaper to build.
        std::uint64_t cap = budget;
        bool anyLeft = false;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (failed[c])
                continue;
            anyLeft = true;
            if (spent >= most)
                break;
            // The last attempts share what is left of the portfolio's work.
            const std::uint64_t allowed = std::min(cap, most - spent);
            // Each attempt starts in a fresh package (the diagrams of the round's finished orders aside), so
            // that its work depends on its order alone, not on what ran before it.
            if (done.empty() && attempts.size() > firstAttempt)
                restart(true);
            EncodingAttempt attempt;
            attempt.order = candidates[c].name;
            attempt.round = round;
            attempt.budget = allowed;
            QElapsedTimer timer;
            timer.start();
            try {
                const WorkLimit limit(allowed, allowed, workLimit);
                const auto account = qScopeGuard([&] {
                    attempt.work = limit.done();
                    attempt.ms = double(timer.nsecsElapsed()) / 1e6;
                });
                try {
                    Encoding encoding = encodeInOrder(top, reached, candidates[c]);
                    attempt.nodes = BddManager::nodeCount(encoding.top);
                    attempt.outcome = EncodingAttempt::Finished;
                    if (done.empty())
                        cap = std::max<std::uint64_t>(1, limit.done() / kCheaperAlternative);
                    done.push_back(
                        {std::move(encoding), std::move(graphGates), c, attempts.size(), attempt.nodes});
                    graphGates = GraphMemo();
                } catch (const WorkBudgetExceeded &) {
                    attempt.outcome = EncodingAttempt::OverBudget;
                    restart();
                } catch (const PackageError &error) {
                    if (!outgrewNodeTable(error))
                        throw;
                    attempt.outcome = EncodingAttempt::TooManyNodes;
                    failed[c] = 1;
                    for (const Done &d : done) {
                        if (bestLost == candidates.size() || d.nodes < bestLostNodes) {
                            bestLost = d.candidate;
                            bestLostNodes = d.nodes;
                        }
                    }
                    done.clear();
                    restart(true);
                }
            } catch (...) {
                attempts.push_back(attempt);
                throw;
            }
            spent += attempt.work;
            attempts.push_back(attempt);
        }
        if (!done.empty() || bestLost < candidates.size()) {
            std::size_t best = 0;
            for (std::size_t d = 1; d < done.size(); ++d) {
                if (done[d].nodes < done[best].nodes)
                    best = d;
            }
            if (!done.empty() && (bestLost == candidates.size() || done[best].nodes <= bestLostNodes)) {
                attempts[done[best].attempt].taken = true;
                graphGates = std::move(done[best].gates);
                return std::move(done[best].encoding);
            }
            done.clear();
            restart(true);
            return encodeOnce(top, reached, candidates[bestLost], attempts);
        }
        if (!anyLeft)
            throw PackageError(PackageError::TooManyNodes);
        if (spent >= most) {
            const auto first = std::find(failed.begin(), failed.end(), std::uint8_t(0));
            return sifted(top, reached, candidates[std::size_t(first - failed.begin())], attempts);
        }
        budget *= 2;
    }
}

Encoding Encoder::sifted(FaultTreeNode *top, const ReachedEvents &reached, const Candidate &start,
                         std::vector<EncodingAttempt> &attempts)
{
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
    graphGates = GraphMemo {std::vector<Bdd>(nodes),
                            std::vector<Bdd>(nodes),
                            std::vector<std::uint8_t>(nodes, 0),
                            std::vector<std::uint8_t>(nodes, 0),
                            std::vector<Bdd>(reached.firstReach.size()),
                            std::vector<int>(nodes, -1)};
    // Each record still comes from the node the first-reach walk meets first. An order too large to
    // compute leaves the events in first-reach order.
    const std::vector<int> &positions = candidate.positions;
    for (std::size_t k = 0; k < reached.firstReach.size(); ++k) {
        const std::size_t e = positions.empty() ? k : std::size_t(positions[k]);
        graphGates.events[e] = eventVariable(*reached.firstReach[e], encoding.events);
    }
    encoding.top = encodeGraph(graph->top());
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
        return encodeGraph(inGraph(root));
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
                frame.operands.push_back(encodeGraph(inGraph(child)));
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
        if (workLimit > 0 && BddManager::work() > workLimit)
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

Bdd Encoder::encodeGraph(TreeGraph::Literal root)
{
    GraphMemo &memo = graphGates;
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
        stack.pop_back();
        // An attempt stops between gates, where it loses nothing it has done.
        if (!stack.empty() && workLimit > 0 && BddManager::work() > workLimit)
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
