// The model format's built-in probability formulas, distributions and common-cause models.
#include "reliabilitymath.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QJsonArray>

#include "reliabilityformulas.h"

namespace Reliability {

namespace {

QJsonArray toArray(const std::vector<double> &values)
{
    QJsonArray array;
    for (double value : values)
        array.append(value);
    return array;
}

// Phi factors are shares given to a few digits; a sum this close to 1 is taken as 1.
constexpr double kPhiSumTolerance = 1e-4;

// Multiplies before it divides, so after step i the result is the whole number C(n - k + i, i) and
// no fraction is rounded on the way. binomial(4, 2) goes 1 * 3 / 1 = 3, then 3 * 4 / 2 = 6; k = 0
// skips the loop and gives 1.
double binomial(int n, int k)
{
    double result = 1;
    for (int i = 1; i <= k; ++i)
        result = result * double(n - k + i) / double(i);
    return result;
}

// The elementary functions the shared formulas take: the C library's.
struct Library {
    static double exp(double x) { return std::exp(x); }
    // For a tiny x, such as 1e-20, exp(x) - 1 rounds to 0 where expm1 still gives 1e-20.
    static double expm1(double x) { return std::expm1(x); }
    static double pow(double a, double b) { return std::pow(a, b); }
};

} // namespace

double exponential(double lambda, double t)
{
    return ReliabilityFormulas::exponential<Library>(lambda, t);
}

double glm(double gamma, double lambda, double mu, double t)
{
    const double rate = lambda + mu;
    // With both rates 0 nothing changes over time, and the formula below would divide 0 by 0.
    if (rate == 0)
        return gamma;
    // Starts at gamma for t = 0 and tends to lambda / rate: with lambda = 1 and mu = 3 the
    // long-run value is 0.25, whatever gamma is.
    return (lambda - (lambda - rate * gamma) * std::exp(-rate * t)) / rate;
}

double weibull(double alpha, double beta, double t0, double t)
{
    return ReliabilityFormulas::weibull<Library>(alpha, beta, t0, t);
}

double periodicTest(double lambda, double tau, double theta, double t)
{
    return ReliabilityFormulas::periodicTest<Library>(lambda, tau, theta, t);
}

double periodicTest(double lambda, double mu, double tau, double theta, double t)
{
    return ReliabilityFormulas::periodicTest<Library>(lambda, mu, tau, theta, t);
}

namespace {

// Probabilities of the states working under test, working, failed unseen and in repair; a matrix maps the
// probabilities at one time to those at a later one (column: from, row: to).
constexpr int kStates = 4;
using Matrix = std::array<std::array<double, kStates>, kStates>;
using States = std::array<double, kStates>;
// The values index the rows and columns of Matrix and the entries of States. The initial state in
// periodicTest is a braced list in this order, and kStates is their count, so a change here must
// be made in both places.
enum State { UnderTest, Working, Failed, InRepair };

Matrix identity()
{
    Matrix m {};
    for (int i = 0; i < kStates; ++i)
        m[i][i] = 1;
    return m;
}

// With columns as "from", the right factor acts first: product(a, b) is b followed by a. Chains of
// these calls are therefore read from the inside out in time.
Matrix product(const Matrix &a, const Matrix &b)
{
    Matrix m {};
    for (int i = 0; i < kStates; ++i) {
        for (int k = 0; k < kStates; ++k) {
            for (int j = 0; j < kStates; ++j)
                m[i][j] += a[i][k] * b[k][j];
        }
    }
    return m;
}

// Applies one matrix to one set of probabilities. This takes 16 multiplications against the 64 of
// product, so a matrix used once is carried rather than multiplied in.
States carry(const Matrix &m, const States &p)
{
    States out {};
    for (int i = 0; i < kStates; ++i) {
        for (int j = 0; j < kStates; ++j)
            out[i] += m[i][j] * p[j];
    }
    return out;
}

// exp(rates * time) for a generator (column j: the rates out of state j), by scaling until the step is
// small, a Taylor series and squaring back: a fixed amount of work for any rates.
Matrix transition(const Matrix &rates, double time)
{
    // The largest column sum of absolute rates, times the time, bounds the size of the exponent;
    // it decides how often the time must be halved. A time of 0 leaves it at 0, and the result is
    // then the identity.
    double norm = 0;
    for (int j = 0; j < kStates; ++j) {
        double column = 0;
        for (int i = 0; i < kStates; ++i)
            column += std::abs(rates[i][j]);
        norm = std::max(norm, column * time);
    }
    // At most as many halvings as a double's range has: beyond that no finite step is smaller.
    int squarings = 0;
    // Picks the halvings that bring the norm to 0.5 or less: a norm of 6 gives log2(12) = 3.58, so
    // 4 halvings and a norm of 6 / 16 = 0.375.
    if (norm > 0.5)
        squarings = int(std::min(1100.0, std::ceil(std::log2(norm / 0.5))));
    const double step = std::ldexp(time, -squarings);
    Matrix term = identity();
    Matrix sum = identity();
    // Each pass turns the term of order k - 1 into that of order k by one more factor rates * step
    // / k. At a norm of at most 0.5 the first term left out is below 1e-26, far under the rounding
    // of a double.
    for (int k = 1; k <= 20; ++k) {
        Matrix scaled = product(rates, term);
        for (auto &row : scaled) {
            for (double &x : row)
                x *= step / k;
        }
        term = scaled;
        for (int i = 0; i < kStates; ++i) {
            for (int j = 0; j < kStates; ++j)
                sum[i][j] += term[i][j];
        }
    }
    // Undoes the halvings: each squaring doubles the time covered, so 4 of them lead from time /
    // 16 back to time.
    for (int i = 0; i < squarings; ++i)
        sum = product(sum, sum);
    return sum;
}

// Repeated squaring, with n a whole number held in a double, so that a count of periods too large
// for an int still fits. For n = 5 the bits 101 multiply m and m^4 into the result; n below 1
// gives the identity.
Matrix power(Matrix m, double n)
{
    Matrix result = identity();
    while (n >= 1) {
        if (std::fmod(n, 2) == 1)
            result = product(result, m);
        n = std::floor(n / 2);
        // Once no bit of n is left the square would go unused, so it is not computed.
        if (n >= 1)
            m = product(m, m);
    }
    return result;
}

} // namespace

double periodicTest(double lambda, double lambdaTest, double mu, double tau, double theta,
                    double startFailure, double testTime, double availableInTest, double coverage,
                    double badRestart, double t)
{
    // Before the first test nothing is found or repaired, so the component just fails at rate
    // lambda. At t = theta itself the first test has already started, and the chain below takes
    // over.
    if (t < theta)
        return exponential(lambda, t);
    // A working component fails unseen; a repair ends in a good or a bad restart.
    Matrix operation {};
    // Each column sums to 0, what leaves one state arriving in another, so total probability is
    // kept; a new rate needs its counterpart on the diagonal. The Failed column stays 0 because an
    // unseen failure waits for the next test.
    operation[Failed][Working] = lambda;
    operation[Working][Working] = -lambda;
    operation[Working][InRepair] = mu * (1 - badRestart);
    operation[Failed][InRepair] = mu * badRestart;
    operation[InRepair][InRepair] = -mu;
    // Under test a failure is seen (and repaired) as the test finds it, or stays unseen.
    Matrix testing = operation;
    // The columns Working and InRepair are kept from operation: a component whose repair ends
    // during the test goes to Working and fails there at lambda, not at lambdaTest.
    testing[InRepair][UnderTest] = lambdaTest * coverage;
    testing[Failed][UnderTest] = lambdaTest * (1 - coverage);
    testing[UnderTest][UnderTest] = -lambdaTest;
    // The start of a test: a working component is tested (or failed by the start, seen or not), a failed
    // one found with the test's coverage; one in repair is not tested.
    Matrix start {};
    // A jump without duration, so the columns sum to 1 rather than 0. With startFailure 0.1 and
    // coverage 0.8 a working component goes to UnderTest with 0.9, InRepair with 0.08 and Failed
    // with 0.02. The UnderTest column can stay 0, since that state is empty whenever a test
    // starts.
    start[UnderTest][Working] = 1 - startFailure;
    start[InRepair][Working] = startFailure * coverage;
    start[Failed][Working] = startFailure * (1 - coverage);
    start[InRepair][Failed] = coverage;
    start[Failed][Failed] = 1 - coverage;
    start[InRepair][InRepair] = 1;
    // When the test ends, whatever survived it returns to Working; the other states keep their
    // probabilities.
    Matrix end = identity();
    end[UnderTest][UnderTest] = 0;
    end[Working][UnderTest] = 1;

    // Whole periods since the first test, and the time s since the latest test began. With theta =
    // 10, tau = 100 and t = 250 the tests start at 10, 110 and 210, so periods is 2 and s is 40.
    const double periods = std::floor((t - theta) / tau);
    const double s = (t - theta) - periods * tau;
    // From just before a test's start to the test's end, still ahead of the jump out of UnderTest.
    // The next line adds that jump and the operation up to just before the following test.
    const Matrix afterStart = product(transition(testing, testTime), start);
    const Matrix period = product(transition(operation, tau - testTime), product(end, afterStart));
    // At theta, just before the first test, the component is either working or failed unseen; no
    // repair can have begun.
    const double working = std::exp(-lambda * theta);
    States p = carry(power(period, periods), States {0, working, 1 - working, 0});
    // The whole periods stop just before the latest test, so its start is applied here, once for
    // both cases below.
    p = carry(start, p);
    if (s < testTime) {
        p = carry(transition(testing, s), p);
        // Working counts beside UnderTest because a component repaired during the test is there.
        // The clamp takes off what rounding may push past 0 or 1.
        return std::clamp(1 - availableInTest * (p[UnderTest] + p[Working]), 0.0, 1.0);
    }
    // From the inside out: the rest of the test, its end, then operation for the time since.
    // UnderTest is empty afterwards, so Working alone is the availability.
    p = carry(transition(operation, s - testTime), carry(end, carry(transition(testing, testTime), p)));
    return std::clamp(1 - p[Working], 0.0, 1.0);
}

// Stores its parameters unchecked, as the other shapes below do. distributionMean reads the same
// type names and keys back and checks them, so a key changed here must change there too.
QJsonObject lognormal(double mean, double errorFactor, double level)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("lognormal")},
                        {QStringLiteral("mean"), mean},
                        {QStringLiteral("errorFactor"), errorFactor},
                        {QStringLiteral("level"), level}};
}

QJsonObject normal(double mean, double sd)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("normal")},
                        {QStringLiteral("mean"), mean},
                        {QStringLiteral("sd"), sd}};
}

QJsonObject uniform(double min, double max)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("uniform")},
                        {QStringLiteral("min"), min},
                        {QStringLiteral("max"), max}};
}

QJsonObject gamma(double k, double theta)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("gamma")},
                        {QStringLiteral("k"), k},
                        {QStringLiteral("theta"), theta}};
}

QJsonObject beta(double alpha, double beta)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("beta")},
                        {QStringLiteral("alpha"), alpha},
                        {QStringLiteral("beta"), beta}};
}

QJsonObject histogram(const std::vector<double> &bounds, const std::vector<double> &weights)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("histogram")},
                        {QStringLiteral("bounds"), toArray(bounds)},
                        {QStringLiteral("weights"), toArray(weights)}};
}

// Returns a usable mean only when error is left empty; after a failed check the number returned
// means nothing.
double distributionMean(const QJsonObject &distribution, QString *error)
{
    error->clear();
    // Keeps the first complaint and yields 0 for a value that is not a number. The range checks
    // below look at error first, so a missing mean is reported as no number and not as one that is
    // not positive.
    const auto number = [&](const char *key) {
        const QJsonValue value = distribution.value(QLatin1String(key));
        if (!value.isDouble() && error->isEmpty())
            *error = QStringLiteral("\"%1\" is not a number").arg(QLatin1String(key));
        return value.toDouble();
    };
    const QString type = distribution.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("lognormal")) {
        const double mean = number("mean");
        const double errorFactor = number("errorFactor");
        const double level = distribution.contains(QStringLiteral("level")) ? number("level") : 0.95;
        // The conditions are written as negated comparisons so that NaN, for which every such
        // comparison is false, is refused as well.
        if (error->isEmpty() && !(mean > 0))
            *error = QStringLiteral("the mean of a lognormal distribution must be positive");
        if (error->isEmpty() && !(errorFactor >= 1))
            *error = QStringLiteral("an error factor must be at least 1");
        if (error->isEmpty() && !(level > 0 && level < 1))
            *error = QStringLiteral("the level of an error factor must lie strictly between 0 and 1");
        return mean;
    }
    if (type == QLatin1String("normal")) {
        const double mean = number("mean");
        // If sd is missing, number reports it and yields 0, which passes this test, so the more
        // exact message stands.
        if (error->isEmpty() && !(number("sd") >= 0))
            *error = QStringLiteral("a standard deviation must not be negative");
        return mean;
    }
    if (type == QLatin1String("uniform")) {
        const double min = number("min");
        const double max = number("max");
        if (error->isEmpty() && !(min <= max))
            *error = QStringLiteral("the lower bound of a uniform distribution lies above its upper bound");
        return (min + max) / 2;
    }
    if (type == QLatin1String("gamma")) {
        const double k = number("k");
        const double theta = number("theta");
        if (error->isEmpty() && !(k > 0 && theta > 0))
            *error = QStringLiteral("the shape and scale of a gamma distribution must be positive");
        return k * theta;
    }
    if (type == QLatin1String("beta")) {
        const double alpha = number("alpha");
        const double betaValue = number("beta");
        if (error->isEmpty() && !(alpha > 0 && betaValue > 0))
            *error = QStringLiteral("the parameters of a beta distribution must be positive");
        return alpha / (alpha + betaValue);
    }
    if (type == QLatin1String("histogram")) {
        const QJsonArray bounds = distribution.value(QStringLiteral("bounds")).toArray();
        const QJsonArray weights = distribution.value(QStringLiteral("weights")).toArray();
        if (weights.isEmpty() || bounds.size() != weights.size() + 1) {
            *error = QStringLiteral("a histogram needs one bound more than it has weights, and a weight");
            return 0;
        }
        double sum = 0;
        double weighted = 0;
        for (qsizetype i = 0; i < weights.size(); ++i) {
            // An entry that is not a number becomes NaN and fails the negated comparisons below,
            // so it is refused along with bounds that do not increase or weights below 0.
            const double low = bounds.at(i).toDouble(qQNaN());
            const double high = bounds.at(i + 1).toDouble(qQNaN());
            const double weight = weights.at(i).toDouble(qQNaN());
            if (!(low < high)) {
                *error = QStringLiteral("the bounds of a histogram must increase");
                return 0;
            }
            if (!(weight >= 0)) {
                *error = QStringLiteral("the weights of a histogram must not be negative");
                return 0;
            }
            // The mean is that of the bin midpoints by weight, and the weights need not add up to
            // 1. Bounds 0, 1, 3 with weights 1, 3 give (1 * 0.5 + 3 * 2) / 4 = 1.625.
            sum += weight;
            weighted += weight * (low + high) / 2;
        }
        if (!(sum > 0)) {
            *error = QStringLiteral("the weights of a histogram must not all be 0");
            return 0;
        }
        return weighted / sum;
    }
    *error = QStringLiteral("unknown distribution type");
    return 0;
}

std::vector<double> commonCauseProbabilities(CommonCauseModel model, int members, double total,
                                             const std::vector<double> &factors, QString *error)
{
    error->clear();
    const int n = members;
    const int given = int(factors.size());
    // Starts at 0 for every level, so levels beyond the factors given stay at 0.
    std::vector<double> q(std::size_t(n), 0.0);
    const auto expectFactors = [&](int least, int most) {
        if (given >= least && given <= most)
            return true;
        *error = QStringLiteral("the model takes %1 to %2 factors for %3 members, the group gives %4")
                     .arg(least)
                     .arg(most)
                     .arg(n)
                     .arg(given);
        return false;
    };
    const auto inUnitRange = [&](double factor, int level) {
        if (factor >= 0 && factor <= 1)
            return true;
        *error = QStringLiteral("the factor of level %1 lies outside [0, 1]").arg(level);
        return false;
    };
    switch (model) {
    case CommonCauseModel::BetaFactor: {
        // The count is checked first, since factors[0] exists only when it passes. A refused group
        // gives an empty vector with error set.
        if (!expectFactors(1, 1) || !inUnitRange(factors[0], n))
            return {};
        q[0] = (1 - factors[0]) * total;
        // Adds instead of assigning because for a single member both parts fall on q[0] and must
        // make up the total. Three members with a total of 0.01 and a factor of 0.1 get 0.009, 0
        // and 0.001.
        q[std::size_t(n - 1)] += factors[0] * total;
        break;
    }
    case CommonCauseModel::MultipleGreekLetters: {
        // Factors for the levels 2 .. m; no combination has more than m members.
        if (!expectFactors(1, n - 1))
            return {};
        const int m = given + 1;
        // rho_1 = 1, rho_2 .. rho_m the factors, rho_{m+1} = 0.
        std::vector<double> rho(std::size_t(m + 2), 0.0);
        // Index 0 is unused, so that indices match levels. The extra entry after level m stays 0,
        // which makes the factor 1 - rho at the last level equal to 1.
        rho[1] = 1;
        for (int i = 2; i <= m; ++i) {
            rho[std::size_t(i)] = factors[std::size_t(i - 2)];
            if (!inUnitRange(rho[std::size_t(i)], i))
                return {};
        }
        double product = 1;
        for (int k = 1; k <= m; ++k) {
            product *= rho[std::size_t(k)];
            // The share of level k is split over the combinations of k members that contain a
            // given one, counted in the whole group. For n = 3, factors 0.1 and 0.5 and a total of
            // 0.01 this gives 0.009, 0.00025 and 0.0005; a member is in two pairs, so 0.009 + 2 *
            // 0.00025 + 0.0005 is the total again.
            q[std::size_t(k - 1)] = product * (1 - rho[std::size_t(k + 1)]) * total / binomial(n - 1, k - 1);
        }
        break;
    }
    case CommonCauseModel::AlphaFactor: {
        // Factors for the levels 1 .. m.
        if (!expectFactors(1, n))
            return {};
        double weighted = 0;
        for (int k = 1; k <= given; ++k) {
            const double alpha = factors[std::size_t(k - 1)];
            // There is no upper limit of 1, because dividing by the weighted sum cancels any
            // common scale. Infinity is refused as it would make that quotient NaN.
            if (!(alpha >= 0 && std::isfinite(alpha))) {
                *error = QStringLiteral("the factor of level %1 is negative").arg(k);
                return {};
            }
            weighted += k * alpha;
        }
        if (!(weighted > 0)) {
            *error = QStringLiteral("the alpha factors are all 0");
            return {};
        }
        // For two members with factors 0.9 and 0.1 the weighted sum is 1.1, so q is 0.818 and
        // 0.182 of the total.
        for (int k = 1; k <= given; ++k)
            q[std::size_t(k - 1)]
                = k / binomial(n - 1, k - 1) * (factors[std::size_t(k - 1)] / weighted) * total;
        break;
    }
    case CommonCauseModel::PhiFactor: {
        // Factors for the levels 1 .. m, each the share of the total that one combination of its size has.
        if (!expectFactors(1, n))
            return {};
        double sum = 0;
        for (int k = 1; k <= given; ++k) {
            if (!inUnitRange(factors[std::size_t(k - 1)], k))
                return {};
            sum += factors[std::size_t(k - 1)];
        }
        // Three factors of 0.33333 pass with a sum of 0.99999, three of 0.333 do not. The factors
        // are then used as given, without being scaled to a sum of exactly 1.
        if (!(std::abs(sum - 1) <= kPhiSumTolerance)) {
            *error = QStringLiteral("the phi factors add up to %1, not 1").arg(sum);
            return {};
        }
        for (int k = 1; k <= given; ++k)
            q[std::size_t(k - 1)] = factors[std::size_t(k - 1)] * total;
        break;
    }
    }
    return q;
}

} // namespace Reliability
