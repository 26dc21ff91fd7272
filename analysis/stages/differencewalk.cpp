// The probability of every event's difference function, read off the top event's diagram without building
// a node, to full relative precision however small it is.
#include "differencewalk.h"

#include "bddmanager.h"
#include "eventpolarity.h"
#include "hashmix.h"
#include "stagetables.h"
#include "zeroedtable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The error-free transformations below need every product and sum rounded on its own: the stages
// library compiles this file without contraction into fused multiply-adds.

namespace {

// Small tables for small diagrams: a tree of a few events should not pay for clearing large ones.
constexpr std::size_t kFewestSlots = 1 << 8;
// A double-double difference counts when its bound is below this share of it (2^-60, far below a double's
// rounding), and when it is large enough that nothing in its making fell below the normal range.
constexpr double kCertifiedShare = 0x1p-60;
constexpr double kSmallestCertified = 0x1p-900;
// The relative error a double-double probability may gain per level: the product of 1 − p and the low
// child's value, p times the high child's and their sum are within 7u², 1.5u² and 3u² of the exact
// results (u = 2^-53), and the second-order terms stay far below the rest.
constexpr double kErrorPerLevel = 16 * 0x1p-106;
// The numbers of states take at most this many 64-bit words a diagram node on average.
constexpr std::size_t kMostCountWordsPerNode = 16;

using Exact = DoubleDouble;

Exact twoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// For |a| >= |b|.
Exact fastTwoSum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

Exact split(double a)
{
    const double c = 134217729.0 * a; // 2^27 + 1
    const double hi = c - (c - a);
    return {hi, a - hi};
}

Exact twoProduct(double a, double b)
{
    const double p = a * b;
    const Exact x = split(a);
    const Exact y = split(b);
    return {p, (((x.hi * y.hi - p) + x.hi * y.lo) + x.lo * y.hi) + x.lo * y.lo};
}

// The double-double algorithms with the proven bounds: product by a double (1.5u²), product (7u²) and
// sum of any signs (3u² + 13u³).
Exact times(Exact x, double y)
{
    const Exact c = twoProduct(x.hi, y);
    const Exact t = fastTwoSum(c.hi, x.lo * y);
    return fastTwoSum(t.hi, t.lo + c.lo);
}

Exact times(Exact x, Exact y)
{
    const Exact c = twoProduct(x.hi, y.hi);
    const double cross = x.hi * y.lo + x.lo * y.hi;
    return fastTwoSum(c.hi, c.lo + cross);
}

Exact plus(Exact x, Exact y)
{
    const Exact s = twoSum(x.hi, y.hi);
    const Exact t = twoSum(x.lo, y.lo);
    const Exact v = fastTwoSum(s.hi, s.lo + t.hi);
    return fastTwoSum(v.hi, t.lo + v.lo);
}

// The number in `words` times 2^exponent, rounded once to the nearest double (up to the range's end).
double toDouble(const std::uint64_t *words, std::size_t count, int exponent)
{
    std::size_t top = count;
    while (top > 0 && words[top - 1] == 0)
        --top;
    if (top == 0)
        return 0.0;
    --top;
    const int leading = __builtin_clzll(words[top]);
    // The 64 bits from the highest set one down, the lowest of them set when any bit below is: the
    // conversion to 53 bits then rounds as the whole number would.
    std::uint64_t head = words[top] << leading;
    bool below = false;
    if (top > 0) {
        if (leading > 0) {
            head |= words[top - 1] >> (64 - leading);
            below = (words[top - 1] << leading) != 0;
        } else {
            below = words[top - 1] != 0;
        }
        for (std::size_t w = 0; !below && w + 1 < top; ++w)
            below = words[w] != 0;
    }
    if (below)
        head |= 1;
    const int scale = int(64 * top) - leading + exponent;
    if (scale < -1022 || scale > 1023)
        return std::ldexp(double(head), scale);
    // A power of two in the normal range, and a product that stays in it: exact.
    const std::uint64_t bits = std::uint64_t(scale + 1023) << 52;
    double power;
    std::memcpy(&power, &bits, sizeof power);
    return double(head) * power;
}

} // namespace

DifferenceWalk::DifferenceWalk(const BddManager &manager, WalkScratch &tables, std::size_t mostBytes)
    : bdd(manager), tables(tables), mostPairs([mostBytes] {
          // The memo doubles while it is at most three quarters full: its largest size is the largest
          // power of two of slots that fits.
          std::size_t slotCount = kFewestSlots;
          while (2 * slotCount * sizeof(Entry) <= mostBytes)
              slotCount *= 2;
          return slotCount / 4 * 3;
      }()),
      mostCountWords(mostBytes / sizeof(std::uint64_t))
{ }

void DifferenceWalk::checkpoint() const
{
    bdd.checkpoint();
}

DifferenceWalk::Entry &DifferenceWalk::slotOf(std::uint64_t key)
{
    const std::size_t mask = memo.size() - 1;
    std::size_t slot = hashMix(key) & mask;
    while (memo[slot].key != 0 && memo[slot].key != key)
        slot = (slot + 1) & mask;
    return memo[slot];
}

const DifferenceWalk::Entry *DifferenceWalk::lookUp(std::uint64_t key)
{
    if (memo.empty())
        return nullptr;
    const Entry &slot = slotOf(key);
    return slot.key == key ? &slot : nullptr;
}

void DifferenceWalk::prefetch(std::uint32_t a, std::uint32_t b) const
{
    if (a > b)
        std::swap(a, b);
    if (a > 1 && !memo.empty())
        __builtin_prefetch(&memo[hashMix((std::uint64_t(a) << 32) | b) & (memo.size() - 1)]);
}

void DifferenceWalk::remember(std::uint64_t key, const Both &value)
{
    step();
    if (memo.empty())
        memo.assign(kFewestSlots, Entry {0, {0.0, 0.0}});
    if (4 * (used + 1) > 3 * memo.size()) {
        if (used + 1 > mostPairs) {
            // Full: every entry is a function of its pair alone, so the walk goes on with an empty memo
            // and the same values, a few times over before it gives up.
            if (++clears > kMostClears)
                throw DifferenceWalkTooLarge();
            std::fill(memo.begin(), memo.end(), Entry {0, {0.0, 0.0}});
            used = 0;
        } else {
            growMemo();
        }
    }
    // Found afresh: the recursion that computed the value may have grown the table.
    slotOf(key) = {key, value};
    ++used;
}

void DifferenceWalk::growMemo()
{
    std::vector<Entry> bigger(memo.size() * 2, Entry {0, {0.0, 0.0}});
    bigger.swap(memo);
    for (const Entry &entry : bigger) {
        if (entry.key != 0)
            slotOf(entry.key) = entry;
    }
}

DifferenceWalk::Both DifferenceWalk::exclusiveOr(std::uint32_t a, std::uint32_t b)
{
    if (a == b)
        return {0.0, 0.0};
    if (a > b)
        std::swap(a, b);
    // The constants come first: 0 and 1 are false and true.
    if (b == 1)
        return {1.0, 1.0};
    if (a == 0)
        return {nodes[b].probabilityHalf, nodes[b].probability.hi};
    if (a == 1)
        return {nodes[b].complementHalf, nodes[b].complement};
    const std::uint64_t key = (std::uint64_t(a) << 32) | b;
    if (const Entry *found = lookUp(key))
        return found->value;

    // Both cofactors of the upper node's variable; a node below that level does not test it.
    const std::uint32_t top = std::min(nodes[a].level, nodes[b].level);
    const std::uint32_t a1 = nodes[a].level == top ? nodes[a].high : a,
                        b1 = nodes[b].level == top ? nodes[b].high : b;
    const std::uint32_t a0 = nodes[a].level == top ? nodes[a].low : a,
                        b0 = nodes[b].level == top ? nodes[b].low : b;
    // The memo is far larger than the caches: ask for the second pair's slot before the first pair's
    // walk, which it can then overlap.
    prefetch(a0, b0);
    const Both x1 = exclusiveOr(a1, b1);
    const Both x0 = exclusiveOr(a0, b0);
    const Both r {(0.5 * x0.structural) + (0.5 * x1.structural),
                  (weights[top].q.hi * x0.weighted) + (weights[top].p * x1.weighted)};
    remember(key, r);
    return r;
}

bool DifferenceWalk::counted(std::uint32_t node)
{
    if (nodes[node].countStart != kUncounted)
        return true;
    if (!countsFit)
        return false;
    // Children before parents, with a stack of its own: the diagram may be as deep as it has levels.
    const std::size_t topWord = levels / 64;
    pending.assign(1, node);
    while (!pending.empty()) {
        const std::uint32_t n = pending.back();
        const std::uint32_t l = nodes[n].low, h = nodes[n].high;
        if (nodes[l].countStart == kUncounted || nodes[h].countStart == kUncounted) {
            if (nodes[l].countStart == kUncounted)
                pending.push_back(l);
            if (nodes[h].countStart == kUncounted)
                pending.push_back(h);
            continue;
        }
        pending.pop_back();
        if (nodes[n].countStart != kUncounted)
            continue;
        step();
        const std::size_t first = nodes[n].level / 64;
        const std::size_t words = topWord - first + 1;
        if (countsUsed + words > counts.size()) {
            countsFit = false;
            return false;
        }
        nodes[n].countStart = countsUsed;
        countsUsed += words;
        // The halved sum of the children's numbers, with the carry of the sum shifted back in. Words below
        // both children's first words are zero, then one child's words, then both.
        const std::size_t firstLow = nodes[l].level / 64;
        const std::size_t firstHigh = nodes[h].level / 64;
        const std::uint64_t *a = &counts[nodes[l].countStart];
        const std::uint64_t *b = &counts[nodes[h].countStart];
        std::uint64_t *out = &counts[nodes[n].countStart];
        const std::size_t firstBoth = std::max(firstLow, firstHigh);
        const std::uint64_t *single = firstLow < firstHigh ? a : b;
        const std::size_t firstSingle = std::min(firstLow, firstHigh);
        std::uint64_t carry = 0;
        std::uint64_t previous = 0;
        std::size_t w = first;
        for (; w < firstSingle; ++w) {
            if (w > first)
                out[w - first - 1] = 0;
        }
        for (; w < firstBoth; ++w) {
            const std::uint64_t total = single[w - firstSingle];
            if (w > first)
                out[w - first - 1] = (previous >> 1) | (total << 63);
            previous = total;
        }
        for (; w <= topWord; ++w) {
            const std::uint64_t x = a[w - firstLow];
            const std::uint64_t y = b[w - firstHigh];
            const std::uint64_t sum = x + y;
            const std::uint64_t total = sum + carry;
            carry = std::uint64_t(sum < x) | std::uint64_t(total < sum);
            if (w > first)
                out[w - first - 1] = (previous >> 1) | (total << 63);
            previous = total;
        }
        out[topWord - first] = (previous >> 1) | (carry << 63);
    }
    return true;
}

double DifferenceWalk::orderedStructural(std::uint32_t upper, std::uint32_t lower)
{
    if (upper == lower)
        return 0.0;
    // Against a constant the difference is a probability of its own.
    if (lower == 0)
        return nodes[upper].probabilityHalf;
    if (upper == 1)
        return nodes[lower].complementHalf;
    if (!counted(upper) || !counted(lower))
        return exclusiveOr(upper, lower).structural;
    const std::size_t top = levels / 64;
    const std::size_t first = std::min(nodes[upper].level, nodes[lower].level) / 64;
    const std::size_t firstUpper = nodes[upper].level / 64;
    const std::size_t firstLower = nodes[lower].level / 64;
    const std::uint64_t *u = &counts[nodes[upper].countStart];
    const std::uint64_t *v = &counts[nodes[lower].countStart];
    // Below a node's first word its number is zero: the words where only the other one has any, then
    // the words both have.
    std::uint64_t borrow = 0;
    std::size_t w = first;
    if (firstUpper > firstLower) {
        for (; w < firstUpper; ++w) {
            const std::uint64_t y = v[w - firstLower];
            scratch[w - first] = 0 - y - borrow;
            borrow = std::uint64_t(y != 0) | borrow;
        }
    } else {
        for (; w < firstLower; ++w)
            scratch[w - first] = u[w - firstUpper];
    }
    for (; w <= top; ++w) {
        const std::uint64_t x = u[w - firstUpper];
        const std::uint64_t y = v[w - firstLower];
        const std::uint64_t d = x - y;
        scratch[w - first] = d - borrow;
        borrow = std::uint64_t(x < y) | std::uint64_t(d < borrow);
    }
    if (borrow != 0)
        throw AnalysisError("Internal error."); // the event's polarity promised upper ⊇ lower
    return toDouble(scratch.data(), top - first + 1, int(64 * first) - int(levels));
}

double DifferenceWalk::orderedWeighted(std::uint32_t upper, std::uint32_t lower)
{
    if (upper == lower)
        return 0.0;
    if (lower == 0)
        return nodes[upper].probability.hi;
    if (upper == 1)
        return nodes[lower].complement;
    if (certifiable) {
        const Exact &pu = nodes[upper].probability;
        const Exact &pl = nodes[lower].probability;
        const Exact d = plus(pu, {-pl.hi, -pl.lo});
        const double span = double(levels - std::min(nodes[upper].level, nodes[lower].level));
        // Each probability is within span · kErrorPerLevel of itself, the difference within 4u² of the
        // difference of the two: together far below the difference's own rounding.
        if (d.hi >= kSmallestCertified && span * kErrorPerLevel * (pu.hi + pl.hi) <= kCertifiedShare * d.hi)
            return d.hi;
    }
    const std::uint32_t a = std::min(upper, lower);
    const std::uint32_t b = std::max(upper, lower);
    const std::uint64_t key = (std::uint64_t(a) << 32) | b;
    if (const Entry *found = lookUp(key))
        return found->value.weighted;

    const std::uint32_t top = std::min(nodes[upper].level, nodes[lower].level);
    const auto cofactor = [&](std::uint32_t node, bool value) {
        return nodes[node].level != top ? node : value ? nodes[node].high : nodes[node].low;
    };
    const double w1 = orderedWeighted(cofactor(upper, true), cofactor(lower, true));
    const double w0 = orderedWeighted(cofactor(upper, false), cofactor(lower, false));
    const double r = (weights[top].q.hi * w0) + (weights[top].p * w1);
    remember(key, {withStructural ? orderedStructural(upper, lower) : 0.0, r});
    return r;
}

std::size_t DifferenceWalk::renumberFrom(int root)
{
    // Breadth first from the root, then bucketed by level in that order: every sum below runs in an order
    // the diagram alone fixes. Each node is asked for its variable and children once.
    tables.fit();
    const std::uint32_t stamp = tables.nextStamp();
    ZeroedTable<std::uint32_t> &renumbered = tables.renumbered;
    struct Reached {
        int node;
        int low;
        int high;
        std::uint32_t level;
    };
    std::vector<Reached> reached {
        {root, BddManager::low(root), BddManager::high(root), std::uint32_t(BddManager::topVariable(root))}};
    tables.visitStamp[std::size_t(root)] = stamp;
    for (std::size_t i = 0; i < reached.size(); ++i) {
        step();
        for (int child : {reached[i].high, reached[i].low}) {
            if (child > 1 && tables.visitStamp[std::size_t(child)] != stamp) {
                tables.visitStamp[std::size_t(child)] = stamp;
                reached.push_back({child, BddManager::low(child), BddManager::high(child),
                                   std::uint32_t(BddManager::topVariable(child))});
            }
        }
    }
    std::vector<std::uint32_t> start(std::size_t(levels) + 1, 2);
    for (const Reached &r : reached)
        ++start[r.level + 1];
    for (std::uint32_t l = 0; l < levels; ++l)
        start[l + 1] += start[l] - 2;
    std::vector<std::uint32_t> position(reached.size());
    for (std::size_t i = 0; i < reached.size(); ++i) {
        position[i] = start[reached[i].level]++;
        renumbered[std::size_t(reached[i].node)] = position[i];
    }
    const std::size_t count = reached.size() + 2;
    // Everything but the structure starts at zero; the constants are their own values.
    nodes.assign(count, Node {levels, 0, 0, kUncounted, {0.0, 0.0}, 0.0, 0.0, 0.0, 0.0, 0.0});
    for (std::size_t i = 0; i < reached.size(); ++i) {
        const Reached &r = reached[i];
        Node &node = nodes[position[i]];
        node.level = r.level;
        node.low = r.low < 2 ? std::uint32_t(r.low) : renumbered[std::size_t(r.low)];
        node.high = r.high < 2 ? std::uint32_t(r.high) : renumbered[std::size_t(r.high)];
    }
    return count;
}

void DifferenceWalk::takeWeights(const std::vector<double> &p)
{
    weights.resize(p.size());
    certifiable = true;
    for (std::size_t l = 0; l < p.size(); ++l) {
        // 1 - p exactly: the only subtraction of the walk's sums.
        weights[l] = {p[l], twoSum(1.0, -p[l])};
        certifiable = certifiable && p[l] >= 0.0 && p[l] <= 1.0;
    }
}

void DifferenceWalk::makeCountRoom(std::size_t count, bool structural)
{
    // The numbers of states, each as its probability at 0.5 times 2^levels: an integer whose bits below
    // the node's level are zero and whose value is the mean of its children's, so it is kept from the
    // word holding its level's bit up to the word holding 2^levels. Only the nodes the exact differences
    // reach get one.
    // Room for every node's number, within the bound and within kMostCountWordsPerNode words a node on
    // average (which only diagrams of thousands of levels exceed; their differences then come from the
    // pair recursion): only the pages the numbers fill are ever touched.
    const std::size_t topWord = levels / 64;
    const std::size_t bound = structural ? std::min(mostCountWords, kMostCountWordsPerNode * count) : 0;
    std::size_t room = 0;
    for (std::size_t i = 0; i < count && room <= bound; ++i)
        room += topWord - nodes[i].level / 64 + 1;
    counts.release();
    counts.grow(std::max<std::size_t>(2, std::min(room, bound)));
    nodes[0].countStart = 0;
    nodes[1].countStart = 1;
    counts[1] = std::uint64_t(1) << (levels % 64);
    countsUsed = 2;
    countsFit = true;
    scratch.assign(topWord + 1, 0);
}

DifferenceProbabilities DifferenceWalk::run(int root, const std::vector<double> &p, int firstEventVariable,
                                            const std::vector<std::uint8_t> &polarity, bool structural)
{
    withStructural = structural;
    const std::size_t events = polarity.size();
    DifferenceProbabilities result {std::vector<double>(events, 0.0), std::vector<double>(events, 0.0)};
    // The memo comes with the first pair: most diagrams of monotone tops need none.
    memo.clear();
    clears = 0;
    used = 0;
    sinceCheckpoint = 0;
    if (root < 2)
        return result;

    levels = std::uint32_t(p.size());
    const std::size_t count = renumberFrom(root);
    nodes[1].probability = {1.0, 0.0};
    nodes[0].complement = 1.0;
    nodes[1].probabilityHalf = 1.0;
    nodes[0].complementHalf = 1.0;

    takeWeights(p);
    makeCountRoom(count, structural);

    // Top down: the summed probability of the paths from the root to each node.
    nodes[2].reachHalf = nodes[2].reach = 1.0;
    for (std::size_t i = 2; i < count; ++i) {
        step();
        const std::uint32_t l = nodes[i].low, h = nodes[i].high, t = nodes[i].level;
        if (h > 1) {
            nodes[h].reachHalf += nodes[i].reachHalf * 0.5;
            nodes[h].reach += nodes[i].reach * weights[t].p;
        }
        if (l > 1) {
            nodes[l].reachHalf += nodes[i].reachHalf * 0.5;
            nodes[l].reach += nodes[i].reach * weights[t].q.hi;
        }
    }

    // Bottom up, each value from its children as the probability walk sums: (1 - p) times the low
    // child's value plus p times the high child's. The event of a node's level decides f on exactly the
    // paths through that node on which its two children differ; everything below the node is known by
    // the time it comes.
    for (std::size_t i = count; i-- > 2;) {
        step();
        const std::uint32_t l = nodes[i].low, h = nodes[i].high, t = nodes[i].level;
        const double pv = weights[t].p;
        nodes[i].probabilityHalf = (0.5 * nodes[l].probabilityHalf) + (0.5 * nodes[h].probabilityHalf);
        nodes[i].complementHalf = (0.5 * nodes[l].complementHalf) + (0.5 * nodes[h].complementHalf);
        nodes[i].probability
            = plus(times(nodes[l].probability, weights[t].q), times(nodes[h].probability, pv));
        nodes[i].complement = (weights[t].q.hi * nodes[l].complement) + (pv * nodes[h].complement);
        const std::size_t e = std::size_t(t) - std::size_t(firstEventVariable);
        Both decides;
        if (polarity[e] == kRises)
            decides = {structural ? orderedStructural(h, l) : 0.0, orderedWeighted(h, l)};
        else if (polarity[e] == kFalls)
            decides = {structural ? orderedStructural(l, h) : 0.0, orderedWeighted(l, h)};
        else
            decides = exclusiveOr(h, l);
        result.structural[e] += nodes[i].reachHalf * decides.structural;
        result.weighted[e] += nodes[i].reach * decides.weighted;
    }
    return result;
}
