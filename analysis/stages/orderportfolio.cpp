// The rounds of the order portfolio: equal slices and doubling budgets, ranking by progress, retries alone
// in a fresh package, and the order each level keeps.
#include "orderportfolio.h"

#include "encodingwork.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <algorithm>

namespace {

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
// The most work all rounds of one portfolio may take together, some tens of seconds: a tree that needs
// more ends with "Too many nodes.", as one that outgrows the node table does.
constexpr std::uint64_t kMostPortfolioWork = std::uint64_t(1) << 26;

} // namespace

struct OrderPortfolio::Level {
    int node = 0;
    bool isTop = false;
    // The distinct item orders of the level, by the first candidate that gives each.
    std::vector<std::size_t> distinct;
    std::vector<std::vector<double>> weights;
    bool modulesBelow = false;
    std::vector<std::uint64_t> work;
    std::vector<std::uint8_t> failed;
    std::vector<double> sizes;
    // The level's own gates each order has finished, and whether its last attempt went over its budget
    // without finishing one more.
    std::vector<std::size_t> progress;
    std::vector<std::uint8_t> stalled;
    bool oneAtATime = false;
    std::uint64_t budget = 0;
    std::size_t winner = 0;
    int round = 0;
};

OrderPortfolio::OrderPortfolio(BddManager &bdd, const TreeGraph &graph,
                               const std::vector<Candidate> &candidates, std::size_t events,
                               std::uint64_t firstRoundWork, std::uint64_t mostWork,
                               std::function<void()> restartPackage)
    : bdd(bdd), graph(graph), candidates(candidates), nodes(graph.nodes().size()), events(events),
      root(TreeGraph::nodeOf(graph.top())), levels(::moduleLevels(graph, root, events)),
      firstRoundWork(firstRoundWork), most(mostWork > 0 ? mostWork : kMostPortfolioWork),
      restartPackage(std::move(restartPackage)), choice(nodes, 0), fullSize(nodes, 0),
      fullWinner(candidates.size())
{
    for (const Candidate &candidate : candidates)
        items.push_back(levelItems(levels, candidate.positions));
    for (std::size_t k = 0; k < candidates.size(); ++k)
        memos.push_back(GraphMemo::sized(nodes, events));
    diagrams.items.resize(nodes, nullptr);
    diagrams.gates.resize(nodes);
    diagrams.kept.resize(nodes);
}

void OrderPortfolio::choose(std::vector<EncodingAttempt> &attempts)
{
    this->attempts = &attempts;
    EncodingAttempt modules;
    modules.kind = EncodingAttempt::Modules;
    QElapsedTimer modulesTimer;
    modulesTimer.start();
    for (auto l = levels.order.rbegin(); l != levels.order.rend(); ++l) {
        if (*l == root && levels.order.size() > 1) {
            modules.work = spent;
            modules.ms = double(modulesTimer.nsecsElapsed()) / 1e6;
            attempts.push_back(modules);
        }
        if (!chooseLevel(*l)) {
            ranOut = true;
            break;
        }
        ++modules.modules;
    }
}

bool OrderPortfolio::chooseLevel(int node)
{
    Level level;
    level.node = node;
    level.isTop = node == root;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (std::none_of(level.distinct.begin(), level.distinct.end(), [&](std::size_t d) {
                return items[d][std::size_t(node)] == items[k][std::size_t(node)];
            }))
            level.distinct.push_back(k);
    }
    const std::size_t count = level.distinct.size();
    level.weights.resize(count);
    for (std::size_t d = 0; d < count; ++d)
        placeVariables(level, d);
    level.work.assign(count, 0);
    level.failed.assign(count, 0);
    level.sizes.assign(count, -1);
    level.progress.assign(count, 0);
    level.stalled.assign(count, 0);
    level.budget = firstRoundWork > 0
        ? firstRoundWork
        : std::max(kFirstRoundWork, kFirstRoundWorkPerGate * std::uint64_t(levels.gates[std::size_t(node)]));
    level.winner = count;
    if (!slices(level)) {
        // The rounds take the smallest diagram among the orders that finish in them, each order from
        // where the slices left it.
        level.winner = count;
        if (!rounds(level))
            return false;
    }
    keepWinner(level);
    return true;
}

void OrderPortfolio::placeVariables(Level &level, std::size_t d)
{
    GraphMemo &memo = memos[d];
    const LevelItems &list = items[level.distinct[d]][std::size_t(level.node)];
    level.weights[d].clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        Bdd variable = bdd.variable(BddManager::kReservedVariables + int(i));
        if (list[i] >= 0) {
            memo.events[std::size_t(list[i])] = std::move(variable);
            level.weights[d].push_back(1);
        } else {
            const std::size_t m = std::size_t(-1 - list[i]);
            memo.bdds[m] = std::move(variable);
            memo.done[m] = 1;
            memo.touched.push_back(int(m));
            level.weights[d].push_back(fullSize[m]);
            level.modulesBelow = true;
        }
    }
}

EncodingAttempt::Outcome OrderPortfolio::attemptOrder(Level &level, std::size_t d, std::uint64_t allowed,
                                                      int round)
{
    EncodingAttempt attempt;
    attempt.order = candidates[level.distinct[d]].order;
    attempt.round = round;
    attempt.budget = allowed;
    QElapsedTimer timer;
    if (level.isTop)
        timer.start();
    const std::size_t gatesBefore = finishedGates(level, d);
    {
        const AttemptLimit limit(!level.isTop, allowed - level.work[d], most - spent, gateLimit);
        const auto account = qScopeGuard([&] {
            level.work[d] += limit.done();
            spent += limit.doneAll();
        });
        attempt.outcome = runAttempt([&] {
            const Bdd f = encodeGraph(bdd, graph, memos[d], TreeGraph::literal(level.node), gateLimit);
            level.sizes[d] = weightedSize(f, level.weights[d]);
        });
        if (attempt.outcome == EncodingAttempt::TooManyNodes) {
            // Where other orders' diagrams shared the package, they may have filled it: from now on each
            // order of the level runs alone, and only one that outgrows the package alone is given up.
            bool alone = true;
            for (std::size_t e = 0; e < level.distinct.size(); ++e)
                alone = alone && (e == d || memos[e].touched.empty());
            if (alone || level.oneAtATime)
                level.failed[d] = 1;
            level.oneAtATime = true;
        }
    }
    level.progress[d] = finishedGates(level, d);
    level.stalled[d] = attempt.outcome == EncodingAttempt::OverBudget && level.progress[d] <= gatesBefore;
    if (attempt.outcome == EncodingAttempt::TooManyNodes) {
        // Every order of the level starts again in a fresh package; the sizes of those that finished are
        // kept.
        startAfresh();
        for (std::size_t e = 0; e < level.distinct.size(); ++e)
            placeVariables(level, e);
    }
    const bool smallest = attempt.outcome == EncodingAttempt::Finished
        && (level.winner == level.distinct.size() || level.sizes[d] < level.sizes[level.winner]);
    if (smallest)
        level.winner = d;
    attempt.work = level.work[d];
    attempt.gates = int(level.progress[d]);
    attempt.nodes
        = attempt.outcome == EncodingAttempt::Finished ? std::int64_t(std::min(level.sizes[d], 9e18)) : 0;
    if (level.isTop) {
        attempt.ms = double(timer.nsecsElapsed()) / 1e6;
        if (smallest)
            topAttempt = attempts->size();
        attempts->push_back(attempt);
    }
    if (keepingLevelAttempts)
        everyAttempt.push_back({level.node, attempt});
    return attempt.outcome;
}

// Below the top, every order gets the same slices of work before the rounds, the first a small part of
// the first round's budget, doubling each slice, each order going on from the gates it finished; the first
// slice in which one finishes decides as a round does. So no order burns a round's budget on a module
// that another order finishes in a fraction of it. Below the top an order's budgets count its own work,
// not the collections it runs into, which mark every order's diagrams: those count to the portfolio. The
// top keeps the rounds, whose budgets count the collections too: on the large real trees small slices
// there (counting collections or not) left the order that finishes alone in its first round unfinished
// while the others filled the table. Where the node table overflows, the rounds decide, each order alone
// in a fresh package. True where a slice decided.
bool OrderPortfolio::slices(Level &level)
{
    bool separated = false;
    const std::size_t count = level.distinct.size();
    for (int slice = 0; !level.isTop && !level.oneAtATime && spent < most && level.winner == count;
         ++slice, ++level.round) {
        const std::uint64_t target = slice < kFirstSliceShift
            ? std::max<std::uint64_t>(1, level.budget >> (kFirstSliceShift - slice))
            : level.budget << std::min(slice - kFirstSliceShift, 40);
        // Once an order has finished, those after it in the slice get only a little more: an order that
        // costs much more to build is rarely worth the wait. After the first slice the orders take their
        // turns by their progress (see ranked()), so the one most likely to finish in the slice does
        // before the others take the slice's whole work; each still gets the slice's work unless one
        // finishes.
        std::uint64_t finishedWork = 0;
        const std::vector<std::size_t> turns = ranked(level, slice > 0, true);
        for (std::size_t r = 0; r < count && !level.oneAtATime && spent < most; ++r) {
            const std::size_t d = turns[r];
            std::uint64_t allowed = std::min(target, level.work[d] + (most - spent));
            if (finishedWork > 0)
                allowed = std::min(
                    allowed, level.work[d] + std::max<std::uint64_t>(1, finishedWork / kCheaperAlternative));
            if (level.failed[d] || allowed <= level.work[d])
                continue;
            if (attemptOrder(level, d, allowed, level.round) == EncodingAttempt::Finished
                && finishedWork == 0)
                finishedWork = level.work[d];
        }
        separated = level.winner < count && !level.oneAtATime;
    }
    return separated;
}

// The rounds of doubling budgets; false where the portfolio's work ran out first.
bool OrderPortfolio::rounds(Level &level)
{
    const int firstRound = level.round;
    const std::size_t count = level.distinct.size();
    for (;; ++level.round) {
        // Once an order has finished, the others get only a little more: an order that costs much more
        // to build is rarely worth the wait.
        std::uint64_t finishedWork = 0;
        bool anyLeft = false;
        // After the first round the orders go by how many of the level's gates they have finished, the
        // furthest first, and each gets half the budget of the one before it: an order that keeps up gets
        // ahead within a round or two, and one that lags costs little. (Putting the orders stuck in a gate
        // last here too, as the slices do, changed which orders fill the table on trees too large for
        // it, and some of those took longer to end with "Too many nodes.".)
        const std::vector<std::size_t> turns = ranked(level, level.round > firstRound, false);
        for (std::size_t r = 0; r < turns.size(); ++r) {
            const std::size_t d = turns[r];
            if (level.failed[d])
                continue;
            anyLeft = true;
            if (spent >= most)
                break;
            if (level.oneAtATime) {
                // Each order runs alone in a fresh package, from the start: what another left there cannot
                // fill it.
                startAfresh();
                placeVariables(level, d);
                level.work[d] = 0;
            }
            std::uint64_t allowed
                = level.round > firstRound ? std::max<std::uint64_t>(1, level.budget >> r) : level.budget;
            if (finishedWork > 0)
                allowed = std::min(
                    allowed, level.work[d] + std::max<std::uint64_t>(1, finishedWork / kCheaperAlternative));
            allowed = std::min(allowed, level.work[d] + (most - spent));
            if (allowed <= level.work[d])
                continue;
            if (attemptOrder(level, d, allowed, level.round) == EncodingAttempt::Finished
                && finishedWork == 0)
                finishedWork = level.work[d];
        }
        if (level.winner < count)
            return true;
        if (!anyLeft)
            throw PackageError(PackageError::TooManyNodes);
        if (spent >= most)
            return false;
        level.budget *= 2;
    }
}

// The orders by their progress where `byProgress`, else as listed: the furthest first (the gates are
// finished in the same sequence in every order, so the further one has finished every gate the other has).
// An order whose last attempt went over its budget without finishing a gate is stuck in one that costs
// more than all that attempt's work, while one that finished gates in its last attempt has shown that its
// next gates fit in such an attempt: where `stuckLast`, the orders that moved go first, then the stuck
// ones, each group the furthest first.
std::vector<std::size_t> OrderPortfolio::ranked(const Level &level, bool byProgress, bool stuckLast) const
{
    std::vector<std::size_t> turns(level.distinct.size());
    for (std::size_t d = 0; d < turns.size(); ++d)
        turns[d] = d;
    if (byProgress)
        std::stable_sort(turns.begin(), turns.end(), [&](std::size_t a, std::size_t b) {
            if (stuckLast && level.stalled[a] != level.stalled[b])
                return level.stalled[b] != 0;
            return level.progress[a] > level.progress[b];
        });
    return turns;
}

std::size_t OrderPortfolio::finishedGates(const Level &level, std::size_t d) const
{
    std::size_t gates = 0;
    for (const int n : memos[d].touched)
        gates += ownGate(n, level.node) ? 1 : 0;
    return gates;
}

void OrderPortfolio::keepWinner(const Level &level)
{
    const std::size_t node = std::size_t(level.node);
    const GraphMemo &won = memos[level.winner];
    choice[node] = int(level.distinct[level.winner]);
    fullSize[node] = level.sizes[level.winner];
    if (level.isTop && !level.modulesBelow && won.done[std::size_t(root)]) {
        fullWinner = level.winner;
        return;
    }
    // The winner's diagrams are gone where the package started afresh after it finished.
    if (!won.done[node]) {
        diagrams.kept.assign(nodes, Bdd());
        keptLost = true;
    }
    if (!keptLost) {
        for (const int n : won.touched) {
            if (ownGate(n, level.node)) {
                diagrams.kept[std::size_t(n)] = won.bdds[std::size_t(n)];
                diagrams.gates[node].push_back(n);
            }
        }
    }
    clearMemos();
}

Candidate OrderPortfolio::chosen() const
{
    std::vector<int> positions = composedOrder(levels, events, [&](int level) -> const LevelItems & {
        return items[std::size_t(choice[std::size_t(level)])][std::size_t(level)];
    });
    // The top's order names the whole; first reach only where every level took it, since its name says
    // the implicants can be read off the diagram.
    VariableOrder order = candidates[std::size_t(choice[std::size_t(root)])].order;
    if (order == VariableOrder::FirstReach && !std::is_sorted(positions.begin(), positions.end()))
        order = VariableOrder::FirstReachModules;
    return {order, std::move(positions)};
}

bool OrderPortfolio::takeFullDiagram(GraphMemo &memo)
{
    if (ranOut || fullWinner >= candidates.size())
        return false;
    (*attempts)[topAttempt].taken = true;
    memo = std::move(memos[fullWinner]);
    memos[fullWinner] = GraphMemo::sized(0, 0);
    return true;
}

void OrderPortfolio::release()
{
    memos.clear();
    if (ranOut || keptLost) {
        diagrams.kept.clear();
        keptLost = true;
    }
}

LevelDiagrams *OrderPortfolio::levelDiagrams()
{
    if (keptLost)
        return nullptr;
    for (const int level : levels.order)
        diagrams.items[std::size_t(level)]
            = &items[std::size_t(choice[std::size_t(level)])][std::size_t(level)];
    return &diagrams;
}

void OrderPortfolio::startAfresh()
{
    for (GraphMemo &memo : memos) {
        memo.clear();
        memo.events.assign(events, Bdd());
    }
    diagrams.kept.assign(nodes, Bdd());
    keptLost = true;
    restartPackage();
}

void OrderPortfolio::clearMemos()
{
    for (GraphMemo &memo : memos)
        memo.clear();
}

bool OrderPortfolio::ownGate(int n, int level) const
{
    return !graph.node(n).args.empty() && (n == level || !levels.isLevel[std::size_t(n)]);
}
