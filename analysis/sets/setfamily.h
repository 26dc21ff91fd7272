// Families of literal sets as zero-suppressed decision diagrams: shared, minimal-by-construction, and
// countable before anything is expanded.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysiserror.h"
#include "setcount.h"

// A family, or one of its memo tables, outgrew the bound it was given.
class FamilyOverflow : public OutgrownError
{
public:
    FamilyOverflow() : OutgrownError("Out of memory.") { }
};

// An exact map from a pair of 32-bit ids to a 32-bit id; refuses to hold more than `maxEntries` entries,
// with FamilyOverflow.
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

    // Refuses to grow beyond `maxNodes` nodes, with FamilyOverflow.
    // `expectedNodes` sizes the tables up front, sparing rehashes on large families.
    SetFamilies(std::size_t maxNodes, std::size_t expectedNodes = 0);

    // {S ∪ {literal} : S ∈ withLiteral} ∪ without; `literal` must be smaller than every literal below.
    Id node(std::uint32_t literal, Id withLiteral, Id withoutLiteral);
    // The sets of f that include no set of g.
    Id without(Id f, Id g);
    // The sets of f that are not sets of g.
    Id difference(Id f, Id g);

    // A set size kept per node saturates here: kManyLiterals means at least that many.
    static constexpr std::uint8_t kManyLiterals = 255;
    // The fewest and the most literals of a set of f; the family with no set has kManyLiterals fewest.
    std::uint8_t fewestOf(Id f) const { return sizes[f].fewest; }
    std::uint8_t mostOf(Id f) const { return sizes[f].most; }

    std::uint32_t literalOf(Id f) const { return nodes[f].literal; }
    Id highOf(Id f) const { return nodes[f].high; }
    Id lowOf(Id f) const { return nodes[f].low; }

    // Both saturate at the largest 64-bit value.
    std::uint64_t count(Id f);
    std::uint64_t literalCount(Id f);

    // Appends every set of f to `literals` (in increasing literal order) and its end to `ends`.
    void expand(Id f, std::vector<std::uint32_t> &literals, std::vector<std::uint64_t> &ends) const;
    // Calls visit() with the literals of every set of f (in increasing literal order) and their number,
    // in the order expand() writes them.
    void visitSets(Id f, const std::function<void(const std::uint32_t *, std::size_t)> &visit) const;

    // The weighted operations below multiply these per literal; a set's weight is the product over its
    // literals, taken along its path from the top.
    void setLiteralWeights(std::vector<double> weights);
    // Called every few thousand steps of the long walks (expand, difference and those below), so a caller
    // can stop them.
    std::function<void()> pace;

    // The sets of f with at most `maxSize` literals and a weight of at least `minWeight`. A weight bound is
    // sound only when every literal weighs between 0 and 1, so that adding a literal never makes a set
    // heavier; -infinity means none.
    Id bounded(Id f, std::uint64_t maxSize, double minWeight);

    SetCount total(Id f);
    // perSize[i] counts the sets of i + 1 literals, up to the largest set of f; the empty set is in the
    // total only.
    std::vector<SetCount> countBySize(Id f);
    // Per literal id: the summed weight of the sets of f that hold it.
    std::vector<double> weightByLiteral(Id f);
    // The weight of the k-th heaviest set of f, counting equal weights one by one; k ≥ 1, at most the
    // number of sets.
    double heaviestWeight(Id f, std::uint64_t k);
    // Calls visit() with the literals of every set of f (in increasing literal order) that weighs at least
    // `minWeight`.
    void forEachSet(Id f, double minWeight,
                    const std::function<void(const std::vector<std::uint32_t> &)> &visit);

    std::size_t size() const { return nodes.size(); }
    std::size_t nodeBound() const { return maxNodes; }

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
    struct Sizes {
        std::uint8_t fewest;
        std::uint8_t most;
    };
    std::vector<Sizes> sizes; // per node, saturating at kManyLiterals
    std::vector<Id> unique; // open addressing; kEmpty marks a free slot
    std::size_t maxNodes;

    PairMemo memo;
    PairMemo differenceMemo;
    std::uint64_t differenceSteps = 0;

    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> literalCounts;
    void extendCounts();

    // Per node: the lightest and heaviest set, and the fewest and most literals of a set.
    struct Bounds {
        double minWeight;
        double maxWeight;
        std::uint32_t minSize;
        std::uint32_t maxSize;
    };
    std::vector<double> literalWeights;
    std::vector<Bounds> bounds;
    void extendBounds();
    Id boundedBelow(Id f, std::uint64_t maxSize, double minWeight);
    struct BoundedKey {
        Id f;
        std::uint64_t maxSize;
        double minWeight;
        bool operator==(const BoundedKey &other) const
        {
            return f == other.f && maxSize == other.maxSize && minWeight == other.minWeight;
        }
    };
    struct BoundedKeyHash {
        std::size_t operator()(const BoundedKey &key) const;
    };
    // Looked up only, never iterated.
    std::unordered_map<BoundedKey, Id, BoundedKeyHash> boundedMemo;
    // The nodes below f (constants excluded), in increasing id order: children before parents.
    std::vector<Id> reachable(Id f) const;
    void step(std::uint64_t &steps) const;
};
