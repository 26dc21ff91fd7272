// One try at encoding the top event in one variable order, as the analysis statistics report it.
#pragma once

#include "variableorder.h"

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
    enum Kind : std::uint8_t {
        // An encoding in `order`.
        InOrder,
        // The record of the modules' own orders.
        Modules,
        // Sifting from `order`, which looks for the order a Sifted attempt then takes.
        Sifting,
    };
    Kind kind = InOrder;
    VariableOrder order = VariableOrder::FirstReach;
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
    // Of the record of the modules' own orders: how many modules chose one.
    int modules = 0;

    // The name the statistics give: the order's, "modules" or "sifting".
    const char *name() const
    {
        return kind == Modules ? "modules" : kind == Sifting ? "sifting" : orderName(order);
    }
};
