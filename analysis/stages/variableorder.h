// Which events the top event reaches, the static variable orders an encoding can try, and the orders an
// encoding may end in.
#pragma once

#include "faulttreedocument.h"

#include <cstdint>
#include <vector>

struct ReachedEvents {
    // One node per event, in the order the depth-first walk from the top first reaches them (children
    // in edge order): the node whose data the event's record takes.
    std::vector<const FaultTreeNode *> firstReach;
    // Whether a reached gate computes NOT or XOR, so the top function may not be monotone.
    bool breaksMonotonicity = false;
};

ReachedEvents reachedEvents(const FaultTreeDocument &document, const FaultTreeNode *top);

// The static orders, each a depth-first walk from the top that places an event where the walk first
// meets it; they differ in the order each gate's children are visited.
enum class StaticOrder : std::uint8_t {
    // Edge order: the order the implicants of a tree with NOT or XOR gates are defined in.
    FirstReach,
    // By descending weight: an event weighs the number of its other parents, a gate the number of
    // distinct shared events below it; between gates of equal weight the larger subtree first. Shared
    // events so come first and sit next to the events they meet in gates.
    SharedFirst,
    // Edge order reversed.
    Reversed,
    // By ascending number of distinct events below (an event counts one), edge order breaking ties:
    // small parts close up before a large one opens.
    LightFirst,
};

// The orders an encoding may be in: the static ones and the two made from them.
enum class VariableOrder : std::uint8_t {
    FirstReach,
    SharedFirst,
    Reversed,
    LightFirst,
    // First reach at the top, other static orders in the modules below it.
    FirstReachModules,
    // The order the package's sifting ended in.
    Sifted,
};

constexpr VariableOrder variableOrder(StaticOrder order)
{
    switch (order) {
    case StaticOrder::FirstReach:
        break;
    case StaticOrder::SharedFirst:
        return VariableOrder::SharedFirst;
    case StaticOrder::Reversed:
        return VariableOrder::Reversed;
    case StaticOrder::LightFirst:
        return VariableOrder::LightFirst;
    }
    return VariableOrder::FirstReach;
}
// The order's name in the statistics and the benchmark: "first-reach", "shared-first", "reversed",
// "light-first", "first-reach-modules" or "sifted".
const char *orderName(VariableOrder order);

// Positions into `reached.firstReach`, in the order the variables get; nothing when the tree is too large
// to weigh.
std::vector<int> staticOrder(StaticOrder order, const FaultTreeDocument &document, const FaultTreeNode *top,
                             const ReachedEvents &reached);

// The event positions level by level as `order` lists them (in position order where it does not list
// exactly `events` of them), and each event's level.
struct EventLevels {
    std::vector<int> eventAt;
    std::vector<int> levelOf;
};
EventLevels eventLevels(const std::vector<int> &order, std::size_t events);
