// The recursions that build a family from the top diagram: minimal cut sets, implicants along the paths
// and prime implicants, each within the truncation while it is built.
#include "cutsetstage.h"

#include "bddmanager.h"
#include "cutsetbudget.h"
#include "setfamily.h"

#include <algorithm>
#include <limits>

using namespace CutSetBudget;

namespace {

// How many diagram nodes the extraction expands between two looks at the cancel flag.
constexpr std::uint32_t kNodesPerCheckpoint = 4096;

} // namespace

void CutSetStage::pace()
{
    if (++sinceCheckpoint == kNodesPerCheckpoint) {
        sinceCheckpoint = 0;
        bdd.checkpoint();
    }
}

std::uint32_t CutSetStage::collectSets(int node)
{
    if (node == 0)
        return SetFamilies::kEmpty;
    if (node == 1)
        return SetFamilies::kBase;
    // Entries hold a family plus one, so that the table's zeros mean "not collected yet".
    if (table.familyOfNode[std::size_t(node)] != 0)
        return table.familyOfNode[std::size_t(node)] - 1;
    pace();
    const std::uint32_t ordinal
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    const std::uint32_t high = collectSets(BddManager::high(node));
    const std::uint32_t low = collectSets(BddManager::low(node));
    // Truncated, a node's family holds only the sets within the bounds: a set that is not cannot come
    // back within them above, where literals only add to its size and take from its weight.
    std::uint32_t result;
    if (kind == Kind::pathImplicants) {
        // Both halves keep every path: x·H ∪ ¬x·L, and no set can include one of the other half.
        result = families->node(
            2 * ordinal, within(2 * ordinal, high),
            families->node(2 * ordinal + 1, within(2 * ordinal + 1, low), SetFamilies::kEmpty));
    } else if (encoding.monotone) {
        // Minimal sets of x·H ∪ L: all of L, and the sets of H that include none of L. For a monotone
        // function a set includes one of L exactly when it makes the low cofactor true, which the
        // cofactor's own diagram, far smaller than L's family, answers.
        result
            = families->node(ordinal, withoutImplicants(within(ordinal, high), BddManager::low(node)), low);
    } else {
        result = families->node(ordinal, families->without(within(ordinal, high), low), low);
    }
    table.familyOfNode[std::size_t(node)] = result + 1;
    table.familyNodes.push_back(node);
    return result;
}

std::uint32_t CutSetStage::primeSets(int node)
{
    if (node == 0)
        return SetFamilies::kEmpty;
    if (node == 1)
        return SetFamilies::kBase;
    // The conjunctions add nodes to the package as the recursion goes.
    if (std::size_t(node) >= table.familyOfNode.size())
        table.familyOfNode.grow(
            std::max<std::size_t>(std::size_t(BddManager::nodeIdBound()), 2 * table.familyOfNode.size()));
    if (table.familyOfNode[std::size_t(node)] != 0)
        return table.familyOfNode[std::size_t(node)] - 1;
    pace();
    const std::uint32_t ordinal
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    const int high = BddManager::high(node);
    const int low = BddManager::low(node);
    // With f = x·f1 ∨ ¬x·f0: the prime implicants without x are those of f1 ∧ f0; x·p is one exactly when
    // p is a prime implicant of f1 that does not imply f0, that is, one that is not among those of f1 ∧ f0
    // (and ¬x·p likewise). Where f1 ∧ f0 is f1 itself, x is in no prime implicant; where it is f0, ¬x.
    Bdd both = bdd.conjunction(Bdd(high), Bdd(low));
    const std::uint32_t shared = primeSets(both.id());
    std::uint32_t positive = SetFamilies::kEmpty;
    std::uint32_t negative = SetFamilies::kEmpty;
    if (both.id() != high)
        positive = within(2 * ordinal, families->difference(primeSets(high), shared));
    if (both.id() != low)
        negative = within(2 * ordinal + 1, families->difference(primeSets(low), shared));
    const std::uint32_t result
        = families->node(2 * ordinal, positive, families->node(2 * ordinal + 1, negative, shared));
    conjunctions.push_back(std::move(both));
    table.familyOfNode[std::size_t(node)] = result + 1;
    table.familyNodes.push_back(node);
    return result;
}

std::uint32_t CutSetStage::withoutImplicants(std::uint32_t family, int node)
{
    if (family == SetFamilies::kEmpty || node == 0)
        return family;
    if (node == 1)
        return SetFamilies::kEmpty;
    std::uint32_t result;
    if (implicantMemo->find(family, std::uint32_t(node), result))
        return result;
    pace();
    const std::uint32_t variable
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    if (family == SetFamilies::kBase) {
        // The empty set leaves every variable false.
        result = withoutImplicants(family, BddManager::low(node));
    } else {
        const std::uint32_t literal = families->literalOf(family);
        if (literal < variable) {
            result = families->node(literal, withoutImplicants(families->highOf(family), node),
                                    withoutImplicants(families->lowOf(family), node));
        } else if (literal > variable) {
            // No set holds this variable: it stays false.
            result = withoutImplicants(family, BddManager::low(node));
        } else {
            result
                = families->node(literal, withoutImplicants(families->highOf(family), BddManager::high(node)),
                                 withoutImplicants(families->lowOf(family), BddManager::low(node)));
        }
    }
    implicantMemo->insert(family, std::uint32_t(node), result);
    return result;
}

std::uint32_t CutSetStage::buildFamily(SetFamilies &store, std::size_t memoEntries)
{
    const std::size_t expected = std::size_t(BddManager::nodeCount(encoding.top));
    // Only the cut sets of a monotone function test sets against a cofactor's diagram.
    const bool testsCofactors = kind == Kind::cutSets && encoding.monotone;
    PairMemo memo(testsCofactors ? 2 * expected : 0,
                  memoEntries > 0 ? memoEntries : store.nodeBound() * kMemoEntriesPerFamilyNode);
    families = &store;
    implicantMemo = &memo;
    const std::size_t bound = std::size_t(BddManager::nodeIdBound());
    if (table.familyOfNode.size() < bound)
        table.familyOfNode.grow(bound);
    struct Detach {
        CutSetStage *stage;
        ~Detach()
        {
            stage->families = nullptr;
            stage->implicantMemo = nullptr;
            for (int node : stage->table.familyNodes)
                stage->table.familyOfNode[std::size_t(node)] = 0;
            stage->table.familyNodes.clear();
            stage->conjunctions.clear();
        }
    } detach {this};
    return kind == Kind::primeImplicants ? primeSets(encoding.top.id()) : collectSets(encoding.top.id());
}

std::uint32_t CutSetStage::within(std::uint32_t literal, std::uint32_t family)
{
    if (truncateSize == kNoSizeBound && truncateWeight <= 0.0)
        return family;
    if (truncateSize == 0)
        return SetFamilies::kEmpty;
    const double w = literalWeights[literal];
    // What the rest of a set must weigh once this literal is in it.
    const double rest = truncateWeight <= 0.0 ? truncateWeight
        : w > 0.0                             ? truncateWeight / w
                                              : std::numeric_limits<double>::infinity();
    return families->bounded(family, truncateSize == kNoSizeBound ? kNoSizeBound : truncateSize - 1, rest);
}
