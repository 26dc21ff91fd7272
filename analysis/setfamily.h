// Families of literal sets as zero-suppressed decision diagrams: shared, minimal-by-construction, and
// countable before anything is expanded.
#pragma once

#include <cstdint>
#include <vector>

class SetFamilies
{
public:
    using Id = std::uint32_t;
    static constexpr Id kEmpty = 0; // the family with no set
    static constexpr Id kBase = 1;  // the family holding only the empty set

    // Refuses to grow beyond `maxNodes` nodes, with "Out of memory.".
    // `expectedNodes` sizes the tables up front, sparing rehashes on large families.
    SetFamilies(std::size_t maxNodes, std::size_t expectedNodes = 0);

    // {S ∪ {literal} : S ∈ withLiteral} ∪ without; `literal` must be smaller than every literal below.
    Id node(std::uint32_t literal, Id withLiteral, Id withoutLiteral);
    // The sets of f that include no set of g.
    Id without(Id f, Id g);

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

    // Exact memo of `without`, open addressing on the pair; key and value share a cache line.
    struct MemoEntry {
        std::uint64_t key;
        Id value;
    };
    std::vector<MemoEntry> memo;
    std::size_t memoUsed = 0;
    void growMemo();

    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> literalCounts;
    void extendCounts();
};
