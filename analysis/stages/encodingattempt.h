// One try at encoding the top event in one variable order, and the figures of an encoding, as the analysis
// statistics report them.
#pragma once

#include "variableorder.h"

#include <cstdint>
#include <vector>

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
    // Of an attempt in the portfolio: the gates of its level its order has finished once it ends.
    int gates = 0;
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

// What the statistics report of the top's encoding; an analysis that takes a kept encoding again reports
// the figures of the one that made it.
struct EncodingFigures {
    std::int64_t topBddNodes = 0;
    // Every try at encoding the top event, in the order they ran.
    std::vector<EncodingAttempt> attempts;
    // The simplified graph the top was encoded from: the document's gates in the top's cone, those equal
    // to another, those joined to a parent, the pairs of gates whose shared arguments were factored out,
    // the modules, and the graph's nodes (events included); all 0 where the document was encoded as is.
    int documentGates = 0;
    int mergedGates = 0;
    int coalescedGates = 0;
    int factoredPairs = 0;
    int modules = 0;
    int graphNodes = 0;
};
