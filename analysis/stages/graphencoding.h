// Encodes the simplified graph of the top's cone, each node once per memo, in the memo's variable order.
#pragma once

#include "bddmanager.h"
#include "treegraph.h"

#include <cstdint>
#include <vector>

// The diagram of each node of the graph, and of its negation, encoded once per attempt; and the variable
// of each event in the attempt's order.
struct GraphMemo {
    std::vector<Bdd> bdds;
    std::vector<Bdd> negations;
    std::vector<std::uint8_t> done;
    std::vector<std::uint8_t> negated;
    std::vector<Bdd> events;
    // Node counts, where taken; -1 where not.
    std::vector<int> sizes;
    // The nodes whose entries are set, so that clearing the memo costs what filling it did.
    std::vector<int> touched;

    static GraphMemo sized(std::size_t nodes, std::size_t events);
    // Forgets every node's entries; the events keep their variables.
    void clear();
};

// The diagram of `root`, in the order of the memo's event variables; nodes the memo holds already are not
// entered. Past `workLimit` (0 for none), or past the package's bound on its operations' own work, it
// stops between two gates with WorkBudgetExceeded.
Bdd encodeGraph(BddManager &bdd, const TreeGraph &graph, GraphMemo &memo, TreeGraph::Literal root,
                std::uint64_t workLimit);
