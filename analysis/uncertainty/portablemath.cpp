// exp and log by range reduction and short series, with no operation whose rounding differs between machines.
#include "portablemath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// ln 2 split so that k * kLn2High is exact for every exponent k a double can have.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kLog2E = 1.44269504088896338700e+00;
constexpr double kSqrtHalf = 0.70710678118654752440;

} // namespace

namespace PortableMath {

double exp(double x)
{
    if (std::isnan(x))
        return x;
    if (x > 709.782712893384)
        return std::numeric_limits<double>::infinity();
    if (x < -745.1332191019412)
        return 0.0;
    // x = k ln 2 + r with |r| <= ln 2 / 2; the Taylor series to r^13 is then exact to 4e-18.
    const double k = std::floor(x * kLog2E + 0.5);
    const double r = (x - k * kLn2High) - k * kLn2Low;
    double series = 1.0 / 6227020800.0;
    series = series * r + 1.0 / 479001600.0;
    series = series * r + 1.0 / 39916800.0;
    series = series * r + 1.0 / 3628800.0;
    series = series * r + 1.0 / 362880.0;
    series = series * r + 1.0 / 40320.0;
    series = series * r + 1.0 / 5040.0;
    series = series * r + 1.0 / 720.0;
    series = series * r + 1.0 / 120.0;
    series = series * r + 1.0 / 24.0;
    series = series * r + 1.0 / 6.0;
    series = series * r + 0.5;
    series = series * r * r + r;
    const int exponent = int(k);
    if (exponent < -1021 || exponent > 1023)
        return std::ldexp(1.0 + series, exponent);
    // 2^k built from its bits: exact, and cheaper than ldexp on this hot path.
    const std::uint64_t bits = std::uint64_t(exponent + 1023) << 52;
    double scale = 0.0;
    std::memcpy(&scale, &bits, sizeof scale);
    return (1.0 + series) * scale;
}

double log(double x)
{
    if (std::isnan(x) || x < 0.0)
        return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0)
        return -std::numeric_limits<double>::infinity();
    if (std::isinf(x))
        return x;
    int exponent = 0;
    double m = std::frexp(x, &exponent);
    if (m < kSqrtHalf) {
        m *= 2.0;
        --exponent;
    }
    // log(1 + f) = f - f^2/2 + s (f^2/2 + R), s = f / (2 + f), R = 2 s^2/3 + 2 s^4/5 + ...: |s| <= 0.172.
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    double series = 2.0 / 21.0;
    series = series * z + 2.0 / 19.0;
    series = series * z + 2.0 / 17.0;
    series = series * z + 2.0 / 15.0;
    series = series * z + 2.0 / 13.0;
    series = series * z + 2.0 / 11.0;
    series = series * z + 2.0 / 9.0;
    series = series * z + 2.0 / 7.0;
    series = series * z + 2.0 / 5.0;
    series = series * z + 2.0 / 3.0;
    const double remainder = series * z;
    const double halfSquare = 0.5 * f * f;
    const double k = exponent;
    return k * kLn2High - ((halfSquare - (s * (halfSquare + remainder) + k * kLn2Low)) - f);
}

double expm1(double x)
{
    const double u = exp(x);
    if (u == 1.0)
        return x;
    const double um1 = u - 1.0;
    if (um1 == -1.0 || std::isinf(u) || std::isnan(u))
        return um1;
    return um1 * x / log(u);
}

double pow(double a, double b)
{
    if (b == 0.0)
        return 1.0;
    if (std::floor(b) == b && std::abs(b) <= 64.0) {
        double result = 1.0;
        double square = a;
        for (unsigned n = unsigned(std::abs(b)); n > 0; n >>= 1) {
            if (n & 1u)
                result *= square;
            square *= square;
        }
        return b < 0.0 ? 1.0 / result : result;
    }
    if (a == 0.0)
        return b > 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    if (!(a > 0.0)) {
        // A negative base has a real power only for a whole exponent: that of |a|, negative for an odd one.
        // The periodic test's period map has one once its repairs outpace its tests.
        if (!(std::floor(b) == b))
            return std::numeric_limits<double>::quiet_NaN();
        const double magnitude = exp(b * log(-a));
        return std::fmod(b, 2.0) == 0.0 ? magnitude : -magnitude;
    }
    return exp(b * log(a));
}

} // namespace PortableMath
