// The first stage of an analysis: turns the document's gates and events into decision diagrams.
#pragma once

#include "analysislimits.h"
#include "bddmanager.h"
#include "documentencoding.h"
#include "encoding.h"
#include "encodingattempt.h"
#include "faulttreedocument.h"
#include "graphencoding.h"
#include "levelcomposition.h"
#include "orderportfolio.h"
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
    // The engine's first encoding: variables as the walk reaches them, balanced folds.
    Encoding encodeInFirstReach(FaultTreeNode *top);
    Encoding encodeInOrder(const ReachedEvents &reached, const Candidate &candidate);
    // One attempt without a budget.
    Encoding encodeOnce(const ReachedEvents &reached, const Candidate &candidate,
                        std::vector<EncodingAttempt> &attempts);
    // Chooses the order module by module with an OrderPortfolio, then encodes the top in the orders so
    // chosen: from the levels' own diagrams where they are kept, afresh where not.
    Encoding portfolio(const ReachedEvents &reached, const std::vector<Candidate> &candidates,
                       std::vector<EncodingAttempt> &attempts);
    // The full diagrams from the levels' own, by substitution.
    Encoding composed(const ReachedEvents &reached, const Candidate &chosen, const ModuleLevels &levels,
                      LevelDiagrams &diagrams, std::vector<EncodingAttempt> &attempts);
    // The last resort where no static order finished within the portfolio's work: the package's own
    // sifting moves the variables while `start` is encoded, and the order it ends with is then encoded
    // afresh.
    Encoding sifted(const ReachedEvents &reached, const Candidate &start,
                    std::vector<EncodingAttempt> &attempts);
    std::vector<Candidate> candidates(const FaultTreeNode *top, const ReachedEvents &reached,
                                      const std::vector<StaticOrder> &orders) const;
    // Forgets every gate diagram of an attempt. The package is started afresh when asked for, or when it
    // has grown too large to keep or failed.
    void restart(bool freshPackage = false);

    BddManager &bdd;
    const FaultTreeDocument &document;
    const AnalysisLimits &limits;
    DocumentEncoding documentGates;
    // The simplified graph of the top's cone, which every encoding but the reference one builds on.
    std::unique_ptr<TreeGraph> graph;
    GraphMemo graphGates;
    // The running attempt stops after the gate that takes the work past this; 0 for no bound.
    std::uint64_t workLimit = 0;
};
