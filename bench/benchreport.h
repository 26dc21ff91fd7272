// One row per tree of the benchmark, and the table in the forms a person and a script read.
#pragma once

#include "analysisstats.h"
#include "boundedrun.h"
#include "faulttreeanalyzer.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

// Performance targets that hold for every tree.
inline constexpr double kOversizedLimitMs = 60000;
inline constexpr double kEncodeLimitMs = 50;
// elf9601 as a whole fta-analyze job, and a tree of a few events in process and as a process.
inline constexpr double kElfAnalyzeLimitMs = 300;
inline constexpr double kTinyInProcessLimitMs = 0.1;
inline constexpr double kTinyAnalyzeLimitMs = 15;
inline constexpr std::int64_t kMemoryAllowanceBytes = std::int64_t(64) << 20;
// The probability-only run ({"cutSets": "none"}) of every tree, the oversized ones included.
inline constexpr double kProbabilityOnlyLimitMs = 10000;
inline constexpr std::int64_t kProbabilityOnlyLimitBytes = std::int64_t(2) << 30;
// jbd9601's uncertainty stage, 10,000 samples: on every core, and on two.
inline constexpr double kUncertaintyLimitMs = 1000;
inline constexpr double kUncertaintyTwoCoresLimitMs = 4000;
// The tree with the most events, written as an Open-PSA model and read back, in process.
inline constexpr double kModelExchangeLimitMs = 50;
// The prime implicants of a tree that the reference tool lists them for: within half its time, or this.
inline constexpr double kPrimeFloorMs = 100;
// The portfolio of variable orders encodes within this many times the encoding of the best order alone.
inline constexpr double kPortfolioFactorLimit = 3;
// Training trees: at most this share of the other tool's time, or this long, whichever is longer; and a
// probability-only run that does not answer must end cleanly within the oversized limit.
inline constexpr double kTrainingShareOfOtherTool = 0.5;
inline constexpr double kTrainingFloorMs = 100;
// Against a baseline build: the share by which a whole job may be slower than before.
inline constexpr double kSlowerThanBeforeLimit = 0.10;

// The encoding of the probability-only run in process: the portfolio's, and the fastest of the orders
// alone (where one finished).
struct OrderCost {
    double portfolioMs = 0;
    QString order;
    std::optional<QString> bestOrder;
    std::optional<double> bestMs;

    std::optional<double> factor() const
    {
        return bestMs && *bestMs > 0 ? std::optional(portfolioMs / *bestMs) : std::nullopt;
    }
};

// What the benchmark found for one tree; absent values were not measured (a path failed or was skipped).
struct Row {
    QString tree;
    int events = 0;
    int runs = 0;
    // "answer", or the engine's error text without its "Analysis failed: " prefix.
    QString outcome;
    // What differs from the reference, one entry per path.
    QStringList failures;
    bool referenceKnown = false;
    bool oversized = false;
    std::optional<AnalysisStats> stages;
    std::optional<double> cliMs;
    std::optional<double> httpMs;
    std::optional<double> targetMs;
    std::optional<std::int64_t> peakBytes;
    std::optional<std::int64_t> servicePeakBytes;
    std::optional<std::int64_t> jsonBytes;
    // Whether the service answered a health request after the tree.
    QString after;
    // The same tree with {"cutSets": "none"}: "answer" or the engine's error, the HTTP time and the peak
    // memory of fta-analyze --options.
    QString probabilityOnly;
    std::optional<double> probabilityOnlyMs;
    std::optional<std::int64_t> probabilityOnlyPeakBytes;
    // Set when a probability-only path differs from the reference.
    bool probabilityOnlyFailed = false;
    // The uncertainty stage with every event given a lognormal around its probability and 10,000 samples:
    // in process on every core, and as a whole fta-analyze job held to two cores.
    std::optional<double> uncertaintyMs;
    std::optional<double> uncertaintyTwoCoresMs;
    // The same with every event an exponential of one of 20 shared lognormal rates (sharedRatesDocument):
    // the uncertainty stage in process and as fta-analyze on two cores, the curve of 100 times and the SIL
    // figures of 1000 intervals in process.
    std::optional<double> sharedRatesMs;
    std::optional<double> sharedRatesTwoCoresMs;
    std::optional<double> curveMs;
    std::optional<double> silMs;
    // The tree written as an Open-PSA model (writeMef) and that model read back (readMef), in process.
    std::optional<double> exportMs;
    std::optional<double> importMs;
    // The prime implicants up to the reference's order (fta-analyze --options, for trees whose reference
    // lists them): "answer" or what ended the run, the sets listed, the median time and its target.
    QString prime;
    std::optional<std::uint64_t> primeSets;
    std::optional<double> primeMs;
    std::optional<double> primeTargetMs;
    // Set when the counts per size differ from the reference's.
    bool primeFailed = false;
    std::optional<OrderCost> orders;
    // {"method": "auto"} as a whole fta-analyze job.
    std::optional<BoundedRun> bounded;
    // With a baseline build: its fta-analyze FILE, its probability-only request over HTTP and its
    // probability-only encoding, each run alternately with this build's. Both builds' encodings are then
    // taken from fresh fta-analyze processes (`ordersFresh` this build's), since the baseline's cannot be
    // timed in process.
    std::optional<double> cliBeforeMs;
    std::optional<double> probabilityOnlyBeforeMs;
    std::optional<OrderCost> ordersFresh;
    std::optional<OrderCost> ordersBefore;

    std::optional<std::int64_t> limitBytes() const
    {
        // A tree that cannot be answered is held to the engine's own bounds instead: its node table with
        // the caches, on top of the same allowance.
        if (oversized)
            return std::optional(FaultTreeAnalyzer::nodeTableBytesBound() + kMemoryAllowanceBytes);
        return jsonBytes ? std::optional(4 * *jsonBytes + kMemoryAllowanceBytes) : std::nullopt;
    }
    std::optional<bool> timeMet() const
    {
        return httpMs && targetMs ? std::optional(*httpMs <= *targetMs) : std::nullopt;
    }
    std::optional<bool> memoryMet() const
    {
        return peakBytes && jsonBytes ? std::optional(*peakBytes < *limitBytes()) : std::nullopt;
    }
    std::optional<bool> probabilityOnlyMet() const
    {
        if (!probabilityOnlyMs || !probabilityOnlyPeakBytes)
            return std::nullopt;
        return probabilityOnly == QLatin1String("answer") && !probabilityOnlyFailed
            && *probabilityOnlyMs <= kProbabilityOnlyLimitMs
            && *probabilityOnlyPeakBytes < kProbabilityOnlyLimitBytes;
    }
    std::optional<bool> primeMet() const
    {
        return primeMs && primeTargetMs ? std::optional(*primeMs <= *primeTargetMs) : std::nullopt;
    }
    QString check() const
    {
        if (!failures.isEmpty())
            return QStringLiteral("FAIL: ") + failures.join(QStringLiteral("; "));
        return referenceKnown ? QStringLiteral("pass") : QStringLiteral("no reference");
    }
};

// One generated training tree: whole fta-analyze jobs against the other tool's listed time.
struct TrainingRow {
    QString tree;
    int events = 0;
    bool monotonic = true;
    // The other tool's whole job, where it finished.
    std::optional<double> otherMs;
    // fta-analyze FILE, and with {"cutSets": "none"}: the time, "answer" or the error, the peak memory.
    std::optional<double> fullMs;
    QString fullOutcome;
    std::optional<double> probabilityOnlyMs;
    QString probabilityOnlyOutcome;
    std::optional<std::int64_t> probabilityOnlyPeakBytes;
    // What differs from the reference, one entry per path.
    QStringList failures;
    std::optional<OrderCost> orders;
    std::optional<BoundedRun> bounded;
    // With a baseline build, its figures for the same runs, taken alternately with this build's (the
    // encodings of both from fresh fta-analyze processes, as in Row).
    std::optional<double> fullBeforeMs;
    std::optional<double> probabilityOnlyBeforeMs;
    std::optional<OrderCost> ordersFresh;
    std::optional<OrderCost> ordersBefore;
    // For a tree whose reference lists prime implicants: "answer" or what ended the run, the sets listed,
    // the median whole job (and the baseline's), the reference tool's time and the target.
    QString prime;
    std::optional<std::uint64_t> primeSets;
    std::optional<double> primeMs;
    std::optional<double> primeBeforeMs;
    std::optional<double> primeOtherMs;
    std::optional<double> primeTargetMs;
    bool primeFailed = false;

    std::optional<bool> primeMet() const
    {
        return primeMs && primeTargetMs ? std::optional(*primeMs <= *primeTargetMs) : std::nullopt;
    }
    std::optional<double> targetMs() const
    {
        return otherMs ? std::optional(std::max(kTrainingShareOfOtherTool * *otherMs, kTrainingFloorMs))
                       : std::nullopt;
    }
    std::optional<bool> timeMet() const
    {
        return targetMs() && fullMs ? std::optional(*fullMs <= *targetMs()) : std::nullopt;
    }
    // An answer within 10 s and 2 GiB, or a clean "Too many nodes." within 60 s.
    std::optional<bool> probabilityOnlyMet() const
    {
        if (!probabilityOnlyMs)
            return std::nullopt;
        if (probabilityOnlyOutcome == QLatin1String("answer"))
            return *probabilityOnlyMs <= kProbabilityOnlyLimitMs && probabilityOnlyPeakBytes
                && *probabilityOnlyPeakBytes < kProbabilityOnlyLimitBytes;
        return probabilityOnlyOutcome == QLatin1String("Too many nodes.")
            && *probabilityOnlyMs <= kOversizedLimitMs;
    }
};

// Where, when and how the benchmark ran; printed above the table.
struct RunInfo {
    QString date;
    QString cpu;
    unsigned hardwareConcurrency = 0;
    int nproc = 0;
    int runs = 0;
    QString treeDirectory;
};

RunInfo describeRun(int runs, const QString &treeDirectory);

// The run, the table and the verdicts on the targets. The "before" columns show where `baseline` names the
// build directory they were measured with.
QString markdownReport(const std::vector<Row> &rows, const RunInfo &run, const QString &baseline);
// The training trees' table and its verdicts, and the prime implicants of those whose reference lists them.
QString markdownTrainingReport(const std::vector<TrainingRow> &rows, const QString &treeDirectory,
                               const QString &baseline);
// The table alone: one header line of column keys, raw numbers (milliseconds, bytes).
QString csvReport(const std::vector<Row> &rows, bool baseline);
// The run, one object per tree keyed like the CSV columns, and the verdicts.
QString jsonReport(const std::vector<Row> &rows, const RunInfo &run, bool baseline);
