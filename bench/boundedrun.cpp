// Bounded answers timed as whole jobs, read back from the file they were written to.
#include "boundedrun.h"

#include "answersummary.h"
#include "childrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace {

// Times whole fta-analyze jobs that answer with bounds, and compares order-truncated listings with
// another tool's figures. measureOrderTruncation builds the options for each tabulated order and
// hands them to measureBounded, which runs the program through runChild and lets readAnswer fill a
// BoundedRun from the first run's file. Trouble on the way is not thrown: it becomes text in
// outcome while the figures that could not be had stay empty, so readers check the optionals
// before using them. orderTruncationReport turns the finished rows into a Markdown table and a
// verdict.
const QLatin1String kProgramPrefix("fta-analyze: ");
const QLatin1String kAnalysisFailed("Analysis failed: ");

// The other tool's order-truncated listing of nus9601 (sets of at most K events, the min-cut upper bound),
// as its issue reports it.
struct OtherToolOrder {
    int maxOrder;
    std::uint64_t sets;
    double ms;
};
const OtherToolOrder kOtherToolOrders[] = {{6, 1172, 160}, {8, 18591984, 44600}};
// The order-truncated runs are held to their target of half the other tool's time; one that takes this
// many times the other tool's time (at least a minute) is stopped.
constexpr double kOrderTruncationShare = 0.5;
constexpr double kOrderTruncationTimeoutShare = 2;
constexpr int kOrderTruncationLeastTimeoutMs = 60000;

// Fills figures from one finished run. Peak memory is stored before the checks, so a failed run
// still shows it; the bounds are set only once the exit code, the file and its contents have
// passed, which keeps answered() false for a failure.
void readAnswer(const QString &file, const ChildRun &run, std::optional<double> exact, BoundedRun &figures)
{
    figures.peakBytes = run.peakBytes;
    if (run.exitCode != 0) {
        figures.outcome = failureText(run.errors);
        return;
    }
    QFile answer(file);
    if (!answer.open(QIODevice::ReadOnly)) {
        figures.outcome = QStringLiteral("no answer written");
        return;
    }
    // Mapped rather than read: the listing of an order-truncated answer runs to gigabytes, and only its head
    // is looked at.
    const qint64 size = answer.size();
    // A zero-length file is not mapped; like a failed map it reaches inspectBounds as an empty
    // array.
    uchar *mapped = size > 0 ? answer.map(0, size) : nullptr;
    // fromRawData does not copy, so the bytes are good only while the mapping is. The mapping
    // belongs to `answer`, which therefore has to outlive every use of them.
    const BoundsSummary summary = inspectBounds(
        mapped ? QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), qsizetype(size))
               : QByteArray());
    if (!summary.valid || !summary.hasBounds) {
        figures.outcome = summary.error.isEmpty() ? QStringLiteral("no bounds in the answer") : summary.error;
        return;
    }
    figures.outcome = summary.method;
    figures.listed = summary.listed;
    figures.perSize = summary.perSize;
    figures.lower = summary.lower;
    figures.upper = summary.upper;
    figures.estimate = summary.estimate;
    if (exact) {
        // The slack scales with the exact value: at 0.001 it is 1e-15, and at 0 it vanishes, so
        // the interval must then hold 0 itself.
        const double slack = kBoundsTolerance * std::abs(*exact);
        figures.sound = summary.lower <= *exact + slack && *exact - slack <= summary.upper;
    }
}

// The index is the set size and empty sizes are left out: {0, 2, 0, 5} gives "1: 2, 3: 5".
QString perSizeText(const std::vector<std::uint64_t> &perSize)
{
    QStringList parts;
    for (std::size_t size = 0; size < perSize.size(); ++size) {
        if (perSize[size] > 0)
            parts << QStringLiteral("%1: %2").arg(size).arg(perSize[size]);
    }
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

} // namespace

std::optional<double> BoundedRun::width() const
{
    if (!answered())
        return std::nullopt;
    // Relative to the upper bound: [0.008, 0.01] has width 0.2. The test on upper keeps a bound of
    // 0 from being a divisor.
    return *upper > 0 ? (*upper - *lower) / *upper : 0;
}

bool BoundedRun::inTime() const
{
    // A figure that is absent counts as a miss. The time limit is inclusive, the memory limit is
    // not: exactly 10000 ms passes, exactly 2 GiB does not.
    return answered() && ms && *ms <= kBoundedLimitMs && peakBytes && *peakBytes < kBoundedLimitBytes;
}

QString failureText(const QByteArray &errors)
{
    QString text;
    for (const QByteArray &line : errors.split('\n')) {
        const QString one = QString::fromUtf8(line).trimmed();
        // Later matches overwrite earlier ones, so the last prefixed line wins and unprefixed
        // output is ignored. "fta-analyze: Analysis failed: no top" ends as "no top".
        if (one.startsWith(kProgramPrefix))
            text = one.mid(kProgramPrefix.size());
    }
    if (text.startsWith(kAnalysisFailed))
        text.remove(0, kAnalysisFailed.size());
    return text.isEmpty() ? QStringLiteral("failed without a message") : text;
}

BoundedRun measureBounded(const AnalyzeJob &job, const QByteArray &tree, const QByteArray &options, int runs,
                          std::optional<double> exact)
{
    BoundedRun figures;
    QTemporaryDir directory;
    if (!directory.isValid()) {
        figures.outcome = QStringLiteral("no temporary directory");
        return figures;
    }
    const QString file = directory.filePath(QStringLiteral("answer.json"));
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // The two flags drop standard output, as the answer goes to the file, and keep standard
        // error, which failureText needs.
        const ChildRun run
            = runChild(job.launcher, {job.program, "--options", options, "-o", QFile::encodeName(file), tree},
                       job.timeoutMs, false, true);
        const QString end = childEnd(run);
        // A run that did not start, was killed or died by a signal ends the measurement without a
        // time. If it was a later run, the first run's bounds stay, but outcome is replaced and ms
        // stays empty, so inTime() is false.
        if (!end.isEmpty()) {
            figures.outcome = end;
            QFile::remove(file);
            return figures;
        }
        // Later runs add only their wall time; the bounds and the peak memory are the first run's.
        if (i == 0)
            readAnswer(file, run, exact, figures);
        QFile::remove(file);
        times.push_back(run.wallMs);
        if (run.wallMs >= 2000)
            break;
    }
    // A run that exited with an error code is timed too, so ms alone does not mean there was an
    // answer; answered() tells.
    figures.ms = median(times);
    return figures;
}

std::vector<OrderTruncationRow> measureOrderTruncation(const AnalyzeJob &job, const QByteArray &tree,
                                                       int runs)
{
    std::vector<OrderTruncationRow> rows;
    for (const OtherToolOrder &other : kOtherToolOrders) {
        OrderTruncationRow row;
        row.maxOrder = other.maxOrder;
        row.otherSets = other.sets;
        row.otherMs = other.ms;
        AnalyzeJob held = job;
        // Replaces the caller's time limit in a copy of the job. For order 6, 2 × 160 = 320 ms is
        // raised to 60000; for order 8, 2 × 44600 = 89200 ms stands.
        held.timeoutMs
            = std::max(kOrderTruncationLeastTimeoutMs, int(kOrderTruncationTimeoutShare * other.ms));
        const QByteArray options
            = R"({"method": "bounded", "maxOrder": )" + QByteArray::number(other.maxOrder) + "}";
        // No exact probability is passed, so `sound` stays absent in these rows.
        row.run = measureBounded(held, tree, options, runs, std::nullopt);
        rows.push_back(row);
    }
    return rows;
}

QString orderTruncationReport(const QString &tree, const std::vector<OrderTruncationRow> &rows)
{
    QString out
        = QStringLiteral("\n## Order-truncated listing\n\n%1 as a whole job, `fta-analyze --options "
                         "'{\"method\": \"bounded\", \"maxOrder\": K}' -o FILE` (the answer written to a "
                         "temporary file and removed), against the other tool's listing of the sets of at "
                         "most K events; target: at most %2 × its time.\n\n"
                         "| K | s | outcome | sets | sets per size | estimate | lower | upper | other tool: "
                         "sets | other tool: s | target s | time |\n"
                         "|---:|---:|---|---:|---|---:|---:|---:|---:|---:|---:|---|\n")
              .arg(tree)
              .arg(kOrderTruncationShare);
    QStringList met;
    QStringList missed;
    for (const OrderTruncationRow &row : rows) {
        const BoundedRun &run = row.run;
        const double targetMs = kOrderTruncationShare * row.otherMs;
        // Judged against half the other tool's time, not the fixed limits of BoundedRun::inTime():
        // 80 ms for order 6 and 22300 ms for order 8.
        const bool inTime = run.answered() && run.ms && *run.ms <= targetMs;
        const QString number = QStringLiteral("–");
        // Pipes in the outcome are escaped because a bare one would open a new table cell and
        // shift the rest of the row.
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 | %12 |\n")
                   .arg(row.maxOrder)
                   .arg(run.ms ? QString::number(*run.ms / 1000, 'f', 2) : number)
                   .arg(QString(run.outcome).replace(QLatin1Char('|'), QLatin1String("\\|")))
                   .arg(run.listed ? QString::number(*run.listed) : number)
                   .arg(run.answered() ? perSizeText(run.perSize) : number)
                   .arg(run.estimate ? QString::number(*run.estimate, 'g', 6) : number)
                   .arg(run.lower ? QString::number(*run.lower, 'g', 6) : number)
                   .arg(run.upper ? QString::number(*run.upper, 'g', 6) : number)
                   .arg(row.otherSets)
                   .arg(row.otherMs / 1000, 0, 'f', 2)
                   .arg(targetMs / 1000, 0, 'f', 2)
                   .arg(inTime ? QStringLiteral("met") : QStringLiteral("not met"));
        // The table's last column judges time alone, while the verdict below also needs the same
        // number of sets. A fast run with another count is thus "met" in the table and still
        // listed among the missed.
        const bool sameCount = run.listed && *run.listed == row.otherSets;
        (inTime && sameCount ? met : missed)
            << QStringLiteral("K = %1: %2 sets (the other tool %3)%4")
                   .arg(row.maxOrder)
                   .arg(run.listed ? QString::number(*run.listed) : number)
                   .arg(row.otherSets)
                   .arg(run.ms ? QStringLiteral(" in %1 s").arg(*run.ms / 1000, 0, 'f', 2) : QString());
    }
    // One missed order makes the whole verdict "not met", and then only the missed orders are
    // named.
    out += QStringLiteral("\n- The same number of sets as the other tool, in at most %1 × its time: %2\n")
               .arg(kOrderTruncationShare)
               .arg(missed.isEmpty() ? QStringLiteral("met (%1)").arg(met.join(QStringLiteral("; ")))
                                     : QStringLiteral("not met (%1)").arg(missed.join(QStringLiteral("; "))));
    return out;
}
