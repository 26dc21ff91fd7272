// Families of literal sets as zero-suppressed decision diagrams: shared, minimal-by-construction, and
// countable before anything is expanded.
#pragma once

#include <cstdint>
#include <vector>

// An exact map from a pair of 32-bit ids to a 32-bit id; refuses to hold more than `maxEntries` entries,
// with "Out of memory.".
class PairMemo
{
public:
    PairMemo(std::size_t initialSlots, std::size_t maxEntries);

    bool find(std::uint32_t a, std::uint32_t b, std::uint32_t &value) const;
    void insert(std::uint32_t a, std::uint32_t b, std::uint32_t value);

private:
    // Twelve bytes: a == kFree marks an empty slot (ids never reach it).
    struct Entry {
        std::uint32_t a;
        std::uint32_t b;
        std::uint32_t value;
    };
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    void grow();

    std::vector<Entry> entries;
    std::size_t used = 0;
    std::size_t maxEntries;
};

class SetFamilies
{
public:
    using Id = std::uint32_t;
    static constexpr Id kEmpty = 0; // the family with no set
    static constexpr Id kBase = 1; // the family holding only the empty set

    // Refuses to grow beyond `maxNodes` nodes, with "Out of memory.".
    // `expectedNodes` sizes the tables up front, sparing rehashes on large families.
    SetFamilies(std::size_t maxNodes, std::size_t expectedNodes = 0);

    // {S ∪ {literal} : S ∈ withLiteral} ∪ without; `literal` must be smaller than every literal below.
    Id node(std::uint32_t literal, Id withLiteral, Id withoutLiteral);
    // The sets of f that include no set of g.
    Id without(Id f, Id g);

    std::uint32_t literalOf(Id f) const { return nodes[f].literal; }
    Id highOf(Id f) const { return nodes[f].high; }
    Id lowOf(Id f) const { return nodes[f].low; }

    // Both saturate at the largest 64-bit value.
    std::uint64_t count(Id f);
    std::uint64_t literalCount(Id f);

    // Appends every set of f to `literals` (in increasing literal order) and its end to `ends`.
    void expand(Id f, std::vector<std::uint32_t> &literals, std::vector<std::uint64_t> &ends) const;

    std::size_t size() const { return nodes.size(); }

private:
    struct Node {
        std::uint32_t literal;
        Id high;
        Id low;
    };

    Id find(std::uint32_t literal, Id high, Id low);
    void growUnique();
    bool containsEmpty(Id f) const;

    std::vector<Node> nodes;
    std::vector<std::uint8_t> holdsEmpty; // per node: whether the empty set is a member
    std::vector<Id> unique; // open addressing; kEmpty marks a free slot
    std::size_t maxNodes;

    PairMemo memo;

    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> literalCounts;
    void extendCounts();
};
