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
    // Where `parents` is set (the number of arguments in the top's cone that name each node), a gate
    // other than `keptRoot` gives up its diagrams once every gate that takes it is encoded, and is marked
    // released: it stays done, since nothing that encodes in this memo needs it again.
    const std::vector<int> *parents = nullptr;
    int keptRoot = -1;
    std::vector<int> consumed;
    std::vector<std::uint8_t> released;

    // Where not empty: of each node, how many more times its diagram is asked for, by the gates that take
    // it and by the callers of used(). A gate at none gives up its diagrams and is no longer done, so
    // one asked for all the same is encoded again, to the same diagram.
    std::vector<int> uses;

    static GraphMemo sized(std::size_t nodes, std::size_t events);
    // From now on a gate gives up its diagrams once every gate of `graph` that takes it is encoded and
    // used() was called as often as `requested` names it; the gates done so far have taken theirs.
    void releaseOnceUsed(const TreeGraph &graph, const std::vector<TreeGraph::Literal> &requested);
    // One of the requests releaseOnceUsed() counted was answered, by the diagram of `literal`.
    void used(const TreeGraph &graph, TreeGraph::Literal literal);
    // Forgets every node's entries; the events keep their variables.
    void clear();
    // From now on the gates below `root` give up their diagrams once consumed (see `parents`); the memo
    // holds no node's entries.
    void releaseConsumed(const std::vector<int> &parentCounts, int root);
};

// The diagram of `root`, in the order of the memo's event variables; nodes the memo holds already are not
// entered. Past `workLimit` (0 for none), or past the package's bound on its operations' own work, it
// stops between two gates with WorkBudgetExceeded.
Bdd encodeGraph(BddManager &bdd, const TreeGraph &graph, GraphMemo &memo, TreeGraph::Literal root,
                std::uint64_t workLimit);
