// The minimal cut sets of at most k events, built gate by gate as families truncated to k events.
#pragma once

#include "analysiserror.h"
#include "analysisoptions.h"
#include "bddmanager.h"
#include "boundedstage.h"
#include "eventinfo.h"
#include "setcount.h"
#include "setfamily.h"
#include "treegraph.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

// The families within the order outgrew the work or their memory: the message gives the work spent and
// the family nodes made.
class OrderTruncationOutgrown : public OutgrownError
{
public:
    OrderTruncationOutgrown(std::uint64_t work, std::size_t nodes);
};

// For a monotone tree, the minimal cut sets of a gate with at most k events are the minimal sets of its
// arguments' families combined (union for OR, product for AND, "at least j" for a vote gate) with every
// set of more than k events dropped as soon as it is made: a set beyond the order only grows above.
// The families are zero-suppressed diagrams, so products of large ORs stay compact.
class OrderTruncation
{
public:
    struct Budgets {
        // Steps of the family operations.
        std::uint64_t work = std::uint64_t(1) << 27;
        // Family nodes; the operations' cache has at most as many slots.
        std::size_t nodes = std::size_t(1) << 24;
        // The diagram work of the top's union probability, and of each wanted gate's.
        std::uint64_t unionWork = std::uint64_t(1) << 22;
        std::uint64_t gateUnionWork = std::uint64_t(1) << 12;
    };

    struct Answer {
        // The listed sets (every minimal cut set within the cut-offs), the top's interval and the
        // wanted literals' intervals.
        BoundedStage::Outcome outcome;
        // How many minimal cut sets lie within the order.
        std::optional<SetCount> total;
        // How many sets the families of the nodes held together (saturating): a build that writes every
        // set of every node out takes at least as many steps.
        std::uint64_t explicitSets = 0;
    };

    // `events` per event position of the graph (their probabilities); `order` the event positions in the
    // variable order (first reach where it is empty).
    OrderTruncation(BddManager &manager, const TreeGraph &graph, const std::vector<EventInfo> &events,
                    const std::vector<int> &order = {});
    ~OrderTruncation();

    // Only trees without NOT and XOR gates, whose gates of the document (`wanted`) are no negations
    // either: for the others the families are not minimal cut sets.
    static bool applies(const TreeGraph &graph, const std::vector<TreeGraph::Literal> &wanted);

    // The minimal cut sets within `options.maxOrder` (at least 1) and `options.minProbability`, and each
    // wanted literal's interval. Throws OrderTruncationOutgrown past the budgets and AnalysisCancelled at
    // the manager's check points. No handle of the manager may be alive outside.
    Answer run(const AnalysisOptions &options, const std::vector<TreeGraph::Literal> &wanted,
               const Budgets &budgets);

    // Narrows the top's and each wanted literal's interval in `outcome` to its intersection with that in
    // `other` (both hold the probability), and the estimates into them.
    static void narrow(BoundedStage::Outcome &outcome, const BoundedStage::Outcome &other);

private:
    using Id = SetFamilies::Id;
    enum class Operation : std::uint32_t { Union, Product, Truncation, Minimal, Without };

    // The minimal sets within the order of every node the top and `wanted` reach.
    std::vector<Id> buildFamilies(const std::vector<TreeGraph::Literal> &wanted);
    Id unite(Id f, Id g);
    // {a ∪ b : a ∈ f, b ∈ g} without the sets of more than `order` literals.
    Id product(Id f, Id g, std::uint32_t order);
    Id truncated(Id f, std::uint32_t order);
    Id minimal(Id f);
    // The sets of f that include no set of g.
    Id without(Id f, Id g);
    bool holdsEmpty(Id f);
    bool cached(Operation op, std::uint32_t order, Id f, Id g, Id &result) const;
    void remember(Operation op, std::uint32_t order, Id f, Id g, Id result);
    std::size_t slotOf(Operation op, std::uint32_t order, Id f, Id g) const;
    void spend();
    // A lower bound of the probability of the union of f's sets: its exact value where its diagram fits
    // within `work` (`exact`), else that of its sets of fewer events, or the heaviest set's weight.
    double unionLower(Id f, std::uint64_t work, bool &exact);
    // P(union of f's sets) where its diagram fits within `work` (`fits`), else 0.
    double exactUnion(Id f, std::uint64_t work, bool &fits);
    // The sum of the weights of f's sets (at least the union's probability), and the heaviest weight.
    double weightSum(Id f);
    double heaviest(Id f);
    // Fills `supports`, `fewest` and `context` for the nodes marked in `needed`.
    void computeContexts(const std::vector<std::uint8_t> &needed);
    // The fewest events outside the bit set `outside` that a minimal cut set of `node` can hold (a lower
    // bound); `memo` serves one bit set.
    std::uint32_t fewestOutside(int node, const std::uint64_t *outside,
                                std::unordered_map<int, std::uint32_t> &memo) const;
    // A gate's fewest from its arguments' (a lower bound).
    std::uint32_t combinedFewest(const TreeGraph::Node &node, std::vector<std::uint32_t> each) const;
    // P(more than the order of the events below `node` occur), from the distribution of their number.
    double beyondOrder(int node) const;

    BddManager &bdd;
    const TreeGraph &graph;
    std::vector<double> probabilityAt;
    std::vector<int> eventAt;
    std::vector<int> variableOf;
    std::uint32_t maxOrder = 1;
    Budgets budgets;
    std::uint64_t steps = 0;
    std::uint64_t explicitSets = 0;
    std::unique_ptr<SetFamilies> families;
    // A lossy cache of the operations' results, as a diagram package keeps: a miss only costs the
    // work again. `key` names the operation and its order.
    static constexpr std::uint32_t kFreeKey = 0xFFFFFFFFu;
    static std::uint32_t keyOf(Operation op, std::uint32_t order) { return order << 3 | std::uint32_t(op); }
    struct CacheEntry {
        Id f;
        Id g;
        Id value;
        std::uint32_t key;
    };
    std::vector<CacheEntry> cache;
    std::vector<std::uint8_t> emptyMemo;
    std::vector<double> sumMemo;
    std::vector<double> heaviestMemo;
    // Per graph node: the events below it, as a bit set of `words` words.
    std::size_t words = 0;
    std::vector<std::uint64_t> supports;
    // Per graph node: whether its arguments' cones share no event.
    std::vector<std::uint8_t> disjointArgs;
    // Per graph node: a lower bound of the size of its minimal cut sets, and of the events that any
    // minimal cut set of the top built from one of them holds beside it.
    std::vector<std::uint32_t> fewest;
    std::vector<std::uint32_t> context;
};
