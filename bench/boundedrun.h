// Whole fta-analyze jobs that answer with bounds ("method" in the options): their figures, the check of
// the interval against a known top probability, and the report's sections on them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// How to run fta-analyze as a measured child.
struct AnalyzeJob {
    QByteArray launcher;
    QByteArray program;
    int timeoutMs = 0;
};

// The interval holds a known value within this relative rounding.
inline constexpr double kBoundsTolerance = 1e-12;
// The bounded path's targets: an answer within this time, memory and relative width.
inline constexpr double kBoundedLimitMs = 10000;
inline constexpr std::int64_t kBoundedLimitBytes = std::int64_t(2) << 30;
inline constexpr double kBoundedWidthLimit = 0.01;

struct BoundedRun {
    // The median wall time, absent when the job did not end by itself.
    std::optional<double> ms;
    // "exact" or "bounded" (the answer's bounds.method), else what ended the job.
    QString outcome;
    std::optional<std::int64_t> peakBytes;
    std::optional<std::uint64_t> listed;
    // Index = number of events in the set.
    std::vector<std::uint64_t> perSize;
    std::optional<double> lower;
    std::optional<double> upper;
    std::optional<double> estimate;
    // Whether [lower, upper] holds the exact top probability; absent where that is not known.
    std::optional<bool> sound;

    bool answered() const { return lower && upper; }
    // (upper - lower) / upper; 0 for the point interval at 0.
    std::optional<double> width() const;
    // An answer within the time and memory targets.
    bool inTime() const;
};

// Runs `fta-analyze --options OPTIONS -o FILE TREE` up to `runs` times (once where a run takes two seconds
// or more), the answer written to a temporary file that is read and removed after each run; the first
// run's answer gives the figures, and `exact` (where known) the soundness.
BoundedRun measureBounded(const AnalyzeJob &job, const QByteArray &tree, const QByteArray &options, int runs,
                          std::optional<double> exact);

// The text fta-analyze gave on standard error for a failed run, without its program and "Analysis failed: "
// prefixes.
QString failureText(const QByteArray &errors);

// The order-truncated listing of one tree against the other tool's figures for the same order.
struct OrderTruncationRow {
    int maxOrder = 0;
    std::uint64_t otherSets = 0;
    double otherMs = 0;
    BoundedRun run;
};

// {"method": "bounded", "maxOrder": K} for each order the other tool's figures are known for, on `tree`.
std::vector<OrderTruncationRow> measureOrderTruncation(const AnalyzeJob &job, const QByteArray &tree,
                                                       int runs);

QString orderTruncationReport(const QString &tree, const std::vector<OrderTruncationRow> &rows);
