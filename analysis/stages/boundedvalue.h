// What the bounded stage keeps per literal while it builds, and the set helpers its parts share.
#pragma once

#include "boundedstage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

inline bool overlap(const std::uint64_t *a, const std::uint64_t *b, std::size_t words)
{
    for (std::size_t w = 0; w < words; ++w)
        if (a[w] & b[w])
            return true;
    return false;
}

inline bool holds(const std::vector<std::uint64_t> &bits, std::uint32_t event)
{
    return (bits[event / 64] >> (event % 64)) & 1u;
}

// The min-cut upper bound 1 - prod(1 - w): for a monotone function of independent events the union of
// its cut sets is at most this likely, as the complements of the sets' events are positively associated.
inline double minCutUpperBound(const EventSets &sets)
{
    double logOfNone = 0.0;
    for (const double w : sets.weights)
        logOfNone += std::log1p(-w);
    return std::min(1.0, -std::expm1(logOfNone));
}

struct BoundedStage::Value {
    // Minimal cut sets of the literal's (relaxed) function, all within the truncation.
    EventSets kept;
    // Bounds P(f and not k), where k is the union of the kept sets: what the truncation dropped.
    double residual = 0.0;
    // Bounds P(k).
    double keptUpper = 0.0;
    std::vector<std::uint64_t> support;
    // Graph nodes whose functions each lie above this one (it is their conjunction, or one of them).
    std::vector<int> conjuncts;

    // The function's own probability where its diagram was built; 1 where not.
    double exactUpper = 1.0;

    double upper() const { return std::min({1.0, keptUpper + residual, exactUpper}); }
};

struct BoundedStage::Pass {
    Relaxation relaxation = Relaxation::Upper;
    BoundedCutOff cutOff;
    // The cut-offs for the node being built, its context taken in: the lightest set it may keep and the
    // most events one may hold.
    double minWeight = 0.0;
    std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t work = 0;
    std::uint64_t sinceCheckpoint = 0;
    std::size_t liveLiterals = 0;
    bool dropped = false;
    // Per literal of the graph.
    std::vector<std::uint8_t> needed;
    std::vector<int> uses;
    std::vector<std::unique_ptr<Value>> values;
    std::vector<std::uint8_t> wanted;
    std::vector<LiteralInterval> intervals;
    // The top's interval from its kept sets alone, before its own diagram makes it a point.
    LiteralInterval topOfSets;
    std::vector<std::uint8_t> summarised;
};
