// One try at encoding the top event in one variable order, as the analysis statistics report it.
#pragma once

#include <cstdint>

struct EncodingAttempt {
    enum Outcome : std::uint8_t {
        // The diagram was built.
        Finished,
        // The work passed the attempt's budget first.
        OverBudget,
        // The node table could not hold the diagrams.
        TooManyNodes,
    };
    // The variable order's name.
    const char *order = "";
    // The round of the portfolio (0 for an attempt outside one).
    int round = 0;
    // The work the attempt was allowed; 0 for no bound.
    std::uint64_t budget = 0;
    // The work it did, counted by the diagram manager.
    std::uint64_t work = 0;
    Outcome outcome = Finished;
    // Nodes of the top event's diagram, when finished.
    std::int64_t nodes = 0;
    // The diagram the later stages use.
    bool taken = false;
    double ms = 0;
    // Of the record of the modules' own orders (named "modules"): how many modules chose one.
    int modules = 0;
};
