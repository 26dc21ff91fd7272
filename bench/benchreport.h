// One row per tree of the benchmark, and the table in the forms a person and a script read.
#pragma once

#include "analysisstats.h"
#include "faulttreeanalyzer.h"

#include <QString>
#include <QStringList>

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

// The run, the table and the verdicts on the targets.
QString markdownReport(const std::vector<Row> &rows, const RunInfo &run);
// The table alone: one header line of column keys, raw numbers (milliseconds, bytes).
QString csvReport(const std::vector<Row> &rows);
// The run, one object per tree keyed like the CSV columns, and the verdicts.
QString jsonReport(const std::vector<Row> &rows, const RunInfo &run);
