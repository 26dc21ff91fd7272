// Reading and drawing the event distributions, with bounds that keep every draw finite and every loop short.
#include "distribution.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

#include "portablemath.h"
#include "samplestream.h"

namespace {

using Type = Distribution::Type;

// Beyond these, sums and products of parameters could overflow, or the gamma method lose its accuracy.
constexpr double kLargestMagnitude = 1e100;
// Even at this shape the logarithm of a gamma draw stays finite: a uniform of 2^-53 contributes
// ln(2^-53) / 1e-6, about -3.7e7.
constexpr double kSmallestShape = 1e-6;
constexpr double kLargestShape = 1e8;
// A lognormal wider than this has a mean beyond any double's reach.
constexpr double kLargestSigma = 20.0;
// The bounds array holds one entry more, hence the 1001 in the messages of readHistogram, which
// must change along with this value.
constexpr int kMostIntervals = 1000;

// Ties a type to its JSON name and to the parameter keys it accepts. The array has room for four
// keys and the closing nullptr; a type with five keys needs a larger one.
struct TypeSpelling {
    Type type;
    const char *name;
    // The parameter keys, ended by nullptr.
    const char *keys[5];
};

// Drives both the name lookup and the unknown-key check in readDistribution. The readers spell the
// keys again, so a key added to a reader but not here is refused before that reader runs.
constexpr TypeSpelling kTypes[] = {
    {Type::Lognormal, "lognormal", {"mean", "median", "errorFactor", "level", nullptr}},
    {Type::Normal, "normal", {"mean", "sd", nullptr}},
    {Type::Uniform, "uniform", {"min", "max", nullptr}},
    {Type::Gamma, "gamma", {"k", "theta", nullptr}},
    {Type::Beta, "beta", {"alpha", "beta", nullptr}},
    {Type::Histogram, "histogram", {"bounds", "weights", nullptr}},
};

// A number written as a JSON string, such as "0.5", does not count.
bool isFiniteNumber(const QJsonValue &value)
{
    return value.isDouble() && std::isfinite(value.toDouble());
}

// The members of one distribution object; each read that fails leaves its reason in `error`.
class MemberReader
{
public:
    // Both references are kept, so the object and the error string must outlive the reader.
    MemberReader(const QJsonObject &object, QString &error) : object(object), error(error) { }

    // True for a key whose value is null as well, so "level": null counts as given and is then
    // refused by number().
    bool has(const char *key) const { return object.contains(QLatin1String(key)); }
    QJsonValue member(const char *key) const { return object.value(QLatin1String(key)); }

    // Returns false whatever the reason, so a reader can report and leave in one statement.
    bool fail(const QString &reason)
    {
        error = reason;
        return false;
    }

    // On failure `value` may be untouched or hold the number that was out of range, so callers
    // must not use it after a false result.
    bool number(const char *key, double &value)
    {
        const QJsonValue member = object.value(QLatin1String(key));
        if (member.isUndefined())
            return fail(QStringLiteral("%1 is missing").arg(QLatin1String(key)));
        if (!isFiniteNumber(member))
            return fail(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
        value = member.toDouble();
        if (std::abs(value) > kLargestMagnitude)
            return fail(QStringLiteral("%1 must not exceed 1e100 in magnitude").arg(QLatin1String(key)));
        return true;
    }

    bool shape(const char *key, double &value)
    {
        if (!number(key, value))
            return false;
        if (!(value >= kSmallestShape && value <= kLargestShape))
            return fail(QStringLiteral("%1 must lie between 1e-6 and 1e8").arg(QLatin1String(key)));
        return true;
    }

private:
    const QJsonObject &object;
    QString &error;
};

bool readLognormal(MemberReader &reader, Distribution &distribution)
{
    const bool byMean = reader.has("mean");
    // Equal flags mean both keys are present or both are absent; byMean then tells the two cases
    // apart for the message.
    if (byMean == reader.has("median"))
        return reader.fail(byMean ? QStringLiteral("give mean or median, not both")
                                  : QStringLiteral("mean or median is missing"));
    const char *centreKey = byMean ? "mean" : "median";
    double centre = 0.0;
    double errorFactor = 0.0;
    double level = 0.95;
    if (!reader.number(centreKey, centre))
        return false;
    if (!(centre > 0.0))
        return reader.fail(QStringLiteral("%1 must be positive").arg(QLatin1String(centreKey)));
    if (!reader.number("errorFactor", errorFactor))
        return false;
    // A factor of exactly 1 is accepted: its logarithm is 0, so sigma is 0 and the distribution
    // collapses to its median.
    if (!(errorFactor >= 1.0))
        return reader.fail(QStringLiteral("errorFactor must be at least 1"));
    if (reader.has("level")) {
        if (!reader.number("level", level))
            return false;
        // Above 0.5 the quantile that sigma is divided by is positive, and below 1 it is finite. A
        // level barely above 0.5 makes sigma huge, which the kLargestSigma check catches.
        if (!(level > 0.5 && level < 1.0))
            return reader.fail(QStringLiteral("level must lie strictly between 0.5 and 1"));
    }
    // errorFactor is the ratio of the quantile at `level` to the median, which equals exp(sigma *
    // z). For errorFactor 3 at level 0.95 this gives 1.0986 / 1.6449, about 0.668.
    const double sigma = PortableMath::log(errorFactor) / standardNormalQuantile(level);
    if (!(sigma <= kLargestSigma))
        return reader.fail(QStringLiteral("errorFactor is too large for its level"));
    const double logCentre = PortableMath::log(centre);
    // A lognormal's mean is exp(mu + sigma^2 / 2), so a given mean is moved back to mu. With mean
    // 0.001 and sigma 0.668, mu is -6.908 - 0.223 = -7.131, a median of about 0.0008.
    distribution.first = byMean ? logCentre - 0.5 * sigma * sigma : logCentre;
    distribution.second = sigma;
    return true;
}

bool readNormal(MemberReader &reader, Distribution &distribution)
{
    if (!reader.number("mean", distribution.first) || !reader.number("sd", distribution.second))
        return false;
    // An sd of 0 passes and makes every draw equal to the mean.
    if (distribution.second < 0.0)
        return reader.fail(QStringLiteral("sd must not be negative"));
    return true;
}

bool readUniform(MemberReader &reader, Distribution &distribution)
{
    if (!reader.number("min", distribution.first) || !reader.number("max", distribution.second))
        return false;
    // Equal limits pass and describe a single point.
    if (distribution.first > distribution.second)
        return reader.fail(QStringLiteral("min must not exceed max"));
    return true;
}

bool readGamma(MemberReader &reader, Distribution &distribution)
{
    if (!reader.shape("k", distribution.first) || !reader.number("theta", distribution.second))
        return false;
    if (!(distribution.second > 0.0))
        return reader.fail(QStringLiteral("theta must be positive"));
    return true;
}

bool readBeta(MemberReader &reader, Distribution &distribution)
{
    // Evaluation stops at the first failure, so when both shapes are wrong the error names alpha.
    return reader.shape("alpha", distribution.first) && reader.shape("beta", distribution.second);
}

bool readHistogram(MemberReader &reader, Distribution &distribution)
{
    const QJsonValue boundsValue = reader.member("bounds");
    if (boundsValue.isUndefined())
        return reader.fail(QStringLiteral("bounds is missing"));
    // toArray() gives an empty array for a value of another kind, so the next condition still
    // tests isArray().
    const QJsonArray bounds = boundsValue.toArray();
    if (!boundsValue.isArray() || bounds.size() < 2 || bounds.size() > kMostIntervals + 1)
        return reader.fail(QStringLiteral("bounds must be an array of 2 to 1001 numbers"));
    for (const QJsonValue &bound : bounds) {
        if (!isFiniteNumber(bound))
            return reader.fail(QStringLiteral("bounds must be an array of 2 to 1001 numbers"));
        const double value = bound.toDouble();
        if (std::abs(value) > kLargestMagnitude)
            return reader.fail(QStringLiteral("bounds must not exceed 1e100 in magnitude"));
        // Strict increase gives each interval a positive width. The comparison uses the values
        // stored so far, so `distribution.bounds` must be empty on entry.
        if (!distribution.bounds.empty() && !(value > distribution.bounds.back()))
            return reader.fail(QStringLiteral("bounds must increase strictly"));
        distribution.bounds.push_back(value);
    }
    const QJsonValue weightsValue = reader.member("weights");
    if (weightsValue.isUndefined())
        return reader.fail(QStringLiteral("weights is missing"));
    const QJsonArray weights = weightsValue.toArray();
    if (!weightsValue.isArray() || weights.size() + 1 != bounds.size())
        return reader.fail(QStringLiteral("weights must be an array of one number per interval"));
    // The leading 0 lets interval k span cumulativeWeights[k] to cumulativeWeights[k + 1] with no
    // special first case: weights 1, 0, 3 become 0, 1, 1, 4.
    distribution.cumulativeWeights.push_back(0.0);
    for (const QJsonValue &weight : weights) {
        if (!isFiniteNumber(weight))
            return reader.fail(QStringLiteral("weights must be an array of one number per interval"));
        const double value = weight.toDouble();
        if (value < 0.0)
            return reader.fail(QStringLiteral("weights must not be negative"));
        if (value > kLargestMagnitude)
            return reader.fail(QStringLiteral("weights must not exceed 1e100 in magnitude"));
        // The weights need not add up to 1, as the users of these sums scale by the last entry. At
        // most 1000 weights of 1e100 reach 1e103, far from overflow.
        distribution.cumulativeWeights.push_back(distribution.cumulativeWeights.back() + value);
    }
    // A positive total is what mean() divides by, and it guarantees sampleHistogram an interval
    // with weight to land in.
    if (!(distribution.cumulativeWeights.back() > 0.0))
        return reader.fail(QStringLiteral("weights must not all be 0"));
    return true;
}

// The logarithm of a Gamma(k, 1) draw: Marsaglia and Tsang's method, with U^(1/k) for k < 1 taken in the
// logarithm so that a tiny shape underflows nothing.
double logStandardGamma(double k, SampleStream &stream)
{
    // The method needs a shape of at least 1, so a smaller k is drawn as k + 1 and corrected after
    // the loop.
    const double shape = k < 1.0 ? k + 1.0 : k;
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    double logValue = 0.0;
    for (;;) {
        const double x = standardNormalQuantile(stream.uniform());
        const double t = 1.0 + c * x;
        // A cube that is not positive has no usable logarithm and lies outside the gamma's range,
        // so the proposal is dropped before a second number is taken.
        if (t <= 0.0)
            continue;
        const double v = t * t * t;
        // Taken after x on purpose of order: swapping the two draws would change the values a
        // given seed produces.
        const double u = stream.uniform();
        const double xx = x * x;
        // A cheap bound that accepts most proposals without the two logarithms of the exact test
        // below.
        if (u < 1.0 - 0.0331 * xx * xx) {
            logValue = PortableMath::log(d * v);
            break;
        }
        if (PortableMath::log(u) < 0.5 * xx + d * (1.0 - v + PortableMath::log(v))) {
            logValue = PortableMath::log(d * v);
            break;
        }
    }
    // A Gamma(k + 1) draw times U^(1/k) is a Gamma(k) draw. For k = 1e-6 and U = 0.5 this adds
    // about -693147, where the power itself would underflow to 0.
    if (k < 1.0)
        logValue += PortableMath::log(stream.uniform()) / k;
    return logValue;
}

// Inverts the piecewise linear cumulative curve, so one uniform picks both the interval and the
// place in it. With bounds 0, 1, 2, 3, weights 1, 0, 3 and u = 0.625, the target is 2.5, k is 2,
// the fraction is 1.5 / 3 and the result is 2.5.
double sampleHistogram(const Distribution &distribution, double u)
{
    const std::vector<double> &cumulative = distribution.cumulativeWeights;
    const std::size_t intervals = cumulative.size() - 1;
    const double target = u * cumulative.back();
    // The interval whose weight covers the target; one of weight 0 is never chosen.
    std::size_t k = std::size_t(std::upper_bound(cumulative.begin() + 1, cumulative.end(), target)
                                - (cumulative.begin() + 1));
    // For u just below 1 the product can round up to the total, and no sum exceeds it. The last
    // interval with a positive weight is then used, passing over trailing ones of weight 0.
    if (k == intervals) {
        k = intervals - 1;
        while (k > 0 && !(cumulative[k + 1] > cumulative[k]))
            --k;
    }
    // The divisor is positive because the chosen interval has weight.
    const double fraction
        = std::clamp((target - cumulative[k]) / (cumulative[k + 1] - cumulative[k]), 0.0, 1.0);
    return (1.0 - fraction) * distribution.bounds[k] + fraction * distribution.bounds[k + 1];
}

} // namespace

// Checks the type first, then the keys, then the values, and stops at the first problem. When a
// distribution is returned, `error` is empty.
std::optional<Distribution> readDistribution(const QJsonValue &value, QString &error)
{
    error.clear();
    if (!value.isObject()) {
        error = QStringLiteral("distribution must be an object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue typeValue = object.value(QLatin1String("type"));
    if (typeValue.isUndefined()) {
        error = QStringLiteral("type is missing");
        return std::nullopt;
    }
    const TypeSpelling *spelling = nullptr;
    for (const TypeSpelling &candidate : kTypes) {
        if (typeValue.isString() && typeValue.toString() == QLatin1String(candidate.name))
            spelling = &candidate;
    }
    if (!spelling) {
        error = QStringLiteral("type must be lognormal, normal, uniform, gamma, beta or histogram");
        return std::nullopt;
    }
    // Runs before the parameters are read, so a misspelt key is reported as unknown and not as a
    // missing one. A key of another type, such as sd in a uniform, is unknown too.
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = it.key() == QLatin1String("type");
        for (const char *const *key = spelling->keys; *key && !known; ++key)
            known = it.key() == QLatin1String(*key);
        if (!known) {
            error = QStringLiteral("unknown key %1").arg(it.key());
            return std::nullopt;
        }
    }
    Distribution distribution;
    distribution.type = spelling->type;
    MemberReader reader(object, error);
    bool valid = false;
    switch (spelling->type) {
    case Type::Lognormal:
        valid = readLognormal(reader, distribution);
        break;
    case Type::Normal:
        valid = readNormal(reader, distribution);
        break;
    case Type::Uniform:
        valid = readUniform(reader, distribution);
        break;
    case Type::Gamma:
        valid = readGamma(reader, distribution);
        break;
    case Type::Beta:
        valid = readBeta(reader, distribution);
        break;
    case Type::Histogram:
        valid = readHistogram(reader, distribution);
        break;
    }
    // The reader has already put its reason in `error`.
    if (!valid)
        return std::nullopt;
    return distribution;
}

double mean(const Distribution &distribution)
{
    switch (distribution.type) {
    case Type::Lognormal:
        // Stays finite for what readDistribution accepts: with a median of 1e100 and sigma 20 the
        // exponent is about 230 + 200, below the 709.78 where exp overflows.
        return PortableMath::exp(distribution.first + 0.5 * distribution.second * distribution.second);
    case Type::Normal:
        return distribution.first;
    case Type::Uniform:
        return 0.5 * distribution.first + 0.5 * distribution.second;
    case Type::Gamma:
        return distribution.first * distribution.second;
    case Type::Beta:
        return distribution.first / (distribution.first + distribution.second);
    case Type::Histogram: {
        const std::vector<double> &cumulative = distribution.cumulativeWeights;
        double sum = 0.0;
        // Values spread evenly within an interval, so each counts with its midpoint. Bounds 0, 1,
        // 2, 3 with weights 1, 0, 3 give (0.5 + 7.5) / 4 = 2.
        for (std::size_t k = 0; k + 1 < cumulative.size(); ++k) {
            const double middle = 0.5 * distribution.bounds[k] + 0.5 * distribution.bounds[k + 1];
            sum += (cumulative[k + 1] - cumulative[k]) * middle;
        }
        return sum / cumulative.back();
    }
    }
    return 0.0;
}

// Gamma and beta take a varying count of numbers because of the rejection loop; the other types
// take one. An extra draw here would shift all later values from the same stream.
double sample(const Distribution &distribution, SampleStream &stream)
{
    switch (distribution.type) {
    case Type::Lognormal:
        // uniform() never returns 0 or 1, so the quantile stays finite, within about 8.2 of 0.
        return PortableMath::exp(distribution.first
                                 + distribution.second * standardNormalQuantile(stream.uniform()));
    case Type::Normal:
        return distribution.first + distribution.second * standardNormalQuantile(stream.uniform());
    case Type::Uniform: {
        const double u = stream.uniform();
        return (1.0 - u) * distribution.first + u * distribution.second;
    }
    case Type::Gamma:
        return distribution.second * PortableMath::exp(logStandardGamma(distribution.first, stream));
    case Type::Beta: {
        // Separate statements fix the order of the two draws; as operands of one expression they
        // could be evaluated either way round, changing the result for a seed.
        const double logX = logStandardGamma(distribution.first, stream);
        const double logY = logStandardGamma(distribution.second, stream);
        // This is X / (X + Y) rewritten as 1 / (1 + Y / X). With tiny shapes X and Y could both
        // underflow to 0 and give 0 / 0, while the difference of their logarithms stays usable.
        return 1.0 / (1.0 + PortableMath::exp(logY - logX));
    }
    case Type::Histogram:
        return sampleHistogram(distribution, stream.uniform());
    }
    return 0.0;
}

double standardNormalQuantile(double p)
{
    // The negated comparison also catches NaN, which is passed through.
    if (!(p > 0.0))
        return std::isnan(p) ? p : -std::numeric_limits<double>::infinity();
    if (!(p < 1.0))
        return std::numeric_limits<double>::infinity();
    const double q = p - 0.5;
    // The central range, p from 0.075 to 0.925. Here r is 0.425^2 - q^2, so it is never negative,
    // and the factor q makes the result odd around p = 0.5 and exactly 0 there.
    if (std::abs(q) <= 0.425) {
        const double r = 0.180625 - q * q;
        return q
            * (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r + 67265.770927008700853) * r
                   + 45921.953931549871457)
                      * r
                  + 13731.693765509461125)
                     * r
                 + 1971.5909503065514427)
                    * r
                + 133.14166789178437745)
                   * r
               + 3.387132872796366608)
            / (((((((r * 5226.495278852545925 + 28729.085735721942674) * r + 39307.89580009271061) * r
                   + 21213.794301586595867)
                      * r
                  + 5394.1960214247511077)
                     * r
                 + 687.1870074920579083)
                    * r
                + 42.313330701600911252)
                   * r
               + 1.0);
    }
    // Works on the smaller tail, so both halves share the same polynomials. For p = 0.95 the tail
    // is 0.05 and r is sqrt(2.996), about 1.731.
    double r = std::sqrt(-PortableMath::log(q < 0.0 ? p : 1.0 - p));
    double value = 0.0;
    // r = 5 corresponds to a tail probability of exp(-25), about 1.4e-11; the other branch covers
    // tails smaller than that.
    if (r <= 5.0) {
        r -= 1.6;
        value = (((((((r * 7.7454501427834140764e-4 + 0.0227238449892691845833) * r + 0.24178072517745061177)
                         * r
                     + 1.27045825245236838258)
                        * r
                    + 3.64784832476320460504)
                       * r
                   + 5.7694972214606914055)
                      * r
                  + 4.6303378461565452959)
                     * r
                 + 1.42343711074968357734)
            / (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r + 0.0151986665636164571966)
                       * r
                   + 0.14810397642748007459)
                      * r
                  + 0.68976733498510000455)
                     * r
                 + 1.6763848301838038494)
                    * r
                + 2.05319162663775882187)
                   * r
               + 1.0);
    } else {
        r -= 5.0;
        value = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r
                      + 0.0012426609473880784386)
                         * r
                     + 0.026532189526576123093)
                        * r
                    + 0.29656057182850489123)
                       * r
                   + 1.7848265399172913358)
                      * r
                  + 5.4637849111641143699)
                     * r
                 + 6.6579046435011037772)
            / (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r
                    + 1.8463183175100546818e-5)
                       * r
                   + 7.868691311456132591e-4)
                      * r
                  + 0.0148753612908506148525)
                     * r
                 + 0.13692988092273580531)
                    * r
                + 0.59983220655588793769)
                   * r
               + 1.0);
    }
    // The tail polynomials give the distance from 0, so the lower half gets its sign back here.
    return q < 0.0 ? -value : value;
}
