// The probability of every event's difference function, read off the top event's diagram without building
// a node, to full relative precision however small it is.
#include "differencewalk.h"

#include "bddmanager.h"
#include "eventpolarity.h"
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

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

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

DifferenceWalk::DifferenceWalk(const BddManager &manager, std::size_t mostBytes)
    : bdd(manager), mostPairs([mostBytes] {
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
    std::size_t slot = mix(key) & mask;
    while (memo[slot].key != 0 && memo[slot].key != key)
        slot = (slot + 1) & mask;
    return memo[slot];
}

void DifferenceWalk::prefetch(std::uint32_t a, std::uint32_t b) const
{
    if (a > b)
        std::swap(a, b);
    if (a > 1)
        __builtin_prefetch(&memo[mix((std::uint64_t(a) << 32) | b) & (memo.size() - 1)]);
}

void DifferenceWalk::remember(std::uint64_t key, const Both &value)
{
    step();
    if (4 * (used + 1) > 3 * memo.size()) {
        if (used + 1 > mostPairs)
            throw DifferenceWalkTooLarge();
        growMemo();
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
        return {probabilityHalf[b], probability[b].hi};
    if (a == 1)
        return {complementHalf[b], complement[b]};
    const std::uint64_t key = (std::uint64_t(a) << 32) | b;
    const Entry &found = slotOf(key);
    if (found.key == key)
        return found.value;

    // Both cofactors of the upper node's variable; a node below that level does not test it.
    const std::uint32_t top = std::min(level[a], level[b]);
    const std::uint32_t a1 = level[a] == top ? high[a] : a, b1 = level[b] == top ? high[b] : b;
    const std::uint32_t a0 = level[a] == top ? low[a] : a, b0 = level[b] == top ? low[b] : b;
    // The memo is far larger than the caches: ask for the second pair's slot before the first pair's
    // walk, which it can then overlap.
    prefetch(a0, b0);
    const Both x1 = exclusiveOr(a1, b1);
    const Both x0 = exclusiveOr(a0, b0);
    const Both r {(0.5 * x0.structural) + (0.5 * x1.structural),
                  (levelQ[top].hi * x0.weighted) + (levelP[top] * x1.weighted)};
    remember(key, r);
    return r;
}

bool DifferenceWalk::counted(std::uint32_t node)
{
    if (countStart[node] != kUncounted)
        return true;
    if (!countsFit)
        return false;
    // Children before parents, with a stack of its own: the diagram may be as deep as it has levels.
    const std::size_t topWord = levels / 64;
    pending.assign(1, node);
    while (!pending.empty()) {
        const std::uint32_t n = pending.back();
        const std::uint32_t l = low[n], h = high[n];
        if (countStart[l] == kUncounted || countStart[h] == kUncounted) {
            if (countStart[l] == kUncounted)
                pending.push_back(l);
            if (countStart[h] == kUncounted)
                pending.push_back(h);
            continue;
        }
        pending.pop_back();
        if (countStart[n] != kUncounted)
            continue;
        step();
        const std::size_t first = level[n] / 64;
        const std::size_t words = topWord - first + 1;
        if (countsUsed + words > counts.size()) {
            countsFit = false;
            return false;
        }
        countStart[n] = countsUsed;
        countsUsed += words;
        // The halved sum of the children's numbers, with the carry of the sum shifted back in. Words below
        // both children's first words are zero, then one child's words, then both.
        const std::size_t firstLow = level[l] / 64;
        const std::size_t firstHigh = level[h] / 64;
        const std::uint64_t *a = &counts[countStart[l]];
        const std::uint64_t *b = &counts[countStart[h]];
        std::uint64_t *out = &counts[countStart[n]];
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
        return probabilityHalf[upper];
    if (upper == 1)
        return complementHalf[lower];
    if (!counted(upper) || !counted(lower))
        return exclusiveOr(upper, lower).structural;
    const std::size_t top = levels / 64;
    const std::size_t first = std::min(level[upper], level[lower]) / 64;
    const std::size_t firstUpper = level[upper] / 64;
    const std::size_t firstLower = level[lower] / 64;
    const std::uint64_t *u = &counts[countStart[upper]];
    const std::uint64_t *v = &counts[countStart[lower]];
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
        throw std::logic_error("Internal error."); // the event's polarity promised upper ⊇ lower
    return toDouble(scratch.data(), top - first + 1, int(64 * first) - int(levels));
}

double DifferenceWalk::orderedWeighted(std::uint32_t upper, std::uint32_t lower)
{
    if (upper == lower)
        return 0.0;
    if (lower == 0)
        return probability[upper].hi;
    if (upper == 1)
        return complement[lower];
    if (certifiable) {
        const Exact &pu = probability[upper];
        const Exact &pl = probability[lower];
        const Exact d = plus(pu, {-pl.hi, -pl.lo});
        const double span = double(levels - std::min(level[upper], level[lower]));
        // Each probability is within span · kErrorPerLevel of itself, the difference within 4u² of the
        // difference of the two: together far below the difference's own rounding.
        if (d.hi >= kSmallestCertified && span * kErrorPerLevel * (pu.hi + pl.hi) <= kCertifiedShare * d.hi)
            return d.hi;
    }
    const std::uint32_t a = std::min(upper, lower);
    const std::uint32_t b = std::max(upper, lower);
    const std::uint64_t key = (std::uint64_t(a) << 32) | b;
    const Entry &found = slotOf(key);
    if (found.key == key)
        return found.value.weighted;

    const std::uint32_t top = std::min(level[upper], level[lower]);
    const auto cofactor = [&](std::uint32_t node, bool value) {
        return level[node] != top ? node : value ? high[node] : low[node];
    };
    const double w1 = orderedWeighted(cofactor(upper, true), cofactor(lower, true));
    const double w0 = orderedWeighted(cofactor(upper, false), cofactor(lower, false));
    const double r = (levelQ[top].hi * w0) + (levelP[top] * w1);
    remember(key, {orderedStructural(upper, lower), r});
    return r;
}

DifferenceProbabilities DifferenceWalk::run(int root, const std::vector<double> &p, int firstEventVariable,
                                            const std::vector<std::uint8_t> &polarity)
{
    const std::size_t events = polarity.size();
    DifferenceProbabilities result {std::vector<double>(events, 0.0), std::vector<double>(events, 0.0)};
    memo.assign(kFewestSlots, Entry {0, {0.0, 0.0}});
    used = 0;
    sinceCheckpoint = 0;
    if (root < 2)
        return result;

    // Breadth first from the root, then bucketed by level in that order: every sum below runs in an order
    // the diagram alone fixes. Each node is asked for its variable and children once.
    levels = std::uint32_t(p.size());
    ZeroedTable<std::uint32_t> renumbered;
    renumbered.grow(std::size_t(BddManager::nodeIdBound()));
    struct Reached {
        int node;
        int low;
        int high;
        std::uint32_t level;
    };
    std::vector<Reached> reached {
        {root, BddManager::low(root), BddManager::high(root), std::uint32_t(BddManager::topVariable(root))}};
    // Room for every node the package holds: only the pages the diagram fills are ever touched.
    reached.reserve(std::size_t(BddManager::nodeIdBound()));
    renumbered[std::size_t(root)] = 1;
    for (std::size_t i = 0; i < reached.size(); ++i) {
        step();
        for (int child : {reached[i].high, reached[i].low}) {
            if (child > 1 && renumbered[std::size_t(child)] == 0) {
                renumbered[std::size_t(child)] = 1;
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
    level.assign(count, levels);
    low.assign(count, 0);
    high.assign(count, 0);
    for (std::size_t i = 0; i < reached.size(); ++i) {
        const Reached &r = reached[i];
        level[position[i]] = r.level;
        low[position[i]] = r.low < 2 ? std::uint32_t(r.low) : renumbered[std::size_t(r.low)];
        high[position[i]] = r.high < 2 ? std::uint32_t(r.high) : renumbered[std::size_t(r.high)];
    }
    reached = {};
    position = {};
    renumbered.release();

    levelP = p;
    levelQ.resize(p.size());
    certifiable = true;
    for (std::size_t l = 0; l < p.size(); ++l) {
        // 1 - p exactly: the only subtraction of the walk's sums.
        levelQ[l] = twoSum(1.0, -p[l]);
        certifiable = certifiable && p[l] >= 0.0 && p[l] <= 1.0;
    }

    // The numbers of states, each as its probability at 0.5 times 2^levels: an integer whose bits below
    // the node's level are zero and whose value is the mean of its children's, so it is kept from the
    // word holding its level's bit up to the word holding 2^levels. Only the nodes the exact differences
    // reach get one.
    // Room for every node's number, within the bound and within kMostCountWordsPerNode words a node on
    // average (which only diagrams of thousands of levels exceed; their differences then come from the
    // pair recursion): only the pages the numbers fill are ever touched.
    const std::size_t topWord = levels / 64;
    countStart.assign(count, kUncounted);
    const std::size_t bound = std::min(mostCountWords, kMostCountWordsPerNode * count);
    std::size_t room = 0;
    for (std::size_t i = 0; i < count && room <= bound; ++i)
        room += topWord - level[i] / 64 + 1;
    counts.release();
    counts.grow(std::max<std::size_t>(2, std::min(room, bound)));
    countStart[0] = 0;
    countStart[1] = 1;
    counts[1] = std::uint64_t(1) << (levels % 64);
    countsUsed = 2;
    countsFit = true;
    scratch.assign(topWord + 1, 0);

    // Top down: the summed probability of the paths from the root to each node.
    std::vector<double> reachHalf(count, 0.0);
    std::vector<double> reach(count, 0.0);
    reachHalf[2] = reach[2] = 1.0;
    for (std::size_t i = 2; i < count; ++i) {
        step();
        const std::uint32_t l = low[i], h = high[i], t = level[i];
        if (h > 1) {
            reachHalf[h] += reachHalf[i] * 0.5;
            reach[h] += reach[i] * levelP[t];
        }
        if (l > 1) {
            reachHalf[l] += reachHalf[i] * 0.5;
            reach[l] += reach[i] * levelQ[t].hi;
        }
    }

    // Bottom up, each value from its children as the probability walk sums: (1 - p) times the low
    // child's value plus p times the high child's. The event of a node's level decides f on exactly the
    // paths through that node on which its two children differ; everything below the node is known by
    // the time it comes.
    probabilityHalf.assign(count, 0.0);
    complementHalf.assign(count, 0.0);
    probability.assign(count, DoubleDouble {0.0, 0.0});
    complement.assign(count, 0.0);
    probabilityHalf[1] = 1.0;
    complementHalf[0] = 1.0;
    probability[1] = {1.0, 0.0};
    complement[0] = 1.0;
    for (std::size_t i = count; i-- > 2;) {
        step();
        const std::uint32_t l = low[i], h = high[i], t = level[i];
        const double pv = levelP[t];
        probabilityHalf[i] = (0.5 * probabilityHalf[l]) + (0.5 * probabilityHalf[h]);
        complementHalf[i] = (0.5 * complementHalf[l]) + (0.5 * complementHalf[h]);
        probability[i] = plus(times(probability[l], levelQ[t]), times(probability[h], pv));
        complement[i] = (levelQ[t].hi * complement[l]) + (pv * complement[h]);
        const std::size_t e = std::size_t(t) - std::size_t(firstEventVariable);
        Both decides;
        if (polarity[e] == kRises)
            decides = {orderedStructural(h, l), orderedWeighted(h, l)};
        else if (polarity[e] == kFalls)
            decides = {orderedStructural(l, h), orderedWeighted(l, h)};
        else
            decides = exclusiveOr(h, l);
        result.structural[e] += reachHalf[i] * decides.structural;
        result.weighted[e] += reach[i] * decides.weighted;
    }
    return result;
}
