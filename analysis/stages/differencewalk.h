// The probability of every event's difference function, read off the top event's diagram without building
// a node, to full relative precision however small it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "analysiserror.h"
#include "zeroedtable.h"

class BddManager;
struct WalkScratch;

// An unevaluated sum hi + lo with |lo| at most half an ulp of hi: about 106 bits.
struct DoubleDouble {
    double hi;
    double lo;
};

// The walk's tables do not fit in the memory it may take: the tree is too large for this machine.
class DifferenceWalkTooLarge : public OutgrownError
{
public:
    DifferenceWalkTooLarge() : OutgrownError("Out of memory.") { }
};

// Per event ordinal, P(f|x=1 XOR f|x=0).
struct DifferenceProbabilities {
    // Every event at probability 0.5: the share of the other events' states in which the event decides f.
    std::vector<double> structural;
    // At the events' own probabilities.
    std::vector<double> weighted;
};

// P(Δx) is the sum, over the nodes n of x's level, of the probability of reaching n times P(high ⊕ low).
// Where f can only rise with x, high ⊇ low and P(high ⊕ low) = P(high) − P(low): with every event at 0.5
// that difference is taken exactly, on the integer numbers of states; at the events' own probabilities it
// is taken from double-double probabilities where their error bound certifies it to far below a double's
// rounding. Everywhere else P(high ⊕ low) comes from a recursion over pairs of nodes that only adds and
// multiplies, with one memo for all events; the complement of a node is its own sum, never 1 minus it.
class DifferenceWalk
{
public:
    // The walk's tables (pair memo, state counts) take at most about `mostBytes` each beyond some eighty
    // bytes per diagram node. A full memo is emptied and the walk goes on to the same values, up to
    // kMostClears times; full once more, it fails with DifferenceWalkTooLarge, so its work is bounded too.
    // Past their bound the states are no longer counted, and the pair recursion takes their place. Looks
    // at the manager's cancel flag every few thousand steps.
    // `tables` lends the walk its visit stamps and a table of node numbers.
    DifferenceWalk(const BddManager &manager, WalkScratch &tables, std::size_t mostBytes);

    // `root` is a node of the diagram (or a constant); `p` holds the probability of each variable index
    // (one per level), and event e owns variable `firstEventVariable` + e. `polarity` holds the
    // eventpolarity.h bits of each event: a single bit promises that f only rises (or only falls) with it.
    // Without `structural`, only the values at the events' own probabilities are found (the structural
    // ones are left 0), for a caller that has the structural ones already.
    DifferenceProbabilities run(int root, const std::vector<double> &p, int firstEventVariable,
                                const std::vector<std::uint8_t> &polarity, bool structural = true);

    // The pairs the last run kept in its memo.
    std::size_t pairs() const { return used; }

private:
    struct Both {
        double structural;
        double weighted;
    };
    struct Entry {
        std::uint64_t key; // (a << 32) | b for renumbered nodes a < b; 0 for a free slot
        Both value;
    };
    // P(a ⊕ b) of two renumbered nodes, by the pair recursion alone.
    Both exclusiveOr(std::uint32_t a, std::uint32_t b);
    // P(upper ∧ ¬lower) at the events' own probabilities, for upper ⊇ lower.
    double orderedWeighted(std::uint32_t upper, std::uint32_t lower);
    // The same with every event at 0.5, exactly up to the final rounding while the numbers of states fit.
    double orderedStructural(std::uint32_t upper, std::uint32_t lower);
    // Whether the node has its number of states, computed (with its descendants') on first demand; false
    // once they outgrow their bound.
    bool counted(std::uint32_t node);
    // The pair's memo slot: holding the pair, or free where it goes.
    Entry &slotOf(std::uint64_t key);
    // The pair's entry, or null.
    const Entry *lookUp(std::uint64_t key);
    void prefetch(std::uint32_t a, std::uint32_t b) const;
    void remember(std::uint64_t key, const Both &value);
    // Numbers the nodes reached from `root` into `nodes`, breadth first and then by level (from 2; 0 and 1
    // are the constants), so that every sum runs in an order the diagram alone fixes. Returns how many
    // nodes there are with the constants.
    std::size_t renumberFrom(int root);
    // Per level, the event's probability and exactly 1 minus it.
    void takeWeights(const std::vector<double> &p);
    // Room for the numbers of states of the `count` nodes, within the bound (none without `structural`).
    void makeCountRoom(std::size_t count, bool structural);
    void growMemo();
    void step()
    {
        if (++sinceCheckpoint == kStepsPerCheckpoint) {
            sinceCheckpoint = 0;
            checkpoint();
        }
    }
    void checkpoint() const;

    // How many steps (pairs, or nodes of a pass) the walk takes between two looks at the cancel flag.
    static constexpr std::uint32_t kStepsPerCheckpoint = 4096;
    // How often a full memo is emptied before the walk gives up.
    static constexpr int kMostClears = 8;

    const BddManager &bdd;
    WalkScratch &tables;
    const std::size_t mostPairs;
    const std::size_t mostCountWords;
    std::uint32_t sinceCheckpoint = 0;
    std::vector<Entry> memo;
    std::size_t used = 0;
    int clears = 0;

    // One node of the diagram, renumbered: 0 and 1 are the constants (at level `levels`), then the
    // diagram's nodes level by level from the root, so a node's children come after it.
    struct Node {
        std::uint32_t level;
        std::uint32_t low;
        std::uint32_t high;
        // Its probability at 0.5 times 2^levels, an integer kept as little-endian 64-bit words from
        // counts[countStart] (from the word of its level's bit up to the word of 2^levels), or kUncounted.
        std::size_t countStart;
        // Summed bottom up from its children: its probability and its complement's, at the events' own
        // probabilities (the probability as a double-double, which the rounded one is the upper part of)
        // and with every event at 0.5.
        DoubleDouble probability;
        double complement;
        double probabilityHalf;
        double complementHalf;
        // Summed top down: the probability of the paths from the root to it, likewise.
        double reach;
        double reachHalf;
    };
    static constexpr std::size_t kUncounted = ~std::size_t(0);
    std::uint32_t levels = 0;
    std::vector<Node> nodes;
    // Per level: the variable's probability p, and 1 − p exactly as a double-double.
    struct Weight {
        double p;
        DoubleDouble q;
    };
    std::vector<Weight> weights;
    // Every probability lies in [0, 1], which the double-double error bounds need.
    bool certifiable = false;
    ZeroedTable<std::uint64_t> counts;
    std::size_t countsUsed = 0;
    bool countsFit = true;
    // The run finds the structural values too.
    bool withStructural = true;
    std::vector<std::uint32_t> pending;
    std::vector<std::uint64_t> scratch;
};
