// The steps of a session's exact path, shared by the files that hold them: what the request asked for,
// and what the steps hand on to each other.
#pragma once

#include "analysisoptions.h"
#include "analysissession.h"
#include "cutsetstage.h"
#include "keptanalyses.h"
#include "modelnumbers.h"
#include "uncertaintystage.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <vector>

// What run() read from the request before anything is analysed.
struct AnalysisSession::Request {
    AnalysisOptions options;
    FaultTreeNode *topEvent = nullptr;
    std::optional<UncertaintyRequest> uncertainty;
    // The model's parameters and expressions, read only for the analyses that use them.
    std::optional<ModelNumbers> numbers;
};

// What the exact path's steps hand on to each other.
struct AnalysisSession::ExactRun {
    // The document's structure, the kept analysis of it taken again, and the one made now to be kept.
    QByteArray key;
    KeptAnalysis *reused = nullptr;
    std::unique_ptr<KeptAnalysis> fresh;
    // Per document node index, the position of the gate in the reused analysis's gates.
    std::vector<std::size_t> keptGateOf;
    FamilyOutcome family;
    // The gates' diagrams, for the analysis made now.
    std::vector<Bdd> gateDiagrams;

    KeptAnalysis *keeping() const { return reused ? reused : fresh.get(); }
};
