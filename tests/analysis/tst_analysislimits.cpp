// Tests of the analyzer on documents at the edge of what it can answer: deep and wide trees, exponentially
// many paths, a bounded node table and families too large to write out. Each ends in a result or a clean
// error.
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <cmath>

#include "analysistestsupport.h"
#include "analyzerlimits.h"
#include "faulttreeanalyzer.h"
#include "faulttreedocument.h"

using namespace Qt::StringLiterals;

namespace {

constexpr int kLarge = 100000;

QString number(const QString &prefix, int i)
{
    return prefix + u"%1"_s.arg(i, 6, 10, QLatin1Char('0'));
}

// ∧(aᵢ ∨ bᵢ) with every a created before every b, whose diagram has 2ⁿ nodes, under an AND with constant
// false: the answer is small, but encoding it needs the nodes.
QString exponentialDiagram(int n)
{
    TreeDocument doc;
    doc.gate(u"top"_s, u"and-gate"_s, {u"false"_s, u"big"_s}).node(u"false"_s, u"or-gate"_s);
    doc.gate(u"big"_s, u"and-gate"_s, {u"anyA"_s}).node(u"anyA"_s, u"or-gate"_s);
    for (int i = 0; i < n; ++i) {
        const QString a = u"a%1"_s.arg(i), b = u"b%1"_s.arg(i), c = u"c%1"_s.arg(i);
        doc.event(a, 0.1).event(b, 0.2).gate(c, u"or-gate"_s, {a, b}).edge(u"anyA"_s, a).edge(u"big"_s, c);
    }
    return doc.plain();
}

double probabilityOf(const QVariantMap &result, const QString &eventSn)
{
    for (const QVariant &record : result.value(u"eventProbabilities"_s).toList()) {
        if (record.toMap().value(u"eventSn"_s) == eventSn)
            return record.toMap().value(u"probability"_s).toDouble();
    }
    return std::nan("");
}

// e0·e1 ∨ e1·e2 ∨ ... : overlapping pairs, so no part of the tree stands alone, and a diagram of about
// 2n nodes in any variable order.
QString chainOfPairs(int n)
{
    TreeDocument doc;
    QStringList pairs;
    for (int i = 0; i <= n; ++i)
        doc.event(u"e%1"_s.arg(i), 0.01 + 0.001 * (i % 50));
    for (int i = 0; i < n; ++i) {
        pairs.append(u"p%1"_s.arg(i));
        doc.gate(pairs.last(), u"and-gate"_s, {u"e%1"_s.arg(i), u"e%1"_s.arg(i + 1)});
    }
    doc.gate(u"top"_s, u"or-gate"_s, pairs);
    return doc.plain();
}

// Sets the cancel flag from inside the analysis, when the engine logs a given line: the stages after
// that line must stop at their own check points.
std::atomic<bool> cancelFlag {false};
QByteArray cancelAtLine;
QtMessageHandler previousHandler = nullptr;

void cancelOnLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!cancelAtLine.isEmpty() && message.toUtf8().startsWith(cancelAtLine))
        cancelFlag = true;
    previousHandler(type, context, message);
}

} // namespace

class TestAnalysisLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deepChainOverOneEvent();
    void deepChainOfEvents();
    void exponentiallyManyPaths();
    void familyTooLargeToWrite_data();
    void familyTooLargeToWrite();
    void boundedNodeTable();
    void wideGate();
    void readingStopsAtCheckPoints();
    void cancelled_data();
    void cancelled();

private:
    FaultTreeAnalyzer analyzer;
};

void TestAnalysisLimits::initTestCase()
{
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
}

void TestAnalysisLimits::deepChainOverOneEvent()
{
    TreeDocument doc;
    for (int i = 0; i < kLarge; ++i)
        doc.gate(number(u"G"_s, i), u"or-gate"_s, {i + 1 < kLarge ? number(u"G"_s, i + 1) : u"E1"_s});
    doc.event(u"E1"_s);
    const QVariantMap result = analyzer.analyze(doc.plain());
    QVERIFY2(shapeProblem(result).isEmpty(),
             qPrintable(shapeProblem(result) + result.value(u"error"_s).toString()));
    QCOMPARE(cutSetList(result.value(u"minimalCutSets"_s)), QList<QStringList> {{u"E1"_s}});
    const QVariantList probabilities = result.value(u"eventProbabilities"_s).toList();
    QCOMPARE(probabilities.size(), kLarge + 1);
    for (const QVariant &record : probabilities)
        QCOMPARE(record.toMap().value(u"probability"_s).toDouble(), 0.1);
    CHECK_STILL_WORKS(analyzer);
}

void TestAnalysisLimits::deepChainOfEvents()
{
    // Gᵢ = Eᵢ OR Gᵢ₊₁: a diagram as deep as the tree, walked by every measure.
    const double p = 1e-6;
    TreeDocument doc;
    for (int i = 0; i < kLarge; ++i) {
        QStringList children {number(u"E"_s, i)};
        if (i + 1 < kLarge)
            children.append(number(u"G"_s, i + 1));
        doc.gate(number(u"G"_s, i), u"or-gate"_s, children).event(number(u"E"_s, i), p);
    }
    const QVariantMap result = analyzer.analyze(doc.plain());
    QVERIFY2(shapeProblem(result).isEmpty(),
             qPrintable(shapeProblem(result) + result.value(u"error"_s).toString()));
    const QList<QStringList> sets = cutSetList(result.value(u"minimalCutSets"_s));
    QCOMPARE(sets.size(), kLarge);
    QCOMPARE(sets.first(), QStringList {number(u"E"_s, 0)});
    QCOMPARE(sets.last(), QStringList {number(u"E"_s, kLarge - 1)});
    QVERIFY(closeTo(probabilityOf(result, number(u"G"_s, 0)), -std::expm1(kLarge * std::log1p(-p)), 1e-9));
    const QVariantList birnbaum = result.value(u"probabilityImportance"_s).toList();
    QCOMPARE(birnbaum.size(), kLarge);
    const double critical = std::exp((kLarge - 1) * std::log1p(-p));
    for (const QVariant &record : birnbaum)
        QVERIFY(closeTo(record.toMap().value(u"importance"_s).toDouble(), critical, 1e-9));
    CHECK_STILL_WORKS(analyzer);
}

void TestAnalysisLimits::exponentiallyManyPaths()
{
    // Each level reaches the next twice: 2^200 paths from the top to the events.
    const int levels = 200;
    TreeDocument doc;
    for (int i = 0; i < levels; ++i) {
        const QString next = i + 1 < levels ? number(u"L"_s, i + 1) : u"B"_s;
        doc.gate(number(u"L"_s, i), i % 2 ? u"and-gate"_s : u"or-gate"_s, {next, next});
    }
    doc.gate(u"B"_s, u"or-gate"_s, {u"E1"_s, u"E2"_s}).event(u"E1"_s).event(u"E2"_s);
    const QVariantMap result = analyzer.analyze(doc.plain());
    QVERIFY2(shapeProblem(result).isEmpty(),
             qPrintable(shapeProblem(result) + result.value(u"error"_s).toString()));
    QCOMPARE(cutSetList(result.value(u"minimalCutSets"_s)), (QList<QStringList> {{u"E1"_s}, {u"E2"_s}}));
    QVERIFY(closeTo(probabilityOf(result, number(u"L"_s, 0)), 0.28, 1e-12));
    QCOMPARE(result.value(u"eventProbabilities"_s).toList().size(), levels + 3);
}

void TestAnalysisLimits::familyTooLargeToWrite_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("error");
    const int n = 40;
    TreeDocument parity;
    TreeDocument product;
    QStringList events;
    QStringList pairs;
    for (int i = 0; i < n; ++i) {
        const QString a = u"a%1"_s.arg(i), b = u"b%1"_s.arg(i), c = u"c%1"_s.arg(i);
        events.append(a);
        parity.event(a, 0.5);
        product.event(a, 0.1).event(b, 0.1).gate(c, u"or-gate"_s, {a, b});
        pairs.append(c);
    }
    parity.gate(u"G"_s, u"xor-gate"_s, events);
    product.gate(u"G"_s, u"and-gate"_s, pairs);
    const QString counted
        = u"Out of memory. The cut-set family holds %1 sets; the analysis options maxOrder, "
          u"minProbability, maxSets or cutSets give an answer."_s;
    // 2^39 implicants and 2^40 minimal cut sets, from diagrams of about a hundred nodes.
    QTest::newRow("parity of 40 events") << parity.plain() << counted.arg(u"549755813888"_s);
    QTest::newRow("AND of 40 pairs") << product.plain() << counted.arg(u"1099511627776"_s);

    // An event named like another's negation takes the road of text literals, which cannot count its
    // 2^21 paths' implicants without listing them.
    TreeDocument named;
    QStringList namedEvents {u"E1"_s, u"\u00ACE1"_s};
    named.event(u"E1"_s, 0.5).event(u"\u00ACE1"_s, 0.5);
    for (int i = 0; i < 20; ++i) {
        namedEvents.append(u"x%1"_s.arg(i));
        named.event(namedEvents.last(), 0.5);
    }
    named.gate(u"G"_s, u"xor-gate"_s, namedEvents);
    QTest::newRow("parity with a negation's name")
        << named.plain()
        << u"Out of memory. The analysis options maxOrder, minProbability, maxSets or cutSets give an answer."_s;
}

void TestAnalysisLimits::familyTooLargeToWrite()
{
    QFETCH(QString, document);
    QFETCH(QString, error);
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(u"Fault tree analysis failed: "_s + error));
    const QVariantMap result = analyzer.analyze(document);
    QCOMPARE(result, (QVariantMap {{u"error"_s, QVariant(u"Analysis failed: "_s + error)}}));
    // The end is marked as a tree too large, not only worded as one.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(u"Fault tree analysis failed: "_s + error));
    const AnalysisText text = analyzer.analyzeToJson(document, 1);
    QVERIFY(!text.ok && text.outgrown && !text.cancelled && !text.invalidOption);
    CHECK_STILL_WORKS(analyzer);
}

void TestAnalysisLimits::boundedNodeTable()
{
    const QString big = exponentialDiagram(15);
    const auto restore = qScopeGuard([this] { limitNodes(analyzer, 0); });
    limitNodes(analyzer, 20000);

    // Within the bound everything works; beyond it the analysis fails, and the bound stays in force.
    CHECK_STILL_WORKS(analyzer);
    QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Too many nodes.");
    QCOMPARE(analyzer.analyze(big), (QVariantMap {{u"error"_s, u"Analysis failed: Too many nodes."_s}}));
    CHECK_STILL_WORKS(analyzer);
    QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Too many nodes.");
    const AnalysisText text = analyzer.analyzeToJson(big, 1);
    QCOMPARE(text.error, u"Analysis failed: Too many nodes."_s);
    QVERIFY(text.outgrown);

    limitNodes(analyzer, 0);
    const QVariantMap result = analyzer.analyze(big);
    QVERIFY2(shapeProblem(result).isEmpty(),
             qPrintable(shapeProblem(result) + result.value(u"error"_s).toString()));
    QCOMPARE(result.value(u"minimalCutSets"_s).toList().size(), 0);
    QCOMPARE(probabilityOf(result, u"top"_s), 0.0);
    CHECK_STILL_WORKS(analyzer);
}

void TestAnalysisLimits::wideGate()
{
    const double p = 1e-6;
    TreeDocument doc;
    QStringList children;
    for (int i = 0; i < kLarge; ++i) {
        children.append(number(u"E"_s, i));
        doc.event(children.last(), p);
    }
    doc.gate(u"G"_s, u"or-gate"_s, children);
    const QVariantMap result = analyzer.analyze(doc.plain());
    QVERIFY2(shapeProblem(result).isEmpty(),
             qPrintable(shapeProblem(result) + result.value(u"error"_s).toString()));
    QCOMPARE(result.value(u"minimalCutSets"_s).toList().size(), kLarge);
    QVERIFY(closeTo(probabilityOf(result, u"G"_s), -std::expm1(kLarge * std::log1p(-p)), 1e-9));
    CHECK_STILL_WORKS(analyzer);
}

// A document of millions of elements takes seconds to read: the reading stops at a check point every few
// thousand elements.
void TestAnalysisLimits::readingStopsAtCheckPoints()
{
    TreeDocument doc;
    QStringList children;
    for (int i = 0; i < 10000; ++i) {
        children.append(number(u"E"_s, i));
        doc.event(children.last(), 0.1);
    }
    doc.gate(u"G"_s, u"or-gate"_s, children);
    const DocumentArrays arrays = documentArrays(QJsonDocument(doc.object()));
    FaultTreeDocument document;
    int checks = 0;
    document.parse(arrays, [&] { ++checks; });
    QCOMPARE(checks, (10001 + 10000) / 4096);
    QCOMPARE(document.byId().size(), std::size_t(10001));

    struct Stop {
    };
    int before = 0;
    QVERIFY_THROWS_EXCEPTION(Stop, document.parse(arrays, [&] {
        if (++before == 2)
            throw Stop();
    }));
    QCOMPARE(before, 2);
}

void TestAnalysisLimits::cancelled_data()
{
    QTest::addColumn<QByteArray>("line");
    // Empty: the flag is set before the analysis starts, so the encoder stops at once.
    QTest::newRow("encoding") << QByteArray();
    QTest::newRow("cut sets") << QByteArray("检测到单调树");
    QTest::newRow("measures") << QByteArray("找到");
}

void TestAnalysisLimits::cancelled()
{
    QFETCH(QByteArray, line);
    const QString document = chainOfPairs(5000);
    FaultTreeAnalyzer fresh;
    const AnalysisText expected = fresh.analyzeToJson(document, 0);
    QVERIFY(expected.ok);

    QLoggingCategory::setFilterRules(u"default.debug=true"_s);
    previousHandler = qInstallMessageHandler(cancelOnLine);
    const auto restore = qScopeGuard([this] {
        qInstallMessageHandler(previousHandler);
        cancelAtLine.clear();
        cancelWith(analyzer, nullptr);
        cancelFlag = false;
        QLoggingCategory::setFilterRules(u"default.debug=false"_s);
    });
    cancelFlag = line.isEmpty();
    cancelAtLine = line;
    cancelWith(analyzer, &cancelFlag);
    QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Analysis cancelled.");
    const QVariantMap result = analyzer.analyze(document);
    QCOMPARE(result, (QVariantMap {{u"error"_s, u"Analysis failed: Analysis cancelled."_s}}));
    QVERIFY(cancelFlag);

    // Nothing of the stopped analysis is left: the next one answers as a fresh analyzer does.
    cancelFlag = false;
    cancelAtLine.clear();
    const AnalysisText again = analyzer.analyzeToJson(document, 0);
    QVERIFY(again.ok);
    QVERIFY(again.json == expected.json);
    CHECK_STILL_WORKS(analyzer);
}

QTEST_GUILESS_MAIN(TestAnalysisLimits)
#include "tst_analysislimits.moc"
