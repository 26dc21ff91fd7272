// The numbers and tables both reports are made of.
#include "reportparts.h"

#include "analysisstats.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

namespace reportparts {

namespace {

// Prefix that marks a negated literal; literalProbabilities strips it to find the event behind the
// literal.
const QString kNotSign = QStringLiteral("\u00AC");
// Stands for "no value": measure prints it as "-" and the sort in importanceTable puts it last.
// NaN is unequal even to itself, so test for it with std::isnan.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// A value in `format` with `precision` digits; "-" where there is none, "unbounded" where it is infinite.
QString measure(double value, char format, int precision)
{
    if (std::isnan(value))
        return QStringLiteral("-");
    if (std::isinf(value))
        return QStringLiteral("unbounded");
    return QString::number(value, format, precision);
}

} // namespace

// Literals are matched to events by their text, through a hash built once. The result runs
// parallel to literalText, so a literal id indexes both.
std::vector<double> literalProbabilities(const AnalysisResult &result)
{
    QHash<QString, double> bySerial;
    for (const EventInfo &info : result.events)
        bySerial.insert(info.eventSn, info.probability);
    std::vector<double> probabilities;
    probabilities.reserve(result.cutSets.literalText.size());
    for (const QString &literal : result.cutSets.literalText) {
        // The whole text is looked up before the sign is considered, so an event whose own serial
        // begins with the sign keeps its own probability.
        const auto own = bySerial.constFind(literal);
        if (own != bySerial.constEnd()) {
            probabilities.push_back(*own);
        } else if (literal.startsWith(kNotSign)) {
            // An event with probability 0.25 gives 0.75 here. A negated literal whose event is
            // unknown gets 1, since the lookup falls back to 0.
            probabilities.push_back(1.0 - bySerial.value(literal.mid(kNotSign.size()), 0.0));
        } else {
            // An unknown literal still takes a slot; skipping it would shift the probabilities of
            // all later ids.
            probabilities.push_back(0.0);
        }
    }
    return probabilities;
}

QString setText(const AnalysisResult &result, std::size_t set)
{
    QStringList literals;
    // The sets lie back to back in one flat array of literal ids; ends[set] is one past the set's
    // last entry.
    for (std::uint64_t i = result.cutSets.begin(set); i < result.cutSets.ends[set]; ++i)
        literals.append(result.cutSets.literalText[result.cutSets.literals[i]]);
    return literals.join(QLatin1Char(' '));
}

ImportanceTable importanceTable(const AnalysisResult &result, std::size_t rows)
{
    ImportanceTable table;
    // Taken before the rows are cut, so a report can still tell how many events there were in
    // total.
    table.events = result.events.size();
    table.riskWorth = result.riskWorth;
    std::vector<ImportanceRow> all(result.events.size());
    // Until the sort, row e belongs to event e; fill relies on this to address rows by event
    // index.
    for (std::size_t e = 0; e < all.size(); ++e)
        all[e] = {int(e), kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
    // Copies one measure into the column that the member pointer selects. Events without a record
    // keep NaN. Each record.event must be a valid index into result.events, as it is not checked.
    const auto fill = [&all](const std::vector<ImportanceRecord> &records, double ImportanceRow::*field) {
        for (const ImportanceRecord &record : records)
            all[std::size_t(record.event)].*field = record.importance;
    };
    fill(result.fussellVeselyImportance, &ImportanceRow::fussellVesely);
    fill(result.probabilityImportance, &ImportanceRow::birnbaum);
    fill(result.criticalityImportance, &ImportanceRow::criticality);
    fill(result.structuralImportance, &ImportanceRow::structural);
    fill(result.riskAchievementWorth, &ImportanceRow::achievementWorth);
    fill(result.riskReductionWorth, &ImportanceRow::reductionWorth);
    table.byFussellVesely = !result.fussellVeselyImportance.empty();
    const double ImportanceRow::*key
        = table.byFussellVesely ? &ImportanceRow::fussellVesely : &ImportanceRow::birnbaum;
    // A NaN compared directly would break the strict weak ordering std::partial_sort requires, so
    // a missing value counts as minus infinity and sinks to the end.
    const auto weight = [key](const ImportanceRow &row) {
        const double value = row.*key;
        return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
    };
    // std::partial_sort is not stable; without the serial as second key, events of equal
    // importance could come out in any order.
    const auto before = [&](const ImportanceRow &a, const ImportanceRow &b) {
        if (weight(a) != weight(b))
            return weight(a) > weight(b);
        return result.events[std::size_t(a.event)].eventSn < result.events[std::size_t(b.event)].eventSn;
    };
    // Asking for 20 rows with 7 events keeps 7; a larger middle iterator would run past the end.
    const std::size_t kept = std::min(rows, all.size());
    // Only the first `kept` rows end up in order; the remainder is left unspecified and dropped by
    // the resize.
    std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(kept), all.end(), before);
    all.resize(kept);
    table.rows = std::move(all);
    return table;
}

QStringList importanceHeader(const ImportanceTable &table)
{
    QStringList header {QStringLiteral("event"),       QStringLiteral("probability"),
                        QStringLiteral("F-V"),         QStringLiteral("Birnbaum"),
                        QStringLiteral("criticality"), QStringLiteral("structural")};
    // importanceCells tests the same flag at the same position; change both together or cells slip
    // under the wrong headings.
    if (table.riskWorth)
        header << QStringLiteral("RAW") << QStringLiteral("RRW");
    header << QStringLiteral("description");
    return header;
}

QStringList importanceCells(const AnalysisResult &result, const ImportanceTable &table,
                            const ImportanceRow &row)
{
    // The row holds only an index, so result must be the one the table was built from.
    const EventInfo &info = result.events[std::size_t(row.event)];
    QStringList cells {info.eventSn,         probability(info.probability), number(row.fussellVesely),
                       number(row.birnbaum), number(row.criticality),       number(row.structural)};
    if (table.riskWorth)
        cells << number(row.achievementWorth) << number(row.reductionWorth);
    // The cell is left empty rather than omitted, which keeps the row as long as the header.
    cells << (info.eventDescription == info.eventSn ? QString() : info.eventDescription);
    return cells;
}

// Uses the summary's counts if the family was counted, and otherwise tallies the listed sets from
// the ranking. In that second case `known` is false if a summary exists, and stays true if there
// is none.
FamilyCounts familyCounts(const AnalysisResult &result, const CutSetRanking &ranking)
{
    FamilyCounts counts;
    if (result.cutSetSummary) {
        const CutSetSummary &summary = *result.cutSetSummary;
        counts.complete = summary.complete;
        counts.known = summary.counted;
        if (summary.counted) {
            // Up to 15 digits are printed exactly with grouped thousands, which also keeps
            // std::stoull well within 64 bits. Longer counts, or those without a decimal text, are
            // shown to six significant digits. The parameter hides the function count, hence the
            // qualified call.
            const auto text = [](const SetCount &count) {
                const std::string exact = count.decimal();
                return exact.empty() || exact.size() > 15 ? number(count.number())
                                                          : reportparts::count(std::stoull(exact));
            };
            // Index 0 holds the sets of one event, hence i + 1; ranking.perOrder below is indexed
            // by the order itself.
            for (std::size_t i = 0; i < summary.perSize.size(); ++i) {
                if (summary.perSize[i].number() > 0)
                    counts.perOrder.push_back({int(i + 1), text(summary.perSize[i])});
            }
            counts.total = text(summary.total);
            return counts;
        }
    }
    std::uint64_t total = 0;
    for (std::size_t order = 0; order < ranking.perOrder.size(); ++order) {
        if (ranking.perOrder[order] > 0)
            counts.perOrder.push_back({int(order), count(ranking.perOrder[order])});
        total += ranking.perOrder[order];
    }
    counts.total = count(total);
    return counts;
}

QString probability(double value)
{
    // With 'e' the precision counts digits after the point: 0.00123456 becomes 1.2346e-03.
    return measure(value, 'e', 4);
}

namespace {

// Four significant digits, rounded down or up instead of to the nearest.
QString probabilityRounded(double value, bool down)
{
    // The logarithm below needs a positive finite value; zero, negatives, NaN and infinity are
    // printed unrounded.
    if (!(value > 0.0) || !std::isfinite(value))
        return probability(value);
    // The unit is the place of the last printed digit. For 0.00123456 it is 1e-7, so scaled is
    // about 12345.6, giving 1.2345e-03 downwards and 1.2346e-03 upwards.
    const double unit = std::pow(10.0, std::floor(std::log10(value)) - 4);
    const double scaled = value / unit;
    return probability((down ? std::floor(scaled) : std::ceil(scaled)) * unit);
}

} // namespace

QString boundsLine(const AnalysisResult &result)
{
    if (!result.bounds
        || result.bounds->value(QStringLiteral("method")).toString() != QLatin1String("bounded"))
        return QString();
    const QJsonObject &bounds = *result.bounds;
    const QJsonValue maxOrder = bounds.value(QStringLiteral("maxOrder"));
    const QJsonValue minProbability = bounds.value(QStringLiteral("minProbability"));
    QStringList cutOffs;
    // A missing key yields an undefined value, which is not a double, so that cut-off is left out
    // of the line.
    if (maxOrder.isDouble())
        cutOffs.append(QStringLiteral("sets of at most %1 events").arg(maxOrder.toInteger()));
    if (minProbability.isDouble())
        cutOffs.append(
            QStringLiteral("sets of probability at least %1").arg(probability(minProbability.toDouble())));
    return QStringLiteral("bounded: in [%1, %2]; cut-offs: %3")
        .arg(probabilityRounded(bounds.value(QStringLiteral("lower")).toDouble(), true),
             probabilityRounded(bounds.value(QStringLiteral("upper")).toDouble(), false),
             cutOffs.isEmpty() ? QStringLiteral("none") : cutOffs.join(QStringLiteral(", ")));
}

QString percent(double fraction)
{
    // Infinity also becomes "-" here, unlike in measure, which calls it "unbounded".
    if (!std::isfinite(fraction))
        return QStringLiteral("-");
    return QString::number(100.0 * fraction, 'f', 2) + QStringLiteral(" %");
}

QString number(double value)
{
    return measure(value, 'g', 6);
}

QString count(std::uint64_t value)
{
    QString digits = QString::number(value);
    // Works from the right, so an insertion never moves the positions still to come: 1234567 gets
    // blanks at 4 and then 1, giving "1 234 567". Stopping at 0 spares "123" a leading blank.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return digits;
}

UncertaintyLines uncertaintyLines(const QJsonObject &uncertainty)
{
    UncertaintyLines lines;
    // Appending to both lists in one place keeps each label at the same index as its value.
    const auto add = [&lines](const QString &label, const QString &value) {
        lines.labels.append(label);
        lines.values.append(value);
    };
    add(QStringLiteral("mean"), probability(uncertainty.value(QStringLiteral("mean")).toDouble()));
    add(QStringLiteral("standard deviation"),
        probability(uncertainty.value(QStringLiteral("standardDeviation")).toDouble()));
    // A quantile of 0.95 is labelled "95 % quantile"; without the array no such lines are added.
    for (const QJsonValue &entry : uncertainty.value(QStringLiteral("quantiles")).toArray()) {
        const QJsonObject quantile = entry.toObject();
        add(QStringLiteral("%1 % quantile")
                .arg(100.0 * quantile.value(QStringLiteral("quantile")).toDouble()),
            probability(quantile.value(QStringLiteral("value")).toDouble()));
    }
    const QJsonValue errorFactor = uncertainty.value(QStringLiteral("errorFactor"));
    add(QStringLiteral("error factor"),
        errorFactor.isDouble() ? number(errorFactor.toDouble()) : QStringLiteral("unbounded"));
    // JSON numbers arrive as doubles; 17 significant digits identify the seed's double exactly,
    // where fewer could round a long seed.
    add(QStringLiteral("samples"),
        QStringLiteral("%1 (seed %2, %3 draws clamped to [0, 1])")
            .arg(count(std::uint64_t(uncertainty.value(QStringLiteral("samples")).toDouble())))
            .arg(uncertainty.value(QStringLiteral("seed")).toDouble(), 0, 'g', 17)
            .arg(count(std::uint64_t(uncertainty.value(QStringLiteral("clamped")).toDouble()))));
    return lines;
}

QString kindLine(int total, const std::map<QString, int> &kinds)
{
    QStringList parts;
    // std::map iterates in key order, so the kinds appear sorted by name whatever order they were
    // counted in.
    for (const auto &[kind, n] : kinds)
        parts.append(QStringLiteral("%1 %2").arg(kind).arg(n));
    if (parts.isEmpty())
        return QString::number(total);
    return QStringLiteral("%1 (%2)").arg(total).arg(parts.join(QStringLiteral(", ")));
}

QString timingLine(const AnalysisStats &s)
{
    // The six measure stages are reported as one sum; uncertainty is kept out of it and gets its
    // own entry below.
    const double measures = s.structuralMs + s.eventProbabilitiesMs + s.probabilityMs + s.criticalityMs
        + s.fussellVeselyMs + s.riskWorthMs;
    QString line = QStringLiteral("read %1 ms, encode %2 ms, cut sets %3 ms, measures %4 ms")
                       .arg(s.readMs, 0, 'f', 1)
                       .arg(s.encodeMs, 0, 'f', 1)
                       .arg(s.cutSetsMs, 0, 'f', 1)
                       .arg(measures, 0, 'f', 1);
    if (s.uncertaintyMs > 0)
        line += QStringLiteral(", uncertainty %1 ms").arg(s.uncertaintyMs, 0, 'f', 1);
    // variableOrder must not be null, as its first character is read; an empty string prints as
    // "no order".
    line += QStringLiteral("; top diagram %1 nodes (%2 order)")
                .arg(count(std::uint64_t(s.topBddNodes)))
                .arg(QString::fromLatin1(*s.variableOrder ? s.variableOrder : "no"));
    return line;
}

} // namespace reportparts
