// The text report, the CSV lists, the model's description and the ranking of the cut sets.
#include "analysisreport.h"

#include "analysisstats.h"
#include "reportparts.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <queue>

using namespace reportparts;

namespace {

// The CSV writer hands its text to the device in pieces of about this size.
constexpr qsizetype kCsvChunkBytes = 1 << 16;

// Columns padded to their widest cell; the first `leftColumns` left-aligned, the others right-aligned but
// the last, which is text left as it is.
class TextTable
{
public:
    // The header becomes row 0 and fixes the number of columns: text() sizes its width list by it,
    // so no later row may hold more cells. A shorter row is allowed; its own final cell then
    // counts as the last one and is left unpadded.
    TextTable(QStringList header, int leftColumns) : leftColumns(leftColumns) { rows.append(header); }
    void add(QStringList row) { rows.append(std::move(row)); }

    // Two passes: the first finds the widest cell of each column, the second pads to it, with two
    // blanks between columns. With no left columns, the header "#", "order", "events" and the row
    // "10", "2", "A B" give widths 2, 5 and 6: the "2" gets four blanks in front and ends under
    // the "r" of "order", while "A B" stays as it is.
    QString text(const QString &indent) const
    {
        std::vector<qsizetype> width(std::size_t(rows.first().size()), 0);
        for (const QStringList &row : rows) {
            for (qsizetype c = 0; c < row.size(); ++c)
                width[std::size_t(c)] = std::max(width[std::size_t(c)], row.at(c).size());
        }
        QString out;
        for (const QStringList &row : rows) {
            QString line = indent;
            for (qsizetype c = 0; c < row.size(); ++c) {
                if (c > 0)
                    line += QStringLiteral("  ");
                const bool last = c + 1 == row.size();
                if (last)
                    line += row.at(c);
                else if (c < leftColumns)
                    line += row.at(c).leftJustified(width[std::size_t(c)]);
                else
                    line += row.at(c).rightJustified(width[std::size_t(c)]);
            }
            // An empty last cell would leave its separator behind, and a header of empty cells its
            // indent as well. Stripped here, such a header becomes an empty line, which
            // writeTextReport drops by taking the text after the first line break.
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
            out += line + QLatin1Char('\n');
        }
        return out;
    }

private:
    QList<QStringList> rows;
    int leftColumns;
};

// A field as CSV writes it: quoted when it holds a comma, a quote or a line break.
QByteArray csvField(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n') && !bytes.contains('\r'))
        return bytes;
    // Inner quotes are doubled before the outer pair goes on; in the other order the enclosing
    // quotes would be doubled too. The text say "hi" becomes "say ""hi""".
    bytes.replace("\"", "\"\"");
    return '"' + bytes + '"';
}

// The shortest text that reads back as the same double; empty for NaN, "inf" for an unbounded value.
void appendNumber(QByteArray &out, double value)
{
    // Nothing is appended for NaN, but the callers still write their commas, so the later columns
    // keep their places.
    if (std::isnan(value))
        return;
    if (std::isinf(value)) {
        out.append(value > 0 ? "inf" : "-inf");
        return;
    }
    // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars
    // ignores the locale, so the decimal separator stays a point, which a comma-separated list
    // depends on. It writes no terminating zero, hence the length taken from written.ptr. 3.0
    // comes out as "3".
    char buffer[32];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, int(written.ptr - buffer));
}

// Gathers whole rows in one buffer and passes them on in large pieces, so the full text of a long
// list is not held in memory. Callers append fields to line() and close each row with endLine().
// The device is held by reference and must outlive this object, since the destructor still writes
// to it.
class CsvOut
{
public:
    // The size is tested at row ends only, so the 4096 spare bytes leave room for the row that
    // carries the buffer past the threshold.
    explicit CsvOut(QIODevice &device) : device(device) { buffer.reserve(kCsvChunkBytes + 4096); }
    ~CsvOut() { flush(); }
    // This is the shared buffer, not the current row alone: text of earlier rows may still be in
    // it. Callers append to it and must not clear it or read it as one row.
    QByteArray &line() { return buffer; }
    void endLine()
    {
        buffer.append('\n');
        if (buffer.size() >= kCsvChunkBytes)
            flush();
    }
    void flush()
    {
        device.write(buffer);
        buffer.clear();
    }

private:
    QIODevice &device;
    QByteArray buffer;
};

// A literal may recur in many sets, so its UTF-8 form, its need for quotes and its probability are
// prepared once and looked up by index in the loop. Rows follow the list's own order, not the
// ranking of rankCutSets, and none is left out.
void writeCutSetsCsv(QIODevice &device, const AnalysisResult &result)
{
    const std::vector<double> literalProbability = literalProbabilities(result);
    std::vector<QByteArray> literalField;
    std::vector<bool> quoted;
    literalField.reserve(result.cutSets.literalText.size());
    for (const QString &literal : result.cutSets.literalText) {
        literalField.push_back(literal.toUtf8());
        // csvField changes a text just when it has to quote it, so a difference marks a literal
        // that forces quotes round the whole events field.
        quoted.push_back(csvField(literal) != literalField.back());
    }
    const double top = result.topEvent.probability;
    CsvOut out(device);
    out.line().append("order,probability,contribution,events");
    out.endLine();
    const CutSetList &sets = result.cutSets;
    QByteArray events;
    for (std::size_t set = 0; set < sets.size(); ++set) {
        // The sets share one flat array of literal indices; a set occupies begin(set) up to, but
        // not including, ends[set]. An empty range gives order 0, probability 1 and an empty
        // events field.
        const std::uint32_t *first = sets.literals.data() + sets.begin(set);
        const std::uint32_t *last = sets.literals.data() + sets.ends[set];
        double probability = 1.0;
        bool quote = false;
        for (const std::uint32_t *literal = first; literal != last; ++literal) {
            probability *= literalProbability[*literal];
            quote = quote || quoted[*literal];
        }
        QByteArray &line = out.line();
        appendNumber(line, double(last - first));
        line.append(',');
        appendNumber(line, probability);
        line.append(',');
        // Without a positive top probability there is no ratio to give: the field stays empty and
        // the comma after it is still written.
        if (top > 0)
            appendNumber(line, probability / top);
        line.append(',');
        // Events are separated by blanks: one field, quoted where a serial asks for it.
        QByteArray &field = quote ? events : line;
        if (quote)
            events.clear();
        for (const std::uint32_t *literal = first; literal != last; ++literal) {
            if (literal != first)
                field.append(' ');
            field.append(literalField[*literal]);
        }
        if (quote)
            line.append(csvField(QString::fromUtf8(events)));
        out.endLine();
    }
}

void writeImportanceCsv(QIODevice &device, const AnalysisResult &result)
{
    // The row limit is the number of events, so the limit of the text report does not apply here.
    // row.event is an index into result.events, which supplies the serial, the description and the
    // probability.
    const ImportanceTable table = importanceTable(result, result.events.size());
    CsvOut out(device);
    out.line().append("eventSn,eventDescription,probability,fussellVesely,birnbaum,criticality,structural");
    // The same flag adds the two columns to the header here and to the rows below; if the tests
    // differed, rows and header would no longer match.
    if (table.riskWorth)
        out.line().append(",riskAchievementWorth,riskReductionWorth");
    out.endLine();
    for (const ImportanceRow &row : table.rows) {
        const EventInfo &info = result.events[std::size_t(row.event)];
        QByteArray &line = out.line();
        line.append(csvField(info.eventSn));
        line.append(',');
        line.append(csvField(info.eventDescription));
        for (double value :
             {info.probability, row.fussellVesely, row.birnbaum, row.criticality, row.structural}) {
            line.append(',');
            appendNumber(line, value);
        }
        if (table.riskWorth) {
            for (double value : {row.achievementWorth, row.reductionWorth}) {
                line.append(',');
                appendNumber(line, value);
            }
        }
        out.endLine();
    }
}

void writeProbabilitiesCsv(QIODevice &device, const AnalysisResult &result)
{
    CsvOut out(device);
    out.line().append("eventSn,eventDescription,eventType,probability");
    out.endLine();
    for (const EventProbabilityRecord &record : result.eventProbabilities) {
        QByteArray &line = out.line();
        line.append(csvField(record.eventSn));
        line.append(',');
        line.append(csvField(record.eventDescription));
        line.append(',');
        line.append(csvField(record.eventType));
        line.append(',');
        appendNumber(line, record.probability);
        out.endLine();
    }
}

// Statistics first, then one row per quantile and per histogram bin.
void writeUncertaintyCsv(QIODevice &device, const QJsonObject &uncertainty)
{
    // Four columns serve three kinds of row: statistics and quantiles leave lower and upper empty,
    // histogram bins fill them.
    CsvOut out(device);
    out.line().append("statistic,value,lower,upper");
    out.endLine();
    for (const char *key : {"samples", "seed", "clamped", "mean", "standardDeviation", "errorFactor"}) {
        out.line().append(key);
        out.line().append(',');
        const QJsonValue value = uncertainty.value(QLatin1String(key));
        // JSON has no infinity, so an unbounded statistic cannot arrive as a number. Whatever is
        // not a number here, a missing key included, is written as inf.
        appendNumber(out.line(),
                     value.isDouble() ? value.toDouble() : std::numeric_limits<double>::infinity());
        out.line().append(",,");
        out.endLine();
    }
    for (const QJsonValue &entry : uncertainty.value(QStringLiteral("quantiles")).toArray()) {
        const QJsonObject quantile = entry.toObject();
        out.line().append("quantile ");
        appendNumber(out.line(), quantile.value(QStringLiteral("quantile")).toDouble());
        out.line().append(',');
        appendNumber(out.line(), quantile.value(QStringLiteral("value")).toDouble());
        out.line().append(",,");
        out.endLine();
    }
    const QJsonObject histogram = uncertainty.value(QStringLiteral("histogram")).toObject();
    const QJsonArray bounds = histogram.value(QStringLiteral("bounds")).toArray();
    const QJsonArray counts = histogram.value(QStringLiteral("counts")).toArray();
    // Bin i lies between bounds i and i + 1, so n bins need n + 1 bounds. Bounds 0, 1, 2 with
    // counts 3, 4 give "bin,3,0,1" and "bin,4,1,2". The second condition ends the loop where a
    // count has no upper bound.
    for (qsizetype bin = 0; bin < counts.size() && bin + 1 < bounds.size(); ++bin) {
        out.line().append("bin,");
        appendNumber(out.line(), counts.at(bin).toDouble());
        out.line().append(',');
        appendNumber(out.line(), bounds.at(bin).toDouble());
        out.line().append(',');
        appendNumber(out.line(), bounds.at(bin + 1).toDouble());
        out.endLine();
    }
}

} // namespace

ReportModel describeModel(FaultTreeDocument &document, const FaultTreeNode *top, const QString &source)
{
    ReportModel model;
    model.source = source;
    if (top) {
        model.topId = top->id;
        // Has to come before the diagnostics are copied below, or those of the nodes outside the
        // top's tree would be missing from the warnings.
        document.noteNodesNotUnder(*top);
    }
    for (const FaultTreeNode *node : document.inIdOrder()) {
        if (node->isEvent()) {
            ++model.events;
            ++model.eventKinds[node->type];
        } else {
            ++model.gates;
            ++model.gateKinds[node->kindName];
        }
    }
    for (const DocumentDiagnostic &diagnostic : document.diagnostics())
        model.warnings.push_back(diagnostic.text);
    // Asked of the document and not taken from warnings.size(), because the kept texts are capped.
    model.warningCount = document.diagnosticCount();
    return model;
}

// The heap holds at most `rows` sets with the lowest-ranked one on top, so most of a long list can
// be turned away by one comparison each. The counts per order and the probability sum still cover
// every listed set.
CutSetRanking rankCutSets(const AnalysisResult &result, std::size_t rows)
{
    CutSetRanking ranking;
    const std::vector<double> literalProbability = literalProbabilities(result);
    const double top = result.topEvent.probability;
    const CutSetList &sets = result.cutSets;
    // The lightest kept set on top; of equal ones the latest in the list, which goes first.
    const auto lighter = [](const RankedSet &a, const RankedSet &b) {
        return a.probability != b.probability ? a.probability > b.probability : a.set < b.set;
    };
    // A priority_queue keeps on top the element its comparator orders last, and lighter(a, b) is
    // true when a ranks before b. With rows 2 and probabilities 0.1, 0.3, 0.2, the third set finds
    // 0.1 on top and replaces it, leaving 0.3 and 0.2.
    std::priority_queue<RankedSet, std::vector<RankedSet>, decltype(lighter)> kept(lighter);
    for (std::size_t set = 0; set < sets.size(); ++set) {
        double probability = 1.0;
        for (std::uint64_t i = sets.begin(set); i < sets.ends[set]; ++i)
            probability *= literalProbability[sets.literals[i]];
        const std::size_t order = std::size_t(sets.ends[set] - sets.begin(set));
        // The index is the order itself, so a first set of order 3 makes four entries, the first
        // three of them 0.
        if (ranking.perOrder.size() <= order)
            ranking.perOrder.resize(order + 1, 0);
        ++ranking.perOrder[order];
        ranking.probabilitySum += probability;
        // The set is counted and summed by now. With no rows the heap stays empty, and kept.top()
        // below must not be reached.
        if (rows == 0)
            continue;
        const RankedSet candidate {set, probability, top > 0 ? probability / top : 0.0};
        if (kept.size() < rows) {
            kept.push(candidate);
        } else if (lighter(candidate, kept.top())) {
            kept.pop();
            kept.push(candidate);
        }
    }
    // Popping yields the lowest-ranked set first, so the list is filled from its end towards its
    // start. Testing before the decrement lets the unsigned index stop at 0 and skips the loop for
    // an empty heap.
    ranking.heaviest.resize(kept.size());
    for (std::size_t i = kept.size(); i-- > 0;) {
        ranking.heaviest[i] = kept.top();
        kept.pop();
    }
    return ranking;
}

std::optional<CsvList> csvListNamed(const QString &name)
{
    if (name == QLatin1String("cutsets"))
        return CsvList::CutSets;
    if (name == QLatin1String("importance"))
        return CsvList::Importance;
    if (name == QLatin1String("probabilities"))
        return CsvList::Probabilities;
    if (name == QLatin1String("uncertainty"))
        return CsvList::Uncertainty;
    return std::nullopt;
}

bool writeCsv(QIODevice &out, const AnalysisResult &result, CsvList list)
{
    switch (list) {
    case CsvList::CutSets:
        writeCutSetsCsv(out, result);
        return true;
    case CsvList::Importance:
        writeImportanceCsv(out, result);
        return true;
    case CsvList::Probabilities:
        writeProbabilitiesCsv(out, result);
        return true;
    case CsvList::Uncertainty:
        // Tested before the first byte is written, so that false means an untouched device;
        // fta-analyze turns it into an error message.
        if (!result.uncertainty)
            return false;
        writeUncertaintyCsv(out, *result.uncertainty);
        return true;
    }
    return false;
}

// The whole report is put together in one string and written once at the end, unlike the CSV
// lists.
void writeTextReport(QIODevice &out, const AnalysisResult &result, const ReportModel &model,
                     const AnalysisStats *stats, const ReportLimits &limits)
{
    // The clamp comes before the cast, since a negative limit would turn into a huge unsigned
    // number.
    const std::size_t rows = std::size_t(std::max(limits.rows, 0));
    QString text = QStringLiteral("Fault-tree analysis of %1\n\nModel\n").arg(model.source);
    TextTable facts({QString(), QString()}, 2);
    // Both texts go into one arg() call, which replaces the markers in a single pass. With chained
    // calls an id containing "%2" would have that part replaced by the name.
    facts.add({QStringLiteral("top event"),
               result.topEvent.name == result.topEvent.id
                   ? result.topEvent.id
                   : QStringLiteral("%1 (%2)").arg(result.topEvent.id, result.topEvent.name)});
    facts.add({QStringLiteral("events"), kindLine(model.events, model.eventKinds)});
    facts.add({QStringLiteral("gates"), kindLine(model.gates, model.gateKinds)});
    facts.add({QStringLiteral("monotone"), result.monotonic ? QStringLiteral("yes") : QStringLiteral("no")});
    if (model.missionTime)
        facts.add({QStringLiteral("mission time"), QString::number(*model.missionTime, 'g', 10)});
    // The table's first line is its empty header.
    text += facts.text(QStringLiteral("  ")).section(QLatin1Char('\n'), 1);

    text += QStringLiteral("\nTop event probability  %1\n").arg(probability(result.topEvent.probability));
    if (const QString interval = boundsLine(result); !interval.isEmpty())
        text += QStringLiteral("  %1\n").arg(interval);
    if (result.uncertainty) {
        const UncertaintyLines lines = uncertaintyLines(*result.uncertainty);
        TextTable table({QString(), QString()}, 1);
        for (qsizetype i = 0; i < lines.labels.size(); ++i)
            table.add({lines.labels.at(i), lines.values.at(i)});
        text += QStringLiteral("\nUncertainty of the top event probability\n")
            + table.text(QStringLiteral("  ")).section(QLatin1Char('\n'), 1);
    }

    const CutSetRanking ranking = rankCutSets(result, rows);
    const FamilyCounts counts = familyCounts(result, ranking);
    const QString kind = result.monotonic ? QStringLiteral("Minimal cut sets") : QStringLiteral("Implicants");
    text += QStringLiteral("\n%1: %2").arg(kind, counts.known ? counts.total : QStringLiteral("not counted"));
    if (!counts.complete)
        text += QStringLiteral(", %1 listed").arg(count(result.cutSets.size()));
    text += QLatin1Char('\n');
    if (!counts.perOrder.empty()) {
        QStringList perOrder;
        for (const OrderCount &order : counts.perOrder)
            perOrder.append(QStringLiteral("order %1: %2").arg(order.order).arg(order.count));
        text += QStringLiteral("  %1\n").arg(perOrder.join(QStringLiteral(", ")));
    }
    if (result.cutSets.size() > 0) {
        text += QStringLiteral("  sum of the listed sets' probabilities  %1\n")
                    .arg(probability(ranking.probabilitySum));
        TextTable table({QStringLiteral("#"), QStringLiteral("probability"), QStringLiteral("contribution"),
                         QStringLiteral("order"), QStringLiteral("events")},
                        0);
        for (std::size_t i = 0; i < ranking.heaviest.size(); ++i) {
            const RankedSet &set = ranking.heaviest[i];
            table.add({QString::number(i + 1), probability(set.probability), percent(set.contribution),
                       QString::number(result.cutSets.ends[set.set] - result.cutSets.begin(set.set)),
                       setText(result, set.set)});
        }
        // With a limit of 0 the table would be a bare header, so it is left out; the line after it
        // still tells how many sets were listed.
        if (!ranking.heaviest.empty())
            text += QStringLiteral("\n  the heaviest first\n") + table.text(QStringLiteral("  "));
        if (result.cutSets.size() > ranking.heaviest.size())
            text += QStringLiteral("  ... %1 more listed sets not shown (--rows)\n")
                        .arg(count(result.cutSets.size() - ranking.heaviest.size()));
    }

    const ImportanceTable importance = importanceTable(result, rows);
    if (importance.events > 0) {
        text += QStringLiteral("\nImportance, by %1\n")
                    .arg(importance.byFussellVesely ? QStringLiteral("Fussell-Vesely")
                                                    : QStringLiteral("Birnbaum"));
        TextTable table(importanceHeader(importance), 1);
        for (const ImportanceRow &row : importance.rows)
            table.add(importanceCells(result, importance, row));
        if (!importance.rows.empty())
            text += table.text(QStringLiteral("  "));
        if (importance.events > importance.rows.size())
            text += QStringLiteral("  ... %1 more events not shown (--rows)\n")
                        .arg(count(importance.events - importance.rows.size()));
    }

    if (model.warningCount > 0) {
        text += QStringLiteral("\nWarnings (%1): what reading the document leniently did\n")
                    .arg(model.warningCount);
        // At least one warning is shown even with a limit of 0. The rest is counted from
        // warningCount, not from the kept texts: with 150 warnings, 100 texts kept and 20 rows, 20
        // are printed and 130 more reported.
        const std::size_t shown = std::min(model.warnings.size(), std::max<std::size_t>(rows, 1));
        for (std::size_t i = 0; i < shown; ++i)
            text += QStringLiteral("  %1\n").arg(model.warnings[i]);
        if (model.warningCount > shown)
            text += QStringLiteral("  ... %1 more warnings not shown\n")
                        .arg(count(model.warningCount - shown));
    }
    if (stats)
        text += QStringLiteral("\nTimings  %1\n").arg(timingLine(*stats));
    out.write(text.toUtf8());
}
