// Encodes the document's gates as they stand, each once per analysis: the engine's first encoding, and the
// nodes the top's graph does not hold.
#pragma once

#include "bddmanager.h"
#include "encoding.h"
#include "faulttreedocument.h"
#include "graphencoding.h"
#include "treegraph.h"

#include <cstdint>
#include <vector>

class DocumentEncoding
{
public:
    // With `balancedOnly` every fold is balanced, as in the engine's first encoding.
    DocumentEncoding(BddManager &bdd, const FaultTreeDocument &document, bool balancedOnly);

    // The diagram of `root`, adding the events it reaches to `events` as the walk first reaches them.
    // Within the cone of `graph` (null for none) a node's diagram is the graph's, from `graphMemo`. Throws
    // AnalysisError on a cycle; past `workLimit` (0 for none) it stops between two gates with
    // WorkBudgetExceeded.
    Bdd encode(FaultTreeNode *root, EventTable &events, const TreeGraph *graph, GraphMemo &graphMemo,
               std::uint64_t workLimit);
    // Whether a gate encoded since the last forget() computes NOT or XOR.
    bool breaksMonotonicity() const { return gateBreaksMonotonicity; }
    // Forgets every gate's diagram and drops its handle, so the package may be recycled.
    void forget();

private:
    BddManager &bdd;
    bool balancedOnly;
    // Of each gate of the document, by index.
    std::vector<Bdd> bdds;
    std::vector<std::uint8_t> state;
    bool gateBreaksMonotonicity = false;
};

// The variable of an event, given it in `events` the first time.
Bdd eventVariable(BddManager &bdd, const FaultTreeNode &node, EventTable &events);
