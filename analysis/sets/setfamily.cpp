// The family operations over one node table: the unique table and memos, difference, bounds, counts, walks.
#include "setfamily.h"

#include "hashmix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <stdexcept>

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
// Small tables for small diagrams: a tree of a few events should not pay for clearing large ones.
constexpr std::size_t kFewestSlots = 1 << 6;

std::uint8_t saturatedPlusOne(std::uint8_t size)
{
    return size == SetFamilies::kManyLiterals ? size : std::uint8_t(size + 1);
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > kSaturated - b ? kSaturated : a + b;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kStepsBetweenPaces = 1 << 14;

} // namespace

PairMemo::PairMemo(std::size_t initialSlots, std::size_t maxEntries) : maxEntries(maxEntries)
{
    std::size_t slots = kFewestSlots;
    while (slots < initialSlots)
        slots *= 2;
    entries.assign(slots, {kFree, 0, 0});
}

bool PairMemo::find(std::uint32_t a, std::uint32_t b, std::uint32_t &value) const
{
    const std::size_t mask = entries.size() - 1;
    for (std::size_t slot = hashMix((std::uint64_t(a) << 32) | b) & mask; entries[slot].a != kFree;
         slot = (slot + 1) & mask) {
        if (entries[slot].a == a && entries[slot].b == b) {
            value = entries[slot].value;
            return true;
        }
    }
    return false;
}

void PairMemo::insert(std::uint32_t a, std::uint32_t b, std::uint32_t value)
{
    const std::size_t mask = entries.size() - 1;
    std::size_t slot = hashMix((std::uint64_t(a) << 32) | b) & mask;
    while (entries[slot].a != kFree)
        slot = (slot + 1) & mask;
    entries[slot] = {a, b, value};
    // Up to three quarters full: the table is the largest one of an extraction.
    if (4 * ++used > 3 * entries.size()) {
        if (used > maxEntries)
            throw FamilyOverflow();
        grow();
    }
}

void PairMemo::grow()
{
    std::vector<Entry> bigger(entries.size() * 2, {kFree, 0, 0});
    const std::size_t mask = bigger.size() - 1;
    for (const Entry &entry : entries) {
        if (entry.a == kFree)
            continue;
        std::size_t slot = hashMix((std::uint64_t(entry.a) << 32) | entry.b) & mask;
        while (bigger[slot].a != kFree)
            slot = (slot + 1) & mask;
        bigger[slot] = entry;
    }
    entries.swap(bigger);
}

SetFamilies::SetFamilies(std::size_t maxNodes, std::size_t expectedNodes)
    : maxNodes(maxNodes), memo(2 * std::min(expectedNodes, maxNodes), 4 * maxNodes),
      differenceMemo(kFewestSlots, 4 * maxNodes)
{
    nodes.push_back({std::numeric_limits<std::uint32_t>::max(), kEmpty, kEmpty});
    nodes.push_back({std::numeric_limits<std::uint32_t>::max(), kEmpty, kEmpty});
    holdsEmpty = {0, 1};
    sizes = {{kManyLiterals, 0}, {0, 0}};
    std::size_t slots = kFewestSlots;
    while (slots < 2 * std::min(expectedNodes, maxNodes))
        slots *= 2;
    unique.assign(slots, kEmpty);
}

SetFamilies::Id SetFamilies::node(std::uint32_t literal, Id withLiteral, Id withoutLiteral)
{
    // Dropping a node with an empty high branch keeps the diagram canonical: equal families have
    // equal ids, and the f == g shortcuts depend on it.
    if (withLiteral == kEmpty)
        return withoutLiteral;
    return find(literal, withLiteral, withoutLiteral);
}

SetFamilies::Id SetFamilies::find(std::uint32_t literal, Id high, Id low)
{
    const std::size_t mask = unique.size() - 1;
    std::size_t slot = hashMix((std::uint64_t(literal) << 40) ^ (std::uint64_t(high) << 20) ^ low
                               ^ (std::uint64_t(high) >> 44))
        & mask;
    while (unique[slot] != kEmpty) {
        const Node &n = nodes[unique[slot]];
        if (n.literal == literal && n.high == high && n.low == low)
            return unique[slot];
        slot = (slot + 1) & mask;
    }
    if (nodes.size() >= maxNodes || nodes.size() >= std::numeric_limits<Id>::max() - 1)
        throw FamilyOverflow();
    const Id id = Id(nodes.size());
    nodes.push_back({literal, high, low});
    holdsEmpty.push_back(holdsEmpty[low]);
    // The family with no set has the most fewest, so a node over it takes its other child's.
    sizes.push_back({std::min(saturatedPlusOne(sizes[high].fewest), sizes[low].fewest),
                     std::max(saturatedPlusOne(sizes[high].most), sizes[low].most)});
    unique[slot] = id;
    if (2 * nodes.size() > unique.size())
        growUnique();
    return id;
}

void SetFamilies::growUnique()
{
    std::vector<Id> bigger(unique.size() * 2, kEmpty);
    const std::size_t mask = bigger.size() - 1;
    for (Id id = 2; id < nodes.size(); ++id) {
        const Node &n = nodes[id];
        std::size_t slot = hashMix((std::uint64_t(n.literal) << 40) ^ (std::uint64_t(n.high) << 20) ^ n.low
                                   ^ (std::uint64_t(n.high) >> 44))
            & mask;
        while (bigger[slot] != kEmpty)
            slot = (slot + 1) & mask;
        bigger[slot] = id;
    }
    unique.swap(bigger);
}

bool SetFamilies::containsEmpty(Id f) const
{
    return holdsEmpty[f] != 0;
}

SetFamilies::Id SetFamilies::without(Id f, Id g)
{
    if (g == kEmpty || f == kEmpty)
        return f;
    if (f == g)
        return kEmpty;
    if (containsEmpty(g))
        return kEmpty;
    if (f == kBase)
        return kBase;
    // A set includes no set with more literals than it has (a saturated most is never below a fewest).
    if (sizes[g].fewest > sizes[f].most)
        return f;

    Id result;
    if (memo.find(f, g, result))
        return result;

    const Node nf = nodes[f];
    if (g == kBase || nodes[g].literal > nf.literal) {
        // No set of g holds f's top literal, so it constrains both halves alike.
        const Id high = without(nf.high, g);
        const Id low = without(nf.low, g);
        result = node(nf.literal, high, low);
    } else if (nodes[g].literal < nf.literal) {
        // Sets of g holding a literal that no set of f has cannot be included.
        result = without(f, nodes[g].low);
    } else {
        const Node ng = nodes[g];
        const Id high = without(without(nf.high, ng.high), ng.low);
        const Id low = without(nf.low, ng.low);
        result = node(nf.literal, high, low);
    }

    memo.insert(f, g, result);
    return result;
}

// Removes the sets of f that are themselves members of g, whereas without() also removes those
// that merely include one. With f = {{1,2},{3}} and g = {{1},{3}}, difference() leaves {{1,2}} and
// without() leaves nothing. The same pair thus has two answers, which is why each operation has
// its own memo.
SetFamilies::Id SetFamilies::difference(Id f, Id g)
{
    if (f == kEmpty || g == kEmpty)
        return f;
    if (f == g)
        return kEmpty;
    if (f == kBase)
        return containsEmpty(g) ? kEmpty : kBase;

    Id result;
    if (differenceMemo.find(f, g, result))
        return result;
    // Comes before anything is stored for this pair, so an exception from pace leaves no half-made
    // entry.
    step(differenceSteps);

    const Node nf = nodes[f];
    // The base family's literal is the largest of all, so g == kBase falls under the first case.
    const std::uint32_t gLiteral = nodes[g].literal;
    if (nf.literal < gLiteral) {
        // No set of g holds f's top literal: the sets holding it all stay.
        result = node(nf.literal, nf.high, difference(nf.low, g));
    } else if (nf.literal > gLiteral) {
        // g's sets with its top literal cannot be members of f, whose literals are all larger, so
        // only g's low branch matters.
        result = difference(f, nodes[g].low);
    } else {
        const Node ng = nodes[g];
        // Membership needs agreement on the literal, so the halves are compared separately, unlike
        // in without().
        result = node(nf.literal, difference(nf.high, ng.high), difference(nf.low, ng.low));
    }

    differenceMemo.insert(f, g, result);
    return result;
}

void SetFamilies::extendCounts()
{
    // Children always have smaller ids than their parents, so one pass in id order suffices.
    if (counts.empty()) {
        counts = {0, 1};
        literalCounts = {0, 0};
    }
    // Counts of older nodes stay valid because nodes never change; only those added since the last
    // call are computed.
    for (std::size_t id = counts.size(); id < nodes.size(); ++id) {
        const Node &n = nodes[id];
        counts.push_back(saturatingAdd(counts[n.high], counts[n.low]));
        literalCounts.push_back(
            saturatingAdd(saturatingAdd(literalCounts[n.high], counts[n.high]), literalCounts[n.low]));
    }
}

std::uint64_t SetFamilies::count(Id f)
{
    extendCounts();
    return counts[f];
}

std::uint64_t SetFamilies::literalCount(Id f)
{
    extendCounts();
    return literalCounts[f];
}

void SetFamilies::expand(Id f, std::vector<std::uint32_t> &literals, std::vector<std::uint64_t> &ends) const
{
    visitSets(f, [&](const std::uint32_t *set, std::size_t size) {
        literals.insert(literals.end(), set, set + size);
        ends.push_back(literals.size());
    });
}

void SetFamilies::visitSets(Id f, const std::function<void(const std::uint32_t *, std::size_t)> &visit) const
{
    if (f == kEmpty)
        return;
    // Depth-first over the diagram with an explicit stack: the path holds the literals taken so far.
    struct Step {
        Id node;
        std::size_t pathLength;
    };
    std::vector<std::uint32_t> path;
    std::vector<Step> stack {{f, 0}};
    std::uint64_t steps = 0;
    while (!stack.empty()) {
        // At most one set per step.
        step(steps);
        const Step next = stack.back();
        stack.pop_back();
        path.resize(next.pathLength);
        Id id = next.node;
        while (id > kBase) {
            const Node &n = nodes[id];
            if (n.low != kEmpty)
                stack.push_back({n.low, path.size()});
            path.push_back(n.literal);
            id = n.high;
        }
        if (id == kBase)
            visit(path.data(), path.size());
    }
}

void SetFamilies::step(std::uint64_t &steps) const
{
    // Runs pace on every 16384th step of the given counter, and does nothing more when pace is
    // empty.
    if (++steps % kStepsBetweenPaces == 0 && pace)
        pace();
}

void SetFamilies::setLiteralWeights(std::vector<double> weights)
{
    literalWeights = std::move(weights);
    // Bounds and bounded results were computed from the old weights. The diagram and the plain
    // counts do not depend on weights and are kept.
    bounds.clear();
    boundedMemo.clear();
}

void SetFamilies::extendBounds()
{
    if (bounds.empty()) {
        // Neutral values for the empty family: they never win a min or max, so a node with an
        // empty low branch takes its bounds from high alone.
        bounds.push_back({kInfinity, -kInfinity, std::numeric_limits<std::uint32_t>::max(), 0});
        // The empty set weighs 1, the empty product, and has size 0.
        bounds.push_back({1.0, 1.0, 0, 0});
    }
    for (std::size_t id = bounds.size(); id < nodes.size(); ++id) {
        const Node &n = nodes[id];
        // A set weighs the product of its literals' weights, and a literal beyond the table counts
        // as 1. Weights must not be negative, or multiplying by w would swap the lower and upper
        // bounds.
        const double w = n.literal < literalWeights.size() ? literalWeights[n.literal] : 1.0;
        const Bounds &high = bounds[n.high];
        const Bounds &low = bounds[n.low];
        Bounds b;
        // The high branch is never empty, so its bounds are those of real sets.
        b.minWeight = std::min(w * high.minWeight, low.minWeight);
        b.maxWeight = std::max(w * high.maxWeight, low.maxWeight);
        b.minSize = std::min(high.minSize + 1, low.minSize);
        b.maxSize = std::max(high.maxSize + 1, n.low == kEmpty ? 0 : low.maxSize);
        bounds.push_back(b);
    }
}

std::size_t SetFamilies::BoundedKeyHash::operator()(const BoundedKey &key) const
{
    std::uint64_t bits;
    std::memcpy(&bits, &key.minWeight, sizeof bits);
    return std::size_t(hashMix(hashMix((std::uint64_t(key.f) << 32) ^ key.maxSize) ^ bits));
}

SetFamilies::Id SetFamilies::bounded(Id f, std::uint64_t maxSize, double minWeight)
{
    // boundedBelow() indexes bounds without checking, so they must cover f and all below it first.
    extendBounds();
    return boundedBelow(f, maxSize, minWeight);
}

SetFamilies::Id SetFamilies::boundedBelow(Id f, std::uint64_t maxSize, double minWeight)
{
    if (f == kEmpty)
        return kEmpty;
    const Bounds b = bounds[f];
    // Even the smallest set is too large, or even the heaviest too light.
    if (b.minSize > maxSize || b.maxWeight < minWeight)
        return kEmpty;
    // All sets pass, so the existing node is shared and its branches need no visit.
    if (b.maxSize <= maxSize && b.minWeight >= minWeight)
        return f;
    // Only inner nodes are left: the two constants always fall under one of the cases above.
    const BoundedKey key {f, maxSize, minWeight};
    const auto found = boundedMemo.find(key);
    if (found != boundedMemo.end())
        return found->second;
    const Node n = nodes[f];
    const double w = n.literal < literalWeights.size() ? literalWeights[n.literal] : 1.0;
    Id high = kEmpty;
    // maxSize is unsigned: subtracting 1 from 0 would wrap and lift the limit. With no room left,
    // sets holding the literal are dropped.
    if (maxSize > 0) {
        // What the rest of a set must weigh once this literal is in it.
        const double rest = minWeight <= 0.0 ? minWeight : w > 0.0 ? minWeight / w : kInfinity;
        high = boundedBelow(n.high, maxSize - 1, rest);
    }
    const Id low = boundedBelow(n.low, maxSize, minWeight);
    const Id result = node(n.literal, high, low);
    extendBounds();
    // Only a cache: forgetting it costs time, never the answer, and keeps it as small as the family.
    if (boundedMemo.size() >= maxNodes)
        boundedMemo.clear();
    boundedMemo.emplace(key, result);
    return result;
}

// The inner nodes of f, without the constants, in increasing id order. Children therefore precede
// parents and f itself is last; the callers rely on both.
std::vector<SetFamilies::Id> SetFamilies::reachable(Id f) const
{
    std::vector<Id> found;
    if (f <= kBase)
        return found;
    std::vector<std::uint8_t> seen(nodes.size(), 0);
    std::vector<Id> stack {f};
    seen[f] = 1;
    while (!stack.empty()) {
        const Id id = stack.back();
        stack.pop_back();
        found.push_back(id);
        for (const Id child : {nodes[id].high, nodes[id].low}) {
            if (child > kBase && !seen[child]) {
                // Marked when pushed, not when popped, so a node shared by several parents is
                // listed once.
                seen[child] = 1;
                stack.push_back(child);
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Unlike count(), works only on the nodes below f and goes past 64 bits, by way of SetCount.
SetCount SetFamilies::total(Id f)
{
    SetCount result;
    if (f == kEmpty)
        return result;
    if (f == kBase) {
        result.exact = 1;
        result.approx = 1.0;
        return result;
    }
    const std::vector<Id> order = reachable(f);
    // Dense slots: 0 and 1 for the constants, then the nodes in id order.
    std::vector<std::uint32_t> slot(nodes.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i)
        slot[order[i]] = std::uint32_t(i + 2);
    slot[kBase] = 1;
    std::vector<SetCount> count(order.size() + 2);
    count[1].exact = 1;
    count[1].approx = 1.0;
    std::uint64_t steps = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        step(steps);
        // Both children have smaller ids or are constants, so their counts are already filled in.
        SetCount c = count[slot[nodes[order[i]].high]];
        c.add(count[slot[nodes[order[i]].low]]);
        count[i + 2] = c;
    }
    // The last slot belongs to f, the largest id in the order.
    return count.back();
}

// Entry i is the number of sets with i + 1 literals; the empty set is not reported, and a family
// without larger sets gives an empty list. {{1,2},{3}} gives 1, 1.
std::vector<SetCount> SetFamilies::countBySize(Id f)
{
    std::vector<SetCount> perSize;
    if (f <= kBase)
        return perSize;
    extendBounds();
    const std::uint32_t largest = bounds[f].maxSize;
    const std::vector<Id> order = reachable(f);
    // Dense slots keep the rows as long as the family, however many other nodes the diagram holds.
    std::vector<std::uint32_t> slot(nodes.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i)
        slot[order[i]] = std::uint32_t(i + 2);
    slot[kBase] = 1;
    std::vector<std::uint32_t> high(order.size());
    std::vector<std::uint32_t> low(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        high[i] = slot[nodes[order[i]].high];
        low[i] = slot[nodes[order[i]].low];
    }

    // One size at a time: the sets of size s below a node are those of size s - 1 below its high child
    // and those of size s below its low child. 64 bits first; a size that overflows them is counted again
    // with a double beside 128 bits.
    std::vector<std::uint64_t> previous(order.size() + 2, 0);
    std::vector<std::uint64_t> current(order.size() + 2, 0);
    std::vector<bool> saturated(std::size_t(largest) + 1, false);
    perSize.resize(largest);
    std::uint64_t steps = 0;
    // Size 0: the empty set, reached along low edges only.
    previous[1] = 1;
    for (std::size_t i = 0; i < order.size(); ++i)
        previous[i + 2] = previous[low[i]];
    for (std::uint32_t size = 1; size <= largest; ++size) {
        // After the first swap this row holds the size 0 values, where the base slot is 1; the
        // empty set must not count towards larger sizes.
        current[1] = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            step(steps);
            // high is read from the row of the previous size, low from the row being filled, which
            // works because children come first.
            current[i + 2] = saturatingAdd(previous[high[i]], current[low[i]]);
        }
        const std::uint64_t c = current.back();
        perSize[size - 1].exact = c;
        perSize[size - 1].approx = double(c);
        // A clamped count below the root also clamps each root count it feeds, so checking the
        // root is enough to find the sizes to redo.
        saturated[size] = c == kSaturated;
        previous.swap(current);
    }
    if (std::find(saturated.begin(), saturated.end(), true) == saturated.end())
        return perSize;

    std::vector<SetCount> previousWide(order.size() + 2);
    std::vector<SetCount> currentWide(order.size() + 2);
    previousWide[1].exact = 1;
    previousWide[1].approx = 1.0;
    for (std::size_t i = 0; i < order.size(); ++i)
        previousWide[i + 2] = previousWide[low[i]];
    // Starts again from size 1, because each row needs the one before it, although only the
    // saturated sizes are replaced.
    for (std::uint32_t size = 1; size <= largest; ++size) {
        currentWide[1] = SetCount();
        for (std::size_t i = 0; i < order.size(); ++i) {
            step(steps);
            SetCount c = previousWide[high[i]];
            c.add(currentWide[low[i]]);
            currentWide[i + 2] = c;
        }
        // The other sizes keep their exact 64-bit result.
        if (saturated[size])
            perSize[size - 1] = currentWide.back();
        previousWide.swap(currentWide);
    }
    return perSize;
}

// For each literal, the summed weight of the sets of f that hold it. With weights 0.5, 0.2 and
// 0.3, {{1,2},{3}} gives 0.1 for literals 1 and 2 and 0.3 for literal 3.
std::vector<double> SetFamilies::weightByLiteral(Id f)
{
    std::vector<double> sums(literalWeights.size(), 0.0);
    if (f <= kBase)
        return sums;
    const std::vector<Id> order = reachable(f);
    std::vector<std::uint32_t> slot(nodes.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i)
        slot[order[i]] = std::uint32_t(i + 2);
    slot[kBase] = 1;
    // Bottom-up: the summed weight of each node's sets; top-down: the summed weight of the paths that
    // lead to it. A set holding a literal passes through exactly one node of that literal, on its high
    // edge.
    std::vector<double> below(order.size() + 2, 0.0);
    std::vector<double> above(order.size() + 2, 0.0);
    below[1] = 1.0;
    std::uint64_t steps = 0;
    auto weightOf = [this](std::uint32_t literal) {
        return literal < literalWeights.size() ? literalWeights[literal] : 1.0;
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        step(steps);
        const Node &n = nodes[order[i]];
        below[i + 2] = weightOf(n.literal) * below[slot[n.high]] + below[slot[n.low]];
    }
    // The root is reached by one path, the empty one, of weight 1.
    above[order.size() + 1] = 1.0;
    // Backwards, so that all parents have added to a node's above value before it is read.
    for (std::size_t i = order.size(); i-- > 0;) {
        step(steps);
        const Node &n = nodes[order[i]];
        const double w = weightOf(n.literal);
        const double reached = above[i + 2];
        // A literal without a given weight still gets an entry, so the result can be longer than
        // the weight table.
        if (n.literal >= sums.size())
            sums.resize(std::size_t(n.literal) + 1, 0.0);
        // Weight of the paths arriving here, times the literal, times all ways to finish below.
        // For literal 2 in the example: 0.5 * 0.2 * 1 = 0.1.
        sums[n.literal] += reached * w * below[slot[n.high]];
        above[slot[n.high]] += reached * w;
        above[slot[n.low]] += reached;
    }
    return sums;
}

// The weight of the k-th heaviest set, with k counted from 1 and equal weights counted separately.
// With fewer than k sets the result is the lightest weight, and 0 for the empty family.
double SetFamilies::heaviestWeight(Id f, std::uint64_t k)
{
    extendBounds();
    // Best first: a partial path's priority is the heaviest set it can still end in, which is reached,
    // so sets leave the queue in order of weight. Among equal priorities the deeper path goes first.
    struct Path {
        double priority;
        double weight;
        std::uint32_t depth;
        Id node;
        // The queue hands out its largest element, so "less" means later. The last comparison lets
        // the smaller node id go first, which keeps the order fixed.
        bool operator<(const Path &other) const
        {
            if (priority != other.priority)
                return priority < other.priority;
            if (depth != other.depth)
                return depth < other.depth;
            return node > other.node;
        }
    };
    std::priority_queue<Path> queue;
    if (f != kEmpty)
        queue.push({bounds[f].maxWeight, 1.0, 0, f});
    std::uint64_t found = 0;
    double last = 0.0;
    std::uint64_t steps = 0;
    while (!queue.empty()) {
        step(steps);
        const Path path = queue.top();
        queue.pop();
        // A finished path has its own weight as priority, since the base bound is 1, so nothing
        // still queued can be heavier.
        if (path.node == kBase) {
            last = path.weight;
            if (++found == k)
                return last;
            continue;
        }
        const Node n = nodes[path.node];
        const double w = n.literal < literalWeights.size() ? literalWeights[n.literal] : 1.0;
        const double withLiteral = path.weight * w;
        // For {{1,2},{3}} with weights 0.5, 0.2 and 0.3, the high path enters with 0.5 * 0.2 = 0.1
        // and the low one with 0.3, so {3} is found before {1,2}.
        queue.push({withLiteral * bounds[n.high].maxWeight, withLiteral, path.depth + 1, n.high});
        if (n.low != kEmpty)
            queue.push({path.weight * bounds[n.low].maxWeight, path.weight, path.depth + 1, n.low});
    }
    return last;
}

// Visits sets depth first, those with a node's literal before those without, each in increasing
// literal order. The vector passed to visit is reused for the next set, so a visitor that keeps it
// must copy it. visit must not change the weights, because the walk goes on reading bounds
// afterwards.
void SetFamilies::forEachSet(Id f, double minWeight,
                             const std::function<void(const std::vector<std::uint32_t> &)> &visit)
{
    if (f == kEmpty)
        return;
    extendBounds();
    struct Step {
        Id node;
        std::size_t pathLength;
        double weight;
    };
    std::vector<std::uint32_t> path;
    std::vector<Step> stack {{f, 0, 1.0}};
    std::uint64_t steps = 0;
    while (!stack.empty()) {
        step(steps);
        const Step next = stack.back();
        stack.pop_back();
        path.resize(next.pathLength);
        Id id = next.node;
        double weight = next.weight;
        while (id > kBase) {
            const Node &n = nodes[id];
            // A branch is saved only if its heaviest set can still reach minWeight, so whole
            // groups of light sets are skipped without being listed.
            if (n.low != kEmpty && weight * bounds[n.low].maxWeight >= minWeight)
                stack.push_back({n.low, path.size(), weight});
            const double w = n.literal < literalWeights.size() ? literalWeights[n.literal] : 1.0;
            weight *= w;
            // The same test for high, now with this literal's weight included. At a limit of 0.2
            // the example drops {1,2}, as 0.5 * 0.2 = 0.1, and visits {3}.
            if (weight * bounds[n.high].maxWeight < minWeight) {
                id = kEmpty;
                break;
            }
            path.push_back(n.literal);
            id = n.high;
        }
        // A pruned path ends with kEmpty and is not reported.
        if (id == kBase)
            visit(path);
    }
}
