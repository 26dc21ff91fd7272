/*
 * Renders an AnalysisResult in two forms: a QVariantMap for callers inside the program, and JSON
 * text built straight into one byte array. Both follow the sequence in cutSets.order and find an
 * importance record's event texts by its index into events, so the result must be complete before
 * either is called. For the text form, toIndentedJson escapes the event texts once and passes them
 * to the write functions, which append to the same buffer through IndentedWriter. Each write
 * function starts right after a key and ends on its closing bracket, leaving the comma and line
 * break to the caller.
 */
#include "analysisresult.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>

#include <cmath>

namespace {

// Keeps the order of the records. The event index is used without a range check, so every record
// must refer to an entry of result.events.
QVariantList importanceList(const AnalysisResult &result, const std::vector<ImportanceRecord> &records)
{
    QVariantList list;
    list.reserve(qsizetype(records.size()));
    for (const ImportanceRecord &record : records) {
        const EventInfo &info = result.events[record.event];
        QVariantMap map;
        map.insert(QStringLiteral("eventSn"), info.eventSn);
        map.insert(QStringLiteral("eventDescription"), info.eventDescription);
        map.insert(QStringLiteral("importance"), record.importance);
        list.append(map);
    }
    return list;
}

// Appends text in the writer's layout: 4 blanks per level, "key": value, ",\n" between members.
class IndentedWriter
{
public:
    explicit IndentedWriter(QByteArray &out) : out(out) {}

    void indent(int depth) { out.append(4 * depth, ' '); }

    // The name is copied as it stands, without escaping, so pass only plain names that contain no
    // quotes, backslashes or control characters.
    void key(int depth, const char *name)
    {
        indent(depth);
        out.append('"');
        out.append(name);
        out.append("\": ");
    }

    // A reference to the caller's array, which must outlive the writer. Appending through it and
    // appending to the array directly can be mixed freely, as toIndentedJson does.
    QByteArray &out;
};

// Here sn and description hold finished JSON strings, quotes included, indexed by event ordinal,
// so they are appended without further escaping. An empty record list still gives an opening
// bracket, a line break and the indented closing bracket.
void writeImportance(IndentedWriter &w, const std::vector<QByteArray> &sn,
                     const std::vector<QByteArray> &description, const std::vector<ImportanceRecord> &records,
                     int depth)
{
    w.out.append("[\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ImportanceRecord &record = records[i];
        w.indent(depth + 1);
        w.out.append("{\n");
        // The members go out in ascending key order, as in the outer object; a new member has to
        // be placed by its name.
        w.key(depth + 2, "eventDescription");
        w.out.append(description[record.event]);
        w.out.append(",\n");
        w.key(depth + 2, "eventSn");
        w.out.append(sn[record.event]);
        w.out.append(",\n");
        w.key(depth + 2, "importance");
        w.out.append(jsonNumber(record.importance));
        w.out.append('\n');
        w.indent(depth + 1);
        w.out.append(i + 1 < records.size() ? "},\n" : "}\n");
    }
    w.indent(depth);
    w.out.append(']');
}

// Writes the sets in the sequence given by sets.order, without moving any literals. With ends =
// {2, 3} and order = {1, 0}, set 1 comes first with the literal at position 2, then set 0 with
// those at positions 0 and 1.
void writeCutSets(IndentedWriter &w, const CutSetList &sets, int depth)
{
    // One literal can occur in many sets, so each text is escaped once here and then looked up by
    // literal id.
    std::vector<QByteArray> text;
    text.reserve(sets.literalText.size());
    for (const QString &literal : sets.literalText)
        text.push_back(jsonString(literal));
    // Both indents are built once, outside the loops. At depth 1 the set brackets get 8 blanks and
    // the literals 12.
    const QByteArray setIndent(4 * (depth + 1), ' ');
    const QByteArray literalIndent(4 * (depth + 2), ' ');

    w.out.append("[\n");
    for (std::size_t k = 0; k < sets.order.size(); ++k) {
        const std::uint32_t set = sets.order[k];
        const std::uint64_t begin = sets.begin(set);
        const std::uint64_t end = sets.ends[set];
        w.out.append(setIndent);
        w.out.append("[\n");
        // A set with begin equal to end writes no literal, just its two brackets on separate
        // lines.
        for (std::uint64_t i = begin; i < end; ++i) {
            w.out.append(literalIndent);
            w.out.append(text[sets.literals[i]]);
            w.out.append(i + 1 < end ? ",\n" : "\n");
        }
        w.out.append(setIndent);
        w.out.append(k + 1 < sets.order.size() ? "],\n" : "]\n");
    }
    w.indent(depth);
    w.out.append(']');
}

// Unlike the importance records, these carry their own texts, so the strings are escaped here
// instead of being taken from the shared tables.
void writeEventProbabilities(IndentedWriter &w, const std::vector<EventProbabilityRecord> &records, int depth)
{
    w.out.append("[\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const EventProbabilityRecord &record = records[i];
        w.indent(depth + 1);
        w.out.append("{\n");
        w.key(depth + 2, "eventDescription");
        w.out.append(jsonString(record.eventDescription));
        w.out.append(",\n");
        w.key(depth + 2, "eventSn");
        w.out.append(jsonString(record.eventSn));
        w.out.append(",\n");
        w.key(depth + 2, "eventType");
        w.out.append(jsonString(record.eventType));
        w.out.append(",\n");
        w.key(depth + 2, "probability");
        w.out.append(jsonNumber(record.probability));
        w.out.append('\n');
        w.indent(depth + 1);
        w.out.append(i + 1 < records.size() ? "},\n" : "}\n");
    }
    w.indent(depth);
    w.out.append(']');
}

} // namespace

QByteArray jsonString(const QString &text)
{
    // Let the framework escape it, so the bytes are its own: ["..."] in compact form.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Cuts off the array's two brackets and keeps the quotes: for a"b the array form is 8 bytes
    // long, and the 6 bytes from position 1 are the escaped string.
    return array.mid(1, array.size() - 2);
}

QByteArray jsonNumber(double value)
{
    // JSON has no spelling for infinities or NaN.
    if (!std::isfinite(value))
        return QByteArrayLiteral("null");
    // Uses the fewest digits that read back as the same double, so 0.1 stays 0.1 instead of
    // gaining a tail of 17 digits.
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

QVariantMap toVariantMap(const AnalysisResult &result)
{
    QVariantList cutSets;
    cutSets.reserve(qsizetype(result.cutSets.order.size()));
    for (std::uint32_t set : result.cutSets.order) {
        QStringList literals;
        for (std::uint64_t i = result.cutSets.begin(set); i < result.cutSets.ends[set]; ++i)
            literals.append(result.cutSets.literalText[result.cutSets.literals[i]]);
        // Wrapping the list in a QVariant makes each set a single nested element of the outer
        // list.
        cutSets.append(QVariant(literals));
    }

    QVariantList probabilities;
    probabilities.reserve(qsizetype(result.eventProbabilities.size()));
    for (const EventProbabilityRecord &record : result.eventProbabilities) {
        QVariantMap map;
        map.insert(QStringLiteral("eventSn"), record.eventSn);
        map.insert(QStringLiteral("eventDescription"), record.eventDescription);
        map.insert(QStringLiteral("eventType"), record.eventType);
        map.insert(QStringLiteral("probability"), record.probability);
        probabilities.append(map);
    }

    // These keys must match the ones toIndentedJson writes. The order of insertion does not
    // matter, because the map sorts by key.
    QVariantMap map;
    map.insert(QStringLiteral("minimalCutSets"), cutSets);
    map.insert(QStringLiteral("structuralImportance"), importanceList(result, result.structuralImportance));
    map.insert(QStringLiteral("eventProbabilities"), probabilities);
    map.insert(QStringLiteral("probabilityImportance"), importanceList(result, result.probabilityImportance));
    map.insert(QStringLiteral("criticalityImportance"), importanceList(result, result.criticalityImportance));
    map.insert(QStringLiteral("fussellVeselyImportance"), importanceList(result, result.fussellVeselyImportance));
    map.insert(QStringLiteral("monotonic"), result.monotonic);
    return map;
}

// The opening brace is written without indentation, since the caller has already placed the start
// of the value; depth only sets the closing brace and everything inside.
QByteArray toIndentedJson(const AnalysisResult &result, int depth)
{
    // Both tables run parallel to result.events, so ImportanceRecord::event indexes them directly.
    // All four importance lists share them.
    std::vector<QByteArray> sn;
    std::vector<QByteArray> description;
    sn.reserve(result.events.size());
    description.reserve(result.events.size());
    for (const EventInfo &info : result.events) {
        sn.push_back(jsonString(info.eventSn));
        description.push_back(jsonString(info.eventDescription));
    }

    QByteArray out;
    IndentedWriter w(out);
    // Passed to the write functions as their depth, so that a closing bracket lines up with its
    // key. At depth 0, keys get 4 blanks, list elements 8 and their members 12.
    const int inner = depth + 1;
    // Keys in ascending order, as the framework's object keeps them.
    out.append("{\n");
    w.key(inner, "criticalityImportance");
    writeImportance(w, sn, description, result.criticalityImportance, inner);
    out.append(",\n");
    w.key(inner, "eventProbabilities");
    writeEventProbabilities(w, result.eventProbabilities, inner);
    out.append(",\n");
    w.key(inner, "fussellVeselyImportance");
    writeImportance(w, sn, description, result.fussellVeselyImportance, inner);
    out.append(",\n");
    w.key(inner, "minimalCutSets");
    writeCutSets(w, result.cutSets, inner);
    out.append(",\n");
    w.key(inner, "monotonic");
    out.append(result.monotonic ? "true" : "false");
    out.append(",\n");
    w.key(inner, "probabilityImportance");
    writeImportance(w, sn, description, result.probabilityImportance, inner);
    out.append(",\n");
    w.key(inner, "structuralImportance");
    writeImportance(w, sn, description, result.structuralImportance, inner);
    out.append("\n");
    w.indent(depth);
    out.append('}');
    return out;
}
