// The bounds the stages of one analyzer work within, and the settings tests use to steer the encoder,
// handed from the analyzer to each analysis and its stages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct AnalysisLimits {
    // Bounds the decision-diagram node table below the machine's own bound; 0 for the machine's.
    std::int64_t maxNodes = 0;
    // Bounds the whole cut-set family that a request with a way round it (a truncating option, or no
    // listing) builds for its counts; 0 for the default.
    std::size_t wholeFamilyNodes = 0;
    // Encodes every tree the way the engine first did (first-reach order, balanced folds), for tests that
    // compare answers with that reference.
    bool firstReachOnly = false;
    // Trees of at most this many events keep first-reach order; negative for the default. Tests set 0 to
    // send small trees down the road of large ones.
    int mostEventsInFirstReach = -1;
    // Where the encoding may choose the variable order: only the order of this name, without a work
    // budget, in place of the portfolio of orders; empty for the portfolio. For measuring one order.
    std::string onlyOrder;
    // The work budget of each order in the portfolio's first round, the most work all its rounds may take,
    // and the work sifting gets after them; 0 for the defaults. Tests set small ones to reach later rounds
    // and the last resort on small trees.
    std::uint64_t firstRoundWork = 0;
    std::uint64_t portfolioWork = 0;
    std::uint64_t siftingWork = 0;
    // The set work all rounds of a bounded answer may take together; 0 for the default. Tests set a small
    // one to keep large random trees quick.
    std::uint64_t boundedWork = 0;
    // Once set, stops an analysis without a cancel flag of its own (one of the entries the caller waits
    // for) at the engine's next check point; null for none. Tests set it to stop such an analysis inside
    // a stage.
    const std::atomic<bool> *cancelFlag = nullptr;
    // The node bound of the bounded answer's bracketing diagrams: one pass at this bound alone; 0 for the
    // default passes. Tests set small ones so that the diagrams are shrunk.
    int bracketingNodes = 0;
    // The diagram work of all passes of the bracketing diagrams, counted as the package counts its
    // operations' own; 0 for the default. Tests set small ones so that the work ends the passes.
    std::uint64_t bracketingWork = 0;
};
