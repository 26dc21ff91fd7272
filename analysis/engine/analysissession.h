// One analysis from parsed document to result: runs the stages in their fixed order and times them.
#pragma once

#include "analysislimits.h"
#include "analysisresult.h"
#include "analysisstats.h"
#include "bddmanager.h"
#include "encoder.h"
#include "faulttreedocument.h"

#include <QJsonDocument>

#include <atomic>
#include <memory>

struct AnalysisOptions;
struct StageTables;

class AnalysisSession
{
public:
    AnalysisSession(BddManager &manager, StageTables &tables, const AnalysisLimits &limits);
    ~AnalysisSession();

    // Runs every step after the JSON text was parsed; throws std::runtime_error or std::logic_error with
    // the message the analysis fails with.
    // `progress` tells the running stage ("encoding", "cut sets", ...) for a progress display.
    // Throws InvalidOptionError, before anything is analysed, for options it cannot read.
    AnalysisResult run(const QJsonDocument &document, AnalysisStats &stats, AnalysisProgress &progress);

    // Drops every diagram handle while keeping the tables, so the package may be recycled between calls.
    void releaseDiagrams();

private:
    // The answer of the truncated path: the cut sets within cut-offs built from the simplified graph, and
    // the certified interval of every gate's probability.
    AnalysisResult runBounded(FaultTreeNode *top, const AnalysisOptions &options, AnalysisStats &stats);

    BddManager &bdd;
    StageTables &tables;
    const AnalysisLimits &limits;
    // What the encoder works within: the limits, with a smaller share of the encoding's work for "auto".
    // Kept here, as the encoder holds on to it.
    AnalysisLimits encoderLimits;
    // The tables of the analysis, kept until the session is replaced.
    FaultTreeDocument document;
    std::unique_ptr<Encoder> encoder;
    Encoding encoding;
};
