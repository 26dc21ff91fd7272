// The model's own numbers: expressions over parameters and the mission time, the uncertainty they carry
// into the top (correlated where events share a parameter), the curve over time and the SIL figures.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTest>

#include <cmath>

#include "analysistestsupport.h"
#include "expression.h"
#include "faulttreeanalyzer.h"
#include "modelnumbers.h"
#include "portablemath.h"

using namespace Qt::StringLiterals;

namespace {

// The 95 % quantile of the standard normal. The error factor is the ratio of a lognormal's 95 %
// point to its median, so ln(error factor) / kZ95 is its sigma.
constexpr double kZ95 = 1.6448536269514722;

// An operation is an object with one key, the operation's name, whose value is the array of
// arguments. Calls nest, because an argument may itself be such an object.
QJsonObject call(const QString &operation, const QJsonArray &arguments)
{
    return {{operation, arguments}};
}

QJsonObject parameter(const QString &name)
{
    return {{u"parameter"_s, name}};
}

// An operation without arguments, hence an empty array; it takes the value of the time at which
// the expression is evaluated.
QJsonObject missionTime()
{
    return call(u"system-mission-time"_s, {});
}

QJsonObject lognormal(double mean, double errorFactor)
{
    return {{u"type"_s, u"lognormal"_s}, {u"mean"_s, mean}, {u"errorFactor"_s, errorFactor}};
}

// TOP (of the given gate type) over A and B, each with its data; extra top-level members beside the arrays.
QJsonObject twoEvents(const QString &gate, const QJsonObject &dataA, const QJsonObject &dataB,
                      const QJsonObject &members = {})
{
    // Copies, so that a caller may pass one object for both events, as sharedRateClosedForms does
    // with q.
    QJsonObject a = dataA;
    QJsonObject b = dataB;
    a.insert(u"eventSn"_s, u"A"_s);
    b.insert(u"eventSn"_s, u"B"_s);
    // The point values are filled in only where the caller gave none: an event with unavailability
    // 0.0 keeps it.
    if (!a.contains(u"unavailability"_s))
        a.insert(u"unavailability"_s, 0.01);
    if (!b.contains(u"unavailability"_s))
        b.insert(u"unavailability"_s, 0.02);
    QJsonObject document = TreeDocument()
                               .gate(u"TOP"_s, gate, {u"A"_s, u"B"_s})
                               .node(u"A"_s, u"basic-event"_s, a)
                               .node(u"B"_s, u"basic-event"_s, b)
                               .object();
    // Inserted last, so a member named like one of the document's own would replace it.
    for (auto it = members.begin(); it != members.end(); ++it)
        document.insert(it.key(), it.value());
    return document;
}

QString text(const QJsonObject &document)
{
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

// E[X^k] of a lognormal X with the given mean and error factor at 95 %.
double lognormalMoment(double mean, double errorFactor, int k)
{
    // mu is chosen so that exp(mu + sigma^2 / 2) is the mean, and k = 1 gives the mean back. With
    // mean 0.01 and error factor 2, sigma is about 0.421 and E[X^2] about 1.194e-4, against 1e-4
    // for the squared mean.
    const double sigma = std::log(errorFactor) / kZ95;
    const double mu = std::log(mean) - sigma * sigma / 2;
    return std::exp(k * mu + k * k * sigma * sigma / 2);
}

} // namespace

class TestModelNumbers : public QObject
{
    Q_OBJECT

private slots:
    // invalidRequests changes these filter rules for a moment and then sets this same rule again;
    // the two have to agree.
    void initTestCase() { QLoggingCategory::setFilterRules(u"default.debug=false"_s); }
    void values_data();
    void values();
    void portableFunctions_data();
    void portableFunctions();
    void sharedRateClosedForms_data();
    void sharedRateClosedForms();
    void sameDrawsOnAnyThreadCount();
    void curveClosedForm();
    void silCheckValues_data();
    void silCheckValues();
    void silBands_data();
    void silBands();
    void newMembersUnreadWithoutOptions();
    void invalidRequests_data();
    void invalidRequests();

private:
    // One analyzer serves all the tests, so a request that is refused is followed by others on the
    // same object.
    FaultTreeAnalyzer analyzer;
};

void TestModelNumbers::values_data()
{
    QTest::addColumn<QJsonValue>("expression");
    QTest::addColumn<double>("time");
    QTest::addColumn<double>("expected");

    // Has to equal the value of the parameter "lambda" that values() defines; the expected figures
    // below are computed from this copy.
    const double lambda = 2e-5;
    const QJsonValue t = missionTime();
    QTest::newRow("constant") << QJsonValue(0.25) << 1.0 << 0.25;
    QTest::newRow("parameter chain") << QJsonValue(parameter(u"twice"_s)) << 1.0 << 2 * lambda;
    // Without draws a deviate stands at its mean, not its median, which would be about 0.0024
    // here.
    QTest::newRow("deviate at its mean")
        << QJsonValue(QJsonObject {{u"deviate"_s, lognormal(0.003, 3)}}) << 1.0 << 0.003;
    // (1 - 0.25) - 0.5 = 0.25; folding from the right would give 1.25. Likewise div below gives (1
    // / 4) / 2 = 0.125 and not 0.5.
    QTest::newRow("sub folds left") << QJsonValue(call(u"sub"_s, {1.0, 0.25, 0.5})) << 1.0 << 0.25;
    QTest::newRow("div folds left") << QJsonValue(call(u"div"_s, {1.0, 4.0, 2.0})) << 1.0 << 0.125;
    QTest::newRow("mean") << QJsonValue(call(u"mean"_s, {0.1, 0.2, 0.6})) << 1.0 << 0.3;
    QTest::newRow("min max") << QJsonValue(
        call(u"add"_s, {call(u"min"_s, {0.3, 0.1}), call(u"max"_s, {0.2})}))
                             << 1.0 << 0.1 + 0.2;
    QTest::newRow("neg abs") << QJsonValue(call(u"abs"_s, {call(u"neg"_s, {0.5})})) << 1.0 << 0.5;
    QTest::newRow("log10 pow") << QJsonValue(call(u"log10"_s, {call(u"pow"_s, {10.0, 3.0})})) << 1.0 << 3.0;
    QTest::newRow("sqrt exp log") << QJsonValue(call(u"sqrt"_s, {call(u"exp"_s, {call(u"log"_s, {0.0625})})}))
                                  << 1.0 << 0.25;
    QTest::newRow("pi") << QJsonValue(call(u"pi"_s, {})) << 1.0 << M_PI;
    // 1 - exp(-3e-12) computed as written would keep only four or five correct digits, as the
    // difference from 1 is so small; expm1 keeps them all.
    QTest::newRow("exponential, tiny rate")
        << QJsonValue(call(u"exponential"_s, {1e-12, t})) << 3.0 << -std::expm1(-3e-12);
    QTest::newRow("exponential") << QJsonValue(call(u"exponential"_s, {parameter(u"lambda"_s), t})) << 8760.0
                                 << -std::expm1(-lambda * 8760);
    // The arguments are gamma, lambda, mu and the time: the unavailability starts at gamma.
    QTest::newRow("GLM at 0 is gamma") << QJsonValue(call(u"GLM"_s, {0.01, 1e-3, 0.1, t})) << 0.0 << 0.01;
    // From gamma the value tends to lambda / (lambda + mu) = 1e-3 / 0.101, and the distance to it
    // decays at the rate lambda + mu.
    QTest::newRow("GLM") << QJsonValue(call(u"GLM"_s, {0.01, 1e-3, 0.1, t})) << 50.0
                         << 1e-3 / 0.101 - (1e-3 - 0.01 * 0.101) / 0.101 * std::exp(-0.101 * 50);
    // The arguments are the scale, the shape, the start t0 and the time. At 50 h, before t0 = 100
    // h, the base of the power would be negative, so 0 has to come from a case of its own.
    QTest::newRow("Weibull before t0")
        << QJsonValue(call(u"Weibull"_s, {1000.0, 2.0, 100.0, t})) << 50.0 << 0.0;
    // (600 - 100) / 1000 = 0.5, raised to the shape 1.5.
    QTest::newRow("Weibull") << QJsonValue(call(u"Weibull"_s, {1000.0, 1.5, 100.0, t})) << 600.0
                             << -std::expm1(-std::pow(0.5, 1.5));
    // Tested every 100 h from 50 h on: 30 h after the test at 250 h.
    QTest::newRow("periodic test before the first")
        << QJsonValue(call(u"periodic-test"_s, {1e-3, 100.0, 50.0, t})) << 40.0 << -std::expm1(-0.04);
    // The arguments are the rate, the interval, the first test and the time. Tests fall at 50, 150
    // and 250 h, so 30 h have passed and the exponent is 1e-3 * 30 = 0.03.
    QTest::newRow("periodic test") << QJsonValue(call(u"periodic-test"_s, {1e-3, 100.0, 50.0, t})) << 280.0
                                   << -std::expm1(-0.03);
    // At the very time of a test the value is the one after it, 0, and not the 1 - e^{-0.1}
    // reached just before.
    QTest::newRow("periodic test at a test")
        << QJsonValue(call(u"periodic-test"_s, {1e-3, 100.0, 50.0, t})) << 250.0 << 0.0;
    // With repair: just before the first test the component fails with 1 - e^{-lambda theta} and goes
    // into repair; 10 h later: e^{-lambda 60} working, or repaired and working since.
    const double l = 1e-3;
    // The repair rate. A repair that ends after s hours leaves 10 - s hours to survive;
    // integrating mu e^{-mu s} e^{-l (10 - s)} over s from 0 to 10 gives the second term of
    // working. The unavailability comes to about 0.039, against 0.010 ten hours after a test that
    // restores the component at once.
    const double mu = 0.05;
    const double w0 = std::exp(-l * 50);
    const double working
        = w0 * std::exp(-l * 10) + (1 - w0) * mu * (std::exp(-mu * 10) - std::exp(-l * 10)) / (l - mu);
    // With five arguments the repair rate stands second, before the interval and the first test.
    QTest::newRow("periodic test with repair")
        << QJsonValue(call(u"periodic-test"_s, {l, mu, 100.0, 50.0, t})) << 60.0 << 1 - working;
    // A repair fast beside the tests: one interval maps the chance w of working after a test to a w + b with
    // a < 0 (a component found failed is the likelier to work at the next test), here over 87 tests; the
    // map applied test by test.
    const double slow = 1e-5;
    const double fast = 0.1;
    // The chance that a component found failed at a test works s hours later: its repair has ended
    // and it has not failed since. It is the same integral as above, and it needs the two rates to
    // differ.
    const auto repaired
        = [&](double s) { return fast * (std::exp(-fast * s) - std::exp(-slow * s)) / (slow - fast); };
    // The first test is at 0 h, when the component works for certain. Each pass takes w over one
    // interval of 100 h, so 87 passes lead to the test at 8700 h.
    double w = 1;
    for (int test = 0; test < 87; ++test)
        w = (std::exp(-slow * 100) - repaired(100)) * w + repaired(100);
    // 8760 h is 60 h after the test at 8700 h. A component that worked then has to survive those
    // 60 h; one that was found failed has to be repaired within them and still work.
    QTest::newRow("periodic test with a fast repair, after 87 tests")
        << QJsonValue(call(u"periodic-test"_s, {slow, fast, 100.0, 0.0, t})) << 8760.0
        << 1 - (w * std::exp(-slow * 60) + (1 - w) * repaired(60));
}

void TestModelNumbers::values()
{
    QFETCH(QJsonValue, expression);
    QFETCH(double, time);
    QFETCH(double, expected);
    ExpressionSet set;
    QString member;
    QString reason;
    // Out of order on purpose: "twice" uses "lambda", defined after it.
    const QJsonArray parameters {
        QJsonObject {{u"name"_s, u"twice"_s},
                     {u"expression"_s, call(u"mul"_s, {2.0, parameter(u"lambda"_s)})}},
        QJsonObject {{u"name"_s, u"lambda"_s}, {u"value"_s, 2e-5}, {u"unit"_s, u"hours-1"_s}},
    };
    // The parameters come before the expression, which may refer to them by name; a name not found
    // is an error when an expression is read.
    QVERIFY2(set.readParameters(parameters, member, reason), qPrintable(reason));
    // The result is the index of the root within the set, negative on failure with the reason
    // filled in.
    const int root = set.read(expression, reason);
    QVERIFY2(root >= 0, qPrintable(reason));
    // One slot for each parameter. evaluateParameters has to fill them for this time before
    // evaluate reads them, and a parameter that uses the mission time needs them filled anew for
    // another time.
    std::vector<double> values(set.parameterCount());
    // The null pointers here and in evaluate mean that nothing is drawn, so distributions count
    // with their means.
    set.evaluateParameters(time, nullptr, values.data());
    const double value = set.evaluate(root, time, values.data(), nullptr);
    // Seventeen significant digits tell any two doubles apart; with fewer, a failure could print
    // the same number twice.
    QVERIFY2(closeTo(value, expected, 1e-14, 1e-300),
             qPrintable(u"%1 instead of %2"_s.arg(value, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

void TestModelNumbers::portableFunctions_data()
{
    QTest::addColumn<double>("x");
    // From e^-700, close to the smallest normal double, over arguments so small that expm1(x) is x
    // itself, to 40, where the 1 taken off no longer shows.
    for (const double x : {-700.0, -30.0, -1.0, -0.3, -1e-5, -1e-12, 1e-300, 1e-9, 0.01, 0.5, 2.0, 40.0})
        QTest::newRow(qPrintable(QString::number(x))) << x;
}

void TestModelNumbers::portableFunctions()
{
    // Within a few units in the last place of the library's, without using it.
    QFETCH(double, x);
    QVERIFY(closeTo(PortableMath::expm1(x), std::expm1(x), 1e-15));
    // The base is at least 0.5, since a negative one has no real power 1.7. The tolerance grows
    // with the exponent y ln(base), as a relative error in it becomes an absolute one in the
    // result's logarithm: for x = -700 it is about 11, which allows 1.2e-14.
    QVERIFY(closeTo(PortableMath::pow(std::abs(x) + 0.5, 1.7), std::pow(std::abs(x) + 0.5, 1.7),
                    1e-15 * (1 + std::abs(1.7 * std::log(std::abs(x) + 0.5)))));
    // Negative x is included, so the sign must survive an odd power. For 1e-300 the cube
    // underflows to 0 on both sides.
    QCOMPARE(PortableMath::pow(x, 3.0), x * x * x);
    // A negative base to a whole power beyond the squarings: the sign of the power's parity.
    const double base = -(std::abs(x) + 0.5);
    // 77 keeps the minus sign, 78 loses it and -77 takes the reciprocal. The largest result,
    // 700.5^78, is about e^511 and still fits in a double.
    for (const double power : {77.0, 78.0, -77.0})
        QVERIFY(closeTo(PortableMath::pow(base, power), std::pow(base, power),
                        1e-15 * (1 + std::abs(power * std::log(-base)))));
}

void TestModelNumbers::sharedRateClosedForms_data()
{
    QTest::addColumn<QString>("gate");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("sd");
    // The spread there would be if each event drew a rate of its own. The test uses it only to
    // show that the two cases are far enough apart to be told from each other.
    QTest::addColumn<double>("independentSd");
    // q = lambda t for both events with one lognormal lambda: E[q^k] is the lognormal's k-th moment.
    const double m = 0.01;
    const double ef = 2;
    const double e1 = lognormalMoment(m, ef, 1);
    const double e2 = lognormalMoment(m, ef, 2);
    const double e3 = lognormalMoment(m, ef, 3);
    // Drawn independently, OR's spread comes from Var((1 - q1)(1 - q2)).
    const double e4 = lognormalMoment(m, ef, 4);
    // With one rate the product is q^2, so its mean is E[q^2], about 1.19e-4, not the 1e-4 of
    // independent events. Its variance is E[q^4] - E[q^2]^2.
    const double andMean = e2;
    // With one rate OR gives 1 - (1 - q)^2 = 2q - q^2. Its square is 4q^2 - 4q^3 + q^4, from which
    // the deviation below follows.
    const double orMean = 2 * e1 - e2;
    // The deviation is about 1.21e-4 with the shared rate and 6.5e-5 with independent ones.
    QTest::newRow("and") << u"and-gate"_s << andMean << std::sqrt(e4 - e2 * e2)
                         << std::sqrt(e2 * e2 - e1 * e1 * e1 * e1);
    QTest::newRow("or") << u"or-gate"_s << orMean << std::sqrt(4 * e2 - 4 * e3 + e4 - orMean * orMean)
                        << std::sqrt(std::pow(1 - 2 * e1 + e2, 2) - std::pow(1 - e1, 4));
}

void TestModelNumbers::sharedRateClosedForms()
{
    QFETCH(QString, gate);
    QFETCH(double, mean);
    QFETCH(double, sd);
    QFETCH(double, independentSd);
    // The same expression goes to both events, so a sample draws lambda once and both follow it.
    // The point values that twoEvents adds play no part in the sampled figures.
    const QJsonObject q {{u"expression"_s, call(u"mul"_s, {parameter(u"lambda"_s), missionTime()})}};
    const QJsonObject members {
        {u"parameters"_s,
         QJsonArray {QJsonObject {{u"name"_s, u"lambda"_s}, {u"distribution"_s, lognormal(0.01 / 1000, 2)}}}},
        {u"missionTime"_s, 1000},
        {u"options"_s,
         QJsonObject {{u"cutSets"_s, u"none"_s}, {u"uncertainty"_s, QJsonObject {{u"samples"_s, 100000}}}}}};
    const AnalysisText answer = analyzer.analyzeToJson(text(twoEvents(gate, q, q, members)), 0);
    // Checked first, so that a refused request shows its own error and not a mean of 0.
    QVERIFY2(answer.ok, qPrintable(answer.error));
    const QJsonObject uncertainty
        = QJsonDocument::fromJson(answer.json).object().value(u"uncertainty"_s).toObject();
    const double sampledMean = uncertainty.value(u"mean"_s).toDouble();
    const double sampledSd = uncertainty.value(u"standardDeviation"_s).toDouble();
    // Four standard errors of the mean; for the deviation, 4 % is four of its standard errors at 10^5
    // samples (the product's kurtosis is about 40).
    QVERIFY2(std::abs(sampledMean - mean) < 4 * sd / std::sqrt(1e5),
             qPrintable(u"mean %1, exact %2"_s.arg(sampledMean).arg(mean)));
    QVERIFY2(std::abs(sampledSd - sd) < 0.04 * sd, qPrintable(u"sd %1, exact %2"_s.arg(sampledSd).arg(sd)));
    // Drawn independently, the spread would be clearly another.
    QVERIFY(std::abs(independentSd - sd) > 0.2 * sd);
    // The closed forms hold only if no draw of q had to be cut off at 1. That would take a rate
    // 100 times the mean, some 11 sigma out.
    QCOMPARE(uncertainty.value(u"clamped"_s).toDouble(), 0.0);
}

void TestModelNumbers::sameDrawsOnAnyThreadCount()
{
    ExpressionSet set;
    QString member;
    QString reason;
    const QJsonArray parameters {
        QJsonObject {{u"name"_s, u"lambda"_s}, {u"distribution"_s, lognormal(1e-4, 3)}},
        QJsonObject {{u"name"_s, u"mu"_s}, {u"distribution"_s, lognormal(0.05, 2)}},
    };
    QVERIFY(set.readParameters(parameters, member, reason));
    // Both expressions use lambda, and only this one uses mu, so the draws cover a shared
    // parameter as well as an unshared one.
    const int a
        = set.read(call(u"GLM"_s, {0.0, parameter(u"lambda"_s), parameter(u"mu"_s), missionTime()}), reason);
    const int b = set.read(call(u"exponential"_s, {parameter(u"lambda"_s), missionTime()}), reason);
    QVERIFY(a >= 0 && b >= 0);
    const ExpressionDraw draw(set, 100.0, {0, 1}, {a, b});
    // a AND b: the node of b above false and true, then a's above false and it.
    FlatDiagram diagram;
    // Each entry holds the event's index, then the child for "does not occur" and the child for
    // "occurs". The second entry leads to entry 0 when a occurs, so the root is entry 1.
    diagram.nodes = {{1, FlatDiagram::kFalse, FlatDiagram::kTrue}, {0, FlatDiagram::kFalse, 0}};
    diagram.root = 1;
    UncertaintyOptions options;
    options.samples = 3000;
    // One empty entry for each event: neither has a distribution of its own, and their point
    // probabilities are 0. Whatever spread the result has comes from the draw.
    const std::vector<std::optional<Distribution>> none(2);
    // Only the number of threads differs between the runs; the options, and with them the samples,
    // are the same.
    const auto run = [&](int threads) {
        return sampleTopProbability(diagram, {0.0, 0.0}, none, options, threads, nullptr, nullptr, &draw);
    };
    const auto one = run(1);
    const auto three = run(3);
    QVERIFY(one && three);
    // Comparing the whole JSON text covers every figure written, not only the mean.
    QCOMPARE(QJsonDocument(toJson(*one)).toJson(), QJsonDocument(toJson(*three)).toJson());
    // Guards the comparison above: had the draw been ignored, both runs would give a top of
    // constant 0 and agree for nothing.
    QVERIFY(one->standardDeviation > 0);
}

void TestModelNumbers::curveClosedForm()
{
    // TOP = A or B or C: A exponential, B Weibull, C a point value that does not change with time.
    const double lambda = 3e-5;
    // The 0.2 on A and B is there to be overridden: were the expressions not used, the curve would
    // stand at 1 - 0.8 * 0.8 * 0.9 = 0.424 at every time.
    QJsonObject document
        = TreeDocument()
              .gate(u"TOP"_s, u"or-gate"_s, {u"A"_s, u"B"_s, u"C"_s})
              .node(u"A"_s, u"basic-event"_s,
                    {{u"unavailability"_s, 0.2},
                     {u"expression"_s, call(u"exponential"_s, {parameter(u"lambda"_s), missionTime()})}})
              .node(u"B"_s, u"basic-event"_s,
                    {{u"unavailability"_s, 0.2},
                     {u"expression"_s, call(u"Weibull"_s, {5000.0, 2.0, 0.0, missionTime()})}})
              .node(u"C"_s, u"basic-event"_s, {{u"unavailability"_s, 0.1}})
              .object();
    document.insert(u"parameters"_s,
                    QJsonArray {QJsonObject {{u"name"_s, u"lambda"_s}, {u"value"_s, lambda}}});
    // Time 0 is a valid point of the curve: A and B are 0 there and the top is C's 0.1.
    const QJsonArray times {0.0, 100.0, 2500.0, 8760.0};
    document.insert(u"options"_s, QJsonObject {{u"missionTimes"_s, times}});
    const AnalysisText answer = analyzer.analyzeToJson(text(document), 0);
    QVERIFY2(answer.ok, qPrintable(answer.error));
    const QJsonArray curve = QJsonDocument::fromJson(answer.json).object().value(u"curve"_s).toArray();
    // Checked before the loop, which reads both arrays by the same index.
    QCOMPARE(curve.size(), times.size());
    for (qsizetype k = 0; k < times.size(); ++k) {
        const double t = times.at(k).toDouble();
        // The top fails to occur only if none of the three does, so the chances of not occurring
        // multiply. At 2500 h: e^{-0.075} * e^{-0.25} * 0.9 is about 0.650, which leaves 0.350.
        const double exact = 1 - std::exp(-lambda * t) * std::exp(-std::pow(t / 5000, 2)) * 0.9;
        QCOMPARE(curve.at(k).toObject().value(u"time"_s).toDouble(), t);
        QVERIFY(closeTo(curve.at(k).toObject().value(u"probability"_s).toDouble(), exact, 1e-13));
    }
}

void TestModelNumbers::silCheckValues_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<double>("pfdAvg");
    QTest::addColumn<QJsonValue>("pfhAvg");
    // 0 stands for "no SIL", which the answer writes as null. The figures that may be null
    // themselves have QJsonValue columns.
    QTest::addColumn<int>("lowDemandSil");
    QTest::addColumn<QJsonValue>("highDemandSil");

    const double lambda = 1e-6;
    const double horizon = 87600;
    const QJsonObject sil {{u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}, {u"sil"_s, true}}},
                           {u"missionTime"_s, horizon}};
    // 1oo2: Q = (1 - e^{-lambda t})^2, w = 2 lambda e^{-lambda t} (1 - e^{-lambda t}).
    const QJsonObject exponential {{u"expression"_s, call(u"exponential"_s, {lambda, missionTime()})}};
    // lambda T = 0.0876. The average of e^{-lambda t} over the horizon is (1 - e^{-x}) / x and
    // that of e^{-2 lambda t} is (1 - e^{-2x}) / (2x), which gives the PFD term by term: about
    // 2.4e-3, in the band of SIL 2.
    const double x = lambda * horizon;
    const double oneOutOfTwoPfd = 1 - 2 * (-std::expm1(-x) / x) + (-std::expm1(-2 * x) / (2 * x));
    // w is the derivative of Q here, so its integral over the horizon is Q(T), and the average is
    // Q(T) / T: about 8.0e-8, SIL 3.
    const double oneOutOfTwoPfh = std::pow(-std::expm1(-x), 2) / horizon;
    QTest::newRow("1oo2") << twoEvents(u"and-gate"_s, exponential, exponential, sil) << oneOutOfTwoPfd
                          << QJsonValue(oneOutOfTwoPfh) << 2 << QJsonValue(3);
    // One component tested every year: Q restarts from 0 at every test; w = lambda (1 - Q).
    const double tau = 8760;
    // The first test falls at tau and the horizon is exactly ten intervals, so the average over
    // one interval is the average over the whole.
    const QJsonObject tested {{u"expression"_s, call(u"periodic-test"_s, {lambda, tau, tau, missionTime()})}};
    // An event that cannot occur: under the OR gate it leaves the other event alone. The explicit
    // 0.0 keeps twoEvents from adding its 0.02.
    const QJsonObject never {{u"unavailability"_s, 0.0}};
    const double testedPfd = 1 - (-std::expm1(-lambda * tau)) / (lambda * tau);
    // The PFH is about 9.96e-7, just under the 1e-6 where SIL 2 would end.
    QTest::newRow("periodic test") << twoEvents(u"or-gate"_s, tested, never, sil) << testedPfd
                                   << QJsonValue(lambda * (1 - testedPfd)) << 2 << QJsonValue(2);
    // A Weibull wear-out that is never repaired: PFH = Q(T) / T; no bound on the rule's error is known.
    const double alpha = 1e6;
    const QJsonObject wearing {{u"expression"_s, call(u"Weibull"_s, {alpha, 2.0, 0.0, missionTime()})}};
    // The integral of e^{-(t / alpha)^2} from 0 to T is alpha sqrt(pi) / 2 * erf(T / alpha);
    // divided by T it is the average chance of still working.
    const double wornPfd = 1 - alpha * std::sqrt(M_PI) * std::erf(horizon / alpha) / (2 * horizon);
    const double wornPfh = -std::expm1(-std::pow(horizon / alpha, 2)) / horizon;
    QTest::newRow("Weibull") << twoEvents(u"or-gate"_s, wearing, never, sil) << wornPfd << QJsonValue(wornPfh)
                             << 2 << QJsonValue(3);
    // With a NOT gate the sum over the events is not the failure frequency: no PFH.
    QJsonObject notGate = twoEvents(u"or-gate"_s, exponential, exponential, sil);
    // toArray gives copies, so both arrays have to be put back into the document after the
    // changes.
    QJsonArray nodes = notGate.value(u"nodes"_s).toArray();
    nodes.append(QJsonObject {{u"id"_s, u"N"_s}, {u"type"_s, u"not-gate"_s}});
    QJsonArray edges = notGate.value(u"edges"_s).toArray();
    // Edge 1 is TOP's second input, B. It now leads to N, and the edge appended below leads from N
    // to B, so TOP is A or not B.
    edges.replace(1, QJsonObject {{u"source"_s, u"TOP"_s}, {u"target"_s, u"N"_s}});
    edges.append(QJsonObject {{u"source"_s, u"N"_s}, {u"target"_s, u"B"_s}});
    notGate.insert(u"nodes"_s, nodes);
    notGate.insert(u"edges"_s, edges);
    // Q = qA + (1 - qA) e^{-lambda t} = 1 - e^{-lambda t} + e^{-2 lambda t}.
    const double notPfd = 1 + std::expm1(-x) / x - std::expm1(-2 * x) / (2 * x);
    QTest::newRow("not monotone") << notGate << notPfd << QJsonValue(QJsonValue::Null) << 0
                                  << QJsonValue(QJsonValue::Null);
}

void TestModelNumbers::silCheckValues()
{
    QFETCH(QJsonObject, document);
    QFETCH(double, pfdAvg);
    QFETCH(QJsonValue, pfhAvg);
    QFETCH(int, lowDemandSil);
    QFETCH(QJsonValue, highDemandSil);
    const AnalysisText answer = analyzer.analyzeToJson(text(document), 0);
    QVERIFY2(answer.ok, qPrintable(answer.error));
    const QJsonObject sil = QJsonDocument::fromJson(answer.json).object().value(u"sil"_s).toObject();
    // The trapezoidal rule on 1000 intervals of these smooth pieces: within 1e-6 (README).
    QVERIFY2(closeTo(sil.value(u"pfdAvg"_s).toDouble(), pfdAvg, 1e-6),
             qPrintable(u"%1 instead of %2"_s.arg(sil.value(u"pfdAvg"_s).toDouble()).arg(pfdAvg)));
    if (pfhAvg.isNull())
        QVERIFY(sil.value(u"pfhAvg"_s).isNull());
    else
        QVERIFY2(
            closeTo(sil.value(u"pfhAvg"_s).toDouble(), pfhAvg.toDouble(), 1e-6),
            qPrintable(u"%1 instead of %2"_s.arg(sil.value(u"pfhAvg"_s).toDouble()).arg(pfhAvg.toDouble())));
    QCOMPARE(sil.value(u"lowDemandSil"_s),
             lowDemandSil ? QJsonValue(lowDemandSil) : QJsonValue(QJsonValue::Null));
    QCOMPARE(sil.value(u"highDemandSil"_s), highDemandSil);
    QCOMPARE(sil.value(u"method"_s).toString(), u"trapezoidal"_s);
    // The stated bounds hold, and are small; with a Weibull event there are none.
    if (sil.value(u"pfdAvgErrorBound"_s).isNull()) {
        // The two bounds are missing together: an event without a known bound spoils both.
        QVERIFY(sil.value(u"pfhAvgErrorBound"_s).isNull());
        return;
    }
    const double pfdBound = sil.value(u"pfdAvgErrorBound"_s).toDouble();
    // The bound must cover the actual distance from the closed form; the next line keeps it from
    // passing merely by being large.
    QVERIFY(std::abs(sil.value(u"pfdAvg"_s).toDouble() - pfdAvg) <= pfdBound);
    QVERIFY(pfdBound < 1e-5 * pfdAvg);
    // With the NOT gate the PFD still has its bound, while the PFH has neither a value nor a
    // bound.
    if (pfhAvg.isNull()) {
        QVERIFY(sil.value(u"pfhAvgErrorBound"_s).isNull());
    } else {
        const double pfhBound = sil.value(u"pfhAvgErrorBound"_s).toDouble();
        QVERIFY(std::abs(sil.value(u"pfhAvg"_s).toDouble() - pfhAvg.toDouble()) <= pfhBound);
        QVERIFY(pfhBound < 1e-5 * pfhAvg.toDouble());
    }
}

void TestModelNumbers::silBands_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    // Values below the lowest band count as SIL 4, not as none.
    QTest::newRow("below every band") << 1e-12 << 4 << 4;
    QTest::newRow("1e-9") << 1e-9 << 4 << 4;
    // The lower edge belongs to the band: exactly 1e-8 is already SIL 3 for high demand, while for
    // low demand it is still far down in SIL 4.
    QTest::newRow("1e-8") << 1e-8 << 4 << 3;
    // One value is read on two scales, low demand from 1e-5 to 1e-1 and high demand from 1e-9 to
    // 1e-5. This one is just inside SIL 4 on the first and above every band on the second.
    QTest::newRow("9.99e-5") << 9.99e-5 << 4 << 0;
    QTest::newRow("1e-4") << 1e-4 << 3 << 0;
    QTest::newRow("2e-6") << 2e-6 << 4 << 1;
    QTest::newRow("5e-3") << 5e-3 << 2 << 0;
    QTest::newRow("0.05") << 0.05 << 1 << 0;
    // The upper edge is outside: exactly 0.1 has no SIL at all.
    QTest::newRow("0.1") << 0.1 << 0 << 0;
}

void TestModelNumbers::silBands()
{
    QFETCH(double, value);
    QFETCH(int, low);
    QFETCH(int, high);
    QCOMPARE(lowDemandBand(value), low);
    QCOMPARE(highDemandBand(value), high);
}

void TestModelNumbers::newMembersUnreadWithoutOptions()
{
    // Parameters, expressions (even broken ones) and a mission time change nothing without the options
    // that read them: the same answer, byte for byte, with and without options.
    const QJsonObject plain = twoEvents(u"or-gate"_s, {}, {});
    // A parameter that uses itself and a negative mission time; with a curve asked for, such a
    // cycle is refused in invalidRequests.
    const QJsonObject members {
        {u"parameters"_s,
         QJsonArray {QJsonObject {{u"name"_s, u"a"_s}, {u"expression"_s, parameter(u"a"_s)}}}},
        {u"missionTime"_s, -1}};
    const QJsonObject withNumbers
        = twoEvents(u"or-gate"_s, {{u"expression"_s, call(u"nonsense"_s, {})}}, {}, members);
    // Undefined stands for no options at all. The other case asks for measures, which do not read
    // the model's numbers either.
    for (const QJsonValue &options :
         {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonObject {{u"measures"_s, u"all"_s}})}) {
        QJsonObject a = plain;
        QJsonObject b = withNumbers;
        if (!options.isUndefined()) {
            a.insert(u"options"_s, options);
            b.insert(u"options"_s, options);
        }
        const AnalysisText first = analyzer.analyzeToJson(text(a), 1);
        const AnalysisText second = analyzer.analyzeToJson(text(b), 1);
        QVERIFY(first.ok && second.ok);
        QCOMPARE(second.json, first.json);
    }
    // Distributions alone, with parameters no event uses: the same draws as without them.
    const QJsonObject distribution {{u"distribution"_s, lognormal(0.01, 3)}};
    const QJsonObject uncertainty {
        {u"options"_s, QJsonObject {{u"uncertainty"_s, QJsonObject {{u"samples"_s, 500}}}}}};
    QJsonObject shared = uncertainty;
    // r has a distribution but no event uses it. Were it drawn all the same, it could shift the
    // random numbers the event gets and change the figures.
    shared.insert(u"parameters"_s,
                  QJsonArray {QJsonObject {{u"name"_s, u"r"_s}, {u"distribution"_s, lognormal(1e-3, 3)}}});
    const AnalysisText first
        = analyzer.analyzeToJson(text(twoEvents(u"and-gate"_s, distribution, {}, uncertainty)), 1);
    const AnalysisText second
        = analyzer.analyzeToJson(text(twoEvents(u"and-gate"_s, distribution, {}, shared)), 1);
    QVERIFY(first.ok && second.ok);
    QCOMPARE(second.json, first.json);
}

void TestModelNumbers::invalidRequests_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("error");

    // Asking for a curve is what makes the analysis read parameters and expressions; without such
    // an option the same faults would go unnoticed.
    const QJsonObject curve {{u"options"_s, QJsonObject {{u"missionTimes"_s, QJsonArray {1.0}}}}};
    const auto withParameters = [&](const QJsonValue &parameters) {
        QJsonObject members = curve;
        members.insert(u"parameters"_s, parameters);
        return twoEvents(u"or-gate"_s, {}, {}, members);
    };
    const auto named = [](const QString &name, const QJsonObject &rest) {
        QJsonObject entry = rest;
        entry.insert(u"name"_s, name);
        return entry;
    };
    // The expression goes to event A, which is why the messages below name that event.
    const auto withExpression = [&](const QJsonValue &expression) {
        return twoEvents(u"or-gate"_s, {{u"expression"_s, expression}}, {}, curve);
    };
    QTest::newRow("parameters not an array")
        << withParameters(QJsonObject {}) << u"Invalid parameters: must be an array"_s;
    QTest::newRow("parameter without a name")
        << withParameters(QJsonArray {QJsonObject {{u"value"_s, 1}}})
        << u"Invalid parameters: every parameter must be an object with a "
           u"non-empty name"_s;
    QTest::newRow("defined twice") << withParameters(
        QJsonArray {named(u"a"_s, {{u"value"_s, 1}}), named(u"a"_s, {{u"value"_s, 2}})})
                                   << u"Invalid parameters: a is defined twice"_s;
    // c is used by b and defined between the two, but it is not on the loop, so the message leaves
    // it out.
    QTest::newRow("cycle") << withParameters(QJsonArray {
        named(u"a"_s, {{u"expression"_s, parameter(u"b"_s)}}), named(u"c"_s, {{u"value"_s, 1}}),
        named(u"b"_s, {{u"expression"_s, call(u"add"_s, {parameter(u"c"_s), parameter(u"a"_s)})}})})
                           << u"Invalid parameters: a -> b -> a form a cycle"_s;
    QTest::newRow("uses itself") << withParameters(
        QJsonArray {named(u"a"_s, {{u"expression"_s, parameter(u"a"_s)}})})
                                 << u"Invalid parameters: a -> a form a cycle"_s;
    QTest::newRow("value and expression")
        << withParameters(QJsonArray {named(u"a"_s, {{u"value"_s, 1}, {u"expression"_s, 2}})})
        << u"Invalid parameter a: give one of value, distribution and expression"_s;
    QTest::newRow("value not a number") << withParameters(QJsonArray {named(u"a"_s, {{u"value"_s, u"1"_s}})})
                                        << u"Invalid parameter a: value must be a number"_s;
    // The known key is "unit", as in values(); a misspelt key is refused rather than skipped.
    QTest::newRow("unknown key") << withParameters(
        QJsonArray {named(u"a"_s, {{u"value"_s, 1}, {u"units"_s, 1}})})
                                 << u"Invalid parameter a: unknown key units"_s;
    QTest::newRow("bad distribution")
        << withParameters(QJsonArray {named(u"a"_s, {{u"distribution"_s, lognormal(1e-3, 0.5)}})})
        << u"Invalid parameter a: distribution: errorFactor must be at least 1"_s;
    QTest::newRow("bad deviate") << withExpression(
        QJsonObject {{u"deviate"_s, QJsonObject {{u"type"_s, u"beta"_s}}}})
                                 << u"Invalid expression of event A: deviate: alpha is missing"_s;
    QTest::newRow("unknown parameter")
        << withExpression(parameter(u"zeta"_s)) << u"Invalid expression of event A: unknown parameter zeta"_s;
    QTest::newRow("unknown operation") << withExpression(call(u"expo"_s, {1.0}))
                                       << u"Invalid expression of event A: unknown operation expo"_s;
    QTest::newRow("exponential arity") << withExpression(call(u"exponential"_s, {1.0}))
                                       << u"Invalid expression of event A: exponential takes an array of 2 "
                                          u"arguments"_s;
    // Four arguments without a repair rate, five with one; three fit neither form.
    QTest::newRow("periodic-test arity")
        << withExpression(call(u"periodic-test"_s, {1.0, 2.0, 3.0}))
        << u"Invalid expression of event A: periodic-test takes an array of 4 or 5 arguments"_s;
    QTest::newRow("add without arguments")
        << withExpression(call(u"add"_s, {}))
        << u"Invalid expression of event A: add takes an array of at least 1 arguments"_s;
    QTest::newRow("two keys")
        << withExpression(QJsonObject {{u"neg"_s, QJsonArray {1}}, {u"abs"_s, QJsonArray {1}}})
        << u"Invalid expression of event A: an expression is a number or an object with "
           u"one key"_s;
    QTest::newRow("string") << withExpression(u"0.1"_s)
                            << u"Invalid expression of event A: an expression is a number or an object with "
                               u"one key"_s;
    // Built from the inside out: each pass wraps what is there in one more neg, which makes 120
    // levels.
    QJsonValue deep = 0.5;
    for (int k = 0; k < 120; ++k)
        deep = call(u"neg"_s, {deep});
    QTest::newRow("too deep") << withExpression(deep)
                              << u"Invalid expression of event A: nested deeper than 100"_s;
    QTest::newRow("distribution and expression")
        << twoEvents(u"or-gate"_s, {{u"expression"_s, 0.1}, {u"distribution"_s, lognormal(0.1, 3)}}, {},
                     curve)
        << u"Invalid expression of event A: give distribution or expression, not both"_s;
    QJsonObject badTime = curve;
    badTime.insert(u"missionTime"_s, 0);
    QTest::newRow("mission time 0")
        << twoEvents(u"or-gate"_s, {}, {}, badTime)
        << u"Invalid mission time: missionTime must be a number above 0 and at most "
           u"1e9"_s;
    // 2 t at the curve's only time, 1, gives 2: the expression reads well and fails only when it
    // is evaluated.
    QTest::newRow("outside [0, 1] on the curve")
        << withExpression(call(u"mul"_s, {2.0, missionTime()}))
        << u"Invalid expression of event A: it gives 2 at time 1, outside [0, 1]"_s;
    const auto withOptions = [](const QJsonObject &options, const QJsonObject &dataA = {}) {
        return twoEvents(u"or-gate"_s, dataA, {}, {{u"options"_s, options}});
    };
    QTest::newRow("no times") << withOptions({{u"missionTimes"_s, QJsonArray {}}})
                              << u"Invalid analysis option: missionTimes"_s;
    QTest::newRow("negative time") << withOptions({{u"missionTimes"_s, QJsonArray {1.0, -1.0}}})
                                   << u"Invalid analysis option: missionTimes"_s;
    // sil takes true or an object with settings, as the next row shows; a text is neither.
    QTest::newRow("sil not a flag") << withOptions({{u"sil"_s, u"yes"_s}})
                                    << u"Invalid analysis option: sil"_s;
    QTest::newRow("sil without intervals")
        << withOptions({{u"sil"_s, QJsonObject {{u"intervals"_s, 0}}}}) << u"Invalid analysis option: sil"_s;
    QTest::newRow("frequency not defined")
        << withOptions({{u"sil"_s, true}}, {{u"expression"_s, call(u"mul"_s, {1e-6, missionTime()})}})
        << u"Invalid expression of event A for the SIL figures: it depends on the mission time other than as "
           u"exponential, GLM, Weibull or periodic-test of it, so its failure frequency is not defined"_s;
}

void TestModelNumbers::invalidRequests()
{
    // Nothing is analysed: the answer is the request's fault (400 over HTTP), naming what is wrong.
    QFETCH(QJsonObject, document);
    QFETCH(QString, error);
    // Warnings are silenced as well while a request is refused on purpose.
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const AnalysisText answer = analyzer.analyzeToJson(text(document), 1);
    // Set back before the checks: a failing QVERIFY leaves the function at once, and the warnings
    // would stay off for the rows that follow.
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
    QVERIFY(!answer.ok);
    QVERIFY(answer.invalidOption);
    // The whole text is compared, so a change in the wording of a message has to be made in the
    // table too.
    QCOMPARE(answer.error, error);
    // The analyzer is shared by all rows, so a refused request must not leave it unable to answer
    // the next one.
    CHECK_STILL_WORKS(analyzer);
}

// Runs the tests with a core application object but without a GUI.
QTEST_GUILESS_MAIN(TestModelNumbers)
#include "tst_modelnumbers.moc"
