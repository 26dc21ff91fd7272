// Tests of the uncertainty sampler against closed forms, brute force over the same draws, and error tables.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "distribution.h"
#include "portablemath.h"
#include "samplestream.h"
#include "uncertaintysampler.h"

using namespace Qt::StringLiterals;

namespace {

// Short names for the two constant references. Both are negative, -1 and -2 in the code below, so
// they cannot be confused with node references, which are indices from 0 up.
constexpr std::int32_t F = FlatDiagram::kFalse;
constexpr std::int32_t T = FlatDiagram::kTrue;
// Standard normal quantiles at 0.9 and 0.95. An error factor at one of these levels turns into the
// lognormal's sigma as log(errorFactor) / z.
constexpr double kZ90 = 1.2815515655446006;
constexpr double kZ95 = 1.6448536269514722;

// Wraps the text in an array because a JSON document holds only an object or an array at its top,
// while the tests also need bare values such as null and true. Text that does not parse leaves an
// empty array, and at(0) then gives an undefined value.
QJsonValue parsed(const char *text)
{
    return QJsonDocument::fromJson("[" + QByteArray(text) + "]").array().at(0);
}

// Drops the error text, so a rejected distribution comes back as nullopt. In a distribution list
// nullopt also means "use the point value", so a test that depends on the draws has to check that
// the reading worked.
std::optional<Distribution> distributionOf(const char *text)
{
    QString error;
    return readDistribution(parsed(text), error);
}

// A single node whose low edge is false and high edge is true. The top probability equals event
// 0's probability, so the summary describes that event's distribution directly.
FlatDiagram oneEvent()
{
    return FlatDiagram {{{0, F, T}}, 0};
}

// Sets only the sample count and the quantiles; seed and bins keep the defaults of
// UncertaintyOptions unless the test changes them afterwards.
UncertaintyOptions optionsWith(std::uint64_t samples, std::vector<double> quantiles = {0.05, 0.5, 0.95})
{
    UncertaintyOptions options;
    options.samples = samples;
    options.quantiles = std::move(quantiles);
    return options;
}

// Runs the sampler with neither a stop flag nor a progress counter. An empty return becomes a
// default-constructed result, so callers can read fields without unwrapping. The thread count may
// be left at 4 because the results must not depend on it, which sameSeedSameBytesOnAnyThreadCount
// checks.
UncertaintyResult sampled(const FlatDiagram &diagram, const std::vector<double> &points,
                          const std::vector<std::optional<Distribution>> &distributions,
                          const UncertaintyOptions &options, int threads = 4)
{
    const std::optional<UncertaintyResult> result
        = sampleTopProbability(diagram, points, distributions, options, threads, nullptr, nullptr);
    return result ? *result : UncertaintyResult();
}

// Exact comparison of doubles works here because callers ask for the same literal they put into
// the options. A quantile that is absent gives NaN, which makes a "<= tolerance" check fail rather
// than pass by accident.
double quantileValue(const UncertaintyResult &result, double q)
{
    for (const auto &[quantile, value] : result.quantiles) {
        if (quantile == q)
            return value;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// Layers of nodes over one variable each, low from the layers just below and high from anywhere below: a
// stand-in for a large diagram with shared nodes, some kept for long, some below no root.
FlatDiagram layeredDiagram(std::uint32_t variables, std::uint32_t perLayer, std::uint32_t seed)
{
    // The raw output of mt19937 is fixed by the C++ standard, while that of the standard
    // distributions is not. Taking remainders of random() below therefore builds the same diagram
    // with any standard library.
    std::mt19937 random(seed);
    FlatDiagram diagram;
    std::vector<std::int32_t> layerStart;
    for (std::uint32_t layer = 0; layer < variables; ++layer) {
        const std::int32_t start = std::int32_t(diagram.nodes.size());
        // Start of the layer three below, or of the whole diagram for the first three layers. With
        // 40 nodes per layer, layer 5 starts at node 200 and reaches back to node 80.
        const std::int32_t reachBack = layer < 3 ? 0 : layerStart[layer - 3];
        for (std::uint32_t i = 0; i < perLayer; ++i) {
            auto child = [&]() {
                // The span covers the nodes from reachBack up to start - 1, plus two picks for the
                // constants. With start 200 and reachBack 80 it is 122: picks 0 and 1 give
                // references -1 and -2, pick 2 gives node 80 and pick 121 gives node 199. A child
                // thus has a lower index than its parent.
                const std::uint32_t span = std::uint32_t(start - reachBack) + 2;
                const std::int32_t pick = std::int32_t(random() % span);
                return pick < 2 ? -1 - pick : reachBack + pick - 2;
            };
            const std::int32_t low = child();
            // The bottom layer has no nodes beneath it, so it takes the constant instead, which
            // also avoids a remainder by zero.
            std::int32_t high = start == 0 ? T : std::int32_t(random() % std::uint32_t(start));
            // A node with equal children would not depend on its variable. Replacing high by a
            // constant that differs from low keeps the test on the variable meaningful.
            if (high == low)
                high = low == T ? F : T;
            // Variables count down as layers go up: with 60 variables the bottom layer tests 59
            // and the root's layer tests 0. Along a path from the root the variable numbers
            // therefore increase strictly.
            diagram.nodes.push_back({variables - 1 - layer, low, high});
        }
        layerStart.push_back(start);
    }
    // The root is the last node. Its neighbours in the top layer are referenced by nothing, which
    // gives the sampler nodes that do not contribute to the result.
    diagram.root = std::int32_t(diagram.nodes.size()) - 1;
    return diagram;
}

// Sample i's event probabilities as the sampler must draw them; counts the clamped ones.
std::vector<double> drawnProbabilities(const std::vector<double> &points,
                                       const std::vector<std::optional<Distribution>> &distributions,
                                       std::uint64_t seed, std::uint64_t i, std::uint64_t &clamped)
{
    // The stream is set up from the seed and the sample index alone, so sample i can be replayed
    // here without drawing the samples before it and whichever thread drew it.
    SampleStream stream(seed, i);
    std::vector<double> p = points;
    for (std::size_t e = 0; e < distributions.size(); ++e) {
        // An event without a distribution takes nothing from the stream. The draws follow event
        // order, so skipping or adding one would shift the numbers that later events in the same
        // sample receive.
        if (!distributions[e])
            continue;
        const double drawn = sample(*distributions[e], stream);
        p[e] = std::clamp(drawn, 0.0, 1.0);
        // Adds 1 when clamping changed the draw; a draw of exactly 0 or 1 is not counted. The
        // count adds up over calls, so the caller has to start it at 0.
        clamped += p[e] != drawn;
    }
    return p;
}

// The summary of `tops` as documented, against the sampler's.
void compareWithTops(const UncertaintyResult &result, std::vector<double> tops, std::uint64_t clamped)
{
    // Mean and squared deviations are taken in two passes, which is less prone to rounding than
    // subtracting the squared mean from the mean square. At least two samples are needed, since
    // the deviation divides by n - 1 and the quantiles read two neighbours.
    double sum = 0.0;
    for (const double top : tops)
        sum += top;
    const double mean = sum / double(tops.size());
    double squares = 0.0;
    for (const double top : tops)
        squares += (top - mean) * (top - mean);
    // The quantiles index by rank and the histogram checks read the extremes, so sorting has to
    // come before both. It works on the by-value copy and leaves the caller's vector in draw
    // order.
    std::sort(tops.begin(), tops.end());

    // A failed check returns from this helper only, although the test is marked as failed. Both
    // callers make it their last call, so nothing runs on after a failure.
    QCOMPARE(result.samples, std::uint64_t(tops.size()));
    QCOMPARE(result.clamped, clamped);
    QVERIFY(std::abs(result.mean - mean) <= 1e-12);
    QVERIFY(std::abs(result.standardDeviation - std::sqrt(squares / double(tops.size() - 1))) <= 1e-12);
    for (const auto &[q, value] : result.quantiles) {
        // Linear interpolation between ranks. With 5003 samples and q = 0.05, h is 250.1, so the
        // result lies a tenth of the way from tops[250] to tops[251].
        const double h = q * double(tops.size() - 1);
        // The cap at size - 2 matters for q = 1. With 5003 samples h is 5002 and below becomes
        // 5001, so the weight is 1 and the result is the largest value, without a read past the
        // end.
        const std::size_t below = std::min(std::size_t(h), tops.size() - 2);
        const double expected = tops[below] + (h - double(below)) * (tops[below + 1] - tops[below]);
        QVERIFY2(std::abs(value - expected) <= 1e-12, qPrintable(u"quantile %1"_s.arg(q)));
    }
    // The histogram has to span exactly the sampled range, from the smallest to the largest top
    // probability, not the interval from 0 to 1.
    QVERIFY(std::abs(result.histogramBounds.front() - tops.front()) <= 1e-12);
    QVERIFY(std::abs(result.histogramBounds.back() - tops.back()) <= 1e-12);
}

// Gives 21 quantiles from 0 to 1. The two ends matter because they must return the smallest and
// the largest sample.
std::vector<double> everyTwentieth()
{
    std::vector<double> quantiles;
    for (int q = 0; q <= 20; ++q)
        quantiles.push_back(q / 20.0);
    return quantiles;
}

// One unit in the last place of `value`, subnormals included.
double ulpOf(double value)
{
    // Stepping up from the magnitude treats both signs alike. For 0 the result is the smallest
    // subnormal, so the tolerance stays above zero for finite values.
    const double magnitude = std::abs(value);
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data fills a table,
// and the slot of the same name without that ending then runs once per row, fetching columns by
// name. A new test has to be declared here to run, and renaming one means renaming its _data
// partner too.
class TestUncertainty : public QObject
{
    Q_OBJECT

private slots:
    void portableMathWithinAnUlp_data();
    void portableMathWithinAnUlp();
    void normalQuantileKnownValues_data();
    void normalQuantileKnownValues();
    void normalQuantileInvertsTheCdf();
    void sampledMomentsMatchClosedForms_data();
    void sampledMomentsMatchClosedForms();
    void lognormalGivesBackItsParameters_data();
    void lognormalGivesBackItsParameters();
    void andOrOfUniforms_data();
    void andOrOfUniforms();
    void voteMatchesBruteForceOverTheSameDraws();
    void largeDiagramMatchesAPlainPassPerSample();
    void sameSeedSameBytesOnAnyThreadCount();
    void clampedCountsTheDrawsOutsideZeroOne();
    void degenerateSpreads_data();
    void degenerateSpreads();
    void malformedDiagramThrows_data();
    void malformedDiagramThrows();
    void stopBeforeStartReturnsNothing();
    void invalidDistribution_data();
    void invalidDistribution();
    void validOptions();
    void invalidOption_data();
    void invalidOption();
};

void TestUncertainty::portableMathWithinAnUlp_data()
{
    QTest::addColumn<bool>("isExp");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    // Selects geometric spacing for ranges that cover many decades; such a row needs a positive
    // low bound.
    QTest::addColumn<bool>("geometric");
    QTest::newRow("exp around 0") << true << -1.0 << 1.0 << false;
    QTest::newRow("exp moderate") << true << -40.0 << 40.0 << false;
    // The largest finite double is about exp(709.7827), so this row ends just short of overflow.
    // The next one starts just above the point where exp rounds to 0 and passes through the
    // subnormal results below about -708.4.
    QTest::newRow("exp near overflow") << true << 700.0 << 709.78 << false;
    QTest::newRow("exp into subnormals") << true << -745.0 << -700.0 << false;
    // Near 1 the logarithm is close to 0, so one unit in the last place is tiny and an error that
    // is only small in absolute terms would show.
    QTest::newRow("log near 1") << false << 0.999999 << 1.000001 << false;
    QTest::newRow("log of probabilities") << false << 1e-300 << 1.0 << true;
    QTest::newRow("log of large") << false << 1.0 << 1e300 << true;
    QTest::newRow("log of subnormals") << false << 5e-324 << 1e-308 << true;
}

void TestUncertainty::portableMathWithinAnUlp()
{
    QFETCH(bool, isExp);
    QFETCH(double, low);
    QFETCH(double, high);
    QFETCH(bool, geometric);
    constexpr int kPoints = 20001;
    for (int i = 0; i < kPoints; ++i) {
        const double t = double(i) / (kPoints - 1);
        // Geometric spacing gives each decade the same share of points: between 1e-300 and 1, t =
        // 0.5 lands at 1e-150. Linear spacing over that range would put its second point at 5e-5
        // already and leave the small values untested.
        const double x = geometric ? low * std::pow(high / low, t) : low + (high - low) * t;
        const double expected = isExp ? std::exp(x) : std::log(x);
        const double actual = isExp ? PortableMath::exp(x) : PortableMath::log(x);
        // The negated comparison also fails when the actual value is NaN, which a plain "greater
        // than" test would let through.
        if (!(std::abs(actual - expected) <= ulpOf(expected)))
            QFAIL(qPrintable(u"at %1: %2 instead of %3"_s.arg(x, 0, 'g', 17)
                                 .arg(actual, 0, 'g', 17)
                                 .arg(expected, 0, 'g', 17)));
    }
    // Values at and beyond the ends of the range. QCOMPARE allows doubles a small relative
    // difference, but against 0 only an exact 0 passes, so log(1) and exp(-746) have to be exactly
    // 0.
    QCOMPARE(PortableMath::exp(0.0), 1.0);
    QCOMPARE(PortableMath::log(1.0), 0.0);
    QCOMPARE(PortableMath::exp(710.0), std::numeric_limits<double>::infinity());
    QCOMPARE(PortableMath::exp(-746.0), 0.0);
    QCOMPARE(PortableMath::log(0.0), -std::numeric_limits<double>::infinity());
    QVERIFY(std::isnan(PortableMath::log(-1.0)));
}

void TestUncertainty::normalQuantileKnownValues_data()
{
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("z");
    QTest::newRow("median") << 0.5 << 0.0;
    QTest::newRow("0.9") << 0.9 << kZ90;
    QTest::newRow("0.95") << 0.95 << kZ95;
    QTest::newRow("0.975") << 0.975 << 1.959963984540054;
    QTest::newRow("0.999") << 0.999 << 3.090232306167813;
    QTest::newRow("0.01") << 0.01 << -2.326347874040841;
    QTest::newRow("1e-10") << 1e-10 << -6.361340902404056;
    QTest::newRow("1e-300") << 1e-300 << -37.047096299361199;
}

void TestUncertainty::normalQuantileKnownValues()
{
    QFETCH(double, p);
    QFETCH(double, z);
    // The tolerance is absolute, 1e-15, while |z| is at most 1 and relative beyond that. For p =
    // 1e-300, where z is about -37, it allows about 3.7e-14.
    QVERIFY2(std::abs(standardNormalQuantile(p) - z) <= 1e-15 * std::max(1.0, std::abs(z)),
             qPrintable(QString::number(standardNormalQuantile(p), 'g', 17)));
}

void TestUncertainty::normalQuantileInvertsTheCdf()
{
    // Φ(z) from erfc, accurate in both tails: the lower tail for p below 0.5, the upper one above it.
    for (int i = 0; i <= 3000; ++i) {
        // Ten tails per decade, from 0.5 down to 0.5e-300; i = 10, for example, gives 0.05.
        const double tail = std::pow(10.0, -300.0 * i / 3000.0) * 0.5;
        for (const bool upper : {false, true}) {
            const double p = upper ? 1.0 - tail : tail;
            // Once the tail falls below about 5.5e-17, 1 - tail rounds to 1 and the quantile is
            // infinite. The upper side therefore stops there while the lower side goes on to the
            // smallest tails.
            if (p == 1.0)
                continue;
            const double z = standardNormalQuantile(p);
            // The argument of erfc is kept non-negative on both sides, so the small tail is
            // computed directly and not as a difference from 1, which would lose its digits.
            const double back = 0.5 * std::erfc((upper ? z : -z) / std::sqrt(2.0));
            // Taken from the rounded p and not from tail, so the rounding in 1 - tail is not
            // blamed on the quantile. For p from 0.5 to 1 the subtraction 1 - p is exact.
            const double exactTail = upper ? 1.0 - p : p;
            // dz relative 1e-15 moves the tail by |z|^2 times as much.
            const double tolerance = 1e-15 * (1.0 + z * z) * exactTail;
            if (!(std::abs(back - exactTail) <= tolerance))
                QFAIL(qPrintable(u"p %1: z %2 gives back %3"_s.arg(p, 0, 'g', 17)
                                     .arg(z, 0, 'g', 17)
                                     .arg(back, 0, 'g', 17)));
        }
    }
    QCOMPARE(standardNormalQuantile(0.0), -std::numeric_limits<double>::infinity());
    QCOMPARE(standardNormalQuantile(1.0), std::numeric_limits<double>::infinity());
}

void TestUncertainty::sampledMomentsMatchClosedForms_data()
{
    QTest::addColumn<QByteArray>("distribution");
    QTest::addColumn<double>("expectedMean");
    QTest::addColumn<double>("expectedSd");
    // The lognormal row below gives no level, so the factor is read at 0.95: sigma is log(3) /
    // 1.645, about 0.668. The mean then exceeds the median 0.01 by the factor exp(sigma^2 / 2),
    // about 1.25.
    const double sigma = std::log(3.0) / kZ95;
    const double lognormalMean = 0.01 * std::exp(0.5 * sigma * sigma);
    QTest::newRow("normal") << QByteArray(R"({"type": "normal", "mean": 0.5, "sd": 0.08})") << 0.5 << 0.08;
    QTest::newRow("uniform") << QByteArray(R"({"type": "uniform", "min": 0.2, "max": 0.7})") << 0.45
                             << 0.5 / std::sqrt(12.0);
    QTest::newRow("gamma below shape 1")
        << QByteArray(R"({"type": "gamma", "k": 0.5, "theta": 0.01})") << 0.005 << std::sqrt(0.5) * 0.01;
    QTest::newRow("gamma") << QByteArray(R"({"type": "gamma", "k": 3, "theta": 0.03})") << 0.09
                           << std::sqrt(3.0) * 0.03;
    // For a beta with parameters a and b the mean is a / (a + b) and the variance is a b / ((a +
    // b)^2 (a + b + 1)), here 10 / (49 * 8).
    QTest::newRow("beta") << QByteArray(R"({"type": "beta", "alpha": 2, "beta": 5})") << 2.0 / 7.0
                          << std::sqrt(10.0 / (49.0 * 8.0));
    QTest::newRow("beta below shape 1") << QByteArray(R"({"type": "beta", "alpha": 0.5, "beta": 50})")
                                        << 0.5 / 50.5 << std::sqrt(25.0 / (50.5 * 50.5 * 51.5));
    // The weights give the intervals probabilities 0.75, 0 and 0.25, spread evenly inside each.
    // The mean is 0.75 * 0.05 + 0.25 * 0.35 = 0.125 and the mean square 0.0025 + 0.0325 = 0.035.
    // The middle interval must receive no draws.
    QTest::newRow("histogram with an empty interval")
        << QByteArray(R"({"type": "histogram", "bounds": [0, 0.1, 0.2, 0.5], "weights": [3, 0, 1]})") << 0.125
        << std::sqrt(0.035 - 0.125 * 0.125);
    QTest::newRow("lognormal") << QByteArray(R"({"type": "lognormal", "median": 0.01, "errorFactor": 3})")
                               << lognormalMean << lognormalMean * std::sqrt(std::exp(sigma * sigma) - 1.0);
}

void TestUncertainty::sampledMomentsMatchClosedForms()
{
    QFETCH(QByteArray, distribution);
    QFETCH(double, expectedMean);
    QFETCH(double, expectedSd);
    const std::optional<Distribution> read = distributionOf(distribution.constData());
    QVERIFY(read);
    // The closed-form mean() is checked on its own first, apart from the sampling error that the
    // checks below have to allow for.
    QVERIFY(std::abs(mean(*read) - expectedMean) <= 1e-12 * expectedMean);

    constexpr std::uint64_t kSamples = 200000;
    // The point value 0 would give a mean of 0 if the sampler ignored the distribution, so the
    // checks below would notice.
    const UncertaintyResult result = sampled(oneEvent(), {0.0}, {read}, optionsWith(kSamples));
    QCOMPARE(result.samples, kSamples);
    // The rows are chosen so that draws outside 0 to 1 are extremely unlikely; the normal's limits
    // lie 6.25 standard deviations from its mean. Clamping would shift the moments away from the
    // closed forms.
    QCOMPARE(result.clamped, std::uint64_t(0));
    const double standardError = expectedSd / std::sqrt(double(kSamples));
    // Four standard errors leave room for sampling noise. The seed is fixed, so a given build
    // passes or fails the same way on each run.
    QVERIFY2(std::abs(result.mean - expectedMean) <= 4.0 * standardError,
             qPrintable(QString::number(result.mean)));
    QVERIFY2(std::abs(result.standardDeviation - expectedSd) <= 0.03 * expectedSd,
             qPrintable(QString::number(result.standardDeviation)));
}

void TestUncertainty::lognormalGivesBackItsParameters_data()
{
    QTest::addColumn<QByteArray>("distribution");
    // Tells whether centre is the mean or the median; the test derives the other one from it.
    QTest::addColumn<bool>("byMean");
    QTest::addColumn<double>("centre");
    QTest::addColumn<double>("errorFactor");
    QTest::addColumn<double>("z");
    QTest::newRow("mean, errorFactor 3")
        << QByteArray(R"({"type": "lognormal", "mean": 1e-3, "errorFactor": 3})") << true << 1e-3 << 3.0
        << kZ95;
    QTest::newRow("median, errorFactor 10")
        << QByteArray(R"({"type": "lognormal", "median": 1e-3, "errorFactor": 10, "level": 0.95})") << false
        << 1e-3 << 10.0 << kZ95;
    // A factor of 5 at level 0.9 gives sigma = log(5) / 1.2816, about 1.256. The error factor
    // expected from the result is then exp(1.6449 * 1.256), about 7.89 and not 5.
    QTest::newRow("median, errorFactor 5 at 90%")
        << QByteArray(R"({"type": "lognormal", "median": 2e-4, "errorFactor": 5, "level": 0.9})") << false
        << 2e-4 << 5.0 << kZ90;
}

void TestUncertainty::lognormalGivesBackItsParameters()
{
    QFETCH(QByteArray, distribution);
    QFETCH(bool, byMean);
    QFETCH(double, centre);
    QFETCH(double, errorFactor);
    QFETCH(double, z);
    const double sigma = std::log(errorFactor) / z;
    // Mean and median differ by the factor exp(sigma^2 / 2), applied upwards from a median or
    // downwards from a mean.
    const double expectedMean = byMean ? centre : centre * std::exp(0.5 * sigma * sigma);
    const double expectedMedian = byMean ? centre * std::exp(-0.5 * sigma * sigma) : centre;
    // The result's error factor is the 0.95 quantile over the median whatever level the input
    // used, hence kZ95 here and not z.
    const double expectedErrorFactor = std::exp(kZ95 * sigma);

    constexpr double kSamples = 100000;
    const UncertaintyResult result
        = sampled(oneEvent(), {0.0}, {distributionOf(distribution.constData())}, optionsWith(kSamples));
    const double sd = expectedMean * std::sqrt(std::exp(sigma * sigma) - 1.0);
    QVERIFY2(std::abs(result.mean - expectedMean) <= 4.0 * sd / std::sqrt(kSamples),
             qPrintable(QString::number(result.mean)));
    // The median's standard error is 1 / (2 f(median) sqrt n); that of a log quantile sqrt(p(1-p)) sigma /
    // (phi(z_p) sqrt n).
    const double medianError = 0.5 * expectedMedian * sigma * std::sqrt(2.0 * M_PI) / std::sqrt(kSamples);
    QVERIFY2(std::abs(quantileValue(result, 0.5) - expectedMedian) <= 4.0 * medianError,
             qPrintable(QString::number(quantileValue(result, 0.5))));
    const double phi95 = std::exp(-0.5 * kZ95 * kZ95) / std::sqrt(2.0 * M_PI);
    // Adds the standard errors of the logs of the 0.95 quantile and of the median. Both come from
    // the same samples, so their errors are not independent; the plain sum bounds the error of the
    // difference for any correlation.
    const double logRatioError
        = sigma * (std::sqrt(0.95 * 0.05) / phi95 + 0.5 * std::sqrt(2.0 * M_PI)) / std::sqrt(kSamples);
    QVERIFY2(std::abs(std::log(result.errorFactor / expectedErrorFactor)) <= 4.0 * logRatioError,
             qPrintable(QString::number(result.errorFactor)));
    QCOMPARE(result.errorFactor, quantileValue(result, 0.95) / quantileValue(result, 0.5));
}

void TestUncertainty::andOrOfUniforms_data()
{
    QTest::addColumn<bool>("isAnd");
    QTest::addColumn<double>("expectedMean");
    // p uniform on [0.1, 0.3], q on [0.2, 0.6]: E[p] = 0.2, E[q] = 0.4.
    QTest::newRow("and") << true << 0.2 * 0.4;
    QTest::newRow("or") << false << 0.2 + 0.4 - 0.2 * 0.4;
}

void TestUncertainty::andOrOfUniforms()
{
    QFETCH(bool, isAnd);
    QFETCH(double, expectedMean);
    FlatDiagram diagram;
    // The node of variable 1 goes first because a child needs a lower index than its parent. The
    // root on variable 0 refers to it as node 0, on the high edge for "and" and on the low edge
    // for "or".
    diagram.nodes.push_back({1, F, T});
    diagram.nodes.push_back(isAnd ? FlatDiagram::Node {0, F, 0} : FlatDiagram::Node {0, 0, T});
    diagram.root = 1;
    const std::vector<std::optional<Distribution>> distributions {
        distributionOf(R"({"type": "uniform", "min": 0.1, "max": 0.3})"),
        distributionOf(R"({"type": "uniform", "min": 0.2, "max": 0.6})")};
    constexpr double kSamples = 100000;
    // The point values of 0.5 must be overridden by the draws; if they were used, the means would
    // be 0.25 and 0.75 instead of 0.08 and 0.52.
    const UncertaintyResult result = sampled(diagram, {0.5, 0.5}, distributions, optionsWith(kSamples));
    QVERIFY2(std::abs(result.mean - expectedMean) <= 4.0 * result.standardDeviation / std::sqrt(kSamples),
             qPrintable(QString::number(result.mean, 'g', 17)));
}

void TestUncertainty::voteMatchesBruteForceOverTheSameDraws()
{
    // Events: 0 lognormal, 1 gamma (drawn, but outside the diagram), 2 a point value, 3 a normal that
    // clamps. The diagram is 2-of-{0, 2, 3}.
    const std::vector<std::optional<Distribution>> distributions {
        distributionOf(R"({"type": "lognormal", "median": 0.1, "errorFactor": 3})"),
        distributionOf(R"({"type": "gamma", "k": 0.7, "theta": 0.2})"), std::nullopt,
        distributionOf(R"({"type": "normal", "mean": 0.2, "sd": 0.3})")};
    // A distribution that failed to read would act as a point value in both the sampler and the
    // brute force, and the two would still agree. This check keeps the test from passing that way.
    QVERIFY(distributions[0] && distributions[1] && distributions[3]);
    const std::vector<double> points {0.5, 0.5, 0.3, 0.5};
    FlatDiagram diagram;
    // Node 0 is event 3, node 1 is "2 or 3" and node 2 is "2 and 3". The root on event 0 goes high
    // to node 1, since one more event is enough, and low to node 2, since both others are then
    // needed.
    diagram.nodes = {{3, F, T}, {2, 0, T}, {2, F, 0}, {0, 2, 1}};
    diagram.root = 3;

    // 5003 samples do not divide evenly among the 3 threads used below, so a remainder has to be
    // handled too.
    UncertaintyOptions options = optionsWith(5003, everyTwentieth());
    options.seed = 42;
    const UncertaintyResult result = sampled(diagram, points, distributions, options, 3);

    std::vector<double> tops;
    std::uint64_t clamped = 0;
    for (std::uint64_t i = 0; i < options.samples; ++i) {
        const std::vector<double> p = drawnProbabilities(points, distributions, options.seed, i, clamped);
        double top = 0.0;
        // Sums the probabilities of the states with at least two events up. Bits 0, 1 and 2 stand
        // for events 0, 2 and 3, so up[1] goes with p[2] and up[2] with p[3]; event 1 plays no
        // part in the sum although its draw still advances the stream.
        for (int state = 0; state < 8; ++state) {
            const bool up[3] = {bool(state & 1), bool(state & 2), bool(state & 4)};
            if (up[0] + up[1] + up[2] < 2)
                continue;
            top += (up[0] ? p[0] : 1.0 - p[0]) * (up[1] ? p[2] : 1.0 - p[2]) * (up[2] ? p[3] : 1.0 - p[3]);
        }
        tops.push_back(top);
    }
    // Makes sure that the clamping is really exercised by these draws.
    QVERIFY(clamped > 0);
    QCOMPARE(result.quantiles.size(), std::size_t(21));
    compareWithTops(result, tops, clamped);
}

void TestUncertainty::largeDiagramMatchesAPlainPassPerSample()
{
    constexpr std::uint32_t kVariables = 60;
    const FlatDiagram diagram = layeredDiagram(kVariables, 40, 11);
    std::vector<double> points;
    std::vector<std::optional<Distribution>> distributions;
    for (std::uint32_t e = 0; e < kVariables; ++e) {
        points.push_back(0.02 + 0.01 * (e % 9));
        // The deepest variables are point values, so whole sub-diagrams stay fixed.
        distributions.push_back(e % 3 == 1 && e < 50
                                    ? distributionOf(R"({"type": "beta", "alpha": 0.8, "beta": 12})")
                                    : std::nullopt);
    }
    const UncertaintyOptions options = optionsWith(777, everyTwentieth());
    const UncertaintyResult result = sampled(diagram, points, distributions, options, 2);

    std::vector<double> tops;
    std::uint64_t clamped = 0;
    std::vector<double> values(diagram.nodes.size());
    // The constants have to be told apart before indexing, because they are negative.
    auto valueOf = [&](std::int32_t reference) {
        return reference == F ? 0.0 : reference == T ? 1.0 : values[reference];
    };
    for (std::uint64_t i = 0; i < options.samples; ++i) {
        const std::vector<double> p = drawnProbabilities(points, distributions, options.seed, i, clamped);
        // One pass in index order is enough because children come before their parents. It
        // recomputes each node for each sample, with no values carried over, which makes it a
        // simple reference for the sampler.
        for (std::size_t n = 0; n < diagram.nodes.size(); ++n) {
            const FlatDiagram::Node &node = diagram.nodes[n];
            values[n] = (1.0 - p[node.variable]) * valueOf(node.low) + p[node.variable] * valueOf(node.high);
        }
        tops.push_back(valueOf(diagram.root));
    }
    compareWithTops(result, tops, clamped);
}

void TestUncertainty::sameSeedSameBytesOnAnyThreadCount()
{
    constexpr std::uint32_t kVariables = 40;
    const FlatDiagram diagram = layeredDiagram(kVariables, 50, 5);
    std::vector<double> points;
    std::vector<std::optional<Distribution>> distributions;
    for (std::uint32_t e = 0; e < kVariables; ++e) {
        points.push_back(0.01 * (e + 1));
        distributions.push_back(
            e % 2 ? std::nullopt
                  : distributionOf(R"({"type": "lognormal", "mean": 0.05, "errorFactor": 5})"));
    }
    // 1003 samples leave a remainder for both 8 and 3 threads, so the shares cannot all be equal.
    UncertaintyOptions options = optionsWith(1003);
    options.seed = 7;
    auto bytes = [&](int threads) {
        std::atomic<std::uint64_t> done {0};
        const std::optional<UncertaintyResult> result
            = sampleTopProbability(diagram, points, distributions, options, threads, nullptr, &done);
        // Also requires the progress counter to end at exactly the requested number of samples;
        // otherwise the bytes are empty and the checks below fail.
        return result && done == options.samples ? QJsonDocument(toJson(*result)).toJson() : QByteArray();
    };
    const QByteArray single = bytes(1);
    // Without this, runs that all failed would compare equal as empty arrays.
    QVERIFY(!single.isEmpty());
    QCOMPARE(bytes(8), single);
    QCOMPARE(bytes(3), single);
    // The lambda holds options by reference, so the next call uses the new seed. Different bytes
    // show that the seed has an effect; the JSON repeats the seed, so this check alone does not
    // show that the draws changed.
    options.seed = 8;
    QVERIFY(bytes(8) != single);

    const QJsonObject json = QJsonDocument::fromJson(single).object();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. A key added to
    // the output has to be added here.
    QCOMPARE(json.keys(),
             QStringList({u"clamped"_s, u"errorFactor"_s, u"histogram"_s, u"mean"_s, u"quantiles"_s,
                          u"samples"_s, u"seed"_s, u"standardDeviation"_s}));
    QCOMPARE(json.value(u"samples"_s).toDouble(), 1003.0);
    QCOMPARE(json.value(u"seed"_s).toDouble(), 7.0);
    QCOMPARE(json.value(u"quantiles"_s).toArray().at(1).toObject().value(u"quantile"_s).toDouble(), 0.5);
    const QJsonObject histogram = json.value(u"histogram"_s).toObject();
    // Twenty bins have 21 bounds. The counts must add up to the number of samples, so the largest
    // value, which lies on the last bound, has to fall into a bin as well.
    QCOMPARE(histogram.value(u"bounds"_s).toArray().size(), 21);
    double counted = 0.0;
    for (const QJsonValue count : histogram.value(u"counts"_s).toArray())
        counted += count.toDouble();
    QCOMPARE(counted, 1003.0);
}

void TestUncertainty::clampedCountsTheDrawsOutsideZeroOne()
{
    const std::optional<Distribution> normal
        = distributionOf(R"({"type": "normal", "mean": 0.3, "sd": 0.5})");
    const UncertaintyOptions options = optionsWith(3000);
    const UncertaintyResult result = sampled(oneEvent(), {0.3}, {normal}, options);
    std::uint64_t outside = 0;
    for (std::uint64_t i = 0; i < options.samples; ++i) {
        // Replays the sampler's draws with the same seed and index. With one distribution, the
        // first draw of each stream is the event's value.
        SampleStream stream(options.seed, i);
        const double drawn = sample(*normal, stream);
        outside += drawn < 0.0 || drawn > 1.0;
    }
    QVERIFY(outside > 0);
    QCOMPARE(result.clamped, outside);
    // About 27% of this normal lies below 0 and is clamped there, so the 0.05 quantile is exactly
    // 0.
    QCOMPARE(result.quantiles.front().second, 0.0);
}

void TestUncertainty::degenerateSpreads_data()
{
    QTest::addColumn<std::int32_t>("root");
    QTest::addColumn<QByteArray>("distribution");
    QTest::addColumn<QJsonValue>("errorFactor");
    QTest::addColumn<QList<double>>("bounds");
    // With a constant as root the single node is never reached and each sample gives the same
    // value. The error factor is then 1 by rule, also for "always false", where the quotient would
    // be 0 / 0.
    QTest::newRow("always true") << T << QByteArray() << QJsonValue(1.0) << QList<double> {1.0, 1.0};
    QTest::newRow("always false") << F << QByteArray() << QJsonValue(1.0) << QList<double> {0.0, 0.0};
    QTest::newRow("point event") << 0 << QByteArray() << QJsonValue(1.0) << QList<double> {0.25, 0.25};
    // About 31% of this normal lies above 0, so the median is clamped to 0 while the 0.95 quantile
    // is positive. The quotient has no finite value and the JSON must hold null. Empty bounds tell
    // the test to skip the checks for a single value.
    QTest::newRow("median at 0, upper tail above")
        << 0 << QByteArray(R"({"type": "normal", "mean": -0.1, "sd": 0.2})") << QJsonValue(QJsonValue::Null)
        << QList<double>();
}

void TestUncertainty::degenerateSpreads()
{
    QFETCH(std::int32_t, root);
    QFETCH(QByteArray, distribution);
    QFETCH(QJsonValue, errorFactor);
    QFETCH(QList<double>, bounds);
    FlatDiagram diagram = oneEvent();
    diagram.root = root;
    const std::optional<Distribution> drawn
        = distribution.isEmpty() ? std::nullopt : distributionOf(distribution.constData());
    const UncertaintyResult result = sampled(diagram, {0.25}, {drawn}, optionsWith(500));
    // Compared through the JSON so that null can be expected. A missing key would give an
    // undefined value, which differs from null.
    QCOMPARE(toJson(result).value(u"errorFactor"_s), errorFactor);
    if (!bounds.isEmpty()) {
        QCOMPARE(result.histogramBounds, std::vector<double>(bounds.begin(), bounds.end()));
        // Samples that are all equal go into one bin with two equal bounds, whatever number of
        // bins the options ask for.
        QCOMPARE(result.histogramCounts, std::vector<std::uint64_t> {500});
        QCOMPARE(result.standardDeviation, 0.0);
        QCOMPARE(result.mean, bounds.front());
    }
}

void TestUncertainty::malformedDiagramThrows_data()
{
    // Each inner list is one node as variable, low, high. The events column is the number of
    // distributions passed, while the number of point values stays at 1.
    QTest::addColumn<QList<QList<int>>>("nodes");
    QTest::addColumn<int>("root");
    QTest::addColumn<int>("events");
    // Node 0 refers forward to node 1. Like the self-reference in the next row, this breaks the
    // rule that a child has a lower index than its parent, on which a single pass over the nodes
    // relies.
    QTest::newRow("child after its parent") << QList<QList<int>> {{0, 1, T}, {0, F, T}} << 1 << 1;
    QTest::newRow("child is itself") << QList<QList<int>> {{0, 0, T}} << 0 << 1;
    // The constants take up -1 and -2, so -3 is the first reference that is neither a constant nor
    // a node.
    QTest::newRow("reference below the constants") << QList<QList<int>> {{0, -3, T}} << 0 << 1;
    QTest::newRow("variable out of range") << QList<QList<int>> {{1, F, T}} << 0 << 1;
    QTest::newRow("root out of range") << QList<QList<int>> {{0, F, T}} << 1 << 1;
    QTest::newRow("root below the constants") << QList<QList<int>> {{0, F, T}} << -3 << 1;
    QTest::newRow("fewer distributions than points") << QList<QList<int>> {{0, F, T}} << 0 << 0;
}

void TestUncertainty::malformedDiagramThrows()
{
    QFETCH(QList<QList<int>>, nodes);
    QFETCH(int, root);
    QFETCH(int, events);
    FlatDiagram diagram;
    for (const QList<int> &node : nodes)
        diagram.nodes.push_back({std::uint32_t(node[0]), node[1], node[2]});
    diagram.root = root;
    const std::vector<std::optional<Distribution>> distributions(std::size_t(events), std::nullopt);
    QVERIFY_THROWS_EXCEPTION(
        std::invalid_argument,
        sampleTopProbability(diagram, {0.5}, distributions, optionsWith(10), 1, nullptr, nullptr));
}

void TestUncertainty::stopBeforeStartReturnsNothing()
{
    const std::atomic<bool> stop {true};
    std::atomic<std::uint64_t> done {0};
    const std::optional<Distribution> uniform = distributionOf(R"({"type": "uniform", "min": 0, "max": 1})");
    // A stop flag that is set beforehand has to give nullopt, not a partial summary, and the
    // counter must stay at 0.
    QVERIFY(!sampleTopProbability(oneEvent(), {0.5}, {uniform}, optionsWith(100000), 2, &stop, &done));
    QCOMPARE(done.load(), std::uint64_t(0));
}

void TestUncertainty::invalidDistribution_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("error");
    const QString typeError = u"type must be lognormal, normal, uniform, gamma, beta or histogram"_s;
    const QString boundsError = u"bounds must be an array of 2 to 1001 numbers"_s;
    const QString weightsError = u"weights must be an array of one number per interval"_s;
    // For values that can be written as JSON text. The last two rows are built in code instead.
    auto row = [](const char *name, const char *text, const QString &error) {
        QTest::newRow(name) << parsed(text) << error;
    };
    row("not an object", "[]", u"distribution must be an object"_s);
    row("no type", "{}", u"type is missing"_s);
    row("unknown type", R"({"type": "weibull"})", typeError);
    row("type not a string", R"({"type": 3})", typeError);
    // Keys are checked against the given type: median is accepted for a lognormal but unknown for
    // a normal.
    row("unknown key", R"({"type": "normal", "mean": 0.1, "sd": 0.1, "median": 1})", u"unknown key median"_s);
    row("lognormal without centre", R"({"type": "lognormal", "errorFactor": 3})",
        u"mean or median is missing"_s);
    row("lognormal with both centres",
        R"({"type": "lognormal", "mean": 0.1, "median": 0.1, "errorFactor": 3})",
        u"give mean or median, not both"_s);
    row("lognormal mean 0", R"({"type": "lognormal", "mean": 0, "errorFactor": 3})",
        u"mean must be positive"_s);
    row("lognormal median negative", R"({"type": "lognormal", "median": -1, "errorFactor": 3})",
        u"median must be positive"_s);
    row("lognormal huge mean", R"({"type": "lognormal", "mean": 1e101, "errorFactor": 3})",
        u"mean must not exceed 1e100 in magnitude"_s);
    row("lognormal without errorFactor", R"({"type": "lognormal", "mean": 0.1})",
        u"errorFactor is missing"_s);
    row("errorFactor below 1", R"({"type": "lognormal", "mean": 0.1, "errorFactor": 0.5})",
        u"errorFactor must be at least 1"_s);
    row("errorFactor a string", R"({"type": "lognormal", "mean": 0.1, "errorFactor": "3"})",
        u"errorFactor must be a number"_s);
    row("level 0.5", R"({"type": "lognormal", "mean": 0.1, "errorFactor": 3, "level": 0.5})",
        u"level must lie strictly between 0.5 and 1"_s);
    row("level 1", R"({"type": "lognormal", "mean": 0.1, "errorFactor": 3, "level": 1})",
        u"level must lie strictly between 0.5 and 1"_s);
    // At level 0.6 z is only about 0.253, so this factor would need a sigma of about 273. Both
    // numbers are within their own limits; it is the combination that is rejected.
    row("sigma too wide", R"({"type": "lognormal", "mean": 0.1, "errorFactor": 1e30, "level": 0.6})",
        u"errorFactor is too large for its level"_s);
    row("normal without sd", R"({"type": "normal", "mean": 0.1})", u"sd is missing"_s);
    row("normal sd negative", R"({"type": "normal", "mean": 0.1, "sd": -0.1})", u"sd must not be negative"_s);
    row("normal mean null", R"({"type": "normal", "mean": null, "sd": 0.1})", u"mean must be a number"_s);
    row("uniform reversed", R"({"type": "uniform", "min": 0.5, "max": 0.4})", u"min must not exceed max"_s);
    row("gamma k 0", R"({"type": "gamma", "k": 0, "theta": 1})", u"k must lie between 1e-6 and 1e8"_s);
    row("gamma k huge", R"({"type": "gamma", "k": 1e9, "theta": 1})", u"k must lie between 1e-6 and 1e8"_s);
    row("gamma theta 0", R"({"type": "gamma", "k": 1, "theta": 0})", u"theta must be positive"_s);
    row("beta negative", R"({"type": "beta", "alpha": 1, "beta": -2})",
        u"beta must lie between 1e-6 and 1e8"_s);
    row("beta alpha a boolean", R"({"type": "beta", "alpha": true, "beta": 2})", u"alpha must be a number"_s);
    row("histogram without bounds", R"({"type": "histogram", "weights": [1]})", u"bounds is missing"_s);
    row("histogram one bound", R"({"type": "histogram", "bounds": [0], "weights": []})", boundsError);
    row("histogram bound a string", R"({"type": "histogram", "bounds": [0, "1"], "weights": [1]})",
        boundsError);
    row("histogram bounds an object", R"({"type": "histogram", "bounds": {}, "weights": [1]})", boundsError);
    row("histogram bounds repeat", R"({"type": "histogram", "bounds": [0, 0.5, 0.5], "weights": [1, 1]})",
        u"bounds must increase strictly"_s);
    row("histogram bounds huge", R"({"type": "histogram", "bounds": [0, 1e200], "weights": [1]})",
        u"bounds must not exceed 1e100 in magnitude"_s);
    row("histogram without weights", R"({"type": "histogram", "bounds": [0, 0.5]})", u"weights is missing"_s);
    row("histogram weights too many", R"({"type": "histogram", "bounds": [0, 0.5], "weights": [1, 1]})",
        weightsError);
    row("histogram weight null", R"({"type": "histogram", "bounds": [0, 0.5, 1], "weights": [1, null]})",
        weightsError);
    row("histogram weight negative", R"({"type": "histogram", "bounds": [0, 0.5, 1], "weights": [1, -1]})",
        u"weights must not be negative"_s);
    row("histogram weights all 0", R"({"type": "histogram", "bounds": [0, 0.5, 1], "weights": [0, 0]})",
        u"weights must not all be 0"_s);
    QJsonArray manyBounds;
    QJsonArray manyWeights;
    // Makes 1002 bounds for 1001 intervals. Removing the last weight below leaves one per
    // interval, so the number of bounds is the only thing wrong with this histogram.
    for (int i = 0; i <= 1001; ++i) {
        manyBounds.append(i);
        manyWeights.append(1);
    }
    manyWeights.removeLast();
    QTest::newRow("histogram of 1001 intervals") << QJsonValue(
        QJsonObject {{u"type"_s, u"histogram"_s}, {u"bounds"_s, manyBounds}, {u"weights"_s, manyWeights}})
                                                 << boundsError;
    // JSON text has no way to write infinity, so the object is built directly. An infinite number
    // must be reported as not being a number.
    QTest::newRow("infinite mean") << QJsonValue(QJsonObject {
        {u"type"_s, u"normal"_s}, {u"mean"_s, std::numeric_limits<double>::infinity()}, {u"sd"_s, 0.1}})
                                   << u"mean must be a number"_s;
}

void TestUncertainty::invalidDistribution()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, error);
    QString reason;
    QVERIFY(!readDistribution(value, reason));
    // Compares the whole message, so changing the wording in readDistribution means changing the
    // table above.
    QCOMPARE(reason, error);
}

void TestUncertainty::validOptions()
{
    // Starts non-empty to show that a successful read clears the key, since an empty key is how
    // callers recognise success.
    QString badKey = u"stale"_s;
    const UncertaintyOptions defaults = readUncertaintyOptions(parsed("{}"), badKey);
    QVERIFY(badKey.isEmpty());
    QCOMPARE(defaults.samples, std::uint64_t(10000));
    QCOMPARE(defaults.seed, std::uint64_t(1));
    QCOMPARE(defaults.quantiles, (std::vector<double> {0.05, 0.5, 0.95}));
    QCOMPARE(defaults.bins, 20);

    // The largest accepted values. The seed limit is 2^53, up to which a double holds each integer
    // exactly. The quantiles are out of order on purpose: they must be kept in the order given.
    const UncertaintyOptions largest = readUncertaintyOptions(
        parsed(R"({"samples": 10000000, "seed": 9007199254740992, "quantiles": [1, 0, 0.5], "bins": 1000})"),
        badKey);
    QVERIFY(badKey.isEmpty());
    QCOMPARE(largest.samples, std::uint64_t(10000000));
    QCOMPARE(largest.seed, std::uint64_t(1) << 53);
    QCOMPARE(largest.quantiles, (std::vector<double> {1.0, 0.0, 0.5}));
    QCOMPARE(largest.bins, 1000);
}

void TestUncertainty::invalidOption_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("badKey");
    auto row = [](const char *name, const char *text, const QString &badKey) {
        QTest::newRow(name) << parsed(text) << badKey;
    };
    // When the value as a whole has the wrong type, the key is "uncertainty" alone; an error in
    // one member adds that member's name after a dot.
    row("an array", "[]", u"uncertainty"_s);
    row("null", "null", u"uncertainty"_s);
    row("true", "true", u"uncertainty"_s);
    row("unknown key", R"({"sample": 10})", u"uncertainty.sample"_s);
    row("samples 0", R"({"samples": 0})", u"uncertainty.samples"_s);
    row("samples fractional", R"({"samples": 10.5})", u"uncertainty.samples"_s);
    // One more than the largest count that validOptions accepts.
    row("samples too many", R"({"samples": 10000001})", u"uncertainty.samples"_s);
    row("samples a string", R"({"samples": "100"})", u"uncertainty.samples"_s);
    row("seed negative", R"({"seed": -1})", u"uncertainty.seed"_s);
    row("seed past 2^53", R"({"seed": 1e16})", u"uncertainty.seed"_s);
    row("seed fractional", R"({"seed": 0.5})", u"uncertainty.seed"_s);
    row("quantiles empty", R"({"quantiles": []})", u"uncertainty.quantiles"_s);
    row("quantiles a number", R"({"quantiles": 0.5})", u"uncertainty.quantiles"_s);
    row("quantile above 1", R"({"quantiles": [0.5, 1.5]})", u"uncertainty.quantiles"_s);
    row("quantile below 0", R"({"quantiles": [-0.1]})", u"uncertainty.quantiles"_s);
    row("quantile a string", R"({"quantiles": ["0.5"]})", u"uncertainty.quantiles"_s);
    row("bins 0", R"({"bins": 0})", u"uncertainty.bins"_s);
    row("bins too many", R"({"bins": 1001})", u"uncertainty.bins"_s);
    row("bins fractional", R"({"bins": 2.5})", u"uncertainty.bins"_s);
    QJsonArray manyQuantiles;
    // Gives 101 quantiles, each within 0 to 1, so only their number can be the reason for the
    // rejection.
    for (int i = 0; i <= 100; ++i)
        manyQuantiles.append(i / 100.0);
    QTest::newRow("101 quantiles") << QJsonValue(QJsonObject {{u"quantiles"_s, manyQuantiles}})
                                   << u"uncertainty.quantiles"_s;
}

void TestUncertainty::invalidOption()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, badKey);
    QString reported;
    // The returned options are ignored; for rejected input the test looks only at the reported
    // key.
    readUncertaintyOptions(value, reported);
    QCOMPARE(reported, badKey);
}

// Provides main() with a QCoreApplication, so the tests need no display. The moc file is included
// afterwards because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUncertainty)
#include "tst_uncertainty.moc"
