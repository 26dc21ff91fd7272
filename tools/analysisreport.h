// The engineer's forms of an analysis result: a text report, one list as CSV, and an HTML page with charts.
#pragma once

#include "analysisresult.h"
#include "faulttreedocument.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

struct AnalysisStats;

// What the report tells of the model beside the result: read from the document the analysis read.
struct ReportModel {
    // The file or files read, "standard input" for none.
    QString source;
    QString topId;
    // Nodes by "type" for events and by gate kind as spelled for gates, in name order.
    std::map<QString, int> eventKinds;
    std::map<QString, int> gateKinds;
    int events = 0;
    int gates = 0;
    // The time the model's probabilities were evaluated at; absent for a document.
    std::optional<double> missionTime;
    // The lenient reading's diagnostics (at most FaultTreeDocument::kMostDiagnostics), and their count.
    std::vector<QString> warnings;
    std::size_t warningCount = 0;
};

// Counts the document's nodes and gathers its diagnostics, those of nodes not under the top included;
// `top` may be null (the analysis then fails and says why).
ReportModel describeModel(FaultTreeDocument &document, const FaultTreeNode *top, const QString &source);

// How much the text and HTML reports print: at most `rows` cut sets and events per table.
struct ReportLimits {
    int rows = 20;
};

// One listed set by its probability: the product of its literals' probabilities (a negated event
// counts 1 - p), and that over the top probability.
struct RankedSet {
    std::size_t set = 0;
    double probability = 0.0;
    double contribution = 0.0;
};

struct CutSetRanking {
    // The heaviest listed sets, heaviest first; among equal probabilities in list order.
    std::vector<RankedSet> heaviest;
    // Listed sets per number of literals (index = size).
    std::vector<std::uint64_t> perOrder;
    // The sum of every listed set's probability: the rare-event approximation of the top probability.
    double probabilitySum = 0.0;
};

// One pass over the listed sets, keeping the `rows` heaviest.
CutSetRanking rankCutSets(const AnalysisResult &result, std::size_t rows);

// Writes the report for a terminal. `stats`, when given, adds the stage timings.
void writeTextReport(QIODevice &out, const AnalysisResult &result, const ReportModel &model,
                     const AnalysisStats *stats, const ReportLimits &limits);

// One self-contained page (no script, no request): the report's tables and, as inline SVG, a Pareto chart
// of the cut-set contributions, bars of each importance measure and the uncertainty histogram.
void writeHtmlReport(QIODevice &out, const AnalysisResult &result, const ReportModel &model,
                     const AnalysisStats *stats, const ReportLimits &limits);

enum class CsvList { CutSets, Importance, Probabilities, Uncertainty };

// The list's name on the command line ("cutsets", "importance", "probabilities", "uncertainty").
std::optional<CsvList> csvListNamed(const QString &name);

// Writes one list with a header row, every row of it, streamed. False, with nothing written, when the
// result holds no such list (uncertainty without the option).
bool writeCsv(QIODevice &out, const AnalysisResult &result, CsvList list);
