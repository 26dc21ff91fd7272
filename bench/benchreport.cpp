// The benchmark's table: one column list feeds the Markdown, CSV and JSON forms alike.
#include "benchreport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <functional>
#include <thread>

#include <sched.h>

namespace {

// One column of the table: what a script reads (key, raw value) and what a person reads (header, format).
enum class Format { Text, Count, Ms, MiB, Factor, Probability, Share };
// The value function hands back the raw figure: milliseconds, bytes or a plain ratio, and null
// where the row has none. humanCell rounds it for the Markdown table, csvReport prints it plainly
// and jsonReport stores it as it is, so changing a unit here also changes what scripts read.
struct Column {
    // Serves as CSV heading, JSON member name and the anchor that withColumnsAfter looks for. Two
    // columns with one key would overwrite each other in the JSON object, and renaming a key means
    // renaming the anchors that use it. The pointer is not owned; it refers to string literals.
    const char *key;
    const char *header;
    // Decides the rounding in humanCell and the alignment of the Markdown column: Text goes to the
    // left, the rest to the right. CSV and JSON ignore it.
    Format format;
    // Must cope with a row that lacks the measurement, since the reports call it for each row
    // without asking first.
    std::function<QJsonValue(const Row &)> value;
};

// An empty optional becomes JSON null, not Undefined: inserting Undefined into a QJsonObject would
// drop the key, while null keeps it, so the trees in the JSON report share one set of keys.
// Numbers pass through double, which holds integers exactly up to 2^53; as a byte count that is 8
// PiB.
template<typename T> QJsonValue optionalValue(const std::optional<T> &value)
{
    return value ? QJsonValue(double(*value)) : QJsonValue();
}

// Keeps three states apart: "met", "not met", and null where there was nothing to judge. Null
// shows as a dash in Markdown and as an empty cell in CSV, so a missing measurement does not read
// as a failure.
QJsonValue verdict(const std::optional<bool> &met)
{
    return met ? QJsonValue(*met ? QStringLiteral("met") : QStringLiteral("not met")) : QJsonValue();
}

// The pointer to member picks the timing, so one helper serves the stage columns from readMs to
// totalMs. A row without stages gives null instead of zero, which would look like a very fast
// stage.
QJsonValue stage(const Row &row, double AnalysisStats::*field)
{
    return row.stages ? QJsonValue((*row.stages).*field) : QJsonValue();
}

// The figures of a {"method": "auto"} job, by what a column shows.
enum class BoundedField { Ms, Outcome, Sets, Lower, Upper, Width, Peak, Sound };

// A figure can be missing at two levels: the row may have no such job at all, or the job may have
// ended without this figure, such as an error without an interval. Both come out as null.
QJsonValue boundedValue(const std::optional<BoundedRun> &run, BoundedField field)
{
    // This test has to come first, because the cases below dereference `run`.
    if (!run)
        return QJsonValue();
    switch (field) {
    case BoundedField::Ms:
        return optionalValue(run->ms);
    case BoundedField::Outcome:
        return QJsonValue(run->outcome);
    case BoundedField::Sets:
        return optionalValue(run->listed);
    case BoundedField::Lower:
        return optionalValue(run->lower);
    case BoundedField::Upper:
        return optionalValue(run->upper);
    case BoundedField::Width:
        return optionalValue(run->width());
    case BoundedField::Peak:
        return optionalValue(run->peakBytes);
    // Empty means the interval was not judged, which must stay distinct from both verdicts;
    // soundnessVerdict skips such rows as well.
    case BoundedField::Sound:
        return run->sound ? QJsonValue(*run->sound ? QStringLiteral("sound") : QStringLiteral("UNSOUND"))
                          : QJsonValue();
    }
    // Reached only if `field` holds a value outside the enumerators, since each case above
    // returns.
    return QJsonValue();
}

// The bounded columns of a table of rows R, each with its key, its header and its field.
template<typename R, typename C> std::vector<C> boundedColumns()
{
    struct Entry {
        const char *key;
        const char *header;
        Format format;
        BoundedField field;
    };
    // The order of the entries is the order of the columns. The array is static, and the returned
    // columns keep the bare pointers to its string literals, which live as long as the program.
    static const Entry entries[] = {
        {"autoMs", "auto", Format::Ms, BoundedField::Ms},
        {"autoOutcome", "auto outcome", Format::Text, BoundedField::Outcome},
        {"autoSets", "auto sets", Format::Count, BoundedField::Sets},
        {"autoLower", "lower", Format::Probability, BoundedField::Lower},
        {"autoUpper", "upper", Format::Probability, BoundedField::Upper},
        {"autoWidth", "width", Format::Share, BoundedField::Width},
        {"autoPeakBytes", "auto MiB", Format::MiB, BoundedField::Peak},
        {"autoSound", "sound", Format::Text, BoundedField::Sound},
    };
    std::vector<C> out;
    for (const Entry &entry : entries) {
        // The lambda takes a copy of the enumerator, so the stored function does not depend on the
        // loop's reference.
        const BoundedField field = entry.field;
        // The braces fill C by position, so Column and TrainingColumn must both keep the order
        // key, header, format, value. R needs a `bounded` member that boundedValue accepts.
        out.push_back(C {entry.key, entry.header, entry.format,
                         [field](const R &r) { return boundedValue(r.bounded, field); }});
    }
    return out;
}

// Inserts each of `extra` after the column its anchor names (by key), in order.
template<typename C>
std::vector<C> withColumnsAfter(std::vector<C> table, const std::vector<std::pair<const char *, C>> &extra)
{
    // Each pair is placed in the table as it stands by then, so a later pair may anchor on a
    // column that an earlier pair added. The baseline columns rely on this: they form a chain, and
    // a pair moved ahead of the one that adds its anchor would land at the right end.
    for (const auto &[anchor, column] : extra) {
        // The search runs again for each pair because inserting into a vector invalidates its
        // iterators. The keys are compared as text, not by pointer.
        const auto at = std::find_if(table.begin(), table.end(),
                                     [&](const C &c) { return qstrcmp(c.key, anchor) == 0; });
        // An anchor that is not in the table puts the column at the right end instead of failing,
        // so a mistyped key shows up only as a misplaced column. The test also keeps `at + 1` from
        // being formed on the end iterator.
        table.insert(at == table.end() ? at : at + 1, column);
    }
    return table;
}

// Built once, on the first call. columns() copies this table before it adds to it, so the shared
// one stays as it is. The order here is the order from left to right in Markdown and CSV.
const std::vector<Column> &baseColumns()
{
    // The lambdas have no captures and read what they need from the row, which is why one static
    // table can serve reports over different rows.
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
             // The inner `*` reads the first character of the name, so an empty name gives null
             // rather than an empty cell. The test on `stages` must stand before it.
             return r.stages && *r.stages->variableOrder
                 ? QJsonValue(QString::fromLatin1(r.stages->variableOrder))
                 : QJsonValue();
         }},
        {"sets", "sets", Format::Count,
         [](const Row &r) {
             // The count is shown only when the outcome is "answer". After another outcome the
             // stages may still be there, but their count would pass for the size of a finished
             // result.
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
             // `orders` can be present without a best order; then the portfolio's time still shows
             // in its own column while this cell stays null.
             return r.orders && r.orders->bestOrder ? QJsonValue(*r.orders->bestOrder) : QJsonValue();
         }},
        {"bestOrderEncodeMs", "its encode", Format::Ms,
         [](const Row &r) { return r.orders ? optionalValue(r.orders->bestMs) : QJsonValue(); }},
        {"portfolioFactor", "portfolio factor", Format::Factor,
         [](const Row &r) { return r.orders ? optionalValue(r.orders->factor()) : QJsonValue(); }},
    };
    return table;
}

// The table's columns: the bounded ones at the right, and with a baseline its figures beside this build's.
const std::vector<Column> &columns(bool baseline)
{
    // Starts from a copy of the base columns and appends the bounded ones. The baseline columns
    // come last in the work but not in the table: withColumnsAfter moves them next to the figures
    // they are compared with.
    static const auto build = [](bool before) {
        std::vector<Column> table = baseColumns();
        for (const Column &column : boundedColumns<Row, Column>())
            table.push_back(column);
        if (!before)
            return table;
        // The first two pairs anchor on base columns. The remaining six form a chain that starts
        // at portfolioFactor, alternating this build's fresh figure with the baseline's: encode
        // fresh, encode before, best fresh, best before, factor fresh, factor before. As
        // portfolioFactor is the last base column, the chain ends just before autoMs.
        return withColumnsAfter<Column>(
            table,
            {
                {"ftaAnalyzeMs",
                 {"ftaAnalyzeBeforeMs", "fta-analyze before", Format::Ms,
                  [](const Row &r) { return optionalValue(r.cliBeforeMs); }}},
                {"probabilityOnlyMs",
                 {"probabilityOnlyBeforeMs", "p-only HTTP before", Format::Ms,
                  [](const Row &r) { return optionalValue(r.probabilityOnlyBeforeMs); }}},
                {"portfolioFactor",
                 {"probabilityOnlyEncodeFreshMs", "p-only encode, fresh", Format::Ms,
                  [](const Row &r) {
                      // ordersFresh holds this build's encodings from fresh processes,
                      // ordersBefore the baseline's taken the same way. `orders`, timed in
                      // process, feeds the base columns, so it should not be set against
                      // ordersBefore.
                      return r.ordersFresh ? QJsonValue(r.ordersFresh->portfolioMs) : QJsonValue();
                  }}},
                {"probabilityOnlyEncodeFreshMs",
                 {"probabilityOnlyEncodeBeforeMs", "p-only encode before", Format::Ms,
                  [](const Row &r) {
                      return r.ordersBefore ? QJsonValue(r.ordersBefore->portfolioMs) : QJsonValue();
                  }}},
                {"probabilityOnlyEncodeBeforeMs",
                 {"bestOrderEncodeFreshMs", "its encode, fresh", Format::Ms,
                  [](const Row &r) {
                      return r.ordersFresh ? optionalValue(r.ordersFresh->bestMs) : QJsonValue();
                  }}},
                {"bestOrderEncodeFreshMs",
                 {"bestOrderEncodeBeforeMs", "its encode before", Format::Ms,
                  [](const Row &r) {
                      return r.ordersBefore ? optionalValue(r.ordersBefore->bestMs) : QJsonValue();
                  }}},
                {"bestOrderEncodeBeforeMs",
                 {"portfolioFactorFresh", "portfolio factor, fresh", Format::Factor,
                  [](const Row &r) {
                      return r.ordersFresh ? optionalValue(r.ordersFresh->factor()) : QJsonValue();
                  }}},
                {"portfolioFactorFresh",
                 {"portfolioFactorBefore", "portfolio factor before", Format::Factor,
                  [](const Row &r) {
                      // The factor comes from the baseline's own OrderCost, so both of its times
                      // belong to one build.
                      return r.ordersBefore ? optionalValue(r.ordersBefore->factor()) : QJsonValue();
                  }}},
            });
    };
    // Both versions are built on the first call, whichever is asked for, and kept until the
    // program ends. Callers may therefore hold the returned reference.
    static const std::vector<Column> plain = build(false);
    static const std::vector<Column> beside = build(true);
    return baseline ? beside : plain;
}

// Same members in the same order as Column, which lets boundedColumns and withColumnsAfter work on
// both. Only the row type of the value function differs.
struct TrainingColumn {
    const char *key;
    const char *header;
    Format format;
    std::function<QJsonValue(const TrainingRow &)> value;
};

// The keys here are mostly the headers themselves, spaces and all. They are used as anchors in
// trainingColumns, so a reworded key has to be changed there too.
const std::vector<TrainingColumn> &baseTrainingColumns()
{
    static const std::vector<TrainingColumn> table {
        {"tree", "tree", Format::Text, [](const TrainingRow &r) { return QJsonValue(r.tree); }},
        {"events", "events", Format::Count, [](const TrainingRow &r) { return QJsonValue(r.events); }},
        {"monotonic", "monotonic", Format::Text,
         [](const TrainingRow &r) {
             return QJsonValue(r.monotonic ? QStringLiteral("yes") : QStringLiteral("no"));
         }},
        {"fta-analyze", "fta-analyze", Format::Ms,
         [](const TrainingRow &r) { return optionalValue(r.fullMs); }},
        {"outcome", "outcome", Format::Text, [](const TrainingRow &r) { return QJsonValue(r.fullOutcome); }},
        {"other tool", "other tool", Format::Ms,
         [](const TrainingRow &r) { return optionalValue(r.otherMs); }},
        {"ratio", "ratio", Format::Factor,
         [](const TrainingRow &r) {
             // Time of this program over that of the other tool, so below 1 means faster: 30 ms
             // against 20 ms gives 1.50. With either time missing there is no ratio.
             return r.otherMs && r.fullMs ? QJsonValue(*r.fullMs / *r.otherMs) : QJsonValue();
         }},
        {"target", "target", Format::Ms, [](const TrainingRow &r) { return optionalValue(r.targetMs()); }},
        {"time", "time", Format::Text, [](const TrainingRow &r) { return verdict(r.timeMet()); }},
        {"p-only", "p-only", Format::Ms,
         [](const TrainingRow &r) { return optionalValue(r.probabilityOnlyMs); }},
        {"p-only outcome", "p-only outcome", Format::Text,
         [](const TrainingRow &r) { return QJsonValue(r.probabilityOnlyOutcome); }},
        {"p-only MiB", "p-only MiB", Format::MiB,
         [](const TrainingRow &r) { return optionalValue(r.probabilityOnlyPeakBytes); }},
        {"p-only target", "p-only target", Format::Text,
         [](const TrainingRow &r) { return verdict(r.probabilityOnlyMet()); }},
        {"order", "order", Format::Text,
         [](const TrainingRow &r) {
             // An empty order name becomes null, so the cell shows a dash instead of nothing.
             return r.orders && !r.orders->order.isEmpty() ? QJsonValue(r.orders->order) : QJsonValue();
         }},
        {"p-only encode", "p-only encode", Format::Ms,
         [](const TrainingRow &r) { return r.orders ? QJsonValue(r.orders->portfolioMs) : QJsonValue(); }},
        {"best order", "best order", Format::Text,
         [](const TrainingRow &r) {
             return r.orders && r.orders->bestOrder ? QJsonValue(*r.orders->bestOrder) : QJsonValue();
         }},
        {"its encode", "its encode", Format::Ms,
         [](const TrainingRow &r) { return r.orders ? optionalValue(r.orders->bestMs) : QJsonValue(); }},
        {"portfolio factor", "portfolio factor", Format::Factor,
         [](const TrainingRow &r) { return r.orders ? optionalValue(r.orders->factor()) : QJsonValue(); }},
        {"check", "check", Format::Text,
         [](const TrainingRow &r) {
             // The reasons go into the cell itself: two failures a and b read "FAIL: a; b".
             // humanCell later escapes a pipe among them.
             return QJsonValue(r.failures.isEmpty()
                                   ? QStringLiteral("pass")
                                   : QStringLiteral("FAIL: ") + r.failures.join(QStringLiteral("; ")));
         }},
    };
    return table;
}

// Works as columns() does for the benchmark rows, with one addition: the check column is taken off
// and put back around the bounded columns.
const std::vector<TrainingColumn> &trainingColumns(bool baseline)
{
    static const auto build = [](bool before) {
        std::vector<TrainingColumn> table = baseTrainingColumns();
        // The check stays last.
        const TrainingColumn check = table.back();
        // The copy has to be made before the pop, since a reference to back() would dangle
        // afterwards. This also relies on the check being the last entry of baseTrainingColumns; a
        // column added behind it there would be moved in its place.
        table.pop_back();
        for (const TrainingColumn &column : boundedColumns<TrainingRow, TrainingColumn>())
            table.push_back(column);
        table.push_back(check);
        if (!before)
            return table;
        // The same scheme as for the benchmark table: two pairs with base anchors, then a chain of
        // six that begins at "portfolio factor". No pair anchors on "check", so that column keeps
        // its place, provided that each anchor is found.
        return withColumnsAfter<TrainingColumn>(
            table,
            {
                {"fta-analyze",
                 {"fta-analyze before", "fta-analyze before", Format::Ms,
                  [](const TrainingRow &r) { return optionalValue(r.fullBeforeMs); }}},
                {"p-only",
                 {"p-only before", "p-only before", Format::Ms,
                  [](const TrainingRow &r) { return optionalValue(r.probabilityOnlyBeforeMs); }}},
                {"portfolio factor",
                 {"p-only encode, fresh", "p-only encode, fresh", Format::Ms,
                  [](const TrainingRow &r) {
                      // Fresh-process timing of this build, to be read against the "before" column
                      // that follows it; both were measured the same way.
                      return r.ordersFresh ? QJsonValue(r.ordersFresh->portfolioMs) : QJsonValue();
                  }}},
                {"p-only encode, fresh",
                 {"p-only encode before", "p-only encode before", Format::Ms,
                  [](const TrainingRow &r) {
                      return r.ordersBefore ? QJsonValue(r.ordersBefore->portfolioMs) : QJsonValue();
                  }}},
                {"p-only encode before",
                 {"its encode, fresh", "its encode, fresh", Format::Ms,
                  [](const TrainingRow &r) {
                      return r.ordersFresh ? optionalValue(r.ordersFresh->bestMs) : QJsonValue();
                  }}},
                {"its encode, fresh",
                 {"its encode before", "its encode before", Format::Ms,
                  [](const TrainingRow &r) {
                      return r.ordersBefore ? optionalValue(r.ordersBefore->bestMs) : QJsonValue();
                  }}},
                {"its encode before",
                 {"portfolio factor, fresh", "portfolio factor, fresh", Format::Factor,
                  [](const TrainingRow &r) {
                      return r.ordersFresh ? optionalValue(r.ordersFresh->factor()) : QJsonValue();
                  }}},
                {"portfolio factor, fresh",
                 {"portfolio factor before", "portfolio factor before", Format::Factor,
                  [](const TrainingRow &r) {
                      return r.ordersBefore ? optionalValue(r.ordersBefore->factor()) : QJsonValue();
                  }}},
            });
    };
    static const std::vector<TrainingColumn> plain = build(false);
    static const std::vector<TrainingColumn> beside = build(true);
    return baseline ? beside : plain;
}

// Turns a raw value into the text of one Markdown cell. The rounding is for reading only;
// csvReport and jsonReport go back to the raw value.
QString humanCell(Format format, const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("–");
    switch (format) {
    case Format::Text:
        // An unescaped pipe in an outcome or a failure text would end the cell and shift the rest
        // of the row by one column.
        return value.toString().replace(QLatin1Char('|'), QLatin1String("\\|"));
    case Format::Count:
        // Goes through qint64 because QString::number on a double switches to an exponent: 1234567
        // would come out as 1.23457e+06.
        return QString::number(qint64(value.toDouble()));
    case Format::Ms:
        return QString::number(value.toDouble(), 'f', 1);
    case Format::MiB:
        // The raw value is in bytes: 1572864 / 1048576 is printed as 1.5.
        return QString::number(value.toDouble() / (1 << 20), 'f', 1);
    case Format::Factor:
        return QString::number(value.toDouble(), 'f', 2);
    case Format::Probability:
        // Six significant digits, so small probabilities keep their leading figures:
        // 0.000123456789 becomes 0.000123457, where a fixed number of decimals could leave 0.
        return QString::number(value.toDouble(), 'g', 6);
    case Format::Share:
        // A relative width can span many powers of ten, hence the exponent form: 0.0123 becomes
        // 1.23e-02.
        return QString::number(value.toDouble(), 'e', 2);
    }
    return {};
}

// How the encodings were timed: in process, or (beside a baseline, the same way for both builds) in fresh
// fta-analyze --stats processes.
QString encodingsTimed(bool fresh)
{
    // The wording goes into the verdict line, so that a reader can tell which kind of timing the
    // factor rests on. It must match the OrderCost member that the caller passes to
    // portfolioVerdict.
    return fresh ? QStringLiteral("probabilities alone, fresh fta-analyze --stats processes, the two "
                                  "builds alternating")
                 : QStringLiteral("probabilities alone, in process");
}

// The portfolio's encoding against the best single order's, over the rows that have both.
template<typename R>
QString portfolioVerdict(const std::vector<R> &rows, std::optional<OrderCost> R::*orders, const QString &who,
                         bool baseline)
{
    // Works for benchmark and training rows alike; the member pointer says which of the three sets
    // of encodings is judged. R needs `tree` and that member.
    QStringList over;
    int judged = 0;
    double worst = 0;
    for (const R &row : rows) {
        const std::optional<OrderCost> &cost = row.*orders;
        // A row without encodings, or with too little to form a factor, is left out of both
        // numbers of "x of y trees" instead of counting as a miss.
        if (!cost || !cost->factor())
            continue;
        ++judged;
        // Tracks the worst factor over the judged rows, including those within the limit, so the
        // line shows how much room is left.
        worst = std::max(worst, *cost->factor());
        // A factor equal to the limit still passes. A tree over it is listed with its factor, as
        // in "name 1.75".
        if (*cost->factor() > kPortfolioFactorLimit)
            over << QStringLiteral("%1 %2").arg(row.tree).arg(*cost->factor(), 0, 'f', 2);
    }
    // arg() fills the lowest-numbered marker that is left, so %6 and %7 at the front are filled
    // last, by the two-string call at the end. Adding a marker means renumbering or moving the
    // calls with it.
    return QStringLiteral("%6 portfolio's encoding (%7) within %1 × the best order's alone: %2 of %3 trees "
                          "(worst %4)%5")
        .arg(kPortfolioFactorLimit)
        .arg(judged - over.size())
        .arg(judged)
        .arg(worst, 0, 'f', 2)
        .arg(over.isEmpty() ? QString() : QStringLiteral("; over: ") + over.join(QStringLiteral(", ")))
        .arg(who, encodingsTimed(baseline));
}

QString verdictOf(const QStringList &failed)
{
    // The names of the failed trees go into the verdict itself, as in "not met (a, b)"; an empty
    // list is what "met" means.
    return failed.isEmpty() ? QStringLiteral("met")
                            : QStringLiteral("not met (%1)").arg(failed.join(QStringLiteral(", ")));
}

// The rows whose whole job took more than the allowed share longer than the baseline's, against the rows
// that have both times.
template<typename R>
QString slowerThanBefore(const std::vector<R> &rows, std::optional<double> R::*after,
                         std::optional<double> R::*before, const QString &what)
{
    // `after` and `before` name two time members of the same row, so one function compares whole
    // jobs as well as HTTP times.
    QStringList slower;
    int judged = 0;
    for (const R &row : rows) {
        // Both times are needed, and a baseline of zero or less is skipped because it is the
        // divisor below.
        if (!(row.*after) || !(row.*before) || *(row.*before) <= 0)
            continue;
        ++judged;
        // Relative change against the baseline: 120 ms after 100 ms gives 120 / 100 - 1 = 0.2,
        // listed as "+20 %". A tree that became faster has a negative change and is counted as
        // judged, but not listed.
        const double change = *(row.*after) / *(row.*before) - 1;
        if (change > kSlowerThanBeforeLimit)
            slower << QStringLiteral("%1 +%2 %").arg(row.tree).arg(100 * change, 0, 'f', 0);
    }
    // The names are appended outside the arg() chain, so their text is not searched for markers.
    // The line gives the number of slower trees, not of those that held.
    return QStringLiteral("%1: no tree more than %2 % slower than before (median): %3; %4 of %5 trees were")
               .arg(what)
               .arg(100 * kSlowerThanBeforeLimit)
               .arg(slower.isEmpty() ? QStringLiteral("met") : QStringLiteral("not met"))
               .arg(slower.size())
               .arg(judged)
        + (slower.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(slower.join(QStringLiteral(", "))));
}

// Every interval of the {"method": "auto"} jobs against the top probabilities the reference gives.
template<typename R> QString soundnessVerdict(const std::vector<R> &rows)
{
    // Rows with no {"method": "auto"} job, or whose interval was not judged, stay out of both
    // counts. Here `sound` is read as an optional: first whether there is a verdict, then what it
    // is.
    QStringList unsound;
    int judged = 0;
    for (const R &row : rows) {
        if (!row.bounded || !row.bounded->sound)
            continue;
        ++judged;
        if (!*row.bounded->sound)
            unsound << row.tree;
    }
    // With 50 rows judged and 1 unsound the line reads "49 of 50 trees sound; not met (UNSOUND:
    // name)".
    return QStringLiteral("Every interval of {\"method\": \"auto\"} holds the top probability of "
                          "expected.json (relative tolerance %1): %2 of %3 trees sound; %4")
        .arg(kBoundsTolerance)
        .arg(judged - unsound.size())
        .arg(judged)
        .arg(unsound.isEmpty()
                 ? QStringLiteral("met")
                 : QStringLiteral("not met (UNSOUND: %1)").arg(unsound.join(QStringLiteral(", "))));
}

QString boundedFigures(const BoundedRun &run)
{
    return QStringLiteral("%1, %2 s, width %3, %4 MiB")
        .arg(run.outcome)
        .arg(run.ms ? QString::number(*run.ms / 1000, 'f', 2) : QStringLiteral("–"))
        .arg(run.width() ? QString::number(*run.width(), 'e', 2) : QStringLiteral("–"))
        .arg(run.peakBytes ? QString::number(double(*run.peakBytes) / (1 << 20), 'f', 0)
                           : QStringLiteral("–"));
}

// The verdicts on the performance targets, one line each.
QStringList summary(const std::vector<Row> &rows, bool baseline)
{
    // One pass over the rows gathers the failures per target; the lines are put together
    // afterwards. markdownReport prints them as a list and jsonReport stores the same sentences
    // under "targets".
    QStringList lines;
    QStringList slow, heavy, unsound, oversizedBad, probabilityOnlyBad, primeBad;
    int judged = 0;
    int primeJudged = 0;
    double slowestEncode = 0;
    QString slowestEncodeTree;
    for (const Row &row : rows) {
        // A row without a verdict on time is not judged at all. With 40 judged and 3 slow, the
        // line below says "37 of 40 trees".
        if (row.timeMet()) {
            ++judged;
            if (!*row.timeMet())
                slow << row.tree;
        }
        // A missing memory figure passes here. Compare the probability-only test further down,
        // where a missing verdict counts against the tree.
        if (row.memoryMet() && !*row.memoryMet())
            heavy << row.tree;
        if (!row.failures.isEmpty())
            unsound << row.tree;
        // The bound is for trees that can be answered; the oversized ones are judged by how they end.
        if (row.stages && !row.oversized && row.stages->encodeMs >= slowestEncode) {
            // The comparison is >=, so a first encode time of 0 still sets the tree's name, and of
            // two equal times the later row is named.
            slowestEncode = row.stages->encodeMs;
            slowestEncodeTree = row.tree;
        }
        // An oversized tree has to meet three conditions at once: no failed check, a time verdict
        // of true, and "ok" from the service afterwards. An empty time verdict differs from
        // optional(true) and so counts as a miss.
        if (row.oversized
            && (!row.failures.isEmpty() || row.timeMet() != std::optional(true)
                || row.after != QLatin1String("ok")))
            oversizedBad << row.tree;
        // Comparing with optional(true) makes an empty verdict a failure too: the target covers
        // the whole set, so a tree that was not measured cannot pass.
        if (row.probabilityOnlyMet() != std::optional(true))
            probabilityOnlyBad << row.tree;
        // primeTargetMs marks the trees for which there is something to compare. Being in time is
        // not enough: the outcome must be "answer" and primeFailed must not be set.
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
    // The limit itself does not pass, unlike the limits below that are tested with <=.
    lines << QStringLiteral("Encoding under %1 ms on every tree that can be answered: %2 (slowest %3 ms, %4)")
                 .arg(kEncodeLimitMs)
                 .arg(slowestEncode < kEncodeLimitMs ? QStringLiteral("met") : QStringLiteral("not met"))
                 .arg(slowestEncode, 0, 'f', 1)
                 .arg(slowestEncodeTree);
    // These targets belong to single trees known by name. If the tree is not among the rows, or
    // its figure is missing, the line is left out rather than reported as not met.
    for (const Row &row : rows) {
        if (row.tree == QLatin1String("elf9601") && row.cliMs) {
            lines << QStringLiteral("elf9601 as a whole fta-analyze job within %1 ms: %2 (%3 ms)")
                         .arg(kElfAnalyzeLimitMs)
                         .arg(*row.cliMs <= kElfAnalyzeLimitMs ? QStringLiteral("met")
                                                               : QStringLiteral("not met"))
                         .arg(*row.cliMs, 0, 'f', 1);
        }
        if (row.tree == QLatin1String("jbd9601") && row.uncertaintyMs) {
            // A missing two-core time is replaced by the limit plus 1, which fails the test, so
            // the target cannot be met on half the measurements. In the printed line the same gap
            // shows as -1.0.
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
            // Three figures decide: the samples on the available cores, the samples on two cores
            // and the curve. The SIL time is printed with them but takes no part in the verdict,
            // and a missing one shows as -1.0.
            const bool met = *row.sharedRatesMs <= kUncertaintyLimitMs
                && row.sharedRatesTwoCoresMs.value_or(kUncertaintyTwoCoresLimitMs + 1)
                    <= kUncertaintyTwoCoresLimitMs
                && *row.curveMs <= kUncertaintyLimitMs;
            // %1 stands twice in this text; arg() replaces both with one call, so the second use
            // needs no argument of its own.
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
            // The two times cover different things: totalMs is the analysis alone, cliMs the whole
            // process with its start. Both must hold.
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
    lines << portfolioVerdict(rows, &Row::orders, QStringLiteral("The"), false);
    // The shift by 30 turns bytes into whole GiB: 2147483648 >> 30 is 2. A limit that is not a
    // multiple of 1 GiB would be printed rounded down.
    lines << QStringLiteral(
                 "Probability only ({\"cutSets\": \"none\"}) on every tree: an answer over HTTP in "
                 "under %1 s, fta-analyze under %2 GiB, the top probability of expected.json: %3")
                 .arg(kProbabilityOnlyLimitMs / 1000)
                 .arg(kProbabilityOnlyLimitBytes >> 30)
                 .arg(verdictText(probabilityOnlyBad));
    // Points into `rows`, which is not changed here. It stays null for an empty list, which is why
    // it is tested before use.
    const Row *largest = nullptr;
    for (const Row &row : rows) {
        // The strict comparison keeps the first of several trees with the same number of events.
        if (!largest || row.events > largest->events)
            largest = &row;
    }
    if (largest && largest->exportMs && largest->importMs) {
        // Export and import are held to the limit separately, not as a sum.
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
    // Without a tree that has a prime target the line would read "met" on 0 trees, so it is left
    // out.
    if (primeJudged > 0)
        lines
            << QStringLiteral(
                   "Prime implicants (fta-analyze --options '{\"cutSets\": \"prime\", \"maxOrder\": 20}') "
                   "on the %1 trees the reference lists them for, with its counts per size, within half its "
                   "time or %2 ms: %3")
                   .arg(primeJudged)
                   .arg(kPrimeFloorMs)
                   .arg(verdictText(primeBad));
    for (const Row &row : rows) {
        if (row.tree != QLatin1String("nus9601") || !row.bounded)
            continue;
        // width() is tested before it is dereferenced; an answer without an interval fails. A
        // width equal to the limit passes.
        const bool met
            = row.bounded->inTime() && row.bounded->width() && *row.bounded->width() <= kBoundedWidthLimit;
        lines << QStringLiteral(
                     "nus9601 with {\"method\": \"auto\"} as a whole fta-analyze job: an answer within "
                     "%1 s and %2 GiB whose interval is at most %3 % of its upper bound wide: %4 (%5)")
                     .arg(kBoundedLimitMs / 1000)
                     .arg(kBoundedLimitBytes >> 30)
                     .arg(100 * kBoundedWidthLimit)
                     .arg(met ? QStringLiteral("met") : QStringLiteral("not met"))
                     .arg(boundedFigures(*row.bounded));
    }
    lines << soundnessVerdict(rows);
    // These lines need the figures of the second build. The two portfolio verdicts use the
    // fresh-process encodings of both builds, so that they can be compared with each other,
    // whereas the earlier one rests on the in-process times.
    if (baseline) {
        lines << slowerThanBefore(rows, &Row::cliMs, &Row::cliBeforeMs,
                                  QStringLiteral("Against the baseline, fta-analyze FILE as a whole job"));
        lines << slowerThanBefore(rows, &Row::probabilityOnlyMs, &Row::probabilityOnlyBeforeMs,
                                  QStringLiteral("Against the baseline, probability only over HTTP"));
        lines << portfolioVerdict(rows, &Row::ordersFresh, QStringLiteral("This build's"), true);
        lines << portfolioVerdict(rows, &Row::ordersBefore, QStringLiteral("The baseline's"), true);
    }
    return lines;
}

} // namespace

// Collects what the head of the report says about the machine. What the system does not tell keeps
// the default that RunInfo gives it; an empty processor name is printed as "unknown processor".
RunInfo describeRun(int runs, const QString &treeDirectory)
{
    RunInfo run;
    run.runs = runs;
    run.treeDirectory = QDir::cleanPath(treeDirectory);
    const QDateTime now = QDateTime::currentDateTime();
    // Qt's ISODate form of a plain local time carries no offset. Converting to a fixed offset
    // first adds one, such as +02:00, and the time can be compared between machines.
    run.date = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    // May be 0, which the standard library uses for "not known". It can also differ from nproc
    // below, for instance when the process is bound to some of the processors.
    run.hardwareConcurrency = std::thread::hardware_concurrency();
    cpu_set_t affinity;
    // What nproc prints: the processors this process may run on.
    if (sched_getaffinity(0, sizeof affinity, &affinity) == 0)
        run.nproc = CPU_COUNT(&affinity);
    // A Linux file. Where it cannot be opened or has no "model name" line, `cpu` stays as it was.
    QFile cpuInfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuInfo.open(QIODevice::ReadOnly)) {
        // Read in one go because files under /proc report a size of 0, on which a loop testing
        // atEnd() may stop before the first line.
        for (const QByteArray &line : cpuInfo.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                // The line has the form "model name : text"; what follows the first colon is kept
                // without the surrounding blanks. The file repeats the entry for each processor,
                // so the first one is enough.
                run.cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    return run;
}

// Puts the report together from top to bottom: facts about the run, the table, then the verdicts
// of summary(). A non-empty `baseline` switches on the extra columns, their explanation and the
// extra verdicts together.
QString markdownReport(const std::vector<Row> &rows, const RunInfo &run, const QString &baseline)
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
    out += QStringLiteral("- Trees: %1\n").arg(run.treeDirectory);
    out += QStringLiteral(
        "- auto … sound: fta-analyze --options '{\"method\": \"auto\"}' -o FILE as a whole job "
        "(median of the runs, one where a run takes 2 s or more): the time, the answer's "
        "bounds.method or the error, the sets listed, the interval, its width (upper - "
        "lower) / upper, the peak memory, and whether the interval holds the top "
        "probability of expected.json\n");
    if (!baseline.isEmpty())
        out += QStringLiteral("- before: the same runs with the programs of the baseline build %1, each run "
                              "right before this build's; the encodings of both builds side by side (\", "
                              "fresh\" and \"before\") come from fresh fta-analyze --stats processes (0.1 ms "
                              "steps), the only way a baseline's programs can be timed, where the other "
                              "encoding columns are timed in process\n")
                   .arg(QDir::cleanPath(baseline));
    out += QLatin1Char('\n');

    // Headings, rules and cells are taken from this one list, so they cannot differ in number or
    // order.
    const std::vector<Column> &table = columns(!baseline.isEmpty());
    QStringList headers, rules;
    for (const Column &column : table) {
        headers << QString::fromLatin1(column.header);
        // A rule ending in a colon aligns the column to the right, which lines up the numbers.
        rules << (column.format == Format::Text ? QStringLiteral("---") : QStringLiteral("---:"));
    }
    out += QStringLiteral("| ") + headers.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    out += QStringLiteral("|") + rules.join(QStringLiteral("|")) + QStringLiteral("|\n");
    for (const Row &row : rows) {
        QStringList cells;
        for (const Column &column : table)
            cells << humanCell(column.format, column.value(row));
        out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    }
    out += QStringLiteral("\n## Targets\n\n");
    for (const QString &line : summary(rows, !baseline.isEmpty()))
        out += QStringLiteral("- ") + line + QLatin1Char('\n');
    return out;
}

namespace {

// The prime implicants of the training trees whose reference lists them, with their verdict.
QString primeReport(const std::vector<TrainingRow> &rows, bool baseline)
{
    // The rows are gathered before the heading is written, because whether the section appears at
    // all is known only after the loop.
    QString table;
    QStringList bad;
    int judged = 0;
    for (const TrainingRow &row : rows) {
        // Only trees with a prime target belong to this section; the rest are neither shown nor
        // counted.
        if (!row.primeTargetMs)
            continue;
        ++judged;
        // The same test as in summary(): in time, ended with "answer", and no failed comparison.
        if (row.primeMet() != std::optional(true) || row.prime != QLatin1String("answer") || row.primeFailed)
            bad << row.tree;
        // %6 holds a whole extra cell with its closing pipe when there is a baseline, and nothing
        // otherwise. That keeps one row template for both tables; the two headings below must
        // agree with it, nine columns against eight. The outcome is escaped by hand here, as it
        // does not pass through humanCell.
        table += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |%6 %7 | %8 | %9 |\n")
                     .arg(row.tree)
                     .arg(row.events)
                     .arg(QString(row.prime).replace(QLatin1Char('|'), QLatin1String("\\|")))
                     .arg(humanCell(Format::Count, optionalValue(row.primeSets)))
                     .arg(humanCell(Format::Ms, optionalValue(row.primeMs)))
                     .arg(baseline ? QStringLiteral(" %1 |").arg(
                              humanCell(Format::Ms, optionalValue(row.primeBeforeMs)))
                                   : QString())
                     .arg(humanCell(Format::Ms, optionalValue(row.primeOtherMs)))
                     .arg(humanCell(Format::Ms, optionalValue(row.primeTargetMs)))
                     .arg(humanCell(Format::Text, verdict(row.primeMet())));
    }
    // An empty string adds nothing to the report, so a set without reference counts gets no empty
    // table.
    if (judged == 0)
        return {};
    QString out
        = QStringLiteral(
              "\n## Prime implicants\n\nThe training trees whose expected.json lists prime implicants "
              "(`primeImplicantsPerSize`): fta-analyze --options '{\"cutSets\": \"prime\", \"maxOrder\": "
              "20}' as a "
              "whole job (median of the runs), its counts per size checked against the reference's; target: "
              "half "
              "the reference tool's time (`otherToolPrimeSeconds`) or %1 ms, whichever is longer.\n\n")
              .arg(kPrimeFloorMs);
    out += baseline
        ? QStringLiteral("| tree | events | prime | prime sets | fta-analyze | before | other tool | "
                         "target | time |\n|---|---:|---|---:|---:|---:|---:|---:|---|\n")
        : QStringLiteral("| tree | events | prime | prime sets | fta-analyze | other tool | target | "
                         "time |\n|---|---:|---|---:|---:|---:|---:|---|\n");
    out += table;
    out += QStringLiteral(
               "\n- Prime implicants on the %1 trees the reference lists them for, with its counts per "
               "size, within half its time or %2 ms: %3\n")
               .arg(judged)
               .arg(kPrimeFloorMs)
               .arg(verdictOf(bad));
    return out;
}

} // namespace

// Formats the training table and judges it in the same loop, then writes the verdicts and appends
// the prime implicants. The text begins with a blank line, so it can follow the benchmark's
// report.
QString markdownTrainingReport(const std::vector<TrainingRow> &rows, const QString &treeDirectory,
                               const QString &baseline)
{
    const bool before = !baseline.isEmpty();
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
                          "--order); the portfolio factor is the ratio of the two\n");
    out += QStringLiteral("- auto … sound: fta-analyze --options '{\"method\": \"auto\"}' -o FILE, as in the "
                          "benchmark set's table\n");
    if (before)
        out += QStringLiteral("- before: the same runs with the programs of the baseline build %1, each run "
                              "right before this build's; the encodings side by side (\", fresh\" and "
                              "\"before\") from fresh fta-analyze --stats processes\n")
                   .arg(QDir::cleanPath(baseline));
    out += QLatin1Char('\n');
    const std::vector<TrainingColumn> &table = trainingColumns(before);
    QStringList headers, rules;
    for (const TrainingColumn &column : table) {
        headers << QString::fromLatin1(column.header);
        rules << (column.format == Format::Text ? QStringLiteral("---") : QStringLiteral("---:"));
    }
    out += QStringLiteral("| ") + headers.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    out += QStringLiteral("|") + rules.join(QStringLiteral("|")) + QStringLiteral("|\n");
    // The lists hold the trees that missed a target, by name; a verdict is "met" when its list is
    // empty.
    QStringList slow, probabilityOnlyBad, unsound, boundedLate, boundedWide;
    int judged = 0;
    int outgrown = 0;
    int outgrownMonotone = 0;
    for (const TrainingRow &row : rows) {
        QStringList cells;
        for (const TrainingColumn &column : table)
            cells << humanCell(column.format, column.value(row));
        out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
        if (row.timeMet()) {
            ++judged;
            if (!*row.timeMet())
                slow << row.tree;
        }
        // As in summary(), a tree without a verdict counts as a miss.
        if (row.probabilityOnlyMet() != std::optional(true))
            probabilityOnlyBad << row.tree;
        if (!row.failures.isEmpty())
            unsound << row.tree;
        // The comparison is exact, down to the full stop. If the outcome text changed, these trees
        // would drop out of the two {"method": "auto"} targets without notice, and both would read
        // "met" on 0 trees.
        if (row.fullOutcome == QLatin1String("Too many nodes.")) {
            ++outgrown;
            // A tree whose {"method": "auto"} job is missing counts as late, since there was no
            // answer in time.
            if (!row.bounded || !row.bounded->inTime())
                boundedLate << row.tree;
            if (row.monotonic) {
                ++outgrownMonotone;
                // The width is judged for monotone trees only. A missing interval is a miss as
                // well and is listed as "no interval", while a width over the limit is listed with
                // its value.
                if (!row.bounded || !row.bounded->width() || *row.bounded->width() > kBoundedWidthLimit)
                    boundedWide << QStringLiteral("%1 %2").arg(
                        row.tree,
                        row.bounded && row.bounded->width() ? QString::number(*row.bounded->width(), 'e', 2)
                                                            : QStringLiteral("no interval"));
            }
        }
    }
    out += QStringLiteral("\n## Training targets\n\n");
    out += QStringLiteral("- Where the other tool finished, within the target: %1 of %2 trees; %3\n")
               .arg(judged - slow.size())
               .arg(judged)
               .arg(verdictOf(slow));
    out += QStringLiteral("- Probability only on every tree: %1\n").arg(verdictOf(probabilityOnlyBad));
    // The verdict arrives as finished text and goes in with a single arg(), so per cent signs and
    // figures in it are not taken for markers.
    out += QStringLiteral("- %1\n").arg(
        portfolioVerdict(rows, &TrainingRow::orders, QStringLiteral("The"), false));
    out += QStringLiteral("- Answers match expected.json where it has them: %1\n").arg(verdictOf(unsound));
    out += QStringLiteral(
               "- The trees that end \"Too many nodes.\" without options (%1), with {\"method\": \"auto\"}: "
               "an answer within %2 s and %3 GiB: %4\n")
               .arg(outgrown)
               .arg(kBoundedLimitMs / 1000)
               .arg(kBoundedLimitBytes >> 30)
               .arg(verdictOf(boundedLate));
    // %1 is used twice, for the number of monotone trees in the heading and again in "%3 of %1".
    // With 12 such trees and 2 too wide it ends "10 of 12; not met (…)".
    out += QStringLiteral(
               "- Of those, the monotone ones (%1) with an interval at most %2 % of its upper bound wide: "
               "%3 of %1; %4\n")
               .arg(outgrownMonotone)
               .arg(100 * kBoundedWidthLimit)
               .arg(outgrownMonotone - boundedWide.size())
               .arg(verdictOf(boundedWide));
    out += QStringLiteral("- %1\n").arg(soundnessVerdict(rows));
    // The same four comparisons as in the benchmark's summary, drawn from the training rows' own
    // members.
    if (before) {
        out += QStringLiteral("- %1\n").arg(
            slowerThanBefore(rows, &TrainingRow::fullMs, &TrainingRow::fullBeforeMs,
                             QStringLiteral("Against the baseline, the whole job")));
        out += QStringLiteral("- %1\n").arg(
            slowerThanBefore(rows, &TrainingRow::probabilityOnlyMs, &TrainingRow::probabilityOnlyBeforeMs,
                             QStringLiteral("Against the baseline, probability only")));
        out += QStringLiteral("- %1\n").arg(
            portfolioVerdict(rows, &TrainingRow::ordersFresh, QStringLiteral("This build's"), true));
        out += QStringLiteral("- %1\n").arg(
            portfolioVerdict(rows, &TrainingRow::ordersBefore, QStringLiteral("The baseline's"), true));
    }
    // Comes after the targets because it brings its own heading, table and verdict; it is empty if
    // no tree has a prime target.
    return out + primeReport(rows, before);
}

// One heading line of keys, then one line per tree in the order of the columns. Values are raw, in
// milliseconds and bytes, without the rounding of the Markdown table.
QString csvReport(const std::vector<Row> &rows, bool baseline)
{
    // Takes its argument by value because replace() changes it. Text with a comma or a quote is
    // wrapped in quotes and its own quotes are doubled: a "b", c becomes "a ""b"", c".
    const auto quoted = [](QString text) {
        if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')))
            return text;
        return QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    };
    const std::vector<Column> &table = columns(baseline);
    QStringList keys;
    for (const Column &column : table)
        keys << QString::fromLatin1(column.key);
    QString out = keys.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (const Row &row : rows) {
        QStringList cells;
        for (const Column &column : table) {
            const QJsonValue value = column.value(row);
            // Twelve significant digits, so a count of up to twelve digits is printed in full and
            // not with an exponent. Null is not a double, and its toString() is empty, which
            // leaves the cell empty.
            cells << (value.isDouble() ? QString::number(value.toDouble(), 'g', 12)
                                       : quoted(value.toString()));
        }
        out += cells.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return out;
}

// The objects under "trees" use the column keys, with null where there is no figure. QJsonObject
// sorts its keys, so the column order is not kept; readers have to go by name.
QString jsonReport(const std::vector<Row> &rows, const RunInfo &run, bool baseline)
{
    QJsonArray trees;
    for (const Row &row : rows) {
        QJsonObject object;
        for (const Column &column : columns(baseline))
            object.insert(QString::fromLatin1(column.key), column.value(row));
        trees.append(object);
    }
    // The "targets" are the sentences of the Markdown report, meant for reading; a script that
    // wants the verdicts should take them from columns such as "time" or "memory" instead.
    const QJsonObject report {
        {QStringLiteral("date"), run.date},
        {QStringLiteral("cpu"), run.cpu},
        {QStringLiteral("hardwareConcurrency"), int(run.hardwareConcurrency)},
        {QStringLiteral("nproc"), run.nproc},
        {QStringLiteral("build"), QStringLiteral(FTA_BENCH_BUILD_TYPE)},
        {QStringLiteral("runs"), run.runs},
        {QStringLiteral("trees"), trees},
        {QStringLiteral("targets"), QJsonArray::fromStringList(summary(rows, baseline))},
    };
    return QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented));
}
