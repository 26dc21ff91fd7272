// Which events the top event reaches, and the static variable order chosen for monotone trees.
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

// A depth-first walk that visits each gate's children by descending weight, edge order breaking ties:
// an event weighs the number of its other parents, a gate the number of distinct shared events below
// it; between gates of equal weight the larger subtree goes first. Shared events so come first and sit next
// to the events they meet in gates, which keeps the diagram of a tree with much sharing small. Returns
// positions into `reached.firstReach`, or nothing when the tree is too large to weigh.
std::vector<int> sharedFirstOrder(const FaultTreeDocument &document, const FaultTreeNode *top,
                                  const ReachedEvents &reached);
