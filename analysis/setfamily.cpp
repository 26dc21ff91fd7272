/*
 * Keeps families of literal sets in one shared diagram, where a node splits its family into the
 * sets holding its literal (high) and those without it (low). Nodes enter through node() and
 * find(), which give equal families the same id, so without() can compare families by id and
 * memoize on pairs of ids. Nodes are appended after their children and never changed, which lets
 * the counts be extended in one forward pass. expand() writes a family out as flat lists and
 * leaves the diagram as it is. Growth past a size limit throws.
 */
#include "setfamily.h"

#include <limits>
#include <stdexcept>

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
// Small tables for small diagrams: a tree of a few events should not pay for clearing large ones.
constexpr std::size_t kFewestSlots = 1 << 6;

// Scrambles the key so that its high bits also reach the low ones, which are all that the table
// masks keep; runs of neighbouring ids would otherwise lengthen the probing.
std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    // Compares with the room left, because a + b could already have wrapped. A saturated operand
    // stays saturated.
    return a > kSaturated - b ? kSaturated : a + b;
}

} // namespace

PairMemo::PairMemo(std::size_t initialSlots, std::size_t maxEntries) : maxEntries(maxEntries)
{
    // The size has to be a power of two, since slots are found by masking with size - 1: a request
    // for 100 becomes 128.
    std::size_t slots = kFewestSlots;
    while (slots < initialSlots)
        slots *= 2;
    entries.assign(slots, {kFree, 0, 0});
}

bool PairMemo::find(std::uint32_t a, std::uint32_t b, std::uint32_t &value) const
{
    const std::size_t mask = entries.size() - 1;
    for (std::size_t slot = mix((std::uint64_t(a) << 32) | b) & mask; entries[slot].a != kFree;
         slot = (slot + 1) & mask) {
        if (entries[slot].a == a && entries[slot].b == b) {
            value = entries[slot].value;
            return true;
        }
    }
    return false;
}

// Does not check whether the pair is already there, so callers insert only after find() has
// missed; a repeated pair would take up a second slot.
void PairMemo::insert(std::uint32_t a, std::uint32_t b, std::uint32_t value)
{
    const std::size_t mask = entries.size() - 1;
    std::size_t slot = mix((std::uint64_t(a) << 32) | b) & mask;
    while (entries[slot].a != kFree)
        slot = (slot + 1) & mask;
    entries[slot] = {a, b, value};
    // Up to three quarters full: the table is the largest one of an extraction.
    if (4 * ++used > 3 * entries.size()) {
        if (used > maxEntries)
            throw std::logic_error("Out of memory.");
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
        std::size_t slot = mix((std::uint64_t(entry.a) << 32) | entry.b) & mask;
        while (bigger[slot].a != kFree)
            slot = (slot + 1) & mask;
        bigger[slot] = entry;
    }
    entries.swap(bigger);
}

SetFamilies::SetFamilies(std::size_t maxNodes, std::size_t expectedNodes)
    : maxNodes(maxNodes), memo(2 * std::min(expectedNodes, maxNodes), 4 * maxNodes)
{
    // The two constants take ids 0 and 1. Their literal is the largest value, so a comparison of
    // top literals places them below any real node.
    nodes.push_back({std::numeric_limits<std::uint32_t>::max(), kEmpty, kEmpty});
    nodes.push_back({std::numeric_limits<std::uint32_t>::max(), kEmpty, kEmpty});
    holdsEmpty = {0, 1};
    std::size_t slots = kFewestSlots;
    while (slots < 2 * std::min(expectedNodes, maxNodes))
        slots *= 2;
    unique.assign(slots, kEmpty);
}

SetFamilies::Id SetFamilies::node(std::uint32_t literal, Id withLiteral, Id withoutLiteral)
{
    // Zero suppression: a literal that no set holds gets no node. Otherwise one family could have
    // two ids, and the id comparisons in without() would miss equal families.
    if (withLiteral == kEmpty)
        return withoutLiteral;
    return find(literal, withLiteral, withoutLiteral);
}

SetFamilies::Id SetFamilies::find(std::uint32_t literal, Id high, Id low)
{
    const std::size_t mask = unique.size() - 1;
    std::size_t slot = mix((std::uint64_t(literal) << 40) ^ (std::uint64_t(high) << 20) ^ low
                           ^ (std::uint64_t(high) >> 44))
        & mask;
    while (unique[slot] != kEmpty) {
        const Node &n = nodes[unique[slot]];
        if (n.literal == literal && n.high == high && n.low == low)
            return unique[slot];
        slot = (slot + 1) & mask;
    }
    if (nodes.size() >= maxNodes || nodes.size() >= std::numeric_limits<Id>::max() - 1)
        throw std::logic_error("Out of memory.");
    const Id id = Id(nodes.size());
    nodes.push_back({literal, high, low});
    // Sets of the high branch all hold the literal, so the empty set can only come from low.
    holdsEmpty.push_back(holdsEmpty[low]);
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
        std::size_t slot = mix((std::uint64_t(n.literal) << 40) ^ (std::uint64_t(n.high) << 20) ^ n.low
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

    Id result;
    if (memo.find(f, g, result))
        return result;

    // A copy, because the recursive calls append to nodes and may move its storage.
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
        // A set with the literal can include a set of g from either half, one without it only from
        // ng.low. Take f = {{1,2},{3}} and g = {{1}}: ng.high is the family of the empty set and
        // clears high, ng.low is empty and leaves {{3}}, which is the result.
        const Id high = without(without(nf.high, ng.high), ng.low);
        const Id low = without(nf.low, ng.low);
        result = node(nf.literal, high, low);
    }

    memo.insert(f, g, result);
    return result;
}

void SetFamilies::extendCounts()
{
    // Children always have smaller ids than their parents, so one pass in id order suffices.
    if (counts.empty()) {
        counts = {0, 1};
        literalCounts = {0, 0};
    }
    for (std::size_t id = counts.size(); id < nodes.size(); ++id) {
        const Node &n = nodes[id];
        counts.push_back(saturatingAdd(counts[n.high], counts[n.low]));
        // Each set of the high branch gains this node's literal, hence the extra counts[n.high]:
        // {{1,2},{3}} gives 1 + 1 + 1 = 3.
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
    if (f == kEmpty)
        return;
    // Depth-first over the diagram with an explicit stack: the path holds the literals taken so far.
    struct Step {
        Id node;
        std::size_t pathLength;
    };
    std::vector<std::uint32_t> path;
    std::vector<Step> stack {{f, 0}};
    while (!stack.empty()) {
        Step step = stack.back();
        stack.pop_back();
        path.resize(step.pathLength);
        Id id = step.node;
        while (id > kBase) {
            const Node &n = nodes[id];
            // The low branch waits while high is followed, so sets with the literal come out
            // first: {{1,2},{3}} appends literals 1, 2, 3 and, to empty lists, ends 2, 3.
            if (n.low != kEmpty)
                stack.push_back({n.low, path.size()});
            path.push_back(n.literal);
            id = n.high;
        }
        if (id == kBase) {
            literals.insert(literals.end(), path.begin(), path.end());
            ends.push_back(literals.size());
        }
    }
}
