// The uncertainty option through the analyzer: the sampled top probability beside the usual answer, the
// distributions read from the document, and the faults a request can have.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTest>

#include <cmath>

#include "analysistestsupport.h"
#include "faulttreeanalyzer.h"

using namespace Qt::StringLiterals;

namespace {

// Does not check the order of its ends: some tests pass min above max on purpose.
QJsonObject uniform(double min, double max)
{
    return {{u"type"_s, u"uniform"_s}, {u"min"_s, min}, {u"max"_s, max}};
}

// G = A or B over two events with the given distributions (an undefined one: none).
QJsonObject orOfTwoWith(const QJsonValue &a, const QJsonValue &b)
{
    // The unavailabilities are the point values behind the usual answer: 0.1 + 0.2 - 0.02 = 0.28
    // for the or gate, 0.1 * 0.2 = 0.02 for the and gate.
    QJsonObject dataA {{u"eventSn"_s, u"A"_s}, {u"unavailability"_s, 0.1}};
    QJsonObject dataB {{u"eventSn"_s, u"B"_s}, {u"unavailability"_s, 0.2}};
    if (!a.isUndefined())
        dataA.insert(u"distribution"_s, a);
    if (!b.isUndefined())
        dataB.insert(u"distribution"_s, b);
    // The gate goes in first because closedForms() changes the type of node 0.
    return TreeDocument()
        .gate(u"G"_s, u"or-gate"_s, {u"A"_s, u"B"_s})
        .node(u"A"_s, u"basic-event"_s, dataA)
        .node(u"B"_s, u"basic-event"_s, dataB)
        .object();
}

QString withOptions(QJsonObject document, const QJsonObject &options)
{
    document.insert(u"options"_s, options);
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

} // namespace

// The tests share orOfTwoWith() as their document and vary only the distributions, the gate and
// the option. One analyzer serves them all, so refused requests and sampled runs follow each other
// on the same object.
class TestUncertaintyAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(u"default.debug=false"_s); }
    void closedForms_data();
    void closedForms();
    void distributionsAloneChangeNothing();
    void sameSeedSameBytes();
    void invalidRequests_data();
    void invalidRequests();

private:
    FaultTreeAnalyzer analyzer;
};

void TestUncertaintyAnalysis::closedForms_data()
{
    QTest::addColumn<QString>("gate");
    QTest::addColumn<double>("mean");
    // A uniform on [0, 0.2] and B on [0.1, 0.3], independent: E[A] = 0.1, E[B] = 0.2.
    QTest::newRow("and") << u"and-gate"_s << 0.1 * 0.2;
    // With A and B independent, A + B - AB has the mean E[A] + E[B] - E[A]E[B] = 0.28. Both means
    // equal the events' point values, so sampled and usual answers share one target.
    QTest::newRow("or") << u"or-gate"_s << 0.1 + 0.2 - 0.1 * 0.2;
}

void TestUncertaintyAnalysis::closedForms()
{
    QFETCH(QString, gate);
    QFETCH(double, mean);
    QJsonObject document = orOfTwoWith(uniform(0.0, 0.2), uniform(0.1, 0.3));
    // Qt's JSON getters return copies, so the changed gate must be put back into the array and the
    // array into the document.
    QJsonArray nodes = document.value(u"nodes"_s).toArray();
    QJsonObject top = nodes.at(0).toObject();
    top.insert(u"type"_s, gate);
    nodes.replace(0, top);
    document.insert(u"nodes"_s, nodes);
    // The square root is 200, so the standard error is a two-hundredth of the sampled deviation.
    constexpr int kSamples = 40000;
    const QVariantMap answer = analyzer.analyze(
        withOptions(document, {{u"uncertainty"_s, QJsonObject {{u"samples"_s, kSamples}}}}));
    QVERIFY2(!answer.contains(u"error"_s), qPrintable(answer.value(u"error"_s).toString()));
    const QVariantMap uncertainty = answer.value(u"uncertainty"_s).toMap();
    QCOMPARE(uncertainty.value(u"samples"_s).toDouble(), double(kSamples));
    // The request names no seed, so this is the default.
    QCOMPARE(uncertainty.value(u"seed"_s).toDouble(), 1.0);
    // Neither uniform reaches outside 0 to 1, so no sample needs clamping.
    QCOMPARE(uncertainty.value(u"clamped"_s).toDouble(), 0.0);
    const double sampledMean = uncertainty.value(u"mean"_s).toDouble();
    const double standardError
        = uncertainty.value(u"standardDeviation"_s).toDouble() / std::sqrt(double(kSamples));
    // Four standard errors leave room for chance but not for a wrong formula. For the or gate the
    // deviation is about 0.070, which allows about 0.0014 around 0.28; for the and gate about
    // 0.013, which allows about 0.00027 around 0.02.
    QVERIFY2(std::abs(sampledMean - mean) < 4 * standardError,
             qPrintable(u"mean %1, expected %2 ± %3"_s.arg(sampledMean).arg(mean).arg(4 * standardError)));
    // The point values still give every other list.
    const QVariantList probabilities = answer.value(u"eventProbabilities"_s).toList();
    // One record each for A, B and G, with the gate last.
    QCOMPARE(probabilities.size(), 3);
    QCOMPARE(probabilities.at(2).toMap().value(u"eventSn"_s).toString(), u"G"_s);
    // Held to rounding, not to sampling error: this value must come from the point values and not
    // from the samples.
    QVERIFY(std::abs(probabilities.at(2).toMap().value(u"probability"_s).toDouble()
                     - (gate == u"or-gate"_s ? 0.28 : 0.02))
            < 1e-15);
    // Neither quantiles nor bins were asked for, so these are the default sizes. A histogram of 20
    // bins has 21 bounds, one more than its counts.
    QCOMPARE(uncertainty.value(u"quantiles"_s).toList().size(), 3);
    const QVariantMap histogram = uncertainty.value(u"histogram"_s).toMap();
    QCOMPARE(histogram.value(u"counts"_s).toList().size(), 20);
    QCOMPARE(histogram.value(u"bounds"_s).toList().size(), 21);
}

void TestUncertaintyAnalysis::distributionsAloneChangeNothing()
{
    // Without the option a document's distributions are not even read: the answer is today's, to the byte.
    const QString with = QString::fromUtf8(
        QJsonDocument(orOfTwoWith(uniform(0.3, 0.2), QJsonObject {{u"type"_s, u"none"_s}})).toJson());
    const QString without = QString::fromUtf8(
        QJsonDocument(orOfTwoWith(QJsonValue::Undefined, QJsonValue::Undefined)).toJson());
    // Both distributions in `with` are invalid, one with min above max and one of an unknown type,
    // so a successful run already shows that they were not checked.
    const AnalysisText a = analyzer.analyzeToJson(with, 1);
    const AnalysisText b = analyzer.analyzeToJson(without, 1);
    // Comes before the comparison, so that two failed runs cannot pass as equal.
    QVERIFY(a.ok && b.ok);
    QCOMPARE(a.json, b.json);
    QVERIFY(!a.json.contains("uncertainty"));
}

void TestUncertaintyAnalysis::sameSeedSameBytes()
{
    const QJsonObject document
        = orOfTwoWith(QJsonObject {{u"type"_s, u"lognormal"_s}, {u"median"_s, 0.05}, {u"errorFactor"_s, 3}},
                      QJsonObject {{u"type"_s, u"beta"_s}, {u"alpha"_s, 2}, {u"beta"_s, 8}});
    // Only the seed varies between runs; document, sample count and the last argument stay fixed,
    // so a difference in the bytes comes from the seed.
    const auto run = [&](int seed) {
        return analyzer.analyzeToJson(
            withOptions(document,
                        {{u"uncertainty"_s, QJsonObject {{u"samples"_s, 5000}, {u"seed"_s, seed}}}}),
            1);
    };
    const AnalysisText first = run(7);
    QVERIFY(first.ok);
    // The second run uses the same analyzer, so a generator carried on from the first would show
    // here.
    QCOMPARE(run(7).json, first.json);
    QVERIFY(run(8).json != first.json);
}

void TestUncertaintyAnalysis::invalidRequests_data()
{
    QTest::addColumn<QJsonValue>("distributionOfA");
    QTest::addColumn<QJsonValue>("option");
    QTest::addColumn<QString>("error");

    // An undefined distribution leaves A without one, so these rows can fail only on the option.
    const QJsonValue none = QJsonValue::Undefined;
    QTest::newRow("option not an object")
        << none << QJsonValue(5) << u"Invalid analysis option: uncertainty"_s;
    QTest::newRow("no samples") << none << QJsonValue(QJsonObject {{u"samples"_s, 0}})
                                << u"Invalid analysis option: uncertainty.samples"_s;
    QTest::newRow("quantile above 1")
        << none << QJsonValue(QJsonObject {{u"quantiles"_s, QJsonArray {0.5, 1.5}}})
        << u"Invalid analysis option: uncertainty.quantiles"_s;
    // A misspelt key is refused rather than ignored, or the request would quietly run with the
    // default number of samples.
    QTest::newRow("unknown key") << none << QJsonValue(QJsonObject {{u"sample"_s, 10}})
                                 << u"Invalid analysis option: uncertainty.sample"_s;
    // An empty object still asks for the uncertainty analysis, with defaults throughout. The
    // distributions are then read, and the fault in A's is what gets reported.
    const QJsonValue defaults = QJsonObject {};
    QTest::newRow("unknown type")
        << QJsonValue(QJsonObject {{u"type"_s, u"weibull"_s}}) << defaults
        << u"Invalid distribution of event A: type must be lognormal, normal, uniform, "
           u"gamma, beta or histogram"_s;
    QTest::newRow("uniform the wrong way round")
        << QJsonValue(uniform(0.3, 0.2)) << defaults
        << u"Invalid distribution of event A: min must not exceed max"_s;
    QTest::newRow("lognormal with mean and median")
        << QJsonValue(QJsonObject {
               {u"type"_s, u"lognormal"_s}, {u"mean"_s, 0.1}, {u"median"_s, 0.1}, {u"errorFactor"_s, 3}})
        << defaults << u"Invalid distribution of event A: give mean or median, not both"_s;
    QTest::newRow("error factor below 1")
        << QJsonValue(QJsonObject {{u"type"_s, u"lognormal"_s}, {u"mean"_s, 0.1}, {u"errorFactor"_s, 0.5}})
        << defaults << u"Invalid distribution of event A: errorFactor must be at least 1"_s;
    QTest::newRow("histogram without weights")
        << QJsonValue(QJsonObject {{u"type"_s, u"histogram"_s}, {u"bounds"_s, QJsonArray {0.0, 0.1}}})
        << defaults << u"Invalid distribution of event A: weights is missing"_s;
    // A probability's distribution centred outside (0, 1] is refused, not sampled and clamped.
    QTest::newRow("lognormal mean above 1")
        << QJsonValue(QJsonObject {{u"type"_s, u"lognormal"_s}, {u"mean"_s, 1.5}, {u"errorFactor"_s, 3}})
        << defaults << u"Invalid distribution of event A: its mean 1.5 lies outside (0, 1]"_s;
    // The check is on the mean, also where the median is given. With the error factor as the ratio
    // of the 95th percentile to the median, sigma = ln 3 / 1.645 = 0.668, and the mean is the
    // median times exp(sigma² / 2) = 1.24988, here 2.49977.
    QTest::newRow("lognormal median above 1")
        << QJsonValue(QJsonObject {{u"type"_s, u"lognormal"_s}, {u"median"_s, 2}, {u"errorFactor"_s, 3}})
        << defaults << u"Invalid distribution of event A: its mean 2.4997689164663139 lies outside (0, 1]"_s;
    // The same factor lifts an acceptable median of 0.9 to a mean of 1.1249, so looking at the
    // median alone would let this one through.
    QTest::newRow("lognormal median below 1, mean above")
        << QJsonValue(QJsonObject {{u"type"_s, u"lognormal"_s}, {u"median"_s, 0.9}, {u"errorFactor"_s, 3}})
        << defaults << u"Invalid distribution of event A: its mean 1.1248960124098413 lies outside (0, 1]"_s;
    // The lower end is excluded: a mean of exactly 0 is refused.
    QTest::newRow("normal mean 0") << QJsonValue(
        QJsonObject {{u"type"_s, u"normal"_s}, {u"mean"_s, 0}, {u"sd"_s, 0.1}})
                                   << defaults
                                   << u"Invalid distribution of event A: its mean 0 lies outside (0, 1]"_s;
    // The mean of a gamma distribution is k * theta, here 2 * 1.
    QTest::newRow("gamma mean 2") << QJsonValue(
        QJsonObject {{u"type"_s, u"gamma"_s}, {u"k"_s, 2}, {u"theta"_s, 1}})
                                  << defaults
                                  << u"Invalid distribution of event A: its mean 2 lies outside (0, 1]"_s;
}

void TestUncertaintyAnalysis::invalidRequests()
{
    // Nothing is analysed: the answer is the request's fault (400 over HTTP), naming what is wrong.
    QFETCH(QJsonValue, distributionOfA);
    // Goes in as it is, even when it is no object, as in the first row.
    QFETCH(QJsonValue, option);
    QFETCH(QString, error);
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const AnalysisText text = analyzer.analyzeToJson(
        withOptions(orOfTwoWith(distributionOfA, QJsonValue::Undefined), {{u"uncertainty"_s, option}}), 1);
    // Restored before the checks, because a failed one returns at once and would leave warnings
    // off for the rows after it.
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
    QVERIFY(!text.ok);
    // Sets a fault in the request apart from an analysis that failed for another reason.
    QVERIFY(text.invalidOption);
    QCOMPARE(text.error, error);
    CHECK_STILL_WORKS(analyzer);
}

QTEST_GUILESS_MAIN(TestUncertaintyAnalysis)
#include "tst_uncertaintyanalysis.moc"
