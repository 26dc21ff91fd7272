#include "boundedstage.h"

#include "setfamily.h"
#include "worklimit.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// Sets of at most this many events are tested for a subset among the kept ones by looking up each of
// their proper subsets; longer ones by scanning the kept sets that start with one of their events.
constexpr std::uint32_t kLongestProbedSet = 6;
// Sets whose diagram is built in one balanced fold before it joins the union.
constexpr std::size_t kUnionChunk = 64;
// The manager's check point is looked at every this many units of work.
constexpr std::uint64_t kWorkPerCheckpoint = 1 << 14;
// Widens a bound taken from a difference of two computed probabilities by more than their rounding.
constexpr double kSlack = 1.0 + 1e-12;

std::uint64_t mixed(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool overlap(const std::uint64_t *a, const std::uint64_t *b, std::size_t words)
{
    for (std::size_t w = 0; w < words; ++w)
        if (a[w] & b[w])
            return true;
    return false;
}

bool holds(const std::vector<std::uint64_t> &bits, std::uint32_t event)
{
    return (bits[event / 64] >> (event % 64)) & 1u;
}

// The min-cut upper bound 1 - prod(1 - w): for a monotone function of independent events the union of
// its cut sets is at most this likely, as the complements of the sets' events are positively associated.
double minCutUpperBound(const EventSets &sets)
{
    double logOfNone = 0.0;
    for (const double w : sets.weights)
        logOfNone += std::log1p(-w);
    return std::min(1.0, -std::expm1(logOfNone));
}

// Answers whether a family holds a subset of a given set: by looking up each subset of a short set, by
// scanning the sets filed under one of its events for a longer one. Each set is filed under its event
// that is rarest in `frequent` (a family that holds every set the index will), so the lists stay short.
class SubsetIndex
{
public:
    SubsetIndex(const EventSets &sets, const EventSets &frequent) : sets(sets)
    {
        for (const std::uint32_t e : frequent.events)
            ++frequency[e];
    }

    void add(std::uint32_t id)
    {
        const std::uint32_t *e = sets.events.data() + sets.begin(id);
        const std::uint32_t length = sets.length(id);
        const std::uint64_t key = keyOf(e, length);
        const auto found = head.find(key);
        next.push_back(found == head.end() ? kNone : found->second);
        head[key] = id;
        if (length == 0) {
            holdsEmpty = true;
            return;
        }
        std::uint32_t rarest = e[0];
        for (std::uint32_t i = 1; i < length; ++i)
            if (frequency[e[i]] < frequency[rarest])
                rarest = e[i];
        filed[rarest].push_back(id);
    }

    // Whether some set of the family is a subset of (or equal to) e.
    bool holdsSubsetOf(const std::uint32_t *e, std::uint32_t length)
    {
        work = 1;
        if (holdsEmpty)
            return true;
        if (length <= kLongestProbedSet) {
            std::uint32_t probe[kLongestProbedSet];
            const std::uint32_t all = 1u << length;
            for (std::uint32_t mask = 1; mask < all; ++mask) {
                std::uint32_t size = 0;
                for (std::uint32_t i = 0; i < length; ++i)
                    if (mask & (1u << i))
                        probe[size++] = e[i];
                ++work;
                if (holds(probe, size))
                    return true;
            }
            return false;
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            const auto found = filed.find(e[i]);
            if (found == filed.end())
                continue;
            for (const std::uint32_t k : found->second) {
                ++work;
                const std::uint32_t *x = sets.events.data() + sets.begin(k);
                if (sets.length(k) <= length && std::includes(e, e + length, x, x + sets.length(k)))
                    return true;
            }
        }
        return false;
    }

    std::uint64_t lastWork() const { return work; }

private:
    static constexpr std::uint32_t kNone = std::uint32_t(-1);

    static std::uint64_t keyOf(const std::uint32_t *e, std::uint32_t length)
    {
        std::uint64_t key = 0;
        for (std::uint32_t i = 0; i < length; ++i)
            key ^= mixed(e[i]);
        return key;
    }

    bool holds(const std::uint32_t *e, std::uint32_t length) const
    {
        const auto found = head.find(keyOf(e, length));
        if (found == head.end())
            return false;
        for (std::uint32_t k = found->second; k != kNone; k = next[k])
            if (sets.length(k) == length && std::equal(e, e + length, sets.events.data() + sets.begin(k)))
                return true;
        return false;
    }

    const EventSets &sets;
    // Looked up only, never iterated.
    std::unordered_map<std::uint64_t, std::uint32_t> head;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> filed;
    std::unordered_map<std::uint32_t, std::uint32_t> frequency;
    std::vector<std::uint32_t> next;
    bool holdsEmpty = false;
    std::uint64_t work = 0;
};

} // namespace

BoundedOutgrownError::BoundedOutgrownError(std::uint64_t work, std::size_t events)
    : std::logic_error("Out of memory. The cut sets within the cut-offs took more than "
                       + std::to_string(work) + " steps and held up to " + std::to_string(events)
                       + " events; a larger minProbability or a smaller maxOrder gives an answer.")
{ }

struct BoundedStage::Value {
    // Minimal cut sets of the literal's (relaxed) function, all within the truncation.
    EventSets kept;
    // Bounds P(f and not k), where k is the union of the kept sets: what the truncation dropped.
    double residual = 0.0;
    // Bounds P(k).
    double keptUpper = 0.0;
    std::vector<std::uint64_t> support;
    // Graph nodes whose functions each lie above this one (it is their conjunction, or one of them).
    std::vector<int> conjuncts;

    // The function's own probability where its diagram was built; 1 where not.
    double exactUpper = 1.0;

    double upper() const { return std::min({1.0, keptUpper + residual, exactUpper}); }
};

struct BoundedStage::Pass {
    Relaxation relaxation = Relaxation::Upper;
    BoundedCutOff cutOff;
    // The cut-offs for the node being built, its context taken in: the lightest set it may keep and the
    // most events one may hold.
    double minWeight = 0.0;
    std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t work = 0;
    std::uint64_t sinceCheckpoint = 0;
    std::size_t liveLiterals = 0;
    bool dropped = false;
    // Per literal of the graph.
    std::vector<std::uint8_t> needed;
    std::vector<int> uses;
    std::vector<std::unique_ptr<Value>> values;
    std::vector<std::uint8_t> wanted;
    std::vector<LiteralInterval> intervals;
    // The top's interval from its kept sets alone, before its own diagram makes it a point.
    LiteralInterval topOfSets;
    std::vector<std::uint8_t> summarised;
};

BoundedStage::BoundedStage(BddManager &manager, const TreeGraph &graph, std::vector<double> probabilities,
                           const Budgets &budgets, const std::vector<int> &order)
    : bdd(manager), graph(graph), probability(std::move(probabilities)), budgets(budgets)
{
    eventAt = order;
    if (eventAt.size() != probability.size()) {
        eventAt.resize(probability.size());
        std::iota(eventAt.begin(), eventAt.end(), 0);
    }
    levelOf.assign(probability.size(), 0);
    for (std::size_t v = 0; v < eventAt.size(); ++v)
        levelOf[std::size_t(eventAt[v])] = int(v);
    words = (probability.size() + 63) / 64;
    const std::size_t nodes = graph.nodes().size();
    supports.assign(nodes * words, 0);
    for (std::size_t n = 0; n < nodes; ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        std::uint64_t *bits = supports.data() + n * words;
        if (node.kind == TreeGraph::Kind::Event)
            bits[std::size_t(node.event) / 64] |= std::uint64_t(1) << (node.event % 64);
        if (node.kind == TreeGraph::Kind::Xor)
            monotone = false;
        for (const TreeGraph::Literal arg : node.args) {
            if (TreeGraph::isNegated(arg))
                monotone = false;
            // Arguments come before their gates.
            const std::uint64_t *child = supports.data() + std::size_t(TreeGraph::nodeOf(arg)) * words;
            for (std::size_t w = 0; w < words; ++w)
                bits[w] |= child[w];
        }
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

std::uint64_t BoundedStage::fewestGiven(int n, const std::vector<std::uint64_t> *occurring,
                                        std::unordered_map<int, std::uint64_t> *memo) const
{
    const TreeGraph::Node &node = graph.node(n);
    const std::uint64_t *bits = supports.data() + std::size_t(n) * words;
    if (occurring) {
        if (!overlap(bits, occurring->data(), words))
            return plainFewest[std::size_t(n)];
        const auto found = memo->find(n);
        if (found != memo->end())
            return found->second;
    }
    std::vector<std::uint64_t> sizes;
    bool apart = true;
    std::vector<std::uint64_t> seen(words, 0);
    for (const TreeGraph::Literal l : node.args) {
        const int c = TreeGraph::nodeOf(l);
        const std::uint64_t *child = supports.data() + std::size_t(c) * words;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t free = occurring ? child[w] & ~(*occurring)[w] : child[w];
            if (seen[w] & free)
                apart = false;
            seen[w] |= free;
        }
        sizes.push_back(occurring ? fewestGiven(c, occurring, memo) : plainFewest[std::size_t(c)]);
    }
    std::sort(sizes.begin(), sizes.end());
    std::uint64_t fewest = 0;
    switch (node.kind) {
    case TreeGraph::Kind::True:
    case TreeGraph::Kind::Xor:
        break;
    case TreeGraph::Kind::Event:
        fewest = occurring && holds(*occurring, std::uint32_t(node.event)) ? 0 : 1;
        break;
    case TreeGraph::Kind::Or:
        fewest = sizes.empty() ? 0 : sizes.front();
        break;
    case TreeGraph::Kind::And:
    case TreeGraph::Kind::Vote: {
        // A set holds sets of `needed` arguments: where they share no free event, the sizes add up;
        // else the set is at least as large as the largest of them, at least the needed-th smallest.
        const std::size_t needed
            = node.kind == TreeGraph::Kind::And ? sizes.size() : std::size_t(std::max(0, node.threshold));
        if (needed == 0 || needed > sizes.size())
            break;
        fewest = apart
            ? std::accumulate(sizes.begin(), sizes.begin() + std::ptrdiff_t(needed), std::uint64_t(0))
            : sizes[needed - 1];
        break;
    }
    }
    if (occurring)
        memo->emplace(n, fewest);
    return fewest;
}

double BoundedStage::greedyLower() const
{
    if (!monotone || graph.top() < 0 || TreeGraph::isNegated(graph.top()))
        return 0.0;
    const std::size_t nodes = graph.nodes().size();
    // Per node: whether it has a set (a vote gate of more than its arguments, say, has none), its
    // events, and their weight.
    std::vector<std::uint8_t> has(nodes, 0);
    std::vector<std::uint64_t> chosen(nodes * words, 0);
    std::vector<double> weight(nodes, 0.0);
    for (std::size_t n = 0; n < nodes; ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        std::uint64_t *bits = chosen.data() + n * words;
        std::vector<std::size_t> args;
        for (const TreeGraph::Literal l : node.args)
            if (has[std::size_t(TreeGraph::nodeOf(l))])
                args.push_back(std::size_t(TreeGraph::nodeOf(l)));
        std::stable_sort(args.begin(), args.end(),
                         [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
        std::size_t take = 0;
        switch (node.kind) {
        case TreeGraph::Kind::True:
            has[n] = 1;
            weight[n] = 1.0;
            continue;
        case TreeGraph::Kind::Event:
            bits[std::size_t(node.event) / 64] |= std::uint64_t(1) << (node.event % 64);
            has[n] = 1;
            weight[n] = probability[std::size_t(node.event)];
            continue;
        case TreeGraph::Kind::Or:
            take = 1;
            break;
        case TreeGraph::Kind::And:
            take = node.args.size();
            break;
        case TreeGraph::Kind::Vote:
            take = std::size_t(std::max(0, node.threshold));
            break;
        case TreeGraph::Kind::Xor:
            continue;
        }
        if (take > args.size())
            continue;
        // The union of cut sets of the arguments taken is a cut set of the gate.
        for (std::size_t i = 0; i < take; ++i)
            for (std::size_t w = 0; w < words; ++w)
                bits[w] |= chosen[args[i] * words + w];
        has[n] = 1;
        weight[n] = 1.0;
        for (std::size_t e = 0; e < probability.size(); ++e)
            if ((bits[e / 64] >> (e % 64)) & 1u)
                weight[n] *= probability[e];
    }
    return weight[std::size_t(TreeGraph::nodeOf(graph.top()))];
}

void BoundedStage::computeContexts()
{
    const std::size_t nodes = graph.nodes().size();
    contextWeight.assign(nodes, 0.0);
    contextOrder.assign(nodes, std::numeric_limits<std::uint64_t>::max());
    if (graph.top() < 0 || TreeGraph::isNegated(graph.top()))
        return;
    contextWeight[std::size_t(TreeGraph::nodeOf(graph.top()))] = 1.0;
    contextOrder[std::size_t(TreeGraph::nodeOf(graph.top()))] = 0;
    // Gates come after their arguments: from the last node down, every parent is done before its
    // arguments.
    for (std::size_t p = nodes; p-- > 0;) {
        if (contextOrder[p] == std::numeric_limits<std::uint64_t>::max())
            continue;
        const TreeGraph::Node &node = graph.node(int(p));
        if (node.kind == TreeGraph::Kind::Event || node.kind == TreeGraph::Kind::True)
            continue;
        const std::size_t needed = node.kind == TreeGraph::Kind::And ? node.args.size()
            : node.kind == TreeGraph::Kind::Vote ? std::size_t(std::max(1, node.threshold))
                                                 : 1;
        for (std::size_t i = 0; i < node.args.size(); ++i) {
            const auto g = std::size_t(TreeGraph::nodeOf(node.args[i]));
            // A set of p built from s holds sets of needed - 1 other arguments; each weighs, outside
            // g's events (those s may already hold), at most that argument's probability with g's events
            // occurring, and holds at least so many events outside them.
            std::vector<std::uint64_t> own(supports.begin() + std::ptrdiff_t(g * words),
                                           supports.begin() + std::ptrdiff_t((g + 1) * words));
            std::unordered_map<int, double> upperMemo;
            std::unordered_map<int, std::uint64_t> fewestMemo;
            std::vector<double> weights;
            std::vector<std::uint64_t> sizes;
            std::vector<std::uint64_t> seen(words, 0);
            bool apart = true;
            for (std::size_t j = 0; j < node.args.size(); ++j) {
                if (j == i)
                    continue;
                const int b = TreeGraph::nodeOf(node.args[j]);
                const std::uint64_t *bits = supports.data() + std::size_t(b) * words;
                for (std::size_t w = 0; w < words; ++w) {
                    const std::uint64_t free = bits[w] & ~own[w];
                    if (seen[w] & free)
                        apart = false;
                    seen[w] |= free;
                }
                weights.push_back(upperGiven(b, &own, &upperMemo));
                sizes.push_back(fewestGiven(b, &own, &fewestMemo));
            }
            const std::size_t others = std::min(needed - 1, weights.size());
            std::sort(weights.begin(), weights.end(), std::greater<>());
            std::sort(sizes.begin(), sizes.end());
            double factor = 1.0;
            std::uint64_t more = 0;
            if (others > 0) {
                // Apart, the others' parts are disjoint: weights multiply and sizes add (the heaviest
                // and the smallest taken). Else the set holds one of them at least.
                if (apart) {
                    for (std::size_t k = 0; k < others; ++k) {
                        factor *= weights[k];
                        more += sizes[k];
                    }
                } else {
                    factor = weights.front();
                    more = sizes.front();
                }
            }
            contextWeight[g] = std::max(contextWeight[g], contextWeight[p] * factor);
            contextOrder[g] = std::min(contextOrder[g], contextOrder[p] + more);
        }
    }
}

BoundedStage::~BoundedStage() = default;

void BoundedStage::encodeGates(std::uint64_t work)
{
    const std::size_t nodes = graph.nodes().size();
    exactProbability.assign(nodes, -1.0);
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
                Bdd f = conjoined ? bdd.one() : bdd.zero();
                bool all = true;
                for (const TreeGraph::Literal l : node.args) {
                    const auto c = std::size_t(TreeGraph::nodeOf(l));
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
            case TreeGraph::Kind::Vote:
            case TreeGraph::Kind::Xor:
                continue;
            }
            built[n] = 1;
            exactProbability[n] = probabilityOf(diagram[n]);
        }
    } catch (const WorkBudgetExceeded &) {
    } catch (const PackageError &error) {
        if (!error.outgrown())
            throw;
    }
}

double BoundedStage::upperGiven(int n, const std::vector<std::uint64_t> *occurring,
                                std::unordered_map<int, double> *memo) const
{
    const TreeGraph::Node &node = graph.node(n);
    const std::uint64_t *bits = supports.data() + std::size_t(n) * words;
    if (occurring) {
        if (!overlap(bits, occurring->data(), words))
            return plainUpper[std::size_t(n)];
        const auto found = memo->find(n);
        if (found != memo->end())
            return found->second;
    }
    const auto of = [&](TreeGraph::Literal l) {
        return occurring ? upperGiven(TreeGraph::nodeOf(l), occurring, memo)
                         : plainUpper[std::size_t(TreeGraph::nodeOf(l))];
    };
    double u = 1.0;
    switch (node.kind) {
    case TreeGraph::Kind::True:
        u = 1.0;
        break;
    case TreeGraph::Kind::Event:
        u = occurring ? 1.0 : probability[std::size_t(node.event)];
        break;
    case TreeGraph::Kind::Or: {
        // The complements of monotone events are positively associated: P(none) >= prod P(not each).
        double none = 1.0;
        for (const TreeGraph::Literal l : node.args)
            none *= 1.0 - of(l);
        u = 1.0 - none;
        break;
    }
    case TreeGraph::Kind::And: {
        // A product where the arguments share no event, else the least of them.
        bool apart = true;
        std::vector<std::uint64_t> seen(words, 0);
        double product = 1.0, least = 1.0;
        for (const TreeGraph::Literal l : node.args) {
            const std::uint64_t *child = supports.data() + std::size_t(TreeGraph::nodeOf(l)) * words;
            if (overlap(seen.data(), child, words))
                apart = false;
            for (std::size_t w = 0; w < words; ++w)
                seen[w] |= child[w];
            const double c = of(l);
            product *= c;
            least = std::min(least, c);
        }
        u = apart ? product : least;
        break;
    }
    case TreeGraph::Kind::Vote: {
        // Markov: at least k occur with at most the expected count over k.
        double expected = 0.0;
        for (const TreeGraph::Literal l : node.args)
            expected += of(l);
        u = std::min(1.0, expected / std::max(1, node.threshold));
        break;
    }
    case TreeGraph::Kind::Xor:
        u = 1.0;
        break;
    }
    u = std::min(1.0, u);
    if (occurring)
        memo->emplace(n, u);
    return u;
}

double BoundedStage::conditionalUpper(const Value &v, const std::vector<std::uint64_t> &occurring) const
{
    if (!monotone)
        return 1.0;
    std::unordered_map<int, double> memo;
    double u = 1.0;
    for (const int n : v.conjuncts)
        u = std::min(u, upperGiven(n, &occurring, &memo));
    return u;
}

void BoundedStage::spend(Pass &pass, std::uint64_t amount)
{
    pass.work += amount;
    runWork += amount;
    runEvents = std::max(runEvents, pass.liveLiterals);
    pass.sinceCheckpoint += amount;
    if (pass.sinceCheckpoint >= kWorkPerCheckpoint) {
        pass.sinceCheckpoint = 0;
        bdd.checkpoint();
    }
    if (runWork > budgets.setWork)
        throw BoundedWorkExceeded();
}

std::unique_ptr<BoundedStage::Value> BoundedStage::constant(bool truth) const
{
    auto v = std::make_unique<Value>();
    v->support.assign(words, 0);
    if (truth) {
        v->kept.ends.push_back(0);
        v->kept.weights.push_back(1.0);
        v->keptUpper = 1.0;
    }
    return v;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::eventValue(Pass &pass, int event) const
{
    auto v = std::make_unique<Value>();
    v->support.assign(words, 0);
    v->support[std::size_t(event) / 64] |= std::uint64_t(1) << (event % 64);
    const double p = probability[std::size_t(event)];
    if (p < pass.minWeight || pass.longest < 1) {
        v->residual = p;
        pass.dropped = true;
        return v;
    }
    v->kept.events.push_back(std::uint32_t(event));
    v->kept.ends.push_back(1);
    v->kept.weights.push_back(p);
    v->keptUpper = p;
    return v;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::copy(const Value &v) const
{
    return std::make_unique<Value>(v);
}

void BoundedStage::minimise(Pass &pass, EventSets &sets)
{
    const std::size_t n = sets.size();
    if (n < 2)
        return;
    for (std::size_t s = 0; s < n; ++s) {
        if (sets.length(s) == 0) {
            sets = EventSets();
            sets.ends.push_back(0);
            sets.weights.push_back(1.0);
            return;
        }
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const auto lexLess = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t la = sets.length(a), lb = sets.length(b);
        if (la != lb)
            return la < lb;
        const std::uint32_t *x = sets.events.data() + sets.begin(a);
        const std::uint32_t *y = sets.events.data() + sets.begin(b);
        return std::lexicographical_compare(x, x + la, y, y + lb);
    };
    std::sort(order.begin(), order.end(), lexLess);
    spend(pass, n);

    EventSets out;
    SubsetIndex index(out, sets);
    const std::uint32_t *previous = nullptr;
    std::uint32_t previousLength = 0;
    for (const std::uint32_t s : order) {
        const std::uint32_t length = sets.length(s);
        const std::uint32_t *e = sets.events.data() + sets.begin(s);
        if (previous && previousLength == length && std::equal(e, e + length, previous))
            continue;
        previous = e;
        previousLength = length;
        // Shorter sets come first, so a kept set inside this one is a proper subset.
        const bool subsumed = index.holdsSubsetOf(e, length);
        spend(pass, index.lastWork());
        if (subsumed)
            continue;
        out.events.insert(out.events.end(), e, e + length);
        out.ends.push_back(std::uint32_t(out.events.size()));
        out.weights.push_back(sets.weights[s]);
        index.add(std::uint32_t(out.size() - 1));
    }
    sets = std::move(out);
}

void BoundedStage::dropOutOfContext(Pass &pass, Value &v)
{
    EventSets &sets = v.kept;
    spend(pass, sets.size());
    EventSets out;
    double dropped = 0.0;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        if (sets.length(s) > pass.longest || sets.weights[s] < pass.minWeight) {
            dropped += sets.weights[s];
            continue;
        }
        out.events.insert(out.events.end(), sets.events.begin() + sets.begin(s),
                          sets.events.begin() + sets.ends[s]);
        out.ends.push_back(std::uint32_t(out.events.size()));
        out.weights.push_back(sets.weights[s]);
    }
    if (out.size() == sets.size())
        return;
    pass.dropped = true;
    sets = std::move(out);
    // The dropped sets' union is at most as likely as their summed weights.
    v.residual = std::min(1.0, v.residual + dropped);
    v.keptUpper = minCutUpperBound(sets);
}

std::unique_ptr<BoundedStage::Value> BoundedStage::disjunction(Pass &pass,
                                                               std::vector<std::unique_ptr<Value>> operands)
{
    auto v = std::make_unique<Value>();
    v->support.assign(words, 0);
    bool shared = false;
    for (const auto &operand : operands) {
        if (overlap(v->support.data(), operand->support.data(), words))
            shared = true;
        for (std::size_t w = 0; w < words; ++w)
            v->support[w] |= operand->support[w];
        const auto offset = std::uint32_t(v->kept.events.size());
        v->kept.events.insert(v->kept.events.end(), operand->kept.events.begin(), operand->kept.events.end());
        for (const std::uint32_t end : operand->kept.ends)
            v->kept.ends.push_back(offset + end);
        v->kept.weights.insert(v->kept.weights.end(), operand->kept.weights.begin(),
                               operand->kept.weights.end());
        // f or g lies within k_f or k_g or what each dropped.
        v->residual = std::min(1.0, v->residual + operand->residual);
        if (operand->kept.size() == 1 && operand->kept.length(0) == 0)
            shared = true;
    }
    spend(pass, v->kept.size());
    // Operands over disjoint events have no set inside another's.
    if (shared)
        minimise(pass, v->kept);
    v->keptUpper = minCutUpperBound(v->kept);
    return v;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::both(Pass &pass, const Value &a, const Value &b)
{
    auto v = std::make_unique<Value>();
    v->support = a.support;
    for (std::size_t w = 0; w < words; ++w)
        v->support[w] |= b.support[w];
    const bool disjoint = !overlap(a.support.data(), b.support.data(), words);
    const std::uint64_t longest = pass.longest;
    const double minWeight = pass.minWeight;

    // Where the events meet, a set of one operand that holds a set of the other is a product of the two
    // and includes every other product it is in: it goes in alone.
    std::vector<std::uint8_t> inA(a.kept.size(), 0), inB(b.kept.size(), 0);
    if (!disjoint) {
        SubsetIndex ofA(a.kept, a.kept), ofB(b.kept, b.kept);
        for (std::uint32_t s = 0; s < a.kept.size(); ++s)
            ofA.add(s);
        for (std::uint32_t t = 0; t < b.kept.size(); ++t)
            ofB.add(t);
        for (std::uint32_t s = 0; s < a.kept.size(); ++s) {
            inA[s] = ofB.holdsSubsetOf(a.kept.events.data() + a.kept.begin(s), a.kept.length(s));
            spend(pass, ofB.lastWork());
        }
        for (std::uint32_t t = 0; t < b.kept.size(); ++t) {
            inB[t] = ofA.holdsSubsetOf(b.kept.events.data() + b.kept.begin(t), b.kept.length(t));
            spend(pass, ofA.lastWork());
        }
        for (const auto &[family, marks] : {std::make_pair(&a.kept, &inA), std::make_pair(&b.kept, &inB)}) {
            for (std::uint32_t s = 0; s < family->size(); ++s) {
                if (!(*marks)[s])
                    continue;
                v->kept.events.insert(v->kept.events.end(), family->events.begin() + family->begin(s),
                                      family->events.begin() + family->ends[s]);
                v->kept.ends.push_back(std::uint32_t(v->kept.events.size()));
                v->kept.weights.push_back(family->weights[s]);
            }
        }
    }
    // The weight of b's sets outside a's events: a product with s weighs at most w(s) times it.
    std::vector<double> outside(b.kept.size(), 1.0);
    for (std::uint32_t t = 0; t < b.kept.size(); ++t) {
        if (disjoint) {
            outside[t] = b.kept.weights[t];
            continue;
        }
        for (std::uint32_t k = b.kept.begin(t); k < b.kept.ends[t]; ++k)
            if (!holds(a.support, b.kept.events[k]))
                outside[t] *= probability[b.kept.events[k]];
    }
    std::vector<std::uint32_t> byWeight;
    for (std::uint32_t t = 0; t < b.kept.size(); ++t)
        if (!inB[t])
            byWeight.push_back(t);
    std::stable_sort(byWeight.begin(), byWeight.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return outside[x] > outside[y]; });
    // suffix[j]: the summed outside weight of b's sets from the j-th on.
    std::vector<double> suffix(byWeight.size() + 1, 0.0);
    for (std::size_t j = byWeight.size(); j-- > 0;)
        suffix[j] = suffix[j + 1] + outside[byWeight[j]];
    spend(pass, b.kept.size());

    // What the dropped products weigh, summed per set of a and per set of b: the union of the products
    // of one set lies within that set, so each sum counts at most the set's own weight, and either total
    // bounds them all.
    double droppedByA = 0.0;
    std::vector<double> droppedOfB(b.kept.size(), 0.0);
    // tailFrom[j]: the summed weight of the sets of a whose products from b's j-th set on were dropped
    // unseen, each weighing at most w(s) times the outside weight of that set.
    std::vector<double> tailFrom(byWeight.size() + 1, 0.0);
    std::vector<std::uint32_t> merged;
    for (std::size_t s = 0; s < a.kept.size(); ++s) {
        const double ws = a.kept.weights[s];
        if ((minWeight > 0.0 && ws == 0.0) || inA[s])
            continue;
        const std::uint32_t *x = a.kept.events.data() + a.kept.begin(s);
        const std::uint32_t lx = a.kept.length(s);
        // Nor can a product weigh more than rest * w(t): the events of s that b does not reach stay apart,
        // those it reaches may all be in t already.
        double rest = 1.0;
        for (std::uint32_t i = 0; i < lx; ++i)
            if (disjoint || !holds(b.support, x[i]))
                rest *= probability[x[i]];
        double droppedHere = 0.0;
        std::uint64_t merges = 0;
        std::size_t j = 0;
        for (; j < byWeight.size(); ++j) {
            const std::uint32_t t = byWeight[j];
            // Sorted by outside weight: from the first whose bound falls below the cut-off on, none of
            // the products can be kept.
            if (minWeight > 0.0 && ws * outside[t] < minWeight)
                break;
            const double most = rest * b.kept.weights[t];
            if (minWeight > 0.0 && most < minWeight) {
                droppedHere += most;
                droppedOfB[t] += most;
                pass.dropped = true;
                continue;
            }
            ++merges;
            const std::uint32_t *y = b.kept.events.data() + b.kept.begin(t);
            merged.clear();
            std::set_union(x, x + lx, y, y + b.kept.length(t), std::back_inserter(merged));
            double w = 1.0;
            for (const std::uint32_t e : merged)
                w *= probability[e];
            if (merged.size() <= longest && w >= minWeight) {
                v->kept.events.insert(v->kept.events.end(), merged.begin(), merged.end());
                v->kept.ends.push_back(std::uint32_t(v->kept.events.size()));
                v->kept.weights.push_back(w);
            } else {
                droppedHere += w;
                droppedOfB[t] += w;
                pass.dropped = true;
            }
        }
        if (j < byWeight.size()) {
            droppedHere += ws * suffix[j];
            tailFrom[j] += ws;
            pass.dropped = true;
        }
        droppedByA += std::min(ws, droppedHere);
        spend(pass, j / 8 + merges + 1);
        if (pass.liveLiterals + v->kept.events.size() > budgets.mostLiterals)
            throw FamilyOverflow();
    }
    double unseen = 0.0;
    for (std::size_t j = 0; j < byWeight.size(); ++j) {
        unseen += tailFrom[j];
        droppedOfB[byWeight[j]] += unseen * outside[byWeight[j]];
    }
    double droppedByB = 0.0;
    for (std::uint32_t t = 0; t < b.kept.size(); ++t)
        droppedByB += std::min(b.kept.weights[t], droppedOfB[t]);
    const double dropped = std::min(droppedByA, droppedByB);
    if (!disjoint)
        minimise(pass, v->kept);
    v->keptUpper = minCutUpperBound(v->kept);
    // f and g lie within (k_f and k_g) or (d_f and g) or (k_f and d_g), with d the part beyond the kept
    // sets; events apart make the last two products of independent probabilities.
    double beyond = 0.0;
    if (disjoint) {
        beyond = a.residual * b.upper() + a.keptUpper * b.residual;
    } else {
        // Given the shared events, a and b are independent; b is likeliest with all of them occurring, and
        // so is a: P(d_a and b) <= P(d_a) P(b | shared occur), and the same the other way round.
        std::vector<std::uint64_t> shared(words);
        for (std::size_t w = 0; w < words; ++w)
            shared[w] = a.support[w] & b.support[w];
        const double givenA = b.residual > 0.0 ? conditionalUpper(a, shared) : 1.0;
        const double givenB = a.residual > 0.0 ? conditionalUpper(b, shared) : 1.0;
        beyond = std::min({a.residual * givenB, a.residual, b.upper()})
            + std::min({b.residual * givenA, a.keptUpper, b.residual});
    }
    v->conjuncts = a.conjuncts;
    v->conjuncts.insert(v->conjuncts.end(), b.conjuncts.begin(), b.conjuncts.end());
    v->residual = std::min(1.0, beyond + dropped);
    return v;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::either(Pass &pass, std::unique_ptr<Value> a,
                                                          std::unique_ptr<Value> b)
{
    std::vector<std::unique_ptr<Value>> operands;
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    return disjunction(pass, std::move(operands));
}

std::unique_ptr<BoundedStage::Value> BoundedStage::conjunction(Pass &pass,
                                                               std::vector<std::unique_ptr<Value>> operands)
{
    if (operands.empty())
        return constant(true);
    // Smallest families first: the truncation then prunes the products while they are still small.
    std::stable_sort(operands.begin(), operands.end(),
                     [](const auto &x, const auto &y) { return x->kept.size() < y->kept.size(); });
    std::unique_ptr<Value> product = std::move(operands.front());
    for (std::size_t i = 1; i < operands.size(); ++i)
        product = both(pass, *product, *operands[i]);
    return product;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::atLeast(Pass &pass, int threshold,
                                                           const std::vector<const Value *> &args)
{
    const int n = int(args.size());
    if (threshold <= 0)
        return constant(true);
    if (threshold > n)
        return constant(false);
    // below[j]: at least j of the arguments from i on, for the i of the loop.
    std::vector<std::unique_ptr<Value>> below(std::size_t(threshold) + 1);
    below[0] = constant(true);
    for (int j = 1; j <= threshold; ++j)
        below[std::size_t(j)] = constant(false);
    for (int i = n - 1; i >= 0; --i) {
        const int most = std::min(threshold, n - i);
        for (int j = most; j >= 1; --j) {
            std::unique_ptr<Value> with = both(pass, *args[std::size_t(i)], *below[std::size_t(j) - 1]);
            below[std::size_t(j)] = either(pass, std::move(with), std::move(below[std::size_t(j)]));
        }
    }
    return std::move(below[std::size_t(threshold)]);
}

std::unique_ptr<BoundedStage::Value> BoundedStage::valueOf(Pass &pass, int n, bool negated)
{
    const TreeGraph::Node &node = graph.node(n);
    const auto arg = [&](TreeGraph::Literal l, bool flip) -> const Value & {
        return *pass.values[std::size_t(flip ? TreeGraph::negation(l) : l)];
    };
    switch (node.kind) {
    case TreeGraph::Kind::True:
        return constant(!negated);
    case TreeGraph::Kind::Event:
        // A negated event is taken as occurring for the upper bound and as failed for the lower one: both
        // are monotone, and they lie above and below the function.
        if (negated)
            return constant(pass.relaxation == Relaxation::Upper);
        return eventValue(pass, node.event);
    case TreeGraph::Kind::And:
    case TreeGraph::Kind::Or: {
        std::vector<std::unique_ptr<Value>> operands;
        for (const TreeGraph::Literal l : node.args)
            operands.push_back(copy(arg(l, negated)));
        const bool conjoined = (node.kind == TreeGraph::Kind::And) != negated;
        return conjoined ? conjunction(pass, std::move(operands)) : disjunction(pass, std::move(operands));
    }
    case TreeGraph::Kind::Vote: {
        std::vector<const Value *> args;
        for (const TreeGraph::Literal l : node.args)
            args.push_back(&arg(l, negated));
        // Not at least k of n is at least n - k + 1 of their negations.
        const int threshold = negated ? int(node.args.size()) - node.threshold + 1 : node.threshold;
        return atLeast(pass, threshold, args);
    }
    case TreeGraph::Kind::Xor: {
        std::unique_ptr<Value> odd = copy(arg(node.args[0], false));
        std::unique_ptr<Value> even = copy(arg(node.args[0], true));
        for (std::size_t i = 1; i < node.args.size(); ++i) {
            const Value &on = arg(node.args[i], false);
            const Value &off = arg(node.args[i], true);
            std::unique_ptr<Value> nextOdd = either(pass, both(pass, *odd, off), both(pass, *even, on));
            std::unique_ptr<Value> nextEven = either(pass, both(pass, *odd, on), both(pass, *even, off));
            odd = std::move(nextOdd);
            even = std::move(nextEven);
        }
        return negated ? std::move(even) : std::move(odd);
    }
    }
    return constant(false);
}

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
            while (level.size() > 1) {
                std::vector<Bdd> up;
                for (std::size_t i = 0; i + 1 < level.size(); i += 2)
                    up.push_back(bdd.disjunction(level[i], level[i + 1]));
                if (level.size() % 2 == 1)
                    up.push_back(level.back());
                level.swap(up);
            }
            all = bdd.disjunction(all, level.front());
        }
    } catch (const WorkBudgetExceeded &) {
        complete = false;
    } catch (const PackageError &error) {
        if (!error.outgrown())
            throw;
        complete = false;
    }
    return probabilityOf(all);
}

double BoundedStage::probabilityOf(const Bdd &f) const
{
    // One node at a time: each variable is an event of the reached ones.
    std::unordered_map<int, double> memo;
    std::vector<std::pair<int, bool>> stack {{f.id(), false}};
    while (!stack.empty()) {
        auto [node, expanded] = stack.back();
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
        memo.emplace(node, (1.0 - p) * of(low) + p * of(high));
    }
    return f.id() < 2 ? double(f.id()) : memo.at(f.id());
}

void BoundedStage::runPass(Pass &pass)
{
    const std::size_t literals = graph.nodes().size() * 2;
    pass.uses.assign(literals, 0);
    pass.values.clear();
    pass.values.resize(literals);
    pass.summarised.assign(literals, 0);
    for (std::size_t n = graph.nodes().size(); n-- > 0;) {
        const TreeGraph::Node &node = graph.node(int(n));
        for (const bool negated : {false, true}) {
            if (!pass.needed[2 * n + (negated ? 1 : 0)])
                continue;
            if (node.kind == TreeGraph::Kind::Event && negated)
                continue;
            for (const TreeGraph::Literal l : node.args) {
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
        interval.upper = std::min({1.0, (complete ? exact : v.keptUpper) + v.residual, v.exactUpper});
        interval.estimate = std::clamp(v.keptUpper, interval.lower, interval.upper);
        if (top)
            pass.topOfSets = {exact, std::min(1.0, (complete ? exact : v.keptUpper) + v.residual), 0.0};
        // A gate whose own diagram was built has its probability: the interval is that point.
        const std::size_t n = literal / 2;
        if (literal % 2 == 0 && n < exactProbability.size() && exactProbability[n] >= 0.0)
            interval = {exactProbability[n], exactProbability[n], exactProbability[n]};
    };
    const auto release = [&](std::size_t literal) {
        if (--pass.uses[literal] > 0)
            return;
        summarise(literal);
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
            pass.minWeight = pass.cutOff.minProbability;
            pass.longest = pass.cutOff.maxOrder == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : pass.cutOff.maxOrder;
            if (inContext) {
                if (pass.minWeight > 0.0)
                    pass.minWeight = contextWeight[n] > 0.0 ? pass.minWeight / (contextWeight[n] * kSlack)
                                                            : std::numeric_limits<double>::infinity();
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
                    const double kept = unionProbability(v.kept, budgets.gateUnionWork, complete);
                    v.residual = std::min(v.residual, std::max(0.0, exactProbability[n] - kept) * kSlack);
                    v.exactUpper = std::min(1.0, exactProbability[n] * kSlack);
                }
            }
            pass.liveLiterals += pass.values[literal]->kept.events.size();
            if (pass.liveLiterals > budgets.mostLiterals)
                throw FamilyOverflow();
            if (node.kind == TreeGraph::Kind::Event && negated)
                continue;
            for (const TreeGraph::Literal l : node.args) {
                const bool both = node.kind == TreeGraph::Kind::Xor;
                for (const bool flip : {false, true})
                    if (both || flip == negated)
                        release(std::size_t(flip ? TreeGraph::negation(l) : l));
            }
            if (pass.uses[literal] == 0)
                summarise(literal);
        }
    }
}

BoundedStage::Outcome BoundedStage::run(const BoundedCutOff &cutOff,
                                        const std::vector<TreeGraph::Literal> &wanted)
{
    const std::size_t literals = graph.nodes().size() * 2;
    runWork = 0;
    runEvents = 0;
    Outcome outcome;
    std::vector<LiteralInterval> upper;
    std::vector<LiteralInterval> lower;
    bool dropped = false;
    // A negated literal is relaxed both ways, so it needs the lower pass too.
    const bool relaxed = !monotone || std::any_of(wanted.begin(), wanted.end(), [](TreeGraph::Literal l) {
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
            interval.lower = std::min(lower[std::size_t(l)].lower, interval.upper);
            interval.estimate = std::clamp(interval.estimate, interval.lower, interval.upper);
        }
        return interval;
    };
    outcome.top = combined(graph.top());
    for (const TreeGraph::Literal l : wanted)
        outcome.wanted.push_back(combined(l));
    outcome.whole = !relaxed && !dropped;
    return outcome;
}
