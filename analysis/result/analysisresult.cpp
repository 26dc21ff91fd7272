// Writes a result as the variant map and as indented JSON text, without building the variant tree for it.
#include "analysisresult.h"

#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "indentedjson.h"

namespace {

// Joins each record with its event through the index, which must be valid in result.events, and
// keeps the order of the records.
QVariantList importanceList(const AnalysisResult &result, const std::vector<ImportanceRecord> &records,
                            bool infiniteAsNull = false)
{
    QVariantList list;
    list.reserve(qsizetype(records.size()));
    for (const ImportanceRecord &record : records) {
        const EventInfo &info = result.events[record.event];
        QVariantMap map;
        map.insert(QStringLiteral("eventSn"), info.eventSn);
        map.insert(QStringLiteral("eventDescription"), info.eventDescription);
        // The variant map would otherwise carry the infinity itself; the text writer needs no such
        // flag, because appendNumber() already turns it into null.
        if (infiniteAsNull && std::isinf(record.importance))
            map.insert(QStringLiteral("importance"), QVariant::fromValue(nullptr));
        else
            map.insert(QStringLiteral("importance"), record.importance);
        list.append(map);
    }
    return list;
}

QVariantMap summaryMap(const CutSetSummary &summary)
{
    QVariantMap map;
    map.insert(QStringLiteral("complete"), summary.complete);
    map.insert(QStringLiteral("listed"), double(summary.listed));
    // There are three cases: a counted family fills both members, listed sizes alone fill perSize
    // and leave total null, and with neither both are null. The keys are present in each case, and
    // writeSummary() must follow the same cases.
    if (summary.counted || summary.listedSizes) {
        QVariantList perSize;
        for (const SetCount &count : summary.perSize)
            perSize.append(count.number());
        map.insert(QStringLiteral("perSize"), perSize);
        map.insert(QStringLiteral("total"),
                   summary.counted ? QVariant(summary.total.number()) : QVariant::fromValue(nullptr));
    } else {
        map.insert(QStringLiteral("perSize"), QVariant::fromValue(nullptr));
        map.insert(QStringLiteral("total"), QVariant::fromValue(nullptr));
    }
    return map;
}

QVariantMap topEventMap(const TopEventRecord &top)
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), top.id);
    map.insert(QStringLiteral("name"), top.name);
    map.insert(QStringLiteral("probability"), top.probability);
    return map;
}

// How many sets the writer copies between two calls of its pace.
constexpr std::size_t kSetsPerPace = 1 << 14;

// Appends text in the writer's layout: 4 blanks per level, "key": value, ",\n" between members.
class IndentedWriter
{
public:
    // Keeps a reference to the buffer, so the caller can empty that buffer and go on writing
    // through the same writer.
    explicit IndentedWriter(QByteArray &out) : out(out) { }

    void indent(int depth) { out.append(4 * depth, ' '); }

    // The name goes in unescaped, so it has to be plain text without quotes or backslashes. The
    // caller appends the value right behind the blank.
    void key(int depth, const char *name)
    {
        indent(depth);
        out.append('"');
        out.append(name);
        out.append("\": ");
    }

    // A member that another follows: "name": value and the comma.
    void stringMember(int depth, const char *name, const QString &value)
    {
        key(depth, name);
        IndentedJson::appendString(&out, value);
        out.append(",\n");
    }
    void numberMember(int depth, const char *name, double value)
    {
        key(depth, name);
        IndentedJson::appendNumber(&out, value);
        out.append(",\n");
    }

    // Ends the last member, then the object at `depth`.
    void endObject(int depth)
    {
        out.append('\n');
        indent(depth);
        out.append('}');
    }
    // The same for an element of an array, with the comma where `more` follow.
    void endElement(int depth, bool more)
    {
        endObject(depth);
        out.append(more ? ",\n" : "\n");
    }

    QByteArray &out;
};

// Both text vectors are indexed by event and hold finished JSON strings, quotes and escapes
// included, so they are appended raw. The members are written in ascending key order by hand. An
// empty list still gets a line break between its brackets.
void writeImportance(IndentedWriter &w, const std::vector<QByteArray> &sn,
                     const std::vector<QByteArray> &description, const std::vector<ImportanceRecord> &records,
                     int depth)
{
    w.out.append("[\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ImportanceRecord &record = records[i];
        w.indent(depth + 1);
        w.out.append("{\n");
        w.key(depth + 2, "eventDescription");
        w.out.append(description[record.event]);
        w.out.append(",\n");
        w.key(depth + 2, "eventSn");
        w.out.append(sn[record.event]);
        w.out.append(",\n");
        w.key(depth + 2, "importance");
        IndentedJson::appendNumber(&w.out, record.importance);
        w.endElement(depth + 1, i + 1 < records.size());
    }
    w.indent(depth);
    w.out.append(']');
}

// A small object as the framework writes it, moved in to `depth`.
void writeNested(IndentedWriter &w, const QJsonDocument &document, int depth)
{
    QByteArray text = document.toJson(QJsonDocument::Indented);
    text.chop(1); // the document's trailing newline
    // Line breaks inside strings are escaped in JSON text, so the ones replaced here are layout.
    // At depth 1 each line after the first moves 4 blanks to the right; the first stays, as it
    // follows a key.
    text.replace("\n", "\n" + QByteArray(4 * depth, ' '));
    w.out.append(text);
}

// The text counterpart of summaryMap(): a change to the members or their null cases has to be made
// in both. The opening brace is not indented because it stands behind a key.
void writeSummary(IndentedWriter &w, const CutSetSummary &summary, int depth)
{
    w.out.append("{\n");
    w.key(depth + 1, "complete");
    w.out.append(summary.complete ? "true" : "false");
    w.out.append(",\n");
    w.numberMember(depth + 1, "listed", double(summary.listed));
    w.key(depth + 1, "perSize");
    if (summary.counted || summary.listedSizes) {
        w.out.append("[\n");
        for (std::size_t i = 0; i < summary.perSize.size(); ++i) {
            w.indent(depth + 2);
            IndentedJson::appendNumber(&w.out, summary.perSize[i].number());
            w.out.append(i + 1 < summary.perSize.size() ? ",\n" : "\n");
        }
        w.indent(depth + 1);
        w.out.append("],\n");
    } else {
        w.out.append("null,\n");
    }
    w.key(depth + 1, "total");
    w.out.append(summary.counted ? IndentedJson::number(summary.total.number()) : QByteArrayLiteral("null"));
    w.endObject(depth);
}

void writeTopEvent(IndentedWriter &w, const TopEventRecord &top, int depth)
{
    w.out.append("{\n");
    w.stringMember(depth + 1, "id", top.id);
    w.stringMember(depth + 1, "name", top.name);
    w.key(depth + 1, "probability");
    IndentedJson::appendNumber(&w.out, top.probability);
    w.endObject(depth);
}

void writeEventProbabilities(IndentedWriter &w, const std::vector<EventProbabilityRecord> &records, int depth)
{
    w.out.append("[\n");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const EventProbabilityRecord &record = records[i];
        w.indent(depth + 1);
        w.out.append("{\n");
        w.stringMember(depth + 2, "eventDescription", record.eventDescription);
        w.stringMember(depth + 2, "eventSn", record.eventSn);
        w.stringMember(depth + 2, "eventType", record.eventType);
        // The order lower, probability, upper is the ascending key order, which is why the
        // interval is split around the probability.
        if (record.interval)
            w.numberMember(depth + 2, "lower", record.interval->first);
        w.key(depth + 2, "probability");
        IndentedJson::appendNumber(&w.out, record.probability);
        // Without an interval the probability is the last member and takes no comma, so the comma
        // is written here together with the member that needs it.
        if (record.interval) {
            w.out.append(",\n");
            w.key(depth + 2, "upper");
            IndentedJson::appendNumber(&w.out, record.interval->second);
        }
        w.endElement(depth + 1, i + 1 < records.size());
    }
    w.indent(depth);
    w.out.append(']');
}

} // namespace

// Builds the answer as nested variants, turning literal ids back into their texts. The order of
// the inserts does not matter, as QVariantMap sorts by key. Optional parts that were not computed
// are left out instead of being set to null.
QVariantMap toVariantMap(const AnalysisResult &result)
{
    QVariantList cutSets;
    cutSets.reserve(qsizetype(result.cutSets.size()));
    for (std::size_t set = 0; set < result.cutSets.size(); ++set) {
        QStringList literals;
        // The ends are running totals: with ends 2 and 3, set 0 takes literals 0 and 1, and set 1
        // takes literal 2.
        for (std::uint64_t i = result.cutSets.begin(set); i < result.cutSets.ends[set]; ++i)
            literals.append(result.cutSets.literalText[result.cutSets.literals[i]]);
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
        if (record.interval) {
            map.insert(QStringLiteral("lower"), record.interval->first);
            map.insert(QStringLiteral("upper"), record.interval->second);
        }
        probabilities.append(map);
    }

    QVariantMap map;
    if (result.bounds)
        map.insert(QStringLiteral("bounds"), result.bounds->toVariantMap());
    map.insert(QStringLiteral("minimalCutSets"), cutSets);
    map.insert(QStringLiteral("structuralImportance"), importanceList(result, result.structuralImportance));
    if (result.listTopEvent)
        map.insert(QStringLiteral("topEvent"), topEventMap(result.topEvent));
    if (result.uncertainty)
        map.insert(QStringLiteral("uncertainty"), result.uncertainty->toVariantMap());
    if (result.curve)
        map.insert(QStringLiteral("curve"), result.curve->toVariantList());
    if (result.sil)
        map.insert(QStringLiteral("sil"), result.sil->toVariantMap());
    map.insert(QStringLiteral("eventProbabilities"), probabilities);
    map.insert(QStringLiteral("probabilityImportance"), importanceList(result, result.probabilityImportance));
    map.insert(QStringLiteral("criticalityImportance"), importanceList(result, result.criticalityImportance));
    map.insert(QStringLiteral("fussellVeselyImportance"),
               importanceList(result, result.fussellVeselyImportance));
    map.insert(QStringLiteral("monotonic"), result.monotonic);
    if (result.cutSetSummary)
        map.insert(QStringLiteral("cutSetSummary"), summaryMap(*result.cutSetSummary));
    if (result.riskWorth) {
        map.insert(QStringLiteral("riskAchievementWorth"),
                   importanceList(result, result.riskAchievementWorth));
        // An unbounded worth is replaced by null here, so that the map agrees with the text
        // rendering.
        map.insert(QStringLiteral("riskReductionWorth"),
                   importanceList(result, result.riskReductionWorth, true));
    }
    return map;
}

// Renders all but the cut-set list at once, then prepares each literal's line in the four forms a
// set can need and adds up the list's exact length. Writing the list later is then plain copying.
// The sets are held by reference, while the rest of the result is no longer needed after
// construction.
IndentedAnswer::IndentedAnswer(const AnalysisResult &result, int depth) : sets(result.cutSets)
{
    // The event texts are escaped once here, since up to six importance lists repeat them.
    std::vector<QByteArray> sn;
    std::vector<QByteArray> description;
    sn.reserve(result.events.size());
    description.reserve(result.events.size());
    for (const EventInfo &info : result.events) {
        sn.push_back(IndentedJson::string(info.eventSn));
        description.push_back(IndentedJson::string(info.eventDescription));
    }

    QByteArray out;
    IndentedWriter w(out);
    const int inner = depth + 1;
    // Members that others follow.
    const auto importanceMember = [&](const char *name, const std::vector<ImportanceRecord> &records) {
        w.key(inner, name);
        writeImportance(w, sn, description, records, inner);
        out.append(",\n");
    };
    // For parts that exist as JSON objects or arrays already; Qt formats them and writeNested()
    // shifts them to this depth.
    const auto nestedMember = [&](const char *name, const QJsonDocument &document) {
        w.key(inner, name);
        writeNested(w, document, inner);
        out.append(",\n");
    };
    // Keys in ascending order, as the framework's object keeps them.
    out.append("{\n");
    if (result.bounds)
        nestedMember("bounds", QJsonDocument(*result.bounds));
    importanceMember("criticalityImportance", result.criticalityImportance);
    if (result.curve)
        nestedMember("curve", QJsonDocument(*result.curve));
    if (result.cutSetSummary) {
        w.key(inner, "cutSetSummary");
        writeSummary(w, *result.cutSetSummary, inner);
        out.append(",\n");
    }
    w.key(inner, "eventProbabilities");
    writeEventProbabilities(w, result.eventProbabilities, inner);
    out.append(",\n");
    importanceMember("fussellVeselyImportance", result.fussellVeselyImportance);
    w.key(inner, "minimalCutSets");
    // The head ends right behind the key and its blank, where the list's opening bracket follows.
    // The exchange leaves the buffer empty, and the writer, which refers to it, goes on with the
    // tail.
    headText = std::exchange(out, QByteArray());

    // This comma ends the minimalCutSets member, so the tail fits directly behind the list's
    // closing bracket.
    out.append(",\n");
    w.key(inner, "monotonic");
    out.append(result.monotonic ? "true" : "false");
    out.append(",\n");
    importanceMember("probabilityImportance", result.probabilityImportance);
    // Infinite reduction worths need no special case here, because appendNumber() writes them as
    // null.
    if (result.riskWorth) {
        importanceMember("riskAchievementWorth", result.riskAchievementWorth);
        importanceMember("riskReductionWorth", result.riskReductionWorth);
    }
    if (result.sil)
        nestedMember("sil", QJsonDocument(*result.sil));
    w.key(inner, "structuralImportance");
    writeImportance(w, sn, description, result.structuralImportance, inner);
    // From here on each optional member brings its comma in front, as nothing is certain to
    // follow. That works because structuralImportance is always written before them.
    if (result.listTopEvent) {
        out.append(",\n");
        w.key(inner, "topEvent");
        writeTopEvent(w, result.topEvent, inner);
    }
    if (result.uncertainty) {
        out.append(",\n");
        w.key(inner, "uncertainty");
        writeNested(w, QJsonDocument(*result.uncertainty), inner);
    }
    w.endObject(depth);
    tailText = std::move(out);

    // Per literal, its line ready in each place a set can hold it, the set's own brackets included, all
    // in one block that can be read past its end.
    const QByteArray literalIndent(4 * (inner + 2), ' ');
    // With depth 0 the list's key has 4 blanks, a set's brackets have 8 and its literals 12.
    const QByteArray setIndent(4 * (inner + 1), ' ');
    const QByteArray open = setIndent + "[\n";
    const QByteArray close = setIndent + "],\n";
    // The position is taken before the insert. Spans hold offsets and not pointers, because the
    // block can move while it grows.
    const auto add = [this](const QByteArray &bytes) {
        const Span span {lines.size(), std::uint32_t(bytes.size())};
        lines.insert(lines.end(), bytes.begin(), bytes.end());
        return span;
    };
    placed.reserve(sets.literalText.size());
    for (const QString &literal : sets.literalText) {
        const QByteArray text = literalIndent + IndentedJson::string(literal);
        // The forms are, in order, first, middle, last and only. The set {a, b, c} is a's first,
        // b's middle and c's last form; {a} is a's only form.
        placed.push_back(Placed {add(open + text + ",\n"), add(text + ",\n"), add(text + '\n' + close),
                                 add(open + text + '\n' + close)});
    }
    // Serves as the text of an empty set and, through its size, as the bracket cost of any set: at
    // depth 0 that is 10 + 11 = 21 bytes.
    emptySet = add(open + close);
    // Must stay behind the last add(): put() reads whole blocks, so a line at the end of the block
    // is read up to kSlack - 1 bytes past its end.
    lines.resize(lines.size() + kSlack);
    listEnd = QByteArray(4 * inner, ' ') + ']';

    // Every literal's line with its comma, a set's brackets, less the comma the last literal of a set
    // and the last set take none: one pass over the literals and one over the sets, without a branch
    // per set.
    std::vector<std::uint32_t> bytes(placed.size());
    std::uint32_t longestLine = 0;
    for (std::size_t literal = 0; literal < placed.size(); ++literal) {
        // The middle form is the bare line with its comma, without any brackets, so those can be
        // counted per set.
        bytes[literal] = placed[literal].middle.size;
        longestLine = std::max(longestLine, bytes[literal]);
    }
    std::size_t lineBytes = 0;
    for (std::uint32_t literal : sets.literals)
        lineBytes += bytes[literal];
    std::uint64_t mostLiterals = 0;
    std::size_t filledSets = 0;
    for (std::size_t set = 0; set < sets.size(); ++set) {
        const std::uint64_t literals = sets.ends[set] - sets.begin(set);
        mostLiterals = std::max(mostLiterals, literals);
        // Empty sets are left out of this count, as they hold no last literal whose comma would
        // have to be taken off.
        filledSets += literals > 0 ? 1 : 0;
    }
    // The 2 is the opening bracket and its line break. At depth 0 one set of the literals a and b
    // has two lines of 17 bytes, so the size is 2 + 5 - 1 + 21 + 34 - 1 = 60. Without sets it is 2
    // + 5 = 7. text() cuts its buffer to this number, so any change to the layout must be made
    // here too.
    setsBytes = 2 + std::size_t(listEnd.size()) - (sets.size() > 0 ? 1 : 0) + sets.size() * emptySet.size
        + lineBytes - filledSets;
    // An upper bound, as the set with the most literals need not hold the longest line. It is used
    // for buffer room, not for the exact size.
    longestSet = emptySet.size + std::size_t(mostLiterals) * longestLine;
}

// Copies one prepared line and returns the position behind its real bytes. A span of 40 bytes
// copies 64 and moves the cursor by 40, so the next write covers the surplus. The target needs up
// to kSlack - 1 spare bytes behind the line.
char *IndentedAnswer::put(char *cursor, Span span) const
{
    // Whole blocks of a fixed size, which the compiler copies without a call: both the lines and every
    // buffer written to have room for the last block's overshoot, which the next bytes overwrite.
    const char *from = lines.data() + span.at;
    for (std::uint32_t i = 0; i < span.size; i += kSlack)
        std::memcpy(cursor + i, from + i, kSlack);
    return cursor + span.size;
}

// Picks the prepared form of each literal by its place in the set. The result always ends in a
// comma and a line break, even for the last set; endList() relies on that.
char *IndentedAnswer::writeSet(std::size_t set, char *cursor) const
{
    const std::uint32_t *literal = sets.literals.data() + sets.begin(set);
    const std::uint32_t *const end = sets.literals.data() + sets.ends[set];
    if (literal == end)
        return put(cursor, emptySet);
    // A single literal needs both brackets, which neither the first nor the last form has.
    if (literal + 1 == end)
        return put(cursor, placed[*literal].only);
    cursor = put(cursor, placed[*literal++].first);
    // Stops with the pointer on the last literal, which takes the form that closes the set. With
    // two literals the loop body does not run.
    for (; literal + 1 < end; ++literal)
        cursor = put(cursor, placed[*literal].middle);
    return put(cursor, placed[*literal].last);
}

char *IndentedAnswer::endList(char *cursor) const
{
    // Steps back over the last set's comma and line break and puts the line break again. Without
    // sets the two bytes before the cursor are the list's own opening, which must stay.
    if (sets.size() > 0) {
        cursor -= 2;
        *cursor++ = '\n';
    }
    std::memcpy(cursor, listEnd.constData(), std::size_t(listEnd.size()));
    return cursor + listEnd.size();
}

// Fills a buffer with sets until the limit is passed, then hands over what fits and carries the
// rest into a fresh buffer. At least one piece is handed over, even for an empty list. If `pace`
// or `take` throws, pieces already taken stay with the receiver.
void IndentedAnswer::writeSetsInPieces(std::size_t pieceBytes, const std::function<void(QByteArray)> &take,
                                       const std::function<void()> &pace) const
{
    // The limit is checked after a set is written, so a buffer may hold a full piece and then the
    // longest set. The rest is for the opening line, the closing line and the overshoot of put().
    const qsizetype room = qsizetype(pieceBytes + longestSet + 2 + std::size_t(listEnd.size()) + kSlack);
    QByteArray piece(room, Qt::Uninitialized);
    // Points into the current buffer and has to be renewed whenever the buffer is exchanged, as
    // handOver does.
    char *start = piece.data();
    char *cursor = start;
    *cursor++ = '[';
    *cursor++ = '\n';
    std::size_t inPiece = 0;
    for (std::size_t set = 0; set < sets.size(); ++set) {
        // The first call comes before the 16384th set is written, so a shorter list makes no call
        // at all.
        if (pace && set % kSetsPerPace == kSetsPerPace - 1)
            pace();
        char *const setStart = cursor;
        cursor = writeSet(set, cursor);
        ++inPiece;
        // A piece of exactly the limit still counts as fitting, and the next set is tried in the
        // same buffer.
        if (std::size_t(cursor - start) <= pieceBytes)
            continue;
        // Hands over the bytes up to `end` and starts a new buffer with the `keep` bytes that
        // follow. These are copied before the old buffer is cut and given away. Afterwards
        // setStart points into the old buffer and must not be used again.
        const auto handOver = [&](const char *end, std::size_t keep) {
            QByteArray next(room, Qt::Uninitialized);
            std::memcpy(next.data(), end, keep);
            piece.resize(end - start);
            take(std::exchange(piece, std::move(next)));
            start = piece.data();
            cursor = start + keep;
            inPiece = keep > 0 ? 1 : 0;
        };
        // Over: the set just written opens the next piece, or goes alone where it is longer than one. The
        // last set stays, for its comma is taken back below.
        if (inPiece > 1)
            handOver(setStart, std::size_t(cursor - setStart));
        // With a limit of 100 and sets of 40 bytes, the first buffer grows to 42, 82 and 122: 82
        // bytes go out and the third set opens the next piece. A set of 150 bytes is first moved
        // to its own buffer by the step above and then, being still over the limit, handed over
        // here.
        if (std::size_t(cursor - start) > pieceBytes && set + 1 < sets.size())
            handOver(cursor, 0);
    }
    // The last set is still in the buffer at this point, so its comma can be taken back. The
    // closing line may push this piece past the limit.
    cursor = endList(cursor);
    piece.resize(cursor - start);
    take(std::move(piece));
}

// Writes head, list and tail into one buffer that is allocated once. The head goes in first, and
// each step continues at the cursor the previous one returned.
QByteArray IndentedAnswer::text(const std::function<void()> &pace) const
{
    // Millions of sets: size the text exactly, then copy the pieces in without reallocating.
    QByteArray out(qsizetype(size() + kSlack), Qt::Uninitialized);
    char *cursor = out.data();
    std::memcpy(cursor, headText.constData(), std::size_t(headText.size()));
    cursor += headText.size();
    *cursor++ = '[';
    *cursor++ = '\n';
    for (std::size_t set = 0; set < sets.size(); ++set) {
        // Checked before the set is written; an exception from `pace` leaves the function and
        // drops the unfinished text.
        if (pace && set % kSetsPerPace == kSetsPerPace - 1)
            pace();
        cursor = writeSet(set, cursor);
    }
    cursor = endList(cursor);
    // The tail is copied with its exact length and also covers what put() left behind the list's
    // end.
    std::memcpy(cursor, tailText.constData(), std::size_t(tailText.size()));
    // Takes the spare bytes off again. The length comes from size() and not from the cursor, so
    // the computed list size has to match the bytes written.
    out.resize(qsizetype(size()));
    return out;
}

// The temporary refers to the result's sets just until text() returns, so the caller need not keep
// the result for the returned bytes.
QByteArray toIndentedJson(const AnalysisResult &result, int depth, const std::function<void()> &pace)
{
    return IndentedAnswer(result, depth).text(pace);
}
