// The benchmark's table: one column list feeds the Markdown, CSV and JSON forms alike.
#include "benchreport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <functional>
#include <thread>

#include <sched.h>

namespace {

// One column of the table: what a script reads (key, raw value) and what a person reads (header, format).
enum class Format { Text, Count, Ms, MiB, Factor };
struct Column {
    const char *key;
    const char *header;
    Format format;
    std::function<QJsonValue(const Row &)> value;
};

template<typename T> QJsonValue optionalValue(const std::optional<T> &value)
{
    return value ? QJsonValue(double(*value)) : QJsonValue();
}

QJsonValue verdict(const std::optional<bool> &met)
{
    return met ? QJsonValue(*met ? QStringLiteral("met") : QStringLiteral("not met")) : QJsonValue();
}

QJsonValue stage(const Row &row, double AnalysisStats::*field)
{
    return row.stages ? QJsonValue((*row.stages).*field) : QJsonValue();
}

const std::vector<Column> &columns()
{
    static const std::vector<Column> table {
        {"tree", "tree", Format::Text, [](const Row &r) { return QJsonValue(r.tree); }},
        {"events", "events", Format::Count, [](const Row &r) { return QJsonValue(r.events); }},
        {"runs", "runs", Format::Count, [](const Row &r) { return QJsonValue(r.runs); }},
        {"outcome", "outcome", Format::Text, [](const Row &r) { return QJsonValue(r.outcome); }},
        {"check", "check", Format::Text, [](const Row &r) { return QJsonValue(r.check()); }},
        {"readMs", "read", Format::Ms, [](const Row &r) { return stage(r, &AnalysisStats::readMs); }},
        {"encodeMs", "encode", Format::Ms, [](const Row &r) { return stage(r, &AnalysisStats::encodeMs); }},
        {"cutSetsMs", "cut sets", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::cutSetsMs); }},
        {"structuralMs", "struct.", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::structuralMs); }},
        {"eventProbabilitiesMs", "ev. prob.", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::eventProbabilitiesMs); }},
        {"probabilityMs", "prob.", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::probabilityMs); }},
        {"criticalityMs", "crit.", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::criticalityMs); }},
        {"fussellVeselyMs", "F-V", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::fussellVeselyMs); }},
        {"writeMs", "write", Format::Ms, [](const Row &r) { return stage(r, &AnalysisStats::writeMs); }},
        {"analysisMs", "analysis", Format::Ms,
         [](const Row &r) { return stage(r, &AnalysisStats::totalMs); }},
        {"ftaAnalyzeMs", "fta-analyze", Format::Ms, [](const Row &r) { return optionalValue(r.cliMs); }},
        {"httpMs", "HTTP", Format::Ms, [](const Row &r) { return optionalValue(r.httpMs); }},
        {"targetMs", "target", Format::Ms, [](const Row &r) { return optionalValue(r.targetMs); }},
        {"time", "time", Format::Text, [](const Row &r) { return verdict(r.timeMet()); }},
        {"peakBytes", "peak MiB", Format::MiB, [](const Row &r) { return optionalValue(r.peakBytes); }},
        {"limitBytes", "limit MiB", Format::MiB, [](const Row &r) { return optionalValue(r.limitBytes()); }},
        {"memory", "memory", Format::Text, [](const Row &r) { return verdict(r.memoryMet()); }},
        {"servicePeakBytes", "service MiB", Format::MiB,
         [](const Row &r) { return optionalValue(r.servicePeakBytes); }},
        {"bddNodes", "BDD nodes", Format::Count,
         [](const Row &r) { return r.stages ? QJsonValue(double(r.stages->topBddNodes)) : QJsonValue(); }},
        {"variableOrder", "order", Format::Text,
         [](const Row &r) {
             return r.stages && *r.stages->variableOrder
                 ? QJsonValue(QString::fromLatin1(r.stages->variableOrder))
                 : QJsonValue();
         }},
        {"sets", "sets", Format::Count,
         [](const Row &r) {
             return r.stages && r.outcome == QLatin1String("answer") ? QJsonValue(double(r.stages->sets))
                                                                     : QJsonValue();
         }},
        {"jsonBytes", "JSON MiB", Format::MiB, [](const Row &r) { return optionalValue(r.jsonBytes); }},
        {"after", "service after", Format::Text, [](const Row &r) { return QJsonValue(r.after); }},
        {"probabilityOnly", "p-only", Format::Text,
         [](const Row &r) { return QJsonValue(r.probabilityOnly); }},
        {"probabilityOnlyMs", "p-only HTTP", Format::Ms,
         [](const Row &r) { return optionalValue(r.probabilityOnlyMs); }},
        {"probabilityOnlyPeakBytes", "p-only MiB", Format::MiB,
         [](const Row &r) { return optionalValue(r.probabilityOnlyPeakBytes); }},
        {"probabilityOnlyTime", "p-only target", Format::Text,
         [](const Row &r) { return verdict(r.probabilityOnlyMet()); }},
        {"uncertaintyMs", "uncertainty", Format::Ms,
         [](const Row &r) { return optionalValue(r.uncertaintyMs); }},
        {"uncertaintyTwoCoresMs", "uncertainty, 2 cores", Format::Ms,
         [](const Row &r) { return optionalValue(r.uncertaintyTwoCoresMs); }},
        {"sharedRatesMs", "shared rates", Format::Ms,
         [](const Row &r) { return optionalValue(r.sharedRatesMs); }},
        {"sharedRatesTwoCoresMs", "shared rates, 2 cores", Format::Ms,
         [](const Row &r) { return optionalValue(r.sharedRatesTwoCoresMs); }},
        {"curveMs", "curve", Format::Ms, [](const Row &r) { return optionalValue(r.curveMs); }},
        {"silMs", "SIL", Format::Ms, [](const Row &r) { return optionalValue(r.silMs); }},
        {"mefExportMs", "MEF export", Format::Ms, [](const Row &r) { return optionalValue(r.exportMs); }},
        {"mefImportMs", "MEF import", Format::Ms, [](const Row &r) { return optionalValue(r.importMs); }},
        {"prime", "prime", Format::Text, [](const Row &r) { return QJsonValue(r.prime); }},
        {"primeSets", "prime sets", Format::Count, [](const Row &r) { return optionalValue(r.primeSets); }},
        {"primeMs", "prime fta-analyze", Format::Ms, [](const Row &r) { return optionalValue(r.primeMs); }},
        {"primeTargetMs", "prime target", Format::Ms,
         [](const Row &r) { return optionalValue(r.primeTargetMs); }},
        {"primeTime", "prime time", Format::Text, [](const Row &r) { return verdict(r.primeMet()); }},
        {"probabilityOnlyEncodeMs", "p-only encode", Format::Ms,
         [](const Row &r) { return r.orders ? QJsonValue(r.orders->portfolioMs) : QJsonValue(); }},
        {"bestOrder", "best order", Format::Text,
         [](const Row &r) {
             return r.orders && r.orders->bestOrder ? QJsonValue(*r.orders->bestOrder) : QJsonValue();
         }},
        {"bestOrderEncodeMs", "its encode", Format::Ms,
         [](const Row &r) { return r.orders ? optionalValue(r.orders->bestMs) : QJsonValue(); }},
        {"portfolioFactor", "portfolio factor", Format::Factor,
         [](const Row &r) { return r.orders ? optionalValue(r.orders->factor()) : QJsonValue(); }},
    };
    return table;
}

struct TrainingColumn {
    const char *header;
    Format format;
    std::function<QJsonValue(const TrainingRow &)> value;
};

const std::vector<TrainingColumn> &trainingColumns()
{
    static const std::vector<TrainingColumn> table {
        {"tree", Format::Text, [](const TrainingRow &r) { return QJsonValue(r.tree); }},
        {"events", Format::Count, [](const TrainingRow &r) { return QJsonValue(r.events); }},
        {"monotonic", Format::Text,
         [](const TrainingRow &r) {
             return QJsonValue(r.monotonic ? QStringLiteral("yes") : QStringLiteral("no"));
         }},
        {"fta-analyze", Format::Ms, [](const TrainingRow &r) { return optionalValue(r.fullMs); }},
        {"outcome", Format::Text, [](const TrainingRow &r) { return QJsonValue(r.fullOutcome); }},
        {"other tool", Format::Ms, [](const TrainingRow &r) { return optionalValue(r.otherMs); }},
        {"ratio", Format::Factor,
         [](const TrainingRow &r) {
             return r.otherMs && r.fullMs ? QJsonValue(*r.fullMs / *r.otherMs) : QJsonValue();
         }},
        {"target", Format::Ms, [](const TrainingRow &r) { return optionalValue(r.targetMs()); }},
        {"time", Format::Text, [](const TrainingRow &r) { return verdict(r.timeMet()); }},
        {"p-only", Format::Ms, [](const TrainingRow &r) { return optionalValue(r.probabilityOnlyMs); }},
        {"p-only outcome", Format::Text,
         [](const TrainingRow &r) { return QJsonValue(r.probabilityOnlyOutcome); }},
        {"p-only MiB", Format::MiB,
         [](const TrainingRow &r) { return optionalValue(r.probabilityOnlyPeakBytes); }},
        {"p-only target", Format::Text, [](const TrainingRow &r) { return verdict(r.probabilityOnlyMet()); }},
        {"order", Format::Text,
         [](const TrainingRow &r) {
             return r.orders && !r.orders->order.isEmpty() ? QJsonValue(r.orders->order) : QJsonValue();
         }},
        {"p-only encode", Format::Ms,
         [](const TrainingRow &r) { return r.orders ? QJsonValue(r.orders->portfolioMs) : QJsonValue(); }},
        {"best order", Format::Text,
         [](const TrainingRow &r) {
             return r.orders && r.orders->bestOrder ? QJsonValue(*r.orders->bestOrder) : QJsonValue();
         }},
        {"its encode", Format::Ms,
         [](const TrainingRow &r) { return r.orders ? optionalValue(r.orders->bestMs) : QJsonValue(); }},
        {"portfolio factor", Format::Factor,
         [](const TrainingRow &r) { return r.orders ? optionalValue(r.orders->factor()) : QJsonValue(); }},
        {"check", Format::Text,
         [](const TrainingRow &r) {
             return QJsonValue(r.failures.isEmpty()
                                   ? QStringLiteral("pass")
                                   : QStringLiteral("FAIL: ") + r.failures.join(QStringLiteral("; ")));
         }},
    };
    return table;
}

QString humanCell(const Column &column, const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("–");
    switch (column.format) {
    case Format::Text:
        return value.toString().replace(QLatin1Char('|'), QLatin1String("\\|"));
    case Format::Count:
        return QString::number(qint64(value.toDouble()));
    case Format::Ms:
        return QString::number(value.toDouble(), 'f', 1);
    case Format::MiB:
        return QString::number(value.toDouble() / (1 << 20), 'f', 1);
    case Format::Factor:
        return QString::number(value.toDouble(), 'f', 2);
    }
    return {};
}

// The portfolio's encoding against the best single order's, over the rows that have both.
template<typename Rows> QString portfolioVerdict(const Rows &rows)
{
    QStringList over;
    int judged = 0;
    double worst = 0;
    for (const auto &row : rows) {
        if (!row.orders || !row.orders->factor())
            continue;
        ++judged;
        worst = std::max(worst, *row.orders->factor());
        if (*row.orders->factor() > kPortfolioFactorLimit)
            over << QStringLiteral("%1 %2").arg(row.tree).arg(*row.orders->factor(), 0, 'f', 2);
    }
    return QStringLiteral(
               "The portfolio's encoding (probabilities alone, in process) within %1 × the best order's "
               "alone: %2 of %3 trees (worst %4)%5")
        .arg(kPortfolioFactorLimit)
        .arg(judged - over.size())
        .arg(judged)
        .arg(worst, 0, 'f', 2)
        .arg(over.isEmpty() ? QString() : QStringLiteral("; over: ") + over.join(QStringLiteral(", ")));
}

// The verdicts on the performance targets, one line each.
QStringList summary(const std::vector<Row> &rows)
{
    QStringList lines;
    QStringList slow, heavy, unsound, oversizedBad, probabilityOnlyBad, primeBad;
    int judged = 0;
    int primeJudged = 0;
    double slowestEncode = 0;
    QString slowestEncodeTree;
    for (const Row &row : rows) {
        if (row.timeMet()) {
            ++judged;
            if (!*row.timeMet())
                slow << row.tree;
        }
        if (row.memoryMet() && !*row.memoryMet())
            heavy << row.tree;
        if (!row.failures.isEmpty())
            unsound << row.tree;
        // The bound is for trees that can be answered; the oversized ones are judged by how they end.
        if (row.stages && !row.oversized && row.stages->encodeMs >= slowestEncode) {
            slowestEncode = row.stages->encodeMs;
            slowestEncodeTree = row.tree;
        }
        if (row.oversized
            && (!row.failures.isEmpty() || row.timeMet() != std::optional(true)
                || row.after != QLatin1String("ok")))
            oversizedBad << row.tree;
        if (row.probabilityOnlyMet() != std::optional(true))
            probabilityOnlyBad << row.tree;
        if (row.primeTargetMs) {
            ++primeJudged;
            if (row.primeMet() != std::optional(true) || row.prime != QLatin1String("answer")
                || row.primeFailed)
                primeBad << row.tree;
        }
    }
    const auto verdictText = [](const QStringList &failed) {
        return failed.isEmpty() ? QStringLiteral("met")
                                : QStringLiteral("not met (%1)").arg(failed.join(QStringLiteral(", ")));
    };
    lines << QStringLiteral("End to end over HTTP within the target: %1 of %2 trees; %3")
                 .arg(judged - slow.size())
                 .arg(judged)
                 .arg(verdictText(slow));
    lines << QStringLiteral("Encoding under %1 ms on every tree that can be answered: %2 (slowest %3 ms, %4)")
                 .arg(kEncodeLimitMs)
                 .arg(slowestEncode < kEncodeLimitMs ? QStringLiteral("met") : QStringLiteral("not met"))
                 .arg(slowestEncode, 0, 'f', 1)
                 .arg(slowestEncodeTree);
    for (const Row &row : rows) {
        if (row.tree == QLatin1String("elf9601") && row.cliMs) {
            lines << QStringLiteral("elf9601 as a whole fta-analyze job within %1 ms: %2 (%3 ms)")
                         .arg(kElfAnalyzeLimitMs)
                         .arg(*row.cliMs <= kElfAnalyzeLimitMs ? QStringLiteral("met")
                                                               : QStringLiteral("not met"))
                         .arg(*row.cliMs, 0, 'f', 1);
        }
        if (row.tree == QLatin1String("jbd9601") && row.uncertaintyMs) {
            const bool met = *row.uncertaintyMs <= kUncertaintyLimitMs
                && row.uncertaintyTwoCoresMs.value_or(kUncertaintyTwoCoresLimitMs + 1)
                    <= kUncertaintyTwoCoresLimitMs;
            lines << QStringLiteral(
                         "jbd9601's uncertainty, 10,000 samples, within %1 ms on every core and %2 ms "
                         "as fta-analyze on two: %3 (%4 ms, %5 ms)")
                         .arg(kUncertaintyLimitMs)
                         .arg(kUncertaintyTwoCoresLimitMs)
                         .arg(met ? QStringLiteral("met") : QStringLiteral("not met"))
                         .arg(*row.uncertaintyMs, 0, 'f', 1)
                         .arg(row.uncertaintyTwoCoresMs.value_or(-1), 0, 'f', 1);
        }
        if (row.tree == QLatin1String("jbd9601") && row.sharedRatesMs && row.curveMs) {
            const bool met = *row.sharedRatesMs <= kUncertaintyLimitMs
                && row.sharedRatesTwoCoresMs.value_or(kUncertaintyTwoCoresLimitMs + 1)
                    <= kUncertaintyTwoCoresLimitMs
                && *row.curveMs <= kUncertaintyLimitMs;
            lines << QStringLiteral(
                         "jbd9601 over 20 shared lognormal rates, 10,000 samples within %1 ms on every "
                         "core and %2 ms as fta-analyze on two, a curve of 100 times within %1 ms: %3 "
                         "(%4 ms, %5 ms, %6 ms; SIL figures %7 ms)")
                         .arg(kUncertaintyLimitMs)
                         .arg(kUncertaintyTwoCoresLimitMs)
                         .arg(met ? QStringLiteral("met") : QStringLiteral("not met"))
                         .arg(*row.sharedRatesMs, 0, 'f', 1)
                         .arg(row.sharedRatesTwoCoresMs.value_or(-1), 0, 'f', 1)
                         .arg(*row.curveMs, 0, 'f', 1)
                         .arg(row.silMs.value_or(-1), 0, 'f', 1);
        }
        if (row.tree == QLatin1String("two_train") && row.stages && row.cliMs) {
            const bool met
                = row.stages->totalMs <= kTinyInProcessLimitMs && *row.cliMs <= kTinyAnalyzeLimitMs;
            lines << QStringLiteral("A tree of a few events (two_train) within %1 ms in process and %2 ms as "
                                    "fta-analyze: %3 (%4 ms, %5 ms)")
                         .arg(kTinyInProcessLimitMs)
                         .arg(kTinyAnalyzeLimitMs)
                         .arg(met ? QStringLiteral("met") : QStringLiteral("not met"))
                         .arg(row.stages->totalMs, 0, 'f', 3)
                         .arg(*row.cliMs, 0, 'f', 1);
        }
    }
    lines << QStringLiteral(
                 "Peak memory of fta-analyze under 4 × JSON answer + 64 MiB (oversized trees: under "
                 "the engine's node-table bound + 64 MiB): %1")
                 .arg(verdictText(heavy));
    lines << QStringLiteral(
                 "Oversized trees end within 60 s, cleanly or with the answer, and the service answers "
                 "afterwards: %1")
                 .arg(verdictText(oversizedBad));
    lines << QStringLiteral("Answers match expected.json: %1").arg(verdictText(unsound));
    lines << portfolioVerdict(rows);
    lines << QStringLiteral(
                 "Probability only ({\"cutSets\": \"none\"}) on every tree: an answer over HTTP in "
                 "under %1 s, fta-analyze under %2 GiB, the top probability of expected.json: %3")
                 .arg(kProbabilityOnlyLimitMs / 1000)
                 .arg(kProbabilityOnlyLimitBytes >> 30)
                 .arg(verdictText(probabilityOnlyBad));
    const Row *largest = nullptr;
    for (const Row &row : rows) {
        if (!largest || row.events > largest->events)
            largest = &row;
    }
    if (largest && largest->exportMs && largest->importMs) {
        const bool met
            = *largest->exportMs <= kModelExchangeLimitMs && *largest->importMs <= kModelExchangeLimitMs;
        lines << QStringLiteral("The largest tree (%1, %2 events) exported as an Open-PSA model and imported "
                                "back within %3 ms each: %4 (export %5 ms, import %6 ms)")
                     .arg(largest->tree)
                     .arg(largest->events)
                     .arg(kModelExchangeLimitMs)
                     .arg(met ? QStringLiteral("met") : QStringLiteral("not met"))
                     .arg(*largest->exportMs, 0, 'f', 1)
                     .arg(*largest->importMs, 0, 'f', 1);
    }
    if (primeJudged > 0)
        lines
            << QStringLiteral(
                   "Prime implicants (fta-analyze --options '{\"cutSets\": \"prime\", \"maxOrder\": 20}') "
                   "on the %1 trees the reference lists them for, with its counts per size, within half its "
                   "time or %2 ms: %3")
                   .arg(primeJudged)
                   .arg(kPrimeFloorMs)
                   .arg(verdictText(primeBad));
    return lines;
}

} // namespace

RunInfo describeRun(int runs, const QString &treeDirectory)
{
    RunInfo run;
    run.runs = runs;
    run.treeDirectory = QDir::cleanPath(treeDirectory);
    const QDateTime now = QDateTime::currentDateTime();
    run.date = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    run.hardwareConcurrency = std::thread::hardware_concurrency();
    cpu_set_t affinity;
    // What nproc prints: the processors this process may run on.
    if (sched_getaffinity(0, sizeof affinity, &affinity) == 0)
        run.nproc = CPU_COUNT(&affinity);
    QFile cpuInfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuInfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : cpuInfo.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                run.cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    return run;
}

QString markdownReport(const std::vector<Row> &rows, const RunInfo &run)
{
    QString out = QStringLiteral("# Benchmark results\n\n");
    out += QStringLiteral("- Date: %1\n").arg(run.date);
    out += QStringLiteral("- Machine: %1; std::thread::hardware_concurrency %2, nproc %3\n")
               .arg(run.cpu.isEmpty() ? QStringLiteral("unknown processor") : run.cpu)
               .arg(run.hardwareConcurrency)
               .arg(run.nproc);
    out += QStringLiteral("- Build: %1, Qt %2\n")
               .arg(QStringLiteral(FTA_BENCH_BUILD_TYPE), QLatin1String(qVersion()));
    out += QStringLiteral(
               "- Times: median of %1 runs (trees without a full reference: 1 run), in ms; memory from "
               "the first run\n")
               .arg(run.runs);
    out += QStringLiteral("- Trees: %1\n\n").arg(run.treeDirectory);

    QStringList headers, rules;
    for (const Column &column : columns()) {
        headers << QString::fromLatin1(column.header);
        rules << (column.format == Format::Text ? QStringLiteral("---") : QStringLiteral("---:"));
    }
    out += QStringLiteral("| ") + headers.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    out += QStringLiteral("|") + rules.join(QStringLiteral("|")) + QStringLiteral("|\n");
    for (const Row &row : rows) {
        QStringList cells;
        for (const Column &column : columns())
            cells << humanCell(column, column.value(row));
        out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    }
    out += QStringLiteral("\n## Targets\n\n");
    for (const QString &line : summary(rows))
        out += QStringLiteral("- ") + line + QLatin1Char('\n');
    return out;
}

QString markdownTrainingReport(const std::vector<TrainingRow> &rows, const QString &treeDirectory)
{
    QString out = QStringLiteral("\n# Training trees\n\n");
    out += QStringLiteral("- Trees: %1; every time is one whole process, its answer read from a pipe\n")
               .arg(QDir::cleanPath(treeDirectory));
    out += QStringLiteral("- fta-analyze: the whole job without options; other tool: its whole job as "
                          "expected.json lists it; target: %1 × that, or %2 ms, whichever is longer\n")
               .arg(kTrainingShareOfOtherTool)
               .arg(kTrainingFloorMs);
    out += QStringLiteral("- p-only: fta-analyze --options '{\"cutSets\": \"none\"}'; its target: an answer "
                          "within %1 s and %2 GiB, or a clean \"Too many nodes.\" within %3 s\n")
               .arg(kProbabilityOnlyLimitMs / 1000)
               .arg(kProbabilityOnlyLimitBytes >> 30)
               .arg(kOversizedLimitMs / 1000);
    out += QStringLiteral("- order, p-only encode: the order the portfolio took and its whole encoding, in "
                          "process; best order, its encode: the fastest order encoded alone (fta-analyze "
                          "--order); the portfolio factor is the ratio of the two\n\n");
    QStringList headers, rules;
    for (const TrainingColumn &column : trainingColumns()) {
        headers << QString::fromLatin1(column.header);
        rules << (column.format == Format::Text ? QStringLiteral("---") : QStringLiteral("---:"));
    }
    out += QStringLiteral("| ") + headers.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    out += QStringLiteral("|") + rules.join(QStringLiteral("|")) + QStringLiteral("|\n");
    QStringList slow, probabilityOnlyBad, unsound;
    int judged = 0;
    for (const TrainingRow &row : rows) {
        QStringList cells;
        for (const TrainingColumn &column : trainingColumns()) {
            const Column format {"", "", column.format, {}};
            cells << humanCell(format, column.value(row));
        }
        out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
        if (row.timeMet()) {
            ++judged;
            if (!*row.timeMet())
                slow << row.tree;
        }
        if (row.probabilityOnlyMet() != std::optional(true))
            probabilityOnlyBad << row.tree;
        if (!row.failures.isEmpty())
            unsound << row.tree;
    }
    const auto verdictText = [](const QStringList &failed) {
        return failed.isEmpty() ? QStringLiteral("met")
                                : QStringLiteral("not met (%1)").arg(failed.join(QStringLiteral(", ")));
    };
    out += QStringLiteral("\n## Training targets\n\n");
    out += QStringLiteral("- Where the other tool finished, within the target: %1 of %2 trees; %3\n")
               .arg(judged - slow.size())
               .arg(judged)
               .arg(verdictText(slow));
    out += QStringLiteral("- Probability only on every tree: %1\n").arg(verdictText(probabilityOnlyBad));
    out += QStringLiteral("- %1\n").arg(portfolioVerdict(rows));
    out += QStringLiteral("- Answers match expected.json where it has them: %1\n").arg(verdictText(unsound));
    return out;
}

QString csvReport(const std::vector<Row> &rows)
{
    const auto quoted = [](QString text) {
        if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')))
            return text;
        return QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    };
    QStringList keys;
    for (const Column &column : columns())
        keys << QString::fromLatin1(column.key);
    QString out = keys.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (const Row &row : rows) {
        QStringList cells;
        for (const Column &column : columns()) {
            const QJsonValue value = column.value(row);
            cells << (value.isDouble() ? QString::number(value.toDouble(), 'g', 12)
                                       : quoted(value.toString()));
        }
        out += cells.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return out;
}

QString jsonReport(const std::vector<Row> &rows, const RunInfo &run)
{
    QJsonArray trees;
    for (const Row &row : rows) {
        QJsonObject object;
        for (const Column &column : columns())
            object.insert(QString::fromLatin1(column.key), column.value(row));
        trees.append(object);
    }
    const QJsonObject report {
        {QStringLiteral("date"), run.date},
        {QStringLiteral("cpu"), run.cpu},
        {QStringLiteral("hardwareConcurrency"), int(run.hardwareConcurrency)},
        {QStringLiteral("nproc"), run.nproc},
        {QStringLiteral("build"), QStringLiteral(FTA_BENCH_BUILD_TYPE)},
        {QStringLiteral("runs"), run.runs},
        {QStringLiteral("trees"), trees},
        {QStringLiteral("targets"), QJsonArray::fromStringList(summary(rows))},
    };
    return QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented));
}