// Timings and sizes of one analysis, per stage, for the command-line tool and the benchmark.
#pragma once

#include "encodingattempt.h"
#include <atomic>

#include <cstdint>
#include <vector>

// How far the running analysis has come, read from any thread for a progress display.
struct AnalysisProgress {
    // The running stage ("encoding", "cut sets", ...), null when none runs.
    std::atomic<const char *> stage {nullptr};
    // Of a stage that counts its steps (the uncertainty samples): how many, and how many are done.
    std::atomic<std::uint64_t> steps {0};
    std::atomic<std::uint64_t> stepsDone {0};
};

// Per stage, and the figures of the top's encoding.
struct AnalysisStats : EncodingFigures {
    double readMs = 0;
    double encodeMs = 0;
    double cutSetsMs = 0;
    double structuralMs = 0;
    double eventProbabilitiesMs = 0;
    double probabilityMs = 0;
    double criticalityMs = 0;
    double fussellVeselyMs = 0;
    double riskWorthMs = 0;
    double uncertaintyMs = 0;
    // The curve over the mission times, and the SIL figures.
    double curveMs = 0;
    double silMs = 0;
    double writeMs = 0;
    double totalMs = 0;
    std::int64_t nodeTable = 0;
    double topProbability = 0;
    std::uint64_t sets = 0;
    std::int64_t jsonBytes = 0;
    // The top's diagram was that of an earlier analysis of a document of the same structure; `attempts`
    // are that analysis's.
    bool reusedEncoding = false;
    // The name of the variable order the top event was encoded in.
    const char *variableOrder = "";
    // The answer is bounded (not exact): the interval the top probability lies in, and the cut-offs.
    bool bounded = false;
    double lowerBound = 0;
    double upperBound = 0;
    std::uint64_t maxOrder = 0;
    double minProbability = 0;
    // Of a bounded answer: the bracketing diagrams' own interval of the top, the node bound of their last
    // pass (0 where none finished), and whether any diagram was shrunk (if not, the interval is a point).
    double bracketLower = 0;
    double bracketUpper = 1;
    int bracketNodes = 0;
    bool bracketShrunk = true;
};
