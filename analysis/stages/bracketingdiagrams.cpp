// Bracketing diagrams: per gate a diagram below and one above its function, shrunk where they grow.
#include "bracketingdiagrams.h"

#include "worklimit.h"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <numeric>
#include <utility>

namespace {

// Each pass allows this many times the nodes of the one before, or the smaller growth where the work
// left would not take a pass of the larger one.
constexpr std::uint64_t kNodeGrowth = 4;
constexpr std::uint64_t kSmallNodeGrowth = 2;
// A pass's work grows faster than its node allowance (four times the nodes took 2 to 6.3 times the work
// on the trees measured): a pass is begun where the work left is this many times what the last pass
// took, times the growth.
constexpr std::uint64_t kWorkMargin = 2;
// The garbage collections during the passes may take this much work beside the passes' own.
constexpr std::uint64_t kCollectionWork = std::uint64_t(1) << 26;
// The ways of a tree with NOT or XOR gates take two bits per node and event: past this many words (32 MiB)
// they are not worked out, and every node of such a tree gives way to a constant, which needs none.
constexpr std::size_t kMostWayWords = std::size_t(1) << 22;

} // namespace

struct BracketingDiagrams::Bracket {
    // lower implies the function, the function implies upper.
    Bdd lower;
    Bdd upper;
};

BracketingDiagrams::BracketingDiagrams(BddManager &manager, const TreeGraph &graph,
                                       std::vector<double> probabilities, const std::vector<int> &order)
    : bdd(manager), graph(graph), probability(std::move(probabilities))
{
    EventLevels levels = eventLevels(order, probability.size());
    eventAt = std::move(levels.eventAt);
    levelOf = std::move(levels.levelOf);
    for (const TreeGraph::Node &node : graph.nodes()) {
        if (node.kind == TreeGraph::Kind::Xor)
            monotone = false;
        for (const TreeGraph::Literal l : node.args)
            if (TreeGraph::isNegated(l))
                monotone = false;
    }
    if (monotone)
        return;
    // Per node, the events it may rise with and those it may fall with: an event rises with itself, a
    // negated argument turns its events' ways round, and an exclusive or may go either way with every
    // event below it. Arguments come before their gates.
    words = (probability.size() + 63) / 64;
    if (graph.nodes().size() * 2 * words > kMostWayWords)
        return;
    ways.assign(graph.nodes().size() * 2 * words, 0);
    for (std::size_t n = 0; n < graph.nodes().size(); ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        std::uint64_t *rises = ways.data() + n * 2 * words, *falls = rises + words;
        if (node.kind == TreeGraph::Kind::Event)
            rises[std::size_t(node.event) / 64] |= std::uint64_t(1) << (node.event % 64);
        for (const TreeGraph::Literal l : node.args) {
            const std::uint64_t *argRises = ways.data() + std::size_t(TreeGraph::nodeOf(l)) * 2 * words;
            const std::uint64_t *argFalls = argRises + words;
            const bool negated = TreeGraph::isNegated(l);
            for (std::size_t w = 0; w < words; ++w) {
                if (node.kind == TreeGraph::Kind::Xor) {
                    rises[w] |= argRises[w] | argFalls[w];
                    falls[w] |= argRises[w] | argFalls[w];
                } else {
                    rises[w] |= negated ? argFalls[w] : argRises[w];
                    falls[w] |= negated ? argRises[w] : argFalls[w];
                }
            }
        }
    }
}

int BracketingDiagrams::direction(int variable) const
{
    if (monotone)
        return 1;
    if (ways.empty())
        return 0;
    const std::size_t event = std::size_t(eventAt[std::size_t(variable - BddManager::kReservedVariables)]);
    const std::uint64_t *rises = ways.data() + building * 2 * words, *falls = rises + words;
    const std::uint64_t bit = std::uint64_t(1) << (event % 64);
    const bool up = (rises[event / 64] & bit) != 0, down = (falls[event / 64] & bit) != 0;
    return up && !down ? 1 : down && !up ? -1 : 0;
}

std::vector<int> BracketingDiagrams::nodesOf(const Bdd &f) const
{
    std::vector<int> found;
    if (f.id() < 2)
        return found;
    if (placeOf.size() < std::size_t(BddManager::nodeIdBound()))
        placeOf.resize(std::size_t(BddManager::nodeIdBound()), -1);
    std::vector<int> stack {f.id()};
    placeOf[std::size_t(f.id())] = 0;
    found.push_back(f.id());
    while (!stack.empty()) {
        const int node = stack.back();
        stack.pop_back();
        for (const int child : {BddManager::low(node), BddManager::high(node)}) {
            if (child < 2 || placeOf[std::size_t(child)] >= 0)
                continue;
            placeOf[std::size_t(child)] = int(found.size());
            found.push_back(child);
            stack.push_back(child);
        }
    }
    // By variable, ties in the order met: the same on every run, whatever the node ids.
    int first = BddManager::topVariable(found.front()), last = first;
    for (const int node : found)
        last = std::max(last, BddManager::topVariable(node));
    std::vector<std::size_t> start(std::size_t(last - first) + 2, 0);
    for (const int node : found)
        ++start[std::size_t(BddManager::topVariable(node) - first) + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int> sorted(found.size());
    for (const int node : found)
        sorted[start[std::size_t(BddManager::topVariable(node) - first)]++] = node;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        placeOf[std::size_t(sorted[i])] = int(i);
    return sorted;
}

void BracketingDiagrams::release(const std::vector<int> &nodes) const
{
    for (const int node : nodes)
        placeOf[std::size_t(node)] = -1;
}

double BracketingDiagrams::variableProbability(int variable) const
{
    return probability[std::size_t(eventAt[std::size_t(variable - BddManager::kReservedVariables)])];
}

std::pair<double, double> BracketingDiagrams::probabilityOf(const Bdd &f) const
{
    if (f.id() < 2)
        return {double(f.id()), 1.0 - double(f.id())};
    const std::vector<int> nodes = nodesOf(f);
    // Each node's probability and its negation's, each a sum of products of nonnegative terms.
    std::vector<std::pair<double, double>> value(nodes.size());
    const auto of = [&](int g) {
        return g < 2 ? std::make_pair(double(g), 1.0 - double(g))
                     : value[std::size_t(placeOf[std::size_t(g)])];
    };
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const double p = variableProbability(BddManager::topVariable(nodes[i]));
        const auto low = of(BddManager::low(nodes[i])), high = of(BddManager::high(nodes[i]));
        value[i] = {(1.0 - p) * low.first + p * high.first, (1.0 - p) * low.second + p * high.second};
    }
    release(nodes);
    return value.front();
}

Bdd BracketingDiagrams::shrink(const Bdd &f, bool upward, int most, bool &shrank)
{
    if (BddManager::nodeCount(f) <= most)
        return f;
    bdd.checkpoint();
    const std::vector<int> nodes = nodesOf(f);
    shrank = true;
    const std::size_t count = nodes.size();
    // How likely the events' draw reaches each node from the root, and how likely its function holds.
    std::vector<double> reach(count, 0.0), value(count, 0.0);
    reach.front() = 1.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = variableProbability(BddManager::topVariable(nodes[i]));
        const int low = BddManager::low(nodes[i]), high = BddManager::high(nodes[i]);
        if (low > 1)
            reach[std::size_t(placeOf[std::size_t(low)])] += reach[i] * (1.0 - p);
        if (high > 1)
            reach[std::size_t(placeOf[std::size_t(high)])] += reach[i] * p;
    }
    const auto of = [&](int g) { return g < 2 ? double(g) : value[std::size_t(placeOf[std::size_t(g)])]; };
    for (std::size_t i = count; i-- > 0;) {
        const double p = variableProbability(BddManager::topVariable(nodes[i]));
        value[i] = (1.0 - p) * of(BddManager::low(nodes[i])) + p * of(BddManager::high(nodes[i]));
    }
    // What taking a node out costs at most: its reach times how much the function there changes. Where
    // the function can only rise with the node's event (every event of a monotone function), the node
    // may give way to its high child (upward) or its low one, as the function there, restricted to the
    // paths through the node, is at most its value with the event occurring and at least its value with
    // the event failed; where it can only fall, the other way round. The function then changes only
    // where the event's value matters. Otherwise the node gives way to the constant. The cheapest go
    // first; a root that would give way to the constant stays.
    std::vector<double> cost(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int variable = BddManager::topVariable(nodes[i]);
        const double p = variableProbability(variable);
        const double change = of(BddManager::high(nodes[i])) - of(BddManager::low(nodes[i]));
        const int way = direction(variable);
        if (way > 0)
            cost[i] = reach[i] * change * (upward ? 1.0 - p : p);
        else if (way < 0)
            cost[i] = -reach[i] * change * (upward ? p : 1.0 - p);
        else
            cost[i] = reach[i] * (upward ? 1.0 - value[i] : value[i]);
    }
    if (direction(BddManager::topVariable(nodes.front())) == 0)
        cost.front() = std::numeric_limits<double>::infinity();
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    const std::size_t out = count - std::size_t(most);
    std::nth_element(
        order.begin(), order.begin() + std::ptrdiff_t(out), order.end(),
        [&](std::uint32_t a, std::uint32_t b) { return cost[a] != cost[b] ? cost[a] < cost[b] : a < b; });
    std::vector<std::uint8_t> removed(count, 0);
    for (std::size_t k = 0; k < out; ++k)
        removed[order[k]] = 1;
    // Bottom-up, each node that stays over its children's new forms; one taken out is its child's new
    // form, or the constant. A node whose child changed so much that giving way to it now costs more
    // than the dearest one chosen stays (a run of them up the high children would reach 1).
    double dearest = 0.0;
    for (std::size_t k = 0; k < out; ++k)
        dearest = std::max(dearest, cost[order[k]]);
    std::vector<Bdd> rebuilt(count);
    std::vector<double> now(count, 0.0);
    const auto child = [&](int g) {
        if (g < 2)
            return g == 0 ? bdd.zero() : bdd.one();
        return rebuilt[std::size_t(placeOf[std::size_t(g)])];
    };
    const auto nowOf = [&](int g) { return g < 2 ? double(g) : now[std::size_t(placeOf[std::size_t(g)])]; };
    for (std::size_t i = count; i-- > 0;) {
        const int low = BddManager::low(nodes[i]), high = BddManager::high(nodes[i]);
        const double p = variableProbability(BddManager::topVariable(nodes[i]));
        const int way = removed[i] ? direction(BddManager::topVariable(nodes[i])) : 0;
        if (removed[i] && way != 0) {
            // Towards the high child where the function rises with the event and the diagram is an
            // upper one, or it falls and the diagram is a lower one; else towards the low child.
            const bool towardsHigh = (way > 0) == upward;
            const double rise = way > 0 ? nowOf(high) - nowOf(low) : nowOf(low) - nowOf(high);
            if (reach[i] * rise * (towardsHigh ? 1.0 - p : p) <= dearest) {
                rebuilt[i] = child(towardsHigh ? high : low);
                now[i] = nowOf(towardsHigh ? high : low);
                continue;
            }
        } else if (removed[i]) {
            rebuilt[i] = upward ? bdd.one() : bdd.zero();
            now[i] = upward ? 1.0 : 0.0;
            continue;
        }
        const Bdd l = child(low), h = child(high);
        rebuilt[i] = l == h ? l : bdd.node(BddManager::topVariable(nodes[i]), l, h);
        now[i] = (1.0 - p) * nowOf(low) + p * nowOf(high);
    }
    release(nodes);
    return rebuilt.front();
}

BracketingDiagrams::Bracket BracketingDiagrams::literalBracket(TreeGraph::Literal literal,
                                                               const std::vector<Bracket> &made)
{
    const Bracket &b = made[std::size_t(TreeGraph::nodeOf(literal))];
    if (!TreeGraph::isNegated(literal))
        return b;
    // Negation turns the implications round: not upper implies not f, which implies not lower.
    return {bdd.complement(b.upper), bdd.complement(b.lower)};
}

BracketingDiagrams::Bracket BracketingDiagrams::atLeast(int threshold, const std::vector<Bracket> &args,
                                                        int nodes, bool &shrank)
{
    const int n = int(args.size());
    if (threshold <= 0)
        return {bdd.one(), bdd.one()};
    if (threshold > n)
        return {bdd.zero(), bdd.zero()};
    // below[j]: at least j of the arguments from i on, for the i of the loop; monotone in the arguments.
    std::vector<Bracket> below(std::size_t(threshold) + 1, Bracket {bdd.zero(), bdd.zero()});
    below[0] = {bdd.one(), bdd.one()};
    for (int i = n - 1; i >= 0; --i) {
        const Bracket &a = args[std::size_t(i)];
        for (int j = std::min(threshold, n - i); j >= 1; --j) {
            Bracket &b = below[std::size_t(j)];
            const Bracket &c = below[std::size_t(j) - 1];
            b.lower = lowerOf(bdd.disjunction(b.lower, bdd.conjunction(a.lower, c.lower)), nodes, shrank);
            b.upper = upperOf(bdd.disjunction(b.upper, bdd.conjunction(a.upper, c.upper)), nodes, shrank);
        }
    }
    return below[std::size_t(threshold)];
}

BracketingDiagrams::Bracket BracketingDiagrams::exclusiveOr(const Bracket &a, const Bracket &b, int nodes,
                                                            bool &shrank)
{
    // a xor b = (a and not b) or (not a and b): each term is monotone in a and in not b (not a and b),
    // so the lower ends go where the function's arguments are and the upper ends where their negations
    // are.
    const Bdd notLowerA = bdd.complement(a.lower), notUpperA = bdd.complement(a.upper);
    const Bdd notLowerB = bdd.complement(b.lower), notUpperB = bdd.complement(b.upper);
    Bracket x;
    x.lower
        = lowerOf(bdd.disjunction(bdd.conjunction(a.lower, notUpperB), bdd.conjunction(notUpperA, b.lower)),
                  nodes, shrank);
    x.upper
        = upperOf(bdd.disjunction(bdd.conjunction(a.upper, notLowerB), bdd.conjunction(notLowerA, b.upper)),
                  nodes, shrank);
    return x;
}

BracketingDiagrams::Bracket BracketingDiagrams::bracketOf(int n, const std::vector<Bracket> &made, int nodes,
                                                          bool &shrank)
{
    const TreeGraph::Node &node = graph.node(n);
    switch (node.kind) {
    case TreeGraph::Kind::True:
        return {bdd.one(), bdd.one()};
    case TreeGraph::Kind::Event: {
        const Bdd v = bdd.variable(BddManager::kReservedVariables + levelOf[std::size_t(node.event)]);
        return {v, v};
    }
    case TreeGraph::Kind::And:
    case TreeGraph::Kind::Or: {
        // Both operations are monotone: the lower ends combined imply the gate, which implies the upper
        // ends combined.
        const bool conjoined = node.kind == TreeGraph::Kind::And;
        Bracket acc = conjoined ? Bracket {bdd.one(), bdd.one()} : Bracket {bdd.zero(), bdd.zero()};
        for (const TreeGraph::Literal l : node.args) {
            const Bracket b = literalBracket(l, made);
            acc.lower = lowerOf(conjoined ? bdd.conjunction(acc.lower, b.lower)
                                          : bdd.disjunction(acc.lower, b.lower),
                                nodes, shrank);
            acc.upper = upperOf(conjoined ? bdd.conjunction(acc.upper, b.upper)
                                          : bdd.disjunction(acc.upper, b.upper),
                                nodes, shrank);
        }
        return acc;
    }
    case TreeGraph::Kind::Vote: {
        std::vector<Bracket> args;
        for (const TreeGraph::Literal l : node.args)
            args.push_back(literalBracket(l, made));
        return atLeast(node.threshold, args, nodes, shrank);
    }
    case TreeGraph::Kind::Xor: {
        Bracket acc = literalBracket(node.args.front(), made);
        for (std::size_t i = 1; i < node.args.size(); ++i)
            acc = exclusiveOr(acc, literalBracket(node.args[i], made), nodes, shrank);
        return acc;
    }
    }
    return {bdd.zero(), bdd.zero()};
}

bool BracketingDiagrams::pass(int threshold, std::vector<Probabilities> &found, bool &shrank)
{
    const std::size_t count = graph.nodes().size();
    // A node's diagrams live while a gate above it is still to be made.
    std::vector<int> uses(count, 0);
    for (const TreeGraph::Node &node : graph.nodes())
        for (const TreeGraph::Literal l : node.args)
            ++uses[std::size_t(TreeGraph::nodeOf(l))];
    std::vector<Bracket> made(count);
    found.assign(count, Probabilities());
    try {
        for (std::size_t n = 0; n < count; ++n) {
            bdd.checkpoint();
            building = n;
            made[n] = bracketOf(int(n), made, threshold, shrank);
            const auto lower = probabilityOf(made[n].lower);
            const auto upper = made[n].upper == made[n].lower ? lower : probabilityOf(made[n].upper);
            found[n] = {lower.first, upper.first, upper.second, lower.second};
            for (const TreeGraph::Literal l : graph.node(int(n)).args)
                if (--uses[std::size_t(TreeGraph::nodeOf(l))] == 0)
                    made[std::size_t(TreeGraph::nodeOf(l))] = Bracket();
        }
    } catch (const WorkBudgetExceeded &) {
        forgetPlaces();
        return false;
    } catch (const PackageError &) {
        // Only the node table or memory running out is a PackageError now; a fault passes on.
        forgetPlaces();
        return false;
    } catch (const PackageFault &) {
        forgetPlaces();
        throw;
    }
    return true;
}

void BracketingDiagrams::forgetPlaces()
{
    // A shrink the package stopped left its diagram's places behind.
    std::fill(placeOf.begin(), placeOf.end(), -1);
}

bool BracketingDiagrams::run(const Settings &settings)
{
    const std::size_t count = graph.nodes().size();
    kept.assign(count, Probabilities());
    anyShrunk = true;
    passes = 0;
    nodesOfLast = 0;
    // The passes count their operations' own work: how far they get does not depend on how full the
    // node table already was.
    const std::uint64_t start = BddManager::operationWork();
    spent = 0;
    std::uint64_t lastWork = 0;
    for (int nodes = std::max(1, settings.firstNodes);;) {
        if (spent >= settings.work)
            break;
        std::vector<Probabilities> found;
        bool shrank = false;
        bool fitted = false;
        {
            const OperationWorkLimit limit(settings.work - spent, kCollectionWork);
            fitted = pass(nodes, found, shrank);
        }
        lastWork = BddManager::operationWork() - start - spent;
        spent += lastWork;
        if (!fitted)
            break;
        nodesOfLast = nodes;
        if (!shrank) {
            // Every diagram is the gate's own: the probabilities are exact.
            kept = std::move(found);
            anyShrunk = false;
            ++passes;
            break;
        }
        // Every pass's interval holds each gate's probability: their intersection does too.
        for (std::size_t n = 0; n < count; ++n) {
            Probabilities &k = kept[n];
            const Probabilities &f = found[n];
            if (passes == 0) {
                k = f;
                continue;
            }
            k.lower = std::max(k.lower, f.lower);
            k.upper = std::min(k.upper, f.upper);
            k.negatedLower = std::max(k.negatedLower, f.negatedLower);
            k.negatedUpper = std::min(k.negatedUpper, f.negatedUpper);
        }
        ++passes;
        const LiteralInterval top = interval(graph.top());
        if (top.upper - top.lower <= settings.targetWidth * top.upper || nodes >= settings.mostNodes)
            break;
        // A pass that would not finish in what is left is not begun: its work would be lost.
        const std::uint64_t left = settings.work - spent;
        std::uint64_t growth = 0;
        if (lastWork <= left / (kNodeGrowth * kWorkMargin))
            growth = kNodeGrowth;
        else if (lastWork <= left / (kSmallNodeGrowth * kWorkMargin))
            growth = kSmallNodeGrowth;
        if (growth == 0)
            break;
        nodes = int(std::min<std::int64_t>(settings.mostNodes, std::int64_t(nodes) * std::int64_t(growth)));
    }
    return passes > 0;
}

LiteralInterval BracketingDiagrams::interval(TreeGraph::Literal literal) const
{
    if (passes == 0)
        return {0.0, 1.0, 0.5};
    const Probabilities &p = kept[std::size_t(TreeGraph::nodeOf(literal))];
    const bool negated = TreeGraph::isNegated(literal);
    double lower = negated ? p.negatedLower : p.lower;
    double upper = negated ? p.negatedUpper : p.upper;
    if (!anyShrunk)
        return {lower, lower, lower};
    // Each node's probability is a sum of products of nonnegative terms, four roundings a level: a
    // relative error of at most two units of rounding per variable.
    const double slack = 1.0 + 2.0 * DBL_EPSILON * double(probability.size() + 1);
    lower /= slack;
    upper = std::min(1.0, upper * slack);
    return {lower, upper, std::clamp(0.5 * (lower + upper), lower, upper)};
}
