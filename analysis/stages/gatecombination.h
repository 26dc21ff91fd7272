// Combines the diagrams of a gate's operands into the gate's: the folds of AND, OR and XOR, and at-least.
#pragma once

#include "bddmanager.h"
#include "faulttreedocument.h"
#include "treegraph.h"

#include <vector>

class GateCombination
{
public:
    // With `balancedOnly` every fold is balanced, as in the engine's first encoding.
    GateCombination(BddManager &bdd, bool balancedOnly) : bdd(bdd), balancedOnly(balancedOnly) { }

    // A gate of the document; a NOT or XOR sets `breaksMonotonicity`. A gate of a type the engine does
    // not know is logged ("Unsupported gate type:") and gives false.
    Bdd combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands, bool &breaksMonotonicity) const;
    // A gate of the graph; `sizes` holds the operands' node counts where known (empty for none).
    Bdd combine(const TreeGraph::Node &node, const std::vector<Bdd> &operands,
                const std::vector<int> &sizes) const;
    // True where at least `threshold` of `operands` are.
    Bdd atLeast(const std::vector<Bdd> &operands, int threshold) const;

private:
    template<typename Operation>
    Bdd fold(const std::vector<Bdd> &operands, const Bdd &identity, Operation operation,
             bool pairPlainVariables, const std::vector<int> &sizes) const;

    BddManager &bdd;
    bool balancedOnly;
};
