// Monte Carlo over the event probabilities: how far the top probability of a diagram can be trusted.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "distribution.h"

class SampleStream;

// A decision diagram as plain values: children listed before their parents, no complement edges.
struct FlatDiagram {
    static constexpr std::int32_t kFalse = -1;
    static constexpr std::int32_t kTrue = -2;

    // The value of a node is (1 - p) * low + p * high, p its variable's probability; low and high are
    // indices of earlier nodes, or kFalse or kTrue.
    struct Node {
        std::uint32_t variable; // an event ordinal
        std::int32_t low;
        std::int32_t high;
    };

    std::vector<Node> nodes;
    std::int32_t root = kFalse;
};

struct UncertaintyOptions {
    std::uint64_t samples = 10000;
    std::uint64_t seed = 1;
    std::vector<double> quantiles {0.05, 0.5, 0.95};
    int bins = 20;
};

// Reads the "uncertainty" option's value. Clears `badKey`, or sets it to the key at fault ("uncertainty"
// for a value that is not an object, else "uncertainty.<key>") and returns the defaults: samples is an
// integer in [1, 10^7], seed an integer in [0, 2^53], quantiles 1 to 100 numbers in [0, 1], bins an
// integer in [1, 1000]; any other key is at fault.
UncertaintyOptions readUncertaintyOptions(const QJsonValue &value, QString &badKey);

// Every quantile is the linear interpolation between order statistics: with the n values sorted,
// x[h] for h = q (n - 1), interpolated between x[floor h] and x[floor h + 1] (type 7 of Hyndman and Fan).
struct UncertaintyResult {
    std::uint64_t samples = 0;
    std::uint64_t seed = 0;
    double mean = 0.0;
    // With n - 1 in the denominator; 0 for a single sample.
    double standardDeviation = 0.0;
    // (quantile, value), in the order requested.
    std::vector<std::pair<double, double>> quantiles;
    // The 95th percentile over the median. When the median is 0 it is 1 if the 95th percentile is 0 too,
    // else +infinity, which toJson writes as null (as it does when the ratio overflows).
    double errorFactor = 1.0;
    // Equal-width bins from the least to the greatest sampled value, each [low, high) but the last, which
    // is closed; when every sample is the same value, one bin [value, value] holds them all.
    std::vector<double> histogramBounds;
    std::vector<std::uint64_t> histogramCounts;
    // Drawn event probabilities that fell outside [0, 1] and were clamped to it.
    std::uint64_t clamped = 0;
};

// Event probabilities a sample draws together, such as events whose expressions share a parameter.
class JointDraw
{
public:
    virtual ~JointDraw() = default;
    // The event ordinals it gives, each once, none of them with a distribution of its own.
    virtual const std::vector<std::uint32_t> &events() const = 0;
    // Doubles of scratch each thread gives draw().
    virtual std::size_t scratchSize() const = 0;
    // One sample's probabilities of events(), in that order, from the sample's stream; called
    // concurrently, each thread with its own `scratch`.
    virtual void draw(SampleStream &stream, double *scratch, double *probabilities) const = 0;
};

// Draws options.samples sets of event probabilities and evaluates the diagram's root for each. Sample i
// draws, from SampleStream(options.seed, i), every event that has a distribution, in ordinal order, and
// clamps it to [0, 1]; the others keep their point probability. Only the nodes below the root are
// evaluated, and of those only the ones an event with a distribution lies under. The result depends only
// on the inputs: not on `threads` (0 or less for every core), nor on the machine, as the draws call no libm
// function whose rounding can vary (only sqrt, floor, frexp and ldexp, which are exact). Returns nullopt once
// *stop is set (checked every 16 samples); *samplesDone, when given, counts the samples evaluated so far.
// Memory: 8 bytes a sample, plus per thread 16 doubles for each node whose value is still to be read. Throws
// std::invalid_argument for a diagram whose references or variables are out of range, for sizes that do not
// match and for options out of their ranges, and std::bad_alloc when a thread's workspace cannot be had.
// With `joint`, each sample then draws its events from the same stream, after the distributions, and
// clamps and counts them the same way.
std::optional<UncertaintyResult>
sampleTopProbability(const FlatDiagram &diagram, const std::vector<double> &pointProbabilities,
                     const std::vector<std::optional<Distribution>> &distributions,
                     const UncertaintyOptions &options, int threads, const std::atomic<bool> *stop,
                     std::atomic<std::uint64_t> *samplesDone, const JointDraw *joint = nullptr);

// {"samples", "seed", "mean", "standardDeviation", "quantiles": [{"quantile", "value"}], "errorFactor",
// "histogram": {"bounds", "counts"}, "clamped"}, every number a double.
QJsonObject toJson(const UncertaintyResult &result);
