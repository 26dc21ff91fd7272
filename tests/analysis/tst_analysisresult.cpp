// Tests of the result's ordering and JSON spelling helpers against plain references: sorting cut sets by
// text, and strings and numbers as the framework's JSON writer writes them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>

#include "analysisresult.h"
#include "analysistestsupport.h"
#include "indentedjson.h"

using namespace Qt::StringLiterals;

namespace {

// Expands the flat storage into one list of texts per set. Set s takes the ids from begin(s) up to
// but not including ends[s], and each id indexes literalText. A set whose begin equals its end
// becomes an empty list, so empty sets still count.
QList<QStringList> textsOf(const CutSetList &sets)
{
    QList<QStringList> result;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        QStringList set;
        for (std::uint64_t i = sets.begin(s); i < sets.ends[s]; ++i)
            set.append(sets.literalText[sets.literals[i]]);
        result.append(set);
    }
    return result;
}

// Distinct sets can give the same text here: {"E1", "E2"} and {"E1,E2"} both become "E1,E2", and a
// set holding just "" looks like an empty set. A comparison of joined texts therefore checks order
// but not where one literal ends and the next begins.
QStringList joinedTexts(const QList<QStringList> &sets)
{
    QStringList joined;
    for (const QStringList &set : sets)
        joined.append(set.join(u','));
    return joined;
}

// Sorts the literals in each set first and then the sets, so two lists compare equal exactly when
// they hold the same sets the same number of times, whatever their order. The argument is a copy,
// so the caller's order survives.
QList<QStringList> canonical(QList<QStringList> sets)
{
    for (QStringList &set : sets)
        std::sort(set.begin(), set.end());
    std::sort(sets.begin(), sets.end());
    return sets;
}

// Cuts the value out of a compact one-member object. The prefix {"v": takes 5 bytes and the
// closing brace 1, so for 0.1 the 9-byte document gives mid(5, 3).
QByteArray numberAsWritten(double value)
{
    const QByteArray text
        = QJsonDocument(QJsonObject::fromVariantMap({{u"v"_s, value}})).toJson(QJsonDocument::Compact);
    return text.mid(5, text.size() - 6);
}

// Like numberAsWritten, but on the indented form, where a newline, the closing brace and a final
// newline follow the value. Those are the 3 bytes taken off besides the head.
QByteArray stringAsWritten(const QString &value)
{
    const QByteArray text
        = QJsonDocument(QJsonObject::fromVariantMap({{u"v"_s, value}})).toJson(QJsonDocument::Indented);
    const QByteArray head = "{\n    \"v\": ";
    return text.mid(head.size(), text.size() - head.size() - 3);
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data isn't a test itself: it fills
// the table of rows for the slot it is named after, which then runs once per row.
class TestAnalysisResult : public QObject
{
    Q_OBJECT

private slots:
    void sortCutSetsAgainstReference_data();
    void sortCutSetsAgainstReference();
    void sortCutSetsStopsAtPace_data();
    void sortCutSetsStopsAtPace();
    void jsonStringAsFrameworkWrites_data();
    void jsonStringAsFrameworkWrites();
    void jsonNumberAsFrameworkWrites_data();
    void jsonNumberAsFrameworkWrites();
    void randomNumbersAsFrameworkWrites();
    void answerInPartsAsFrameworkWrites_data();
    void answerInPartsAsFrameworkWrites();
};

void TestAnalysisResult::sortCutSetsAgainstReference_data()
{
    // Column names and types must match the QFETCH calls in the test, which look them up by name
    // at run time.
    QTest::addColumn<QStringList>("pool");
    QTest::addColumn<int>("maxSetSize");
    QTest::addColumn<int>("sets");

    const QStringList names {u"E1"_s, u"E10"_s, u"E2"_s, u"E100"_s, u"E1a"_s, u"E"_s, u"F"_s, u"e1"_s};
    // Space, "!" and "+" sort below the comma, so "E1+" comes before the joined "E1,E2" although
    // the literal "E1" comes before "E1+". U+1F600 starts with the code unit 0xD83D, so by UTF-16
    // units it sorts before U+E000 and U+FFFF, the reverse of code point order.
    const QStringList awkward {
        u"E1"_s,         u"E10"_s,
        u"E1 "_s,        u"E1!"_s,
        u"E1+"_s,        u" "_s,
        u"!"_s,          u"+"_s,
        u""_s,           u"\u00ac"_s + u"E1"_s,
        u"\u00ac"_s,     u"a\u00acb"_s,
        u"\U0001F600"_s, u"\uFFFF"_s,
        u"\uE000"_s,     u"E1\U0001F600"_s,
        u"\u0001"_s,     u"z"_s,
    };
    const QStringList commas {u"E1"_s,  u"E1,E2"_s, u"E2"_s,  u","_s,   u"E1,"_s,
                              u",E2"_s, u""_s,      u"E10"_s, u"E1, "_s};
    QStringList many;
    for (int i = 0; i < 60; ++i)
        many.append(u"E%1"_s.arg(i));

    QTest::newRow("names with prefixes") << names << 4 << 200;
    QTest::newRow("awkward texts") << awkward << 6 << 400;
    QTest::newRow("texts holding commas") << commas << 5 << 300;
    QTest::newRow("long sets over many literals") << many << 30 << 500;
    QTest::newRow("many short sets") << many << 3 << 5000;
    // Sets here have zero or one literal, so among five sets there must be duplicates.
    QTest::newRow("one literal") << QStringList {u"E1"_s} << 1 << 5;
    QTest::newRow("no sets") << names << 3 << 0;
}

void TestAnalysisResult::sortCutSetsAgainstReference()
{
    QFETCH(QStringList, pool);
    QFETCH(int, maxSetSize);
    QFETCH(int, sets);

    // Seeding from the row's tag gives each row its own sequence and lets a failing row be
    // repeated with the same lists.
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    for (int round = 0; round < 20; ++round) {
        CutSetList list;
        // Literal ids in shuffled order, so their numbering says nothing about their texts.
        QStringList texts = pool;
        for (qsizetype i = texts.size() - 1; i > 0; --i)
            texts.swapItemsAt(i, qsizetype(random.bounded(int(i + 1))));
        for (const QString &text : texts)
            list.literalText.push_back(text);
        for (int s = 0; s < sets; ++s) {
            // The size runs from 0 to the limit inclusive. Capping it at the pool size matters
            // because the loop below draws until it has that many distinct ids, and would never
            // end if asked for more than exist.
            const int size = int(random.bounded(qMin(maxSetSize, int(texts.size())) + 1));
            QList<std::uint32_t> ids;
            while (ids.size() < size) {
                const std::uint32_t id = random.bounded(std::uint32_t(texts.size()));
                if (!ids.contains(id))
                    ids.append(id);
            }
            for (std::uint32_t id : ids)
                list.literals.push_back(id);
            // The end is recorded after the set's ids are stored. An empty set repeats the
            // previous end.
            list.ends.push_back(list.literals.size());
        }
        // Taken before sorting because sortCutSets reorders the list in place.
        const QList<QStringList> before = textsOf(list);
        QList<QStringList> reference = before;
        referenceSort(reference);

        sortCutSets(list);
        const QList<QStringList> after = textsOf(list);
        QCOMPARE(after.size(), before.size());
        for (const QStringList &set : after) {
            QStringList sorted = set;
            std::sort(sorted.begin(), sorted.end());
            QCOMPARE(set, sorted);
        }
        // Sets whose joined texts are equal may come in either order.
        QCOMPARE(joinedTexts(after), joinedTexts(reference));
        // Compares the sets themselves, which joined texts can't do: a literal moved across a
        // comma, such as {"E1,E2"} turned into {"E1", "E2"}, shows up only here.
        QCOMPARE(canonical(after), canonical(before));
    }
}

void TestAnalysisResult::sortCutSetsStopsAtPace_data()
{
    QTest::addColumn<QStringList>("pool");
    QTest::addColumn<int>("sets");
    QStringList many;
    for (int i = 0; i < 60; ++i)
        many.append(u"E%1"_s.arg(i));
    // Literal texts without commas take the radix sort, texts with commas the comparison sort.
    QTest::newRow("radix sort") << many << 200000;
    QTest::newRow("texts holding commas")
        << QStringList {u"E1"_s, u"E1,E2"_s, u"E2"_s, u","_s, u"E10"_s} << 50000;
}

void TestAnalysisResult::sortCutSetsStopsAtPace()
{
    // A sort of many sets calls its pace every few thousand sets, and one that throws from it leaves the
    // sort there: that is how a cancelled analysis stops sorting millions of sets.
    QFETCH(QStringList, pool);
    QFETCH(int, sets);
    QRandomGenerator random(7);
    CutSetList list;
    for (const QString &text : pool)
        list.literalText.push_back(text);
    for (int s = 0; s < sets; ++s) {
        // Each literal joins a set with a chance of one in four, so the 60-literal pool averages
        // 15 per set, about three million ids over 200000 sets.
        for (std::uint32_t id = 0; id < std::uint32_t(pool.size()); ++id) {
            if (random.bounded(4) == 0)
                list.literals.push_back(id);
        }
        list.ends.push_back(list.literals.size());
    }

    // Each sort works on its own copy, so all three start from the same unsorted list.
    CutSetList paced = list;
    int calls = 0;
    sortCutSets(paced, [&calls] { ++calls; });
    // Integer division makes the least number of calls 48 for 200000 sets and 12 for 50000.
    QVERIFY2(calls >= sets / 4096, qPrintable(QString::number(calls)));
    CutSetList plain = list;
    sortCutSets(plain);
    // The comparison is exact, so even sets with equal joined texts must come out in the same
    // order with and without a pace.
    QCOMPARE(textsOf(paced), textsOf(plain));

    struct Stop {
    };
    // Half the calls counted above puts the throw in the middle of the sort. The check on calls
    // has already ended the test if there were too few, so this starts at 6 or more and the
    // countdown does reach zero.
    int left = calls / 2;
    CutSetList stopped = list;
    bool thrown = false;
    try {
        sortCutSets(stopped, [&left] {
            if (--left == 0)
                throw Stop();
        });
    } catch (const Stop &) {
        thrown = true;
    }
    QVERIFY(thrown);
}

void TestAnalysisResult::jsonStringAsFrameworkWrites_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("plain") << u"E1"_s;
    QTest::newRow("quote and backslash") << u"say \"hi\" \\ back/slash"_s;
    // Built by appending because the range starts at U+0000, which would end a plain C string.
    // U+007F is added as a control character that JSON doesn't require to be escaped.
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls.append(QChar(c));
    controls.append(QChar(0x7f));
    QTest::newRow("control characters") << controls;
    QTest::newRow("line separators") << u"a\u2028b\u2029c"_s;
    QTest::newRow("not sign") << u"\u00acE1"_s;
    QTest::newRow("non-BMP") << u"\U0001D11E\U0001F600"_s;
    // An unpaired surrogate has no valid UTF-8 form, so the framework's own output is the only
    // reference for this row and the next two.
    QTest::newRow("lone high surrogate") << QString(QChar(0xD800)) + u"x"_s;
    QTest::newRow("lone low surrogate") << u"x"_s + QString(QChar(0xDC00));
    QTest::newRow("reversed pair") << QString(QChar(0xDC00)) + QString(QChar(0xD800));
    QTest::newRow("noncharacters") << u"\uFFFE\uFFFF\uFDD0"_s;
    QTest::newRow("Chinese") << u"检测到单调树"_s;
}

void TestAnalysisResult::jsonStringAsFrameworkWrites()
{
    QFETCH(QString, text);
    QCOMPARE(IndentedJson::string(text), stringAsWritten(text));
}

void TestAnalysisResult::jsonNumberAsFrameworkWrites_data()
{
    QTest::addColumn<double>("value");
    const double inf = std::numeric_limits<double>::infinity();
    // The values cluster where spelling may change: around 2^53, beyond which doubles skip
    // integers, at the limits of 64-bit integers, and at the ends of the double range. Infinities
    // and NaN have no number form in JSON.
    const struct {
        const char *name;
        double value;
    } values[] = {
        {"1e-5", 1e-5},
        {"0.1", 0.1},
        {"1/3", 1.0 / 3.0},
        {"2/3", 2.0 / 3.0},
        {"0.28", 0.28},
        {"1e21", 1e21},
        {"1e20", 1e20},
        {"denormal min", 5e-324},
        {"normal min", std::numeric_limits<double>::min()},
        {"max", std::numeric_limits<double>::max()},
        {"negative", -0.642857142857142},
        {"negative zero", -0.0},
        {"zero", 0.0},
        {"one", 1.0},
        {"2^53", 9007199254740992.0},
        {"2^53+2", 9007199254740994.0},
        {"2^63", 9223372036854775808.0},
        {"-2^63", -9223372036854775808.0},
        {"2^64", 18446744073709551616.0},
        {"1e5", 1e5},
        {"-1e6", -1e6},
        {"1.23e14", 1.23e14},
        {"1e15", 1e15},
        {"1e16", 1e16},
        {"123456789012345680", 123456789012345680.0},
        {"1.5e300", 1.5e300},
        {"-1e-300", -1e-300},
        {"0.1+0.2", 0.1 + 0.2},
        {"infinity", inf},
        {"minus infinity", -inf},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto &v : values)
        QTest::newRow(v.name) << v.value;
}

void TestAnalysisResult::jsonNumberAsFrameworkWrites()
{
    QFETCH(double, value);
    QCOMPARE(IndentedJson::number(value), numberAsWritten(value));
}

void TestAnalysisResult::randomNumbersAsFrameworkWrites()
{
    QRandomGenerator random(12345);
    for (int i = 0; i < 20000; ++i) {
        double value;
        // Even rounds take random bit patterns, which can give any exponent, subnormals and NaN
        // included. Odd rounds scale an integer from -1000 to 999 by a power of ten from -10 to
        // 19.
        if (i % 2 == 0) {
            const quint64 bits = random.generate64();
            std::memcpy(&value, &bits, sizeof value);
        } else {
            // Few significant digits at every magnitude: integral values, where the writer may prefer a
            // plain integer to the exponent form, and short decimals.
            value = double(int(random.bounded(2000)) - 1000) * std::pow(10.0, int(random.bounded(30)) - 10);
        }
        // The failure message prints the value with 17 significant digits, enough to identify the
        // exact double.
        QVERIFY2(IndentedJson::number(value) == numberAsWritten(value),
                 qPrintable(u"%1: %2 vs %3"_s.arg(value, 0, 'g', 17)
                                .arg(QString::fromLatin1(IndentedJson::number(value)),
                                     QString::fromLatin1(numberAsWritten(value)))));
    }
}

void TestAnalysisResult::answerInPartsAsFrameworkWrites_data()
{
    QTest::addColumn<QList<QStringList>>("sets");
    QTest::addColumn<qsizetype>("pieceBytes");

    // Names shorter and longer than the blocks the writer copies lines in.
    const QString longName = QString(70, u'L');
    const QList<QStringList> several {{u"A"_s},
                                      {u"A"_s, u"B \"x\""_s, u"C\u00e9"_s},
                                      {u"B \"x\""_s, longName},
                                      {longName + u'2'},
                                      {u"E"_s}};
    QTest::newRow("no sets") << QList<QStringList>() << qsizetype(1 << 20);
    QTest::newRow("one empty set") << QList<QStringList> {{}} << qsizetype(1);
    QTest::newRow("one piece") << several << qsizetype(1 << 20);
    // Every set takes more than one byte, so this limit forces a new piece for each.
    QTest::newRow("a set per piece") << several << qsizetype(1);
    QTest::newRow("several sets per piece") << several << qsizetype(200);
}

void TestAnalysisResult::answerInPartsAsFrameworkWrites()
{
    QFETCH(QList<QStringList>, sets);
    QFETCH(qsizetype, pieceBytes);

    AnalysisResult result;
    result.events.push_back(EventInfo {u"E1"_s, u"pump \"a\""_s, u"basic-event"_s, 0.25});
    result.structuralImportance.push_back(ImportanceRecord {0, 0.5});
    result.eventProbabilities.push_back(
        EventProbabilityRecord {u"E1"_s, u"pump"_s, u"basic-event"_s, 0.25, {}});
    // Gives each distinct text the next index in literalText and reuses it on repeats. The five
    // sets of the longer rows become the ids 0, 0 1 2, 1 3, 4, 5 with ends 1, 4, 6, 7, 8.
    QHash<QString, std::uint32_t> ids;
    for (const QStringList &set : sets) {
        for (const QString &literal : set) {
            if (!ids.contains(literal)) {
                ids.insert(literal, std::uint32_t(result.cutSets.literalText.size()));
                result.cutSets.literalText.push_back(literal);
            }
            result.cutSets.literals.push_back(ids.value(literal));
        }
        result.cutSets.ends.push_back(result.cutSets.literals.size());
    }

    QByteArray expected
        = QJsonDocument(QJsonObject::fromVariantMap(toVariantMap(result))).toJson(QJsonDocument::Indented);
    // Drops the final newline that QJsonDocument adds to indented output, which toIndentedJson
    // doesn't write.
    expected.chop(1);
    // The framework writes only from the outermost level, so its text serves as reference at depth
    // 0. Depth 2 is checked by agreement between the whole answer, its announced sizes and its
    // pieces.
    for (int depth : {0, 2}) {
        const IndentedAnswer answer(result, depth);
        const QByteArray whole = toIndentedJson(result, depth);
        QCOMPARE(qsizetype(answer.size()), whole.size());
        if (depth == 0)
            QCOMPARE(whole, expected);
        QList<QByteArray> pieces;
        answer.writeSetsInPieces(std::size_t(pieceBytes),
                                 [&](QByteArray piece) { pieces.append(std::move(piece)); }, {});
        // Head, pieces in the order delivered, and tail must rebuild the whole answer byte for
        // byte, so any separators between sets have to be inside the pieces.
        const QByteArray joined = answer.head() + pieces.join() + answer.tail();
        QCOMPARE(joined, whole);
        QCOMPARE(qsizetype(answer.listBytes()), whole.size() - answer.head().size() - answer.tail().size());
        for (const QByteArray &piece : pieces)
            QVERIFY(!piece.isEmpty());
        if (pieceBytes == 1)
            QCOMPARE(pieces.size(), std::max<qsizetype>(1, sets.size()));
        // The limit must group some sets but not all five. The last piece is left out of the size
        // check.
        if (pieceBytes == 200) {
            QVERIFY(pieces.size() > 1 && pieces.size() < sets.size());
            for (qsizetype i = 0; i + 1 < pieces.size(); ++i)
                QVERIFY(pieces[i].size() <= pieceBytes);
        }
    }
}

// Runs the tests without creating an application object. The moc include below is needed because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_APPLESS_MAIN(TestAnalysisResult)
#include "tst_analysisresult.moc"
