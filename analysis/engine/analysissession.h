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
#include <vector>

class KeptAnalyses;
struct KeptAnalysis;
struct AnalysisOptions;
struct StageTables;

class AnalysisSession
{
public:
    // With `kept`, a document whose structure an analysis there had is not encoded again: its diagrams,
    // order and cut-set family are used again, and what this analysis makes is kept there.
    AnalysisSession(BddManager &manager, StageTables &tables, const AnalysisLimits &limits,
                    KeptAnalyses *kept = nullptr);
    ~AnalysisSession();

    // Runs every step after the JSON text was parsed; throws an AnalysisError (an OutgrownError where the
    // tree is too large) with the message the analysis fails with.
    // `progress` tells the running stage ("encoding", "cut sets", ...) for a progress display.
    // Throws InvalidOptionError, before anything is analysed, for options it cannot read.
    AnalysisResult run(const QJsonDocument &document, AnalysisStats &stats, AnalysisProgress &progress);

    // Once the result of run() has been written: its cut sets go back to the kept analysis where no
    // probability chose them, for the next request of the same structure and options.
    void keepListing(AnalysisResult &result);

    // Drops every diagram handle while keeping the tables, so the package may be recycled between calls.
    void releaseDiagrams();

private:
    struct Request;
    struct ExactRun;
    class StageClock;

    // Reads the document, its options and what the options need beyond the tree.
    void readRequest(const QJsonDocument &json, Request &request);
    // Encodes the top, or takes the diagrams of a kept analysis of the same structure again; false where
    // "auto" finds the diagram too large and the truncated sets answer instead.
    bool encodeTop(const Request &request, const AnalysisResult &result, AnalysisStats &stats, ExactRun &run);
    // The cut sets (or implicants) the options ask for; false where "auto" finds the family too large to
    // write out.
    bool findSets(const AnalysisOptions &options, AnalysisResult &result, AnalysisStats &stats,
                  ExactRun &run);
    // The importance measures and the gates' probabilities; returns the top's.
    double measure(const Request &request, AnalysisResult &result, AnalysisStats &stats, StageClock &clock,
                   ExactRun &run);
    // What the model's numbers give (uncertainty, curve, SIL figures), and the exact answer's bounds.
    void addModelFigures(const Request &request, double topProbability, AnalysisResult &result,
                         AnalysisStats &stats, AnalysisProgress &progress, StageClock &clock);
    // Keeps what this analysis made for the next request of the same structure.
    void keepAnalysis(ExactRun &run);
    static std::size_t keptBytesBound();
    // The encoding of a document of the kept entry's structure, with this document's event records.
    // `gateOf` gets, per document node index, the position of the gate in the entry's gates.
    void restoreEncoding(KeptAnalysis &entry, std::vector<std::size_t> &gateOf);
    // Adds the kept entry's events to the encoding's table up to `size`, records from this document.
    void extendEvents(const KeptAnalysis &entry, std::size_t size);
    // The answer of the truncated path: the cut sets within cut-offs built from the simplified graph, and
    // the certified interval of every gate's probability.
    AnalysisResult runBounded(FaultTreeNode *top, const AnalysisOptions &options, AnalysisStats &stats);

    BddManager &bdd;
    StageTables &tables;
    const AnalysisLimits &limits;
    KeptAnalyses *kept;
    // The key of the kept analysis whose family the listing of the last run may go back to; empty for
    // none.
    QByteArray listingKey;
    // What the encoder works within: the limits, with a smaller share of the encoding's work for "auto".
    // Kept here, as the encoder holds on to it.
    AnalysisLimits encoderLimits;
    // The tables of the analysis, kept until the session is replaced.
    FaultTreeDocument document;
    std::unique_ptr<Encoder> encoder;
    Encoding encoding;
};
