// An event's probability distribution: read from its "distribution" object, and drawn from a sample's stream.
#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

class SampleStream;

struct Distribution {
    enum class Type { Lognormal, Normal, Uniform, Gamma, Beta, Histogram };

    Type type = Type::Normal;
    // Lognormal: mu and sigma of the value's logarithm; normal: mean and sd; uniform: min and max;
    // gamma: shape k and scale theta; beta: alpha and beta. Unused by a histogram.
    double first = 0.0;
    double second = 0.0;
    // Histogram: the n + 1 interval bounds, and the running sums of the weights from 0 (also n + 1 entries).
    std::vector<double> bounds;
    std::vector<double> cumulativeWeights;
};

// Reads {"type": ..., parameters}. Every number must be a finite JSON number of magnitude at most 1e100; the
// shapes k, alpha and beta lie in [1e-6, 1e8]; a lognormal's sigma, ln(errorFactor) / z(level), is at most
// 20; a histogram has at most 1000 intervals. On failure, `error` gets a short reason that names the key,
// such as "errorFactor must be at least 1", for the caller to put beside the event's name.
std::optional<Distribution> readDistribution(const QJsonValue &value, QString &error);

// The distribution's own mean, before any clamping to [0, 1].
double mean(const Distribution &distribution);

// One value, from as many of the stream's numbers as the distribution's method needs.
double sample(const Distribution &distribution, SampleStream &stream);

// The standard normal quantile for p in (0, 1), to about 1e-16 relative (Wichura's AS 241); -infinity at 0
// and below, +infinity at 1 and above.
double standardNormalQuantile(double p);
