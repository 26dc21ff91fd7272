// Tests of the bounded answer: its interval holds the exact probability of the top and of every gate, its
// sets are the exact family cut off the same way, and a request without "method" is answered as before.
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <cmath>

#include "analysislimits.h"
#include "analysisstats.h"
#include "analysistestsupport.h"
#include "analyzerlimits.h"
#include "bddmanager.h"
#include "faulttreeanalyzer.h"
#include "logcapture.h"

using namespace Qt::StringLiterals;

namespace {

// Rounding of the exact path's own probabilities.
constexpr double kRelative = 1e-12;
constexpr double kAbsolute = 4e-15;

// Events E0.. and gates G0 (the top) .. G(n-1), each over two to four earlier-made nodes; gates made
// later sit lower. Kinds are drawn from the first `kindCount` of and, or, vote, not, xor.
QString randomTree(QRandomGenerator &random, int kindCount, int size, const QJsonObject &options = {})
{
    static const QStringList kinds {u"and-gate"_s, u"or-gate"_s, u"vote-gate"_s, u"not-gate"_s,
                                    u"xor-gate"_s};
    TreeDocument doc;
    const int events = 2 + int(random.bounded(9 * size));
    QStringList pending, all;
    for (int e = 0; e < events; ++e) {
        const int draw = int(random.bounded(12));
        const double p = draw == 0 ? 0.0 : draw == 1 ? 1.0 : std::pow(10.0, -3.0 * random.generateDouble());
        doc.event(u"E%1"_s.arg(e), p);
        pending.append(u"E%1"_s.arg(e));
        all.append(pending.last());
    }
    const int gates = 1 + int(random.bounded(8 * size));
    for (int g = gates - 1; g >= 0; --g) {
        const QString id = u"G%1"_s.arg(g);
        const QString kind = kinds.at(int(random.bounded(kindCount)));
        QStringList children;
        const int count = kind == u"not-gate"_s ? 1 : 2 + int(random.bounded(3));
        for (int c = 0; c < count; ++c) {
            QString child = !pending.isEmpty() && (c == 0 || random.bounded(2) == 0)
                ? pending.takeAt(int(random.bounded(int(pending.size()))))
                : all.at(int(random.bounded(int(all.size()))));
            if (!children.contains(child))
                children.append(child);
        }
        if (g == 0) {
            for (const QString &left : std::as_const(pending))
                if (!children.contains(left))
                    children.append(left);
        }
        QJsonObject data;
        if (kind == u"vote-gate"_s)
            data.insert(u"k"_s, 1 + int(random.bounded(int(children.size()))));
        doc.gate(id, kind, children, data);
        pending.append(id);
        all.append(id);
    }
    QJsonObject object = doc.object();
    if (!options.isEmpty())
        object.insert(u"options"_s, options);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QVariantMap record(const QVariantMap &result, const QString &eventSn)
{
    for (const QVariant &entry : result.value(u"eventProbabilities"_s).toList())
        if (entry.toMap().value(u"eventSn"_s) == eventSn)
            return entry.toMap();
    return {};
}

bool within(double lower, double value, double upper)
{
    const double slack = kRelative * std::abs(value) + kAbsolute;
    return lower <= value + slack && value <= upper + slack && lower <= upper;
}

// Empty when the bounded answer's intervals hold every gate's exact probability.
QString boundsProblem(const QVariantMap &exact, const QVariantMap &bounded)
{
    if (bounded.contains(u"error"_s))
        return bounded.value(u"error"_s).toString();
    const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
    if (bounds.value(u"method"_s) != u"bounded"_s)
        return u"not bounded: %1"_s.arg(bounds.value(u"method"_s).toString());
    const double top = record(exact, u"G0"_s).value(u"probability"_s).toDouble();
    const double lower = bounds.value(u"lower"_s).toDouble(), upper = bounds.value(u"upper"_s).toDouble();
    const double estimate = bounds.value(u"estimate"_s).toDouble();
    if (!within(lower, top, upper))
        return u"top %1 outside [%2, %3]"_s.arg(top, 0, 'g', 17)
            .arg(lower, 0, 'g', 17)
            .arg(upper, 0, 'g', 17);
    if (!(lower <= estimate && estimate <= upper))
        return u"estimate %1 outside [%2, %3]"_s.arg(estimate).arg(lower).arg(upper);
    for (const QVariant &entry : exact.value(u"eventProbabilities"_s).toList()) {
        const QVariantMap want = entry.toMap();
        const QVariantMap got = record(bounded, want.value(u"eventSn"_s).toString());
        const double p = want.value(u"probability"_s).toDouble();
        if (!want.value(u"eventType"_s).toString().endsWith(u"-gate"_s)) {
            if (got.value(u"probability"_s).toDouble() != p)
                return u"event %1 changed"_s.arg(want.value(u"eventSn"_s).toString());
            continue;
        }
        if (!within(got.value(u"lower"_s).toDouble(), p, got.value(u"upper"_s).toDouble()))
            return u"gate %1: %2 outside [%3, %4]"_s.arg(want.value(u"eventSn"_s).toString())
                .arg(p, 0, 'g', 17)
                .arg(got.value(u"lower"_s).toDouble(), 0, 'g', 17)
                .arg(got.value(u"upper"_s).toDouble(), 0, 'g', 17);
    }
    return {};
}

} // namespace

class TestBoundedAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void randomTrees_data();
    void randomTrees();
    void anyWork_data();
    void anyWork();
    void exactMethod();
    void bracketing_data();
    void bracketing();
    void bracketingTightens_data();
    void bracketingTightens();
    void bracketingCountsItsOwnWork_data();
    void bracketingCountsItsOwnWork();
    void autoWhereTheDiagramDoesNotFit();
    void topFarBelowOne();
    void cancelled();
    void outOfWork();
    void invalidOptions_data();
    void invalidOptions();

private:
    FaultTreeAnalyzer analyzer;
};

void TestBoundedAnalysis::initTestCase()
{
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
}

void TestBoundedAnalysis::randomTrees_data()
{
    QTest::addColumn<int>("kinds");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("trees");
    QTest::newRow("and, or") << 2 << 1 << 1000;
    QTest::newRow("and, or, vote") << 3 << 1 << 1000;
    QTest::newRow("with not and xor") << 5 << 1 << 1000;
    QTest::newRow("larger, and, or, vote") << 3 << 2 << 200;
    QTest::newRow("larger, with not and xor") << 5 << 2 << 200;
}

// On every tree and cut-off: the intervals hold the exact values, and a monotone tree lists exactly the
// sets the exact path lists under the same cut-off.
void TestBoundedAnalysis::randomTrees()
{
    QFETCH(int, kinds);
    QFETCH(int, size);
    QFETCH(int, trees);
    // Enough work for the cut-off to come down to what the small trees need, and to end early on the
    // few whose families grow large.
    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    AnalysisLimits quick = usual;
    quick.boundedWork = 1 << 20;
    analyzer.setLimits(quick);
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    for (int round = 0; round < trees; ++round) {
        QJsonObject cutOff;
        const int draw = int(random.bounded(4));
        if (draw == 1 || draw == 3)
            cutOff.insert(u"minProbability"_s, std::pow(10.0, -6.0 * random.generateDouble()));
        if (draw == 2 || draw == 3)
            cutOff.insert(u"maxOrder"_s, 1 + int(random.bounded(3)));
        if (draw > 0 && random.bounded(4) == 0)
            cutOff.insert(u"maxSets"_s, 1 + int(random.bounded(3)));
        const quint32 seed = random.generate();
        QRandomGenerator again(seed);
        const QString plain = randomTree(again, kinds, size);
        const QVariantMap exact = analyzer.analyze(plain);
        QVERIFY2(!exact.contains(u"error"_s), qPrintable(plain));

        QJsonObject options = cutOff;
        options.insert(u"method"_s, round % 5 == 0 ? u"auto"_s : u"bounded"_s);
        QRandomGenerator same(seed);
        const QString document = randomTree(same, kinds, size, options);
        const QVariantMap bounded = analyzer.analyze(document);
        if (round % 5 == 0) {
            // Small trees fit: "auto" answers exactly.
            const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
            QCOMPARE(bounds.value(u"method"_s).toString(), u"exact"_s);
            continue;
        }
        const QString problem = boundsProblem(exact, bounded);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));
        if (!exact.value(u"monotonic"_s).toBool())
            continue;
        if (cutOff.isEmpty()) {
            // The cut-off the engine picked is in the answer, and the sets are those it keeps.
            cutOff.insert(u"minProbability"_s,
                          bounded.value(u"bounds"_s).toMap().value(u"minProbability"_s).toDouble());
            // It tightens until the interval is as narrow as the default asks, where the work allows
            // (it does for the small trees).
            const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
            const double lower = bounds.value(u"lower"_s).toDouble(),
                         upper = bounds.value(u"upper"_s).toDouble();
            QVERIFY2(size > 1 || upper - lower <= 1e-3 * upper + kAbsolute, qPrintable(document));
            // So do the listed sets alone: their union, and with it their min-cut upper bound, comes
            // within that of the top probability.
            double none = 1.0;
            for (const QStringList &set : cutSetList(bounded.value(u"minimalCutSets"_s))) {
                double w = 1.0;
                for (const QString &event : set)
                    w *= record(exact, event).value(u"probability"_s).toDouble();
                none *= 1.0 - w;
            }
            const double top = record(exact, u"G0"_s).value(u"probability"_s).toDouble();
            QVERIFY2(size > 1 || 1.0 - none >= (1.0 - 1e-3) * top - kAbsolute - kRelative * top,
                     qPrintable(document));
        }
        QRandomGenerator third(seed);
        const QVariantMap reference = analyzer.analyze(randomTree(third, kinds, size, cutOff));
        QVERIFY2(cutSetList(bounded.value(u"minimalCutSets"_s))
                     == cutSetList(reference.value(u"minimalCutSets"_s)),
                 qPrintable(u"round %1: other sets\n%2"_s.arg(round).arg(document)));
    }
}

void TestBoundedAnalysis::anyWork_data()
{
    QTest::addColumn<int>("kinds");
    QTest::newRow("and, or") << 2;
    QTest::newRow("and, or, vote") << 3;
}

// With cut-offs given and less work each time (an answer that takes more than half of it drops, as it
// builds, the sets that cannot make a set of the top within the cut-offs): every answer lists the sets
// the exact path lists under the same cut-offs, with an interval that holds the top probability.
void TestBoundedAnalysis::anyWork()
{
    QFETCH(int, kinds);
    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    int answered = 0;
    for (int round = 0; round < 150; ++round) {
        QJsonObject cutOff;
        if (random.bounded(2) == 0)
            cutOff.insert(u"minProbability"_s, std::pow(10.0, -8.0 * random.generateDouble()));
        if (cutOff.isEmpty() || random.bounded(2) == 0)
            cutOff.insert(u"maxOrder"_s, 1 + int(random.bounded(4)));
        const quint32 seed = random.generate();
        QRandomGenerator first(seed);
        analyzer.setLimits(usual);
        const QVariantMap exact = analyzer.analyze(randomTree(first, kinds, 2));
        QRandomGenerator second(seed);
        const QVariantMap reference = analyzer.analyze(randomTree(second, kinds, 2, cutOff));
        QJsonObject options = cutOff;
        options.insert(u"method"_s, u"bounded"_s);
        for (std::uint64_t work = 1 << 12; work >= 1 << 4; work /= 4) {
            AnalysisLimits limited = usual;
            limited.boundedWork = work;
            analyzer.setLimits(limited);
            QRandomGenerator same(seed);
            const QString document = randomTree(same, kinds, 2, options);
            // An analysis that runs out of work logs it.
            const LogCapture log;
            const QVariantMap bounded = analyzer.analyze(document);
            if (bounded.value(u"error"_s).toString().startsWith(u"Analysis failed: Out of memory."_s))
                break;
            ++answered;
            const QString problem = boundsProblem(exact, bounded);
            QVERIFY2(problem.isEmpty(), qPrintable(u"work %1: %2\n%3"_s.arg(work).arg(problem, document)));
            QVERIFY2(cutSetList(bounded.value(u"minimalCutSets"_s))
                         == cutSetList(reference.value(u"minimalCutSets"_s)),
                     qPrintable(u"work %1: other sets\n%2"_s.arg(work).arg(document)));
        }
    }
    QVERIFY(answered > 300);
}

// "exact" is the answer of the same options without "method", with the top probability as a point
// interval; without "method" there is no "bounds".
void TestBoundedAnalysis::exactMethod()
{
    QRandomGenerator random(29);
    for (int round = 0; round < 40; ++round) {
        const quint32 seed = random.generate();
        QRandomGenerator a(seed), b(seed);
        const QJsonObject options {{u"maxOrder"_s, 2}};
        const QVariantMap plain = analyzer.analyze(randomTree(a, 5, 1, options));
        QVERIFY(!plain.contains(u"bounds"_s));
        QVariantMap exact
            = analyzer.analyze(randomTree(b, 5, 1, {{u"maxOrder"_s, 2}, {u"method"_s, u"exact"_s}}));
        const QVariantMap bounds = exact.take(u"bounds"_s).toMap();
        QCOMPARE(exact, plain);
        const double top = record(plain, u"G0"_s).value(u"probability"_s).toDouble();
        QCOMPARE(bounds.value(u"method"_s).toString(), u"exact"_s);
        QCOMPARE(bounds.value(u"lower"_s).toDouble(), top);
        QCOMPARE(bounds.value(u"upper"_s).toDouble(), top);
        QCOMPARE(bounds.value(u"estimate"_s).toDouble(), top);
        QCOMPARE(bounds.value(u"maxOrder"_s).toDouble(), 2.0);
        QVERIFY(bounds.value(u"minProbability"_s).isNull());
    }
}

void TestBoundedAnalysis::bracketing_data()
{
    QTest::addColumn<int>("kinds");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("nodes");
    QTest::addColumn<int>("trees");
    QTest::newRow("and, or, 2 nodes") << 2 << 2 << 2 << 150;
    QTest::newRow("and, or, vote, 4 nodes") << 3 << 2 << 4 << 150;
    QTest::newRow("with not, 4 nodes") << 4 << 2 << 4 << 150;
    QTest::newRow("with not and xor, 2 nodes") << 5 << 2 << 2 << 150;
    QTest::newRow("with not and xor, 8 nodes") << 5 << 2 << 8 << 150;
}

// Diagrams so small that they are shrunk on most trees: the diagrams' own interval holds the top's
// exact probability, the answer's (their intersection with the cut sets') holds every gate's, and where
// nothing was shrunk the interval is the exact probability.
void TestBoundedAnalysis::bracketing()
{
    QFETCH(int, kinds);
    QFETCH(int, size);
    QFETCH(int, nodes);
    QFETCH(int, trees);
    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    int shrunk = 0, exactly = 0;
    for (int round = 0; round < trees; ++round) {
        const quint32 seed = random.generate();
        QRandomGenerator first(seed);
        analyzer.setLimits(usual);
        const QVariantMap exact = analyzer.analyze(randomTree(first, kinds, size));
        const double top = record(exact, u"G0"_s).value(u"probability"_s).toDouble();
        AnalysisLimits limited = usual;
        limited.bracketingNodes = nodes;
        // Little work for the cut sets, so that the diagrams' interval is what narrows the answer.
        limited.boundedWork = 1 << 8;
        analyzer.setLimits(limited);
        QRandomGenerator second(seed);
        const QString document = randomTree(second, kinds, size, {{u"method"_s, u"bounded"_s}});
        const QVariantMap bounded = analyzer.analyze(document);
        const QString problem = boundsProblem(exact, bounded);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));
        const AnalysisStats &stats = analyzer.lastStats();
        QCOMPARE(stats.bracketNodes, nodes);
        QVERIFY2(within(stats.bracketLower, top, stats.bracketUpper),
                 qPrintable(u"round %1: %2 outside [%3, %4]\n%5"_s.arg(round)
                                .arg(top, 0, 'g', 17)
                                .arg(stats.bracketLower, 0, 'g', 17)
                                .arg(stats.bracketUpper, 0, 'g', 17)
                                .arg(document)));
        if (stats.bracketShrunk) {
            ++shrunk;
            continue;
        }
        ++exactly;
        QVERIFY(stats.bracketLower == stats.bracketUpper);
        QVERIFY2(closeTo(stats.bracketLower, top, kRelative, kAbsolute), qPrintable(document));
        const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
        QVERIFY(closeTo(bounds.value(u"lower"_s).toDouble(), top, kRelative, kAbsolute));
        QVERIFY(closeTo(bounds.value(u"upper"_s).toDouble(), top, kRelative, kAbsolute));
    }
    QVERIFY2(shrunk > trees / 2, qPrintable(QString::number(shrunk)));
    QVERIFY(exactly > 0);
}

// At least three of 24 pairs, each pair a_i or b_i (with "negated", a_i or not b_i; with "xor", the
// first pair's xor with the vote).
QString voteOfPairs(const QString &variant)
{
    TreeDocument doc;
    QStringList pairs;
    for (int i = 0; i < 24; ++i) {
        const QString a = u"a%1"_s.arg(i), b = u"b%1"_s.arg(i), c = u"c%1"_s.arg(i);
        doc.event(a, 0.01 + 0.001 * i);
        if (variant == u"negated"_s) {
            doc.event(b, 0.98)
                .gate(u"n%1"_s.arg(i), u"not-gate"_s, {b})
                .gate(c, u"or-gate"_s, {a, u"n%1"_s.arg(i)});
        } else {
            doc.event(b, 0.02).gate(c, u"or-gate"_s, {a, b});
        }
        pairs.append(c);
    }
    doc.gate(u"vote"_s, u"vote-gate"_s, pairs, {{u"k"_s, 3}});
    if (variant == u"xor"_s)
        doc.gate(u"top"_s, u"xor-gate"_s, {u"vote"_s, u"c0"_s});
    else
        doc.gate(u"top"_s, u"or-gate"_s, {u"vote"_s});
    return doc.plain();
}

void TestBoundedAnalysis::bracketingTightens_data()
{
    QTest::addColumn<QString>("variant");
    QTest::newRow("monotone") << u"monotone"_s;
    QTest::newRow("negated") << u"negated"_s;
    QTest::newRow("xor") << u"xor"_s;
}

// A tree whose diagrams need some hundred nodes: the diagrams' interval narrows as they may hold more
// nodes, and is the exact probability once they are never shrunk.
void TestBoundedAnalysis::bracketingTightens()
{
    QFETCH(QString, variant);
    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    const QString plain = voteOfPairs(variant);
    const QVariantMap exact = analyzer.analyze(plain);
    QVERIFY(!exact.contains(u"error"_s));
    const double top = record(exact, u"top"_s).value(u"probability"_s).toDouble();
    QJsonObject object = QJsonDocument::fromJson(plain.toUtf8()).object();
    object.insert(u"options"_s, QJsonObject {{u"method"_s, u"bounded"_s}, {u"cutSets"_s, u"none"_s}});
    const QString document = QString::fromUtf8(QJsonDocument(object).toJson());
    double width = 1.0;
    for (const int nodes : {4, 16, 64, 1 << 20}) {
        AnalysisLimits limited = usual;
        limited.bracketingNodes = nodes;
        limited.boundedWork = 1 << 8;
        analyzer.setLimits(limited);
        analyzer.analyze(document);
        const AnalysisStats &stats = analyzer.lastStats();
        QVERIFY(within(stats.bracketLower, top, stats.bracketUpper));
        const double next = stats.bracketUpper - stats.bracketLower;
        QVERIFY2(next < width || next == 0.0,
                 qPrintable(u"%1 nodes: %2 after %3"_s.arg(nodes).arg(next).arg(width)));
        QCOMPARE(stats.bracketShrunk, nodes < (1 << 20));
        width = next;
    }
    QCOMPARE(width, 0.0);
    QVERIFY(closeTo(analyzer.lastStats().bracketLower, top, kRelative, kAbsolute));
}

void TestBoundedAnalysis::bracketingCountsItsOwnWork_data()
{
    QTest::addColumn<int>("work");
    QTest::addColumn<int>("nodes");
    // The first pass, at 256 nodes, takes some eight thousand steps, a little more or less as the
    // package's caches hold more or less of what it asks for, and a pass at 512 or 1,024 nodes shrinks
    // nothing: room for the first pass alone, for one of twice its nodes, and for one of four times.
    QTest::newRow("first pass alone") << (1 << 14) << 256;
    QTest::newRow("twice the nodes") << 49152 << 512;
    QTest::newRow("four times the nodes") << (1 << 17) << 1024;
}

// The bracketing passes end where their own work ends, a pass being begun where the work left would take
// it: in a small node table, with diagrams kept beside them that every garbage collection must mark,
// they get exactly as far as without.
void TestBoundedAnalysis::bracketingCountsItsOwnWork()
{
    QFETCH(int, work);
    QFETCH(int, nodes);
    // At least four of forty pairs, each pair's second event shared with another pair: diagrams of some
    // thousand nodes, shrunk in the first pass.
    TreeDocument doc;
    QStringList pairs;
    for (int i = 0; i < 40; ++i) {
        doc.event(u"a%1"_s.arg(i), 0.01 + 0.001 * i).event(u"b%1"_s.arg(i), 0.02 + 0.0005 * i);
        doc.gate(u"c%1"_s.arg(i), u"and-gate"_s, {u"a%1"_s.arg(i), u"b%1"_s.arg(i * 13 % 40)});
        pairs.append(u"c%1"_s.arg(i));
    }
    doc.gate(u"vote"_s, u"vote-gate"_s, pairs, {{u"k"_s, 4}}).gate(u"top"_s, u"or-gate"_s, {u"vote"_s});
    const QVariantMap exact = analyzer.analyze(doc.plain());
    const double top = record(exact, u"top"_s).value(u"probability"_s).toDouble();
    QJsonObject object = doc.object();
    object.insert(u"options"_s, QJsonObject {{u"method"_s, u"bounded"_s}, {u"cutSets"_s, u"none"_s}});
    const QString document = QString::fromUtf8(QJsonDocument(object).toJson());

    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    AnalysisLimits limited = usual;
    limited.maxNodes = 1 << 15;
    limited.boundedWork = 1 << 8;
    limited.bracketingWork = std::uint64_t(work);
    analyzer.setLimits(limited);
    analyzer.analyze(document);
    const AnalysisStats alone = analyzer.lastStats();

    // At least 80 of 200 variables, some ten thousand nodes, kept alive as a kept analysis keeps its
    // diagrams.
    BddManager bdd;
    bdd.lock();
    std::vector<Bdd> atLeast(81, bdd.zero());
    atLeast[0] = bdd.one();
    for (int i = 199; i >= 0; --i)
        for (int j = std::min(80, 200 - i); j >= 1; --j)
            atLeast[std::size_t(j)]
                = bdd.disjunction(atLeast[std::size_t(j)],
                                  bdd.conjunction(bdd.variable(BddManager::kReservedVariables + i),
                                                  atLeast[std::size_t(j) - 1]));
    const int kept = atLeast.back().id();
    QVERIFY(BddManager::nodeCount(atLeast.back()) > 9000);
    const std::uint64_t start = BddManager::packageStart();
    BddManager::retain(kept);
    atLeast.clear();
    bdd.unlock();
    const auto letGo = qScopeGuard([&] {
        bdd.lock();
        BddManager::release(kept, start);
        bdd.unlock();
    });
    analyzer.analyze(document);
    const AnalysisStats beside = analyzer.lastStats();
    QCOMPARE(BddManager::packageStart(), start);
    QCOMPARE(alone.bracketNodes, nodes);
    QCOMPARE(alone.bracketShrunk, nodes == 256);
    QCOMPARE(beside.bracketNodes, alone.bracketNodes);
    QCOMPARE(beside.bracketLower, alone.bracketLower);
    QCOMPARE(beside.bracketUpper, alone.bracketUpper);
    QVERIFY(within(alone.bracketLower, top, alone.bracketUpper));
}

// A node table too small for the exact diagram: "exact" ends with "Too many nodes.", "auto" answers
// bounded, within the interval of the value a larger table gives; the cut-off is the engine's own.
void TestBoundedAnalysis::autoWhereTheDiagramDoesNotFit()
{
    TreeDocument doc;
    QStringList pairs;
    for (int i = 0; i < 24; ++i) {
        const QString a = u"a%1"_s.arg(i), b = u"b%1"_s.arg(i), c = u"c%1"_s.arg(i);
        doc.event(a, 0.01 + 0.001 * i).event(b, 0.02).gate(c, u"or-gate"_s, {a, b});
        pairs.append(c);
    }
    doc.gate(u"top"_s, u"vote-gate"_s, pairs, {{u"k"_s, 3}});
    QJsonObject object = doc.object();
    const QVariantMap exact = analyzer.analyze(doc.plain());
    QVERIFY(!exact.contains(u"error"_s));
    const double top = record(exact, u"top"_s).value(u"probability"_s).toDouble();

    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    AnalysisLimits small = usual;
    small.maxNodes = 200;
    analyzer.setLimits(small);
    object.insert(u"options"_s, QJsonObject {{u"method"_s, u"exact"_s}});
    QCOMPARE(analyzer.analyze(QString::fromUtf8(QJsonDocument(object).toJson())).value(u"error"_s).toString(),
             u"Analysis failed: Too many nodes."_s);
    object.insert(u"options"_s, QJsonObject {{u"method"_s, u"auto"_s}, {u"cutSets"_s, u"none"_s}});
    const QVariantMap bounded = analyzer.analyze(QString::fromUtf8(QJsonDocument(object).toJson()));
    const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
    QCOMPARE(bounds.value(u"method"_s).toString(), u"bounded"_s);
    QVERIFY(within(bounds.value(u"lower"_s).toDouble(), top, bounds.value(u"upper"_s).toDouble()));
    QVERIFY(bounds.value(u"minProbability"_s).toDouble() > 0.0);
    QVERIFY(bounded.value(u"minimalCutSets"_s).toList().isEmpty());
    // Like every answer with options it names the top event, with the estimate; asked again, the same.
    const QVariantMap named = bounded.value(u"topEvent"_s).toMap();
    QCOMPARE(named.value(u"id"_s).toString(), u"top"_s);
    QCOMPARE(named.value(u"probability"_s).toDouble(), bounds.value(u"estimate"_s).toDouble());
    QCOMPARE(analyzer.analyze(QString::fromUtf8(QJsonDocument(object).toJson())), bounded);
    CHECK_STILL_WORKS(analyzer);
}

// A top near 1e-23: a wide conjunction (100,000 sets of 1e-15) beside a single event, under a rare
// conjunction. Keeping all its sets takes more than the work allows; in the context of the top they can
// make no set near the top's weight, so they are dropped as they are made, and the rounds of little work
// that this leaves reach the one set that carries the top.
void TestBoundedAnalysis::topFarBelowOne()
{
    TreeDocument doc;
    QStringList wide;
    for (int i = 0; i < 5; ++i) {
        QStringList events;
        for (int j = 0; j < 10; ++j) {
            events.append(u"w%1_%2"_s.arg(i).arg(j));
            doc.event(events.last(), 1e-3);
        }
        wide.append(u"or%1"_s.arg(i));
        doc.gate(wide.last(), u"or-gate"_s, events);
    }
    doc.gate(u"wide"_s, u"and-gate"_s, wide);
    doc.event(u"single"_s, 0.01).gate(u"either"_s, u"or-gate"_s, {u"wide"_s, u"single"_s});
    doc.event(u"r1"_s, 1e-7).event(u"r2"_s, 1e-7).event(u"r3"_s, 1e-7);
    doc.gate(u"top"_s, u"and-gate"_s, {u"either"_s, u"r1"_s, u"r2"_s, u"r3"_s});
    const QVariantMap exact = analyzer.analyze(doc.plain());
    const double top = record(exact, u"top"_s).value(u"probability"_s).toDouble();
    QVERIFY(top > 0.0 && top < 1e-22);

    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    AnalysisLimits small = usual;
    small.boundedWork = 1 << 18;
    analyzer.setLimits(small);
    QJsonObject object = doc.object();
    object.insert(u"options"_s, QJsonObject {{u"method"_s, u"bounded"_s}});
    const QVariantMap bounded = analyzer.analyze(QString::fromUtf8(QJsonDocument(object).toJson()));
    const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
    QCOMPARE(bounds.value(u"method"_s).toString(), u"bounded"_s);
    QVERIFY(within(bounds.value(u"lower"_s).toDouble(), top, bounds.value(u"upper"_s).toDouble()));
    const QList<QStringList> sets = cutSetList(bounded.value(u"minimalCutSets"_s));
    QVERIFY(sets.contains(QStringList {u"r1"_s, u"r2"_s, u"r3"_s, u"single"_s}));
    // Their min-cut upper bound, in logarithms: 1 - 1e-23 is 1 in doubles.
    double logOfNone = 0.0;
    for (const QStringList &set : sets) {
        double w = 1.0;
        for (const QString &event : set)
            w *= event.startsWith(u'w') ? 1e-3 : event == u"single"_s ? 0.01 : 1e-7;
        logOfNone += std::log1p(-w);
    }
    QVERIFY2(-std::expm1(logOfNone) >= (1.0 - 1e-3) * top,
             qPrintable(QString::number(-std::expm1(logOfNone))));
    // With too little work for any round to keep a set, and too few nodes for the top's own diagram,
    // the top is still at least as likely as one set picked greedily: the single event beside the wide
    // conjunction, and the rare three.
    small.boundedWork = 4;
    small.maxNodes = 100;
    analyzer.setLimits(small);
    const QVariantMap starved = analyzer.analyze(QString::fromUtf8(QJsonDocument(object).toJson()));
    const QVariantMap starvedBounds = starved.value(u"bounds"_s).toMap();
    QCOMPARE(starved.value(u"error"_s).toString(), QString());
    QCOMPARE(starvedBounds.value(u"method"_s).toString(), u"bounded"_s);
    QVERIFY(
        within(starvedBounds.value(u"lower"_s).toDouble(), top, starvedBounds.value(u"upper"_s).toDouble()));
    QVERIFY2(starvedBounds.value(u"lower"_s).toDouble() >= 0.01 * 1e-21 * (1.0 - 1e-12),
             qPrintable(QString::number(starvedBounds.value(u"lower"_s).toDouble())));
}

// A vote of 3 of 40 events: the bounded path's check points see the flag at once.
QString voteOfForty(const QJsonObject &options)
{
    TreeDocument doc;
    QStringList events;
    for (int i = 0; i < 40; ++i) {
        events.append(u"e%1"_s.arg(i));
        doc.event(events.last(), 0.01 + 0.001 * i);
    }
    doc.gate(u"top"_s, u"vote-gate"_s, events, {{u"k"_s, 3}});
    QJsonObject object = doc.object();
    object.insert(u"options"_s, options);
    return QString::fromUtf8(QJsonDocument(object).toJson());
}

void TestBoundedAnalysis::cancelled()
{
    std::atomic<bool> flag {true};
    cancelWith(analyzer, &flag);
    const auto restore = qScopeGuard([this] { cancelWith(analyzer, nullptr); });
    QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Analysis cancelled.");
    const QVariantMap result = analyzer.analyze(voteOfForty({{u"method"_s, u"bounded"_s}}));
    QCOMPARE(result.value(u"error"_s).toString(), u"Analysis failed: Analysis cancelled."_s);
    cancelWith(analyzer, nullptr);
    CHECK_STILL_WORKS(analyzer);
}

// Cut-offs that keep too much for the work: a clean error that says how far it came, and the analyzer
// goes on.
void TestBoundedAnalysis::outOfWork()
{
    const AnalysisLimits usual = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    AnalysisLimits small = usual;
    small.boundedWork = 1000;
    analyzer.setLimits(small);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"Fault tree analysis failed: Out of memory.*"_s));
    const AnalysisText text
        = analyzer.analyzeToJson(voteOfForty({{u"method"_s, u"bounded"_s}, {u"maxOrder"_s, 3}}), 0);
    QVERIFY(!text.ok);
    QVERIFY(text.outgrown);
    QVERIFY2(
        text.error.startsWith(u"Analysis failed: Out of memory. The cut sets within the cut-offs took more "
                              u"than "_s),
        qPrintable(text.error));
    QVERIFY(text.error.endsWith(u"a larger minProbability or a smaller maxOrder gives an answer."_s));
    analyzer.setLimits(usual);
    CHECK_STILL_WORKS(analyzer);
}

void TestBoundedAnalysis::invalidOptions_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QString>("key");
    QTest::newRow("unknown method") << QJsonObject {{u"method"_s, u"fast"_s}} << u"method"_s;
    QTest::newRow("method not a string") << QJsonObject {{u"method"_s, 1}} << u"method"_s;
    QTest::newRow("negative width") << QJsonObject {{u"targetWidth"_s, -0.1}} << u"targetWidth"_s;
    QTest::newRow("width beyond 1") << QJsonObject {{u"targetWidth"_s, 2}} << u"targetWidth"_s;
    QTest::newRow("width as text") << QJsonObject {{u"targetWidth"_s, u"0.01"_s}} << u"targetWidth"_s;
}

void TestBoundedAnalysis::invalidOptions()
{
    QFETCH(QJsonObject, options);
    QFETCH(QString, key);
    QJsonObject object = orOfTwo().object();
    object.insert(u"options"_s, options);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Invalid analysis option: \"%1\""_s.arg(key)));
    const QVariantMap result = analyzer.analyze(QString::fromUtf8(QJsonDocument(object).toJson()));
    QCOMPARE(result.value(u"error"_s).toString(), u"Invalid analysis option: %1"_s.arg(key));
}

QTEST_GUILESS_MAIN(TestBoundedAnalysis)
#include "tst_boundedanalysis.moc"
