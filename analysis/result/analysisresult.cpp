// Writes a result as the variant map and as indented JSON text, without building the variant tree for it.
#include "analysisresult.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Below this many sets a comparison sort beats the radix sort's fixed cost.
constexpr std::size_t kFewestSetsForRadixSort = 1 << 12;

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
    explicit IndentedWriter(QByteArray &out) : out(out) { }

    void indent(int depth) { out.append(4 * depth, ' '); }

    void key(int depth, const char *name)
    {
        indent(depth);
        out.append('"');
        out.append(name);
        out.append("\": ");
    }

    QByteArray &out;
};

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
        w.out.append(jsonNumber(record.importance));
        w.out.append('\n');
        w.indent(depth + 1);
        w.out.append(i + 1 < records.size() ? "},\n" : "}\n");
    }
    w.indent(depth);
    w.out.append(']');
}

// A small object as the framework writes it, moved in to `depth`.
void writeNested(IndentedWriter &w, const QJsonDocument &document, int depth)
{
    QByteArray text = document.toJson(QJsonDocument::Indented);
    text.chop(1); // the document's trailing newline
    text.replace("\n", "\n" + QByteArray(4 * depth, ' '));
    w.out.append(text);
}

void writeCutSets(IndentedWriter &w, const CutSetList &sets, int depth, const std::function<void()> &pace)
{
    // One ready line per literal, as the last member of its set and followed by others.
    const QByteArray literalIndent(4 * (depth + 2), ' ');
    std::vector<QByteArray> lastLine;
    std::vector<QByteArray> line;
    lastLine.reserve(sets.literalText.size());
    line.reserve(sets.literalText.size());
    for (const QString &literal : sets.literalText) {
        lastLine.push_back(literalIndent + jsonString(literal) + '\n');
        line.push_back(lastLine.back());
        line.back().insert(line.back().size() - 1, ',');
    }
    const QByteArray setIndent(4 * (depth + 1), ' ');
    const QByteArray open = setIndent + "[\n";
    const QByteArray close = setIndent + "],\n";

    // Millions of sets: size the text exactly, then copy the pieces in without reallocating.
    std::size_t size = 2 + std::size_t(4 * depth) + 1 + sets.size() * std::size_t(open.size() + close.size());
    for (std::uint32_t literal : sets.literals)
        size += std::size_t(line[literal].size());
    const qsizetype start = w.out.size();
    w.out.resize(start + qsizetype(size));
    char *const first = w.out.data() + start;
    char *cursor = first;
    auto put = [&cursor](const QByteArray &bytes) {
        std::memcpy(cursor, bytes.constData(), std::size_t(bytes.size()));
        cursor += bytes.size();
    };

    *cursor++ = '[';
    *cursor++ = '\n';
    const std::uint32_t *literal = sets.literals.data();
    for (std::size_t set = 0; set < sets.size(); ++set) {
        if (pace && set % kSetsPerPace == kSetsPerPace - 1)
            pace();
        put(open);
        const std::uint32_t *end = sets.literals.data() + sets.ends[set];
        for (; literal < end; ++literal)
            put(literal + 1 < end ? line[*literal] : lastLine[*literal]);
        put(close);
    }
    if (sets.size() > 0) {
        // The last set takes no comma.
        cursor -= 2;
        *cursor++ = '\n';
    }
    std::memset(cursor, ' ', std::size_t(4 * depth));
    cursor += 4 * depth;
    *cursor++ = ']';
    w.out.resize(start + qsizetype(cursor - first));
}

void writeSummary(IndentedWriter &w, const CutSetSummary &summary, int depth)
{
    w.out.append("{\n");
    w.key(depth + 1, "complete");
    w.out.append(summary.complete ? "true" : "false");
    w.out.append(",\n");
    w.key(depth + 1, "listed");
    w.out.append(jsonNumber(double(summary.listed)));
    w.out.append(",\n");
    w.key(depth + 1, "perSize");
    if (summary.counted || summary.listedSizes) {
        w.out.append("[\n");
        for (std::size_t i = 0; i < summary.perSize.size(); ++i) {
            w.indent(depth + 2);
            w.out.append(jsonNumber(summary.perSize[i].number()));
            w.out.append(i + 1 < summary.perSize.size() ? ",\n" : "\n");
        }
        w.indent(depth + 1);
        w.out.append("],\n");
    } else {
        w.out.append("null,\n");
    }
    w.key(depth + 1, "total");
    w.out.append(summary.counted ? jsonNumber(summary.total.number()) : QByteArrayLiteral("null"));
    w.out.append('\n');
    w.indent(depth);
    w.out.append('}');
}

void writeTopEvent(IndentedWriter &w, const TopEventRecord &top, int depth)
{
    w.out.append("{\n");
    w.key(depth + 1, "id");
    w.out.append(jsonString(top.id));
    w.out.append(",\n");
    w.key(depth + 1, "name");
    w.out.append(jsonString(top.name));
    w.out.append(",\n");
    w.key(depth + 1, "probability");
    w.out.append(jsonNumber(top.probability));
    w.out.append('\n');
    w.indent(depth);
    w.out.append('}');
}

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
        if (record.interval) {
            w.key(depth + 2, "lower");
            w.out.append(jsonNumber(record.interval->first));
            w.out.append(",\n");
        }
        w.key(depth + 2, "probability");
        w.out.append(jsonNumber(record.probability));
        if (record.interval) {
            w.out.append(",\n");
            w.key(depth + 2, "upper");
            w.out.append(jsonNumber(record.interval->second));
        }
        w.out.append('\n');
        w.indent(depth + 1);
        w.out.append(i + 1 < records.size() ? "},\n" : "}\n");
    }
    w.indent(depth);
    w.out.append(']');
}

// Walks the comma-joined text of some literals as one stream of UTF-16 code units.
class JoinedText
{
public:
    JoinedText(const std::vector<QString> &text, const std::uint32_t *literals, std::size_t count)
        : text(text), literals(literals), count(count)
    { }

    // The next code unit, or -1 at the end.
    int next()
    {
        while (index < count) {
            const QString &literal = text[literals[index]];
            if (offset < literal.size())
                return literal.at(offset++).unicode();
            ++index;
            offset = 0;
            if (index < count)
                return ',';
        }
        return -1;
    }

private:
    const std::vector<QString> &text;
    const std::uint32_t *literals;
    std::size_t count;
    std::size_t index = 0;
    qsizetype offset = 0;
};

// Whether the rest of a's joined text sorts before the rest of b's, character by character.
bool textLess(JoinedText &ta, JoinedText &tb)
{
    while (true) {
        const int ca = ta.next();
        const int cb = tb.next();
        if (ca != cb)
            return ca < cb;
        if (ca < 0)
            return false;
    }
}

bool joinedLess(const CutSetList &sets, std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t *la = sets.literals.data() + sets.begin(a);
    const std::uint32_t *lb = sets.literals.data() + sets.begin(b);
    const std::size_t na = std::size_t(sets.ends[a] - sets.begin(a));
    const std::size_t nb = std::size_t(sets.ends[b] - sets.begin(b));
    std::size_t i = 0;
    while (i < na && i < nb && la[i] == lb[i])
        ++i;
    JoinedText ta(sets.literalText, la + i, na - i);
    JoinedText tb(sets.literalText, lb + i, nb - i);
    if (i > 0 && (i == na) != (i == nb))
        return i == na; // one text is the other's prefix up to the comma
    return textLess(ta, tb);
}

// Calls the sort's pace callback once every kSetsBetweenPaces calls of tick().
class SortPace
{
public:
    explicit SortPace(const std::function<void()> &pace) : pace(pace) { }

    void tick()
    {
        if (++count == kSetsBetweenPaces) {
            count = 0;
            if (pace)
                pace();
        }
    }

private:
    static constexpr std::uint32_t kSetsBetweenPaces = 1 << 12;
    const std::function<void()> &pace;
    std::uint32_t count = 0;
};

// Stores the sets in the given order, so every later pass reads them front to back.
void permute(CutSetList &sets, const std::vector<std::uint32_t> &order, SortPace &pace)
{
    std::vector<std::uint32_t> literals;
    literals.reserve(sets.literals.size());
    std::vector<std::uint64_t> ends;
    ends.reserve(sets.ends.size());
    for (std::uint32_t set : order) {
        pace.tick();
        literals.insert(literals.end(), sets.literals.begin() + std::ptrdiff_t(sets.begin(set)),
                        sets.literals.begin() + std::ptrdiff_t(sets.ends[set]));
        ends.push_back(literals.size());
    }
    sets.literals.swap(literals);
    sets.ends.swap(ends);
}

// A literal followed by what comes after it in a joined text: the comma before the next literal, or the
// end. When no text holds a comma these tokens form a prefix-free code, so comparing joined texts is
// comparing token ranks one by one.
struct Token {
    std::uint32_t literal;
    bool more;
};

int compareTokens(const std::vector<QString> &text, const Token &x, const Token &y)
{
    const QString &a = text[x.literal];
    const QString &b = text[y.literal];
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a.at(i) != b.at(i))
            return a.at(i).unicode() < b.at(i).unicode() ? -1 : 1;
    }
    // The end sorts before every code unit.
    const int nextA = a.size() > common ? a.at(common).unicode() : (x.more ? ',' : -1);
    const int nextB = b.size() > common ? b.at(common).unicode() : (y.more ? ',' : -1);
    if (nextA != nextB)
        return nextA < nextB ? -1 : 1;
    if (a.size() == b.size())
        return 0; // same text and the same continuation
    // Equal up to a comma that one text holds; cannot happen without commas in texts.
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

CutSetOrder::CutSetOrder(const std::vector<QString> &literalText) : text(literalText)
{
    const std::size_t literalIds = text.size();
    std::vector<std::uint32_t> byText(literalIds);
    for (std::uint32_t i = 0; i < literalIds; ++i)
        byText[i] = i;
    std::stable_sort(byText.begin(), byText.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return text[a] < text[b]; });
    rank.resize(literalIds);
    for (std::uint32_t i = 0; i < literalIds; ++i)
        rank[byText[i]] = i;
    commaFree = std::none_of(text.begin(), text.end(),
                             [](const QString &literal) { return literal.contains(QLatin1Char(',')); });
    if (!commaFree)
        return;
    std::vector<Token> tokens;
    tokens.reserve(2 * literalIds);
    for (std::uint32_t l = 0; l < literalIds; ++l) {
        tokens.push_back({l, false});
        tokens.push_back({l, true});
    }
    std::stable_sort(tokens.begin(), tokens.end(),
                     [&](const Token &x, const Token &y) { return compareTokens(text, x, y) < 0; });
    tokenRank.resize(2 * literalIds);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i == 0 || compareTokens(text, tokens[i - 1], tokens[i]) != 0)
            ++next;
        tokenRank[2 * tokens[i].literal + (tokens[i].more ? 1 : 0)] = next;
    }
}

void CutSetOrder::arrange(std::vector<std::uint32_t> &set) const
{
    std::sort(set.begin(), set.end(), [this](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
}

bool CutSetOrder::less(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) const
{
    if (commaFree) {
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            const std::uint32_t ra = tokenRank[2 * a[i] + (i + 1 < a.size() ? 1 : 0)];
            const std::uint32_t rb = tokenRank[2 * b[i] + (i + 1 < b.size() ? 1 : 0)];
            if (ra != rb)
                return ra < rb;
        }
        return a.size() < b.size();
    }
    JoinedText ta(text, a.data(), a.size());
    JoinedText tb(text, b.data(), b.size());
    return textLess(ta, tb);
}

void sortCutSets(CutSetList &sets, const std::function<void()> &paceCallback)
{
    SortPace pace(paceCallback);
    // Renumber the literals in UTF-16 order of their texts, so ordering inside a set is integer order.
    const std::size_t literalIds = sets.literalText.size();
    std::vector<std::uint32_t> byText(literalIds);
    for (std::uint32_t i = 0; i < literalIds; ++i)
        byText[i] = i;
    std::stable_sort(byText.begin(), byText.end(), [&](std::uint32_t a, std::uint32_t b) {
        return sets.literalText[a] < sets.literalText[b];
    });
    std::vector<std::uint32_t> renumbered(literalIds);
    std::vector<QString> text(literalIds);
    for (std::uint32_t i = 0; i < literalIds; ++i) {
        renumbered[byText[i]] = i;
        text[i] = sets.literalText[byText[i]];
    }
    sets.literalText.swap(text);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        pace.tick();
        const auto first = sets.literals.begin() + std::ptrdiff_t(sets.begin(s));
        const auto last = sets.literals.begin() + std::ptrdiff_t(sets.ends[s]);
        for (auto literal = first; literal != last; ++literal)
            *literal = renumbered[*literal];
        std::sort(first, last);
    }

    std::vector<std::uint32_t> order(sets.size());
    for (std::uint32_t s = 0; s < order.size(); ++s)
        order[s] = s;
    const bool commaFree
        = std::none_of(sets.literalText.begin(), sets.literalText.end(),
                       [](const QString &literal) { return literal.contains(QLatin1Char(',')); });
    if (!commaFree) {
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            pace.tick();
            return joinedLess(sets, a, b);
        });
        permute(sets, order, pace);
        return;
    }

    // Rank every token (from 1; 0 pads a short set), then sort sets by their token ranks: the first few
    // packed into one 64-bit key, the rest compared only among sets with equal keys.
    std::vector<Token> tokens;
    tokens.reserve(2 * literalIds);
    for (std::uint32_t l = 0; l < literalIds; ++l) {
        tokens.push_back({l, false});
        tokens.push_back({l, true});
    }
    std::stable_sort(tokens.begin(), tokens.end(), [&](const Token &x, const Token &y) {
        return compareTokens(sets.literalText, x, y) < 0;
    });
    std::vector<std::uint32_t> tokenRank(2 * literalIds);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i == 0 || compareTokens(sets.literalText, tokens[i - 1], tokens[i]) != 0)
            ++next;
        tokenRank[2 * tokens[i].literal + (tokens[i].more ? 1 : 0)] = next;
    }
    int bits = 1;
    while ((std::uint64_t(1) << bits) <= next)
        ++bits;
    const int packed = std::max(1, 64 / bits);

    // Filled in order rather than zeroed first: the first touch of their pages then falls between paces.
    std::vector<std::uint32_t> ranks;
    ranks.reserve(sets.literals.size());
    std::vector<std::uint64_t> keys;
    keys.reserve(sets.size());
    for (std::uint32_t s = 0; s < sets.size(); ++s) {
        pace.tick();
        const std::uint64_t begin = sets.begin(s);
        const std::uint64_t end = sets.ends[s];
        std::uint64_t key = 0;
        for (std::uint64_t i = begin; i < end; ++i) {
            ranks.push_back(tokenRank[2 * sets.literals[i] + (i + 1 < end ? 1 : 0)]);
            if (i - begin < std::uint64_t(packed))
                key |= std::uint64_t(ranks.back()) << (64 - bits * int(i - begin + 1));
        }
        keys.push_back(key);
    }

    auto tailLess = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint64_t ex = sets.ends[x];
        const std::uint64_t ey = sets.ends[y];
        const std::uint64_t bx = std::min(ex, sets.begin(x) + std::uint64_t(packed));
        const std::uint64_t by = std::min(ey, sets.begin(y) + std::uint64_t(packed));
        return std::lexicographical_compare(
            ranks.begin() + std::ptrdiff_t(bx), ranks.begin() + std::ptrdiff_t(ex),
            ranks.begin() + std::ptrdiff_t(by), ranks.begin() + std::ptrdiff_t(ey));
    };
    if (order.size() < kFewestSetsForRadixSort) {
        std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return keys[x] != keys[y] ? keys[x] < keys[y] : tailLess(x, y);
        });
    } else {
        // Least significant digit first, 16 bits a pass, skipping digits every key shares.
        std::vector<std::uint32_t> scratch(order.size());
        std::vector<std::size_t> histogram(1 << 16);
        for (int shift = 0; shift < 64; shift += 16) {
            std::fill(histogram.begin(), histogram.end(), 0);
            for (std::uint64_t key : keys) {
                pace.tick();
                ++histogram[(key >> shift) & 0xFFFF];
            }
            if (!keys.empty() && histogram[(keys.front() >> shift) & 0xFFFF] == keys.size())
                continue;
            std::size_t sum = 0;
            for (std::size_t &bucket : histogram)
                sum += std::exchange(bucket, sum);
            for (std::uint32_t s : order) {
                pace.tick();
                scratch[histogram[(keys[s] >> shift) & 0xFFFF]++] = s;
            }
            order.swap(scratch);
        }
        for (std::size_t first = 0; first < order.size();) {
            pace.tick();
            std::size_t last = first + 1;
            while (last < order.size() && keys[order[last]] == keys[order[first]])
                ++last;
            if (last - first > 1)
                std::sort(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last),
                          [&](std::uint32_t x, std::uint32_t y) {
                              pace.tick();
                              return tailLess(x, y);
                          });
            first = last;
        }
    }
    keys = {};
    ranks = {};
    permute(sets, order, pace);
}

QByteArray jsonString(const QString &text)
{
    // Let the framework escape it, so the bytes are its own: ["..."] in compact form.
    const QByteArray array = QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray jsonNumber(double value)
{
    if (!std::isfinite(value))
        return QByteArrayLiteral("null");
    // The framework keeps a whole number up to 2^53 as an integer and writes it without an exponent.
    constexpr double kExactIntegers = 9007199254740992.0;
    if (std::trunc(value) == value && std::abs(value) <= kExactIntegers)
        return QByteArray::number(qint64(value));
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

QVariantMap toVariantMap(const AnalysisResult &result)
{
    QVariantList cutSets;
    cutSets.reserve(qsizetype(result.cutSets.size()));
    for (std::size_t set = 0; set < result.cutSets.size(); ++set) {
        QStringList literals;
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
        map.insert(QStringLiteral("riskReductionWorth"),
                   importanceList(result, result.riskReductionWorth, true));
    }
    return map;
}

QByteArray toIndentedJson(const AnalysisResult &result, int depth, const std::function<void()> &pace)
{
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
    const int inner = depth + 1;
    // Keys in ascending order, as the framework's object keeps them.
    out.append("{\n");
    if (result.bounds) {
        w.key(inner, "bounds");
        writeNested(w, QJsonDocument(*result.bounds), inner);
        out.append(",\n");
    }
    w.key(inner, "criticalityImportance");
    writeImportance(w, sn, description, result.criticalityImportance, inner);
    out.append(",\n");
    if (result.curve) {
        w.key(inner, "curve");
        writeNested(w, QJsonDocument(*result.curve), inner);
        out.append(",\n");
    }
    if (result.cutSetSummary) {
        w.key(inner, "cutSetSummary");
        writeSummary(w, *result.cutSetSummary, inner);
        out.append(",\n");
    }
    w.key(inner, "eventProbabilities");
    writeEventProbabilities(w, result.eventProbabilities, inner);
    out.append(",\n");
    w.key(inner, "fussellVeselyImportance");
    writeImportance(w, sn, description, result.fussellVeselyImportance, inner);
    out.append(",\n");
    w.key(inner, "minimalCutSets");
    writeCutSets(w, result.cutSets, inner, pace);
    out.append(",\n");
    w.key(inner, "monotonic");
    out.append(result.monotonic ? "true" : "false");
    out.append(",\n");
    w.key(inner, "probabilityImportance");
    writeImportance(w, sn, description, result.probabilityImportance, inner);
    out.append(",\n");
    if (result.riskWorth) {
        w.key(inner, "riskAchievementWorth");
        writeImportance(w, sn, description, result.riskAchievementWorth, inner);
        out.append(",\n");
        w.key(inner, "riskReductionWorth");
        writeImportance(w, sn, description, result.riskReductionWorth, inner);
        out.append(",\n");
    }
    if (result.sil) {
        w.key(inner, "sil");
        writeNested(w, QJsonDocument(*result.sil), inner);
        out.append(",\n");
    }
    w.key(inner, "structuralImportance");
    writeImportance(w, sn, description, result.structuralImportance, inner);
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
    out.append("\n");
    w.indent(depth);
    out.append('}');
    return out;
}
