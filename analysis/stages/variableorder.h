// Which events the top event reaches, and the static variable orders an encoding can try.
#pragma once

#include "faulttreedocument.h"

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
enum class StaticOrder {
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

const char *staticOrderName(StaticOrder order);

// Positions into `reached.firstReach`, in the order the variables get; nothing when the tree is too large
// to weigh.
std::vector<int> staticOrder(StaticOrder order, const FaultTreeDocument &document, const FaultTreeNode *top,
                             const ReachedEvents &reached);
