// Importance values against exact rational arithmetic: small random trees (NOT, XOR, vote, shared events,
// tiny probabilities, ties) summed over all their states, trees whose values lie far below 1e-20, and the
// stored exact values of the benchmark trees against the exact diagram walk.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <gmpxx.h>

#include <functional>
#include <map>

#include "analysistestsupport.h"
#include "exactimportance.h"
#include "faulttreeanalyzer.h"
#include "smalltree.h"

using namespace Qt::StringLiterals;

namespace {

const QStringList kLists {u"structuralImportance"_s, u"probabilityImportance"_s, u"criticalityImportance"_s};

// Exact values per event serial: structural, Birnbaum and criticality importance.
struct Exact {
    mpq_class structural;
    mpq_class birnbaum;
    mpq_class criticality;
};
struct ExactTree {
    mpq_class top;
    std::map<QString, Exact> events;
};

// Summed over all states of the events, in exact rationals (a double converts to one exactly).
ExactTree exactByStates(const SmallTree &tree)
{
    const int n = int(tree.events.size());
    const quint32 states = 1u << n;
    std::vector<bool> f(states);
    for (quint32 s = 0; s < states; ++s)
        f[s] = tree.holds(tree.gates.first().id, s);
    std::vector<mpq_class> p(static_cast<std::size_t>(n)), q(static_cast<std::size_t>(n));
    for (int e = 0; e < n; ++e) {
        p[std::size_t(e)] = mpq_class(tree.events.at(e).second);
        q[std::size_t(e)] = 1 - p[std::size_t(e)];
    }
    ExactTree exact;
    for (quint32 s = 0; s < states; ++s) {
        if (!f[s])
            continue;
        mpq_class w = 1;
        for (int e = 0; e < n; ++e)
            w *= ((s >> e) & 1) ? p[std::size_t(e)] : q[std::size_t(e)];
        exact.top += w;
    }
    for (int e = 0; e < n; ++e) {
        Exact values;
        for (quint32 s = 0; s < states; ++s) {
            if (((s >> e) & 1) || f[s] == f[s | (1u << e)])
                continue;
            mpq_class w = 1;
            for (int other = 0; other < n; ++other) {
                if (other != e)
                    w *= ((s >> other) & 1) ? p[std::size_t(other)] : q[std::size_t(other)];
            }
            values.birnbaum += w;
            values.structural += 1;
        }
        values.structural /= mpq_class(mpz_class(1) << (n - 1));
        if (exact.top != 0)
            values.criticality = values.birnbaum * p[std::size_t(e)] / exact.top;
        exact.events[tree.events.at(e).first] = values;
    }
    return exact;
}

// The exact diagram walk's values, read back from their decimal texts (21 significant digits).
ExactTree exactByDiagram(const QString &document)
{
    const ExactImportance walked = exactImportance(document.toUtf8());
    ExactTree exact;
    exact.top = walked.topProbability;
    for (const ExactEventImportance &event : walked.events) {
        const auto parse = [](const QString &text) {
            mpf_class value(0, 256);
            value = text.toStdString();
            return mpq_class(value);
        };
        exact.events[event.eventSn]
            = {parse(event.structuralText), parse(event.birnbaumText), parse(event.criticalityText)};
    }
    return exact;
}

bool withinRelative(double value, const mpq_class &exact, double rel)
{
    if (exact == 0)
        return value == 0.0;
    mpq_class difference = mpq_class(value) - exact;
    return abs(difference) <= mpq_class(rel) * abs(exact);
}

QString text(const mpq_class &value)
{
    mpf_class f(0, 256);
    f = value;
    char buffer[64];
    gmp_snprintf(buffer, sizeof buffer, "%.17Fe", f.get_mpf_t());
    return QString::fromLatin1(buffer);
}

// Empty when every importance value of the three lists is within `rel` of the exact one, and each list is
// ordered by the exact values wherever two of them differ by more than `rel`.
QString exactProblem(const QVariantMap &result, const ExactTree &exact, double rel = 1e-12)
{
    if (result.contains(u"error"_s))
        return u"failed: "_s + result.value(u"error"_s).toString();
    for (const QString &key : kLists) {
        const QVariantList records = result.value(key).toList();
        const bool measured = key == u"structuralImportance"_s || exact.top != 0;
        if (!measured) {
            if (!records.isEmpty())
                return key + u" should be empty"_s;
            continue;
        }
        if (records.size() != qsizetype(exact.events.size()))
            return u"%1 has %2 records"_s.arg(key).arg(records.size());
        const mpq_class *previous = nullptr;
        for (const QVariant &record : records) {
            const QString sn = record.toMap().value(u"eventSn"_s).toString();
            const double value = record.toMap().value(u"importance"_s).toDouble();
            const auto found = exact.events.find(sn);
            if (found == exact.events.end())
                return key + u" lists "_s + sn;
            const mpq_class &want = key == u"structuralImportance"_s ? found->second.structural
                : key == u"probabilityImportance"_s                  ? found->second.birnbaum
                                                                     : found->second.criticality;
            if (!withinRelative(value, want, rel))
                return u"%1 of %2: %3, exact %4"_s.arg(key, sn).arg(value, 0, 'g', 17).arg(text(want));
            if (previous && *previous < want && !withinRelative(mpq_class(*previous).get_d(), want, rel))
                return u"%1: %2 comes after a smaller value"_s.arg(key, sn);
            previous = &want;
        }
    }
    return {};
}

SmallTree::Gate gate(const QString &id, const QString &kind, const QStringList &children, int k = 0)
{
    return {id, kind, children, k};
}

// Events E0.. under a random DAG of gates, every node below the top, events shared between gates; one tree
// in three monotone. Probabilities mix ordinary values with tiny ones, certainties and repeats (which make
// ties).
SmallTree randomTree(QRandomGenerator &random)
{
    SmallTreeShape shape;
    shape.eventSpread = 9;
    shape.mostGates = 6;
    shape.kinds = {u"and"_s, u"and"_s, u"or"_s, u"or"_s, u"vote"_s, u"not"_s, u"xor"_s};
    shape.kindCount = int(shape.kinds.size());
    shape.monotoneKindCount = 5;
    shape.probabilities = SmallTreeShape::Probabilities::TiesAndExtremes;
    return randomSmallTree(random, shape);
}

QMap<QString, SmallTree> farBelowRoundingTrees()
{
    QMap<QString, SmallTree> trees;
    // z ∨ x·y1·y2: x matters only when both y occur and z does not.
    const QList<QPair<QString, double>> events {
        {u"x"_s, 0.3}, {u"y1"_s, 1e-12}, {u"y2"_s, 1e-12}, {u"z"_s, 0.9}};
    const QList<SmallTree::Gate> likely {gate(u"G"_s, u"or"_s, {u"A"_s, u"z"_s}),
                                         gate(u"A"_s, u"and"_s, {u"x"_s, u"y1"_s, u"y2"_s})};
    trees[u"behind a likely event"_s] = {events, likely};
    // The same under a NOT: the top can only fall with x.
    trees[u"under a NOT"_s] = {events, QList<SmallTree::Gate> {gate(u"N"_s, u"not"_s, {u"G"_s})} + likely};
    // Under an XOR the top can rise and fall with x.
    trees[u"under an XOR"_s] = {events + QList<QPair<QString, double>> {{u"w"_s, 0.6}},
                                QList<SmallTree::Gate> {gate(u"X"_s, u"xor"_s, {u"G"_s, u"w"_s})} + likely};
    // x and x2 each in a three-of-four vote with the same three rare events, beside a likely event: they
    // tie.
    trees[u"in a vote, tied"_s]
        = {{{u"x"_s, 0.2}, {u"x2"_s, 0.2}, {u"y"_s, 1e-12}, {u"v"_s, 2e-12}, {u"u"_s, 1e-12}, {u"z"_s, 0.95}},
           {gate(u"G"_s, u"or"_s, {u"V"_s, u"W"_s, u"z"_s}),
            gate(u"V"_s, u"vote"_s, {u"x"_s, u"y"_s, u"v"_s, u"u"_s}, 3),
            gate(u"W"_s, u"vote"_s, {u"x2"_s, u"y"_s, u"v"_s, u"u"_s}, 3)}};
    // x·y1·…·y68 ∨ z, every event at 0.5: x decides the top in one state of the others in 2^69.
    SmallTree wide;
    QStringList conjunction {u"x"_s};
    wide.events = {{u"x"_s, 0.5}, {u"z"_s, 0.5}};
    for (int i = 0; i < 68; ++i) {
        conjunction.append(u"y%1"_s.arg(i, 2, 10, QLatin1Char('0')));
        wide.events.append({conjunction.last(), 0.5});
    }
    wide.gates = {gate(u"G"_s, u"or"_s, {u"A"_s, u"z"_s}), gate(u"A"_s, u"and"_s, conjunction)};
    trees[u"one state in 2^69"_s] = wide;
    return trees;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestExactImportance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void randomTrees();
    void farBelowRounding_data();
    void farBelowRounding();
    void storedBenchmarkValues_data();
    void storedBenchmarkValues();

private:
    FaultTreeAnalyzer analyzer;
};

void TestExactImportance::initTestCase()
{
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
}

void TestExactImportance::randomTrees()
{
    QRandomGenerator random(20251221);
    int tiny = 0;
    int ties = 0;
    int nonMonotone = 0;
    for (int round = 0; round < 400; ++round) {
        const SmallTree tree = randomTree(random);
        const QString document = tree.document();
        const ExactTree exact = exactByStates(tree);
        const QVariantMap result = analyzer.analyze(document);
        const QString problem = exactProblem(result, exact);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));

        nonMonotone += result.value(u"monotonic"_s).toBool() ? 0 : 1;
        std::vector<mpq_class> values;
        for (const auto &event : exact.events) {
            if (event.second.birnbaum != 0 && event.second.birnbaum < mpq_class(1e-20))
                ++tiny;
            values.push_back(event.second.birnbaum);
        }
        std::sort(values.begin(), values.end());
        ties += std::adjacent_find(values.begin(), values.end()) != values.end() ? 1 : 0;
    }
    // The draws hold what the test is for, in fair numbers.
    QVERIFY2(tiny > 40, qPrintable(QString::number(tiny)));
    QVERIFY2(ties > 100, qPrintable(QString::number(ties)));
    QVERIFY2(nonMonotone > 100, qPrintable(QString::number(nonMonotone)));
}

void TestExactImportance::farBelowRounding_data()
{
    // Each row names an event whose exact importance in `list` lies below 1e-20: the difference of two
    // nearly equal probabilities would lose every digit of it.
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("list");
    QTest::newRow("behind a likely event")
        << u"behind a likely event"_s << u"x"_s << u"probabilityImportance"_s;
    QTest::newRow("under a NOT") << u"under a NOT"_s << u"x"_s << u"criticalityImportance"_s;
    QTest::newRow("under an XOR") << u"under an XOR"_s << u"x"_s << u"probabilityImportance"_s;
    QTest::newRow("in a vote, tied") << u"in a vote, tied"_s << u"x2"_s << u"probabilityImportance"_s;
    QTest::newRow("one state in 2^69") << u"one state in 2^69"_s << u"x"_s << u"structuralImportance"_s;
}

void TestExactImportance::farBelowRounding()
{
    QFETCH(QString, tree);
    QFETCH(QString, event);
    QFETCH(QString, list);
    const SmallTree chosen = farBelowRoundingTrees().value(tree);
    const QString document = chosen.document();
    // Seventy events are too many states to sum: that tree's reference is the exact walk over its
    // diagram.
    const ExactTree exact = chosen.events.size() <= 16 ? exactByStates(chosen) : exactByDiagram(document);
    const Exact &values = exact.events.at(event);
    const mpq_class &tiny = list == u"structuralImportance"_s ? values.structural
        : list == u"probabilityImportance"_s                  ? values.birnbaum
                                                              : values.criticality;
    QVERIFY2(tiny > 0 && tiny < mpq_class(1e-20), qPrintable(text(tiny)));

    const QVariantMap result = analyzer.analyze(document);
    const QString problem = exactProblem(result, exact);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestExactImportance::storedBenchmarkValues_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"two_train", "lift", "three_motor", "chinese", "baobab2", "das9201", "isp9601"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestExactImportance::storedBenchmarkValues()
{
    // The exact values the benchmark-tree tests hold the engine to were printed by exact-importance; the
    // exact walk over the diagram gives them again.
    QFETCH(QString, name);
    const QJsonObject stored
        = QJsonDocument::fromJson(readFile(QStringLiteral(ANALYSIS_TEST_DATA "/bench/exact-importance.json")))
              .object()
              .value(name)
              .toObject();
    QVERIFY(!stored.isEmpty());
    const ExactImportance walked
        = exactImportance(readFile(QStringLiteral(ANALYSIS_TEST_DATA "/bench/%1.json").arg(name)));
    QVERIFY2(walked.error.isEmpty(), qPrintable(walked.error));
    QCOMPARE(qsizetype(walked.events.size()), stored.size());
    for (const ExactEventImportance &event : walked.events) {
        const QJsonArray values = stored.value(event.eventSn).toArray();
        QCOMPARE(values.at(0).toString(), event.structuralText);
        QCOMPARE(values.at(1).toString(), event.birnbaumText);
        QCOMPARE(values.at(2).toString(), event.criticalityText);
    }
}

QTEST_GUILESS_MAIN(TestExactImportance)
#include "tst_exactimportance.moc"
