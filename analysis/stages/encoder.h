// The first stage of an analysis: turns the document's gates and events into decision diagrams.
#pragma once

#include "analysislimits.h"
#include "bddmanager.h"
#include "encoding.h"
#include "encodingattempt.h"
#include "faulttreedocument.h"
#include "treegraph.h"
#include "variableorder.h"

#include <cstdint>
#include <memory>
#include <vector>

class Encoder
{
public:
    Encoder(BddManager &manager, const FaultTreeDocument &document, const AnalysisLimits &limits);

    // Encodes the top event; the encoding's event table starts empty. Where the answer holds in every
    // variable order (a monotone top function in cut-set mode, or probabilities alone), several orders
    // are tried under a budget of work and the smallest diagram is taken; otherwise the order is first
    // reach, on which the implicants depend. `attempts` gets one entry per try.
    Encoding encodeTop(FaultTreeNode *top, bool cutSetMode, bool measuresOnly,
                       std::vector<EncodingAttempt> &attempts);
    // Encodes any node of the document after the top, adding the events it reaches to `events`.
    Bdd encode(FaultTreeNode *root, EventTable &events);

    // Drops every diagram handle, so the package may be recycled.
    void releaseDiagrams();
    // The simplified graph of the last top encoded; null for the reference encoding.
    const TreeGraph *simplifiedGraph() const { return graph.get(); }

private:
    // The diagram of each gate of the document, encoded once per analysis.
    struct GateMemo {
        std::vector<Bdd> bdds;
        std::vector<std::uint8_t> state;
    };
    // The diagram of each node of the graph, and of its negation, encoded once per attempt; and the
    // variable of each event in the attempt's order.
    struct GraphMemo {
        std::vector<Bdd> bdds;
        std::vector<Bdd> negations;
        std::vector<std::uint8_t> done;
        std::vector<std::uint8_t> negated;
        std::vector<Bdd> events;
        // Node counts, where taken; -1 where not.
        std::vector<int> sizes;
        // The nodes whose entries are set, so that emptying the memo costs what filling it did.
        std::vector<int> touched;

        static GraphMemo sized(std::size_t nodes, std::size_t events);
        void empty();
    };
    struct Candidate {
        const char *name;
        // Positions into the reached events, in variable order.
        std::vector<int> positions;
    };

    // The engine's first encoding: variables as the walk reaches them, balanced folds.
    Encoding encodeInFirstReach(FaultTreeNode *top);
    Encoding encodeInOrder(FaultTreeNode *top, const ReachedEvents &reached, const Candidate &candidate);
    // One attempt without a budget.
    Encoding encodeOnce(FaultTreeNode *top, const ReachedEvents &reached, const Candidate &candidate,
                        std::vector<EncodingAttempt> &attempts);
    // Chooses the order module by module, innermost first: each module's own level, with the modules
    // below it standing for one variable each, is encoded in the order every candidate gives its
    // events, in slices (below the top) and rounds of doubling work budgets, and keeps the order whose
    // full diagram would be smallest; then the top is encoded in the orders so chosen.
    Encoding portfolio(FaultTreeNode *top, const ReachedEvents &reached,
                       const std::vector<Candidate> &candidates, std::vector<EncodingAttempt> &attempts);
    // The last resort where no static order finished within the portfolio's work: the package's own
    // sifting moves the variables while `start` is encoded, and the order it ends with is then encoded
    // afresh.
    Encoding sifted(FaultTreeNode *top, const ReachedEvents &reached, const Candidate &start,
                    std::vector<EncodingAttempt> &attempts);
    std::vector<Candidate> candidates(const FaultTreeNode *top, const ReachedEvents &reached,
                                      const std::vector<StaticOrder> &orders) const;
    // Forgets every gate diagram of an attempt. The package is started afresh when asked for, or when it
    // has grown too large to keep or failed.
    void restart(bool freshPackage = false);
    Bdd eventVariable(const FaultTreeNode &node, EventTable &events);
    // The diagram of a literal of the graph, in the order of the memo's event variables; nodes the memo
    // holds already are not entered.
    Bdd encodeGraph(GraphMemo &memo, TreeGraph::Literal literal);
    Bdd combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands);
    // `sizes` holds the operands' node counts where known (empty for none).
    Bdd combine(const TreeGraph::Node &node, const std::vector<Bdd> &operands, const std::vector<int> &sizes);
    template<typename Operation>
    Bdd fold(const std::vector<Bdd> &operands, const Bdd &identity, Operation operation,
             bool pairPlainVariables, const std::vector<int> &sizes);
    Bdd atLeast(const std::vector<Bdd> &operands, int threshold);

    BddManager &bdd;
    const FaultTreeDocument &document;
    const AnalysisLimits &limits;
    GateMemo gates;
    bool gateBreaksMonotonicity = false;
    // The simplified graph of the top's cone, which every encoding but the reference one builds on.
    std::unique_ptr<TreeGraph> graph;
    GraphMemo graphGates;
    // The running attempt stops after the gate that takes the work past this; 0 for no bound. The work
    // is the package's work() or, for the portfolio's orders, its operationWork().
    std::uint64_t workLimit = 0;
    std::uint64_t (*workCounted)() = &BddManager::work;
};
