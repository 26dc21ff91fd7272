// The module levels of a simplified graph, the full diagram's size a level's diagram predicts, and the
// order of all events that the levels' own orders make.
#pragma once

#include "bddmanager.h"
#include "treegraph.h"

#include <cstdint>
#include <vector>

// The levels of a graph: the top's cone, and the cone of each module within it, each without the
// modules inside it. Every event and every gate belongs to one level, since a module's events and gates
// are reached through it alone.
struct ModuleLevels {
    // Level nodes, each after the level that holds it; the top's node first.
    std::vector<int> order;
    // Of each level node: the level that holds it (-1 for the top), and its own gates.
    std::vector<int> parent;
    std::vector<int> gates;
    // Of each event: its level.
    std::vector<int> level;
    std::vector<std::uint8_t> isLevel;
};

// The levels below `root`, a gate of `graph` over `events` events.
ModuleLevels moduleLevels(const TreeGraph &graph, int root, std::size_t events);

// The items of one level in an order: an event (value e) or a module (value -1 - node).
using LevelItems = std::vector<int>;
// Of each node that is a level, its items in the order `positions` gives the events, each module where
// its first event shows; empty for the other nodes.
std::vector<LevelItems> levelItems(const ModuleLevels &levels, const std::vector<int> &positions);

// The order of all events where each level's items take the order `itemsOf(level)` gives: the top's items,
// each module's events as one block where its item stands.
template<typename ItemsOf>
std::vector<int> composedOrder(const ModuleLevels &levels, std::size_t events, ItemsOf itemsOf)
{
    std::vector<int> positions;
    positions.reserve(events);
    std::vector<std::pair<const LevelItems *, std::size_t>> stack {{&itemsOf(levels.order.front()), 0}};
    while (!stack.empty()) {
        auto &[list, next] = stack.back();
        if (next == list->size()) {
            stack.pop_back();
            continue;
        }
        const int item = (*list)[next++];
        if (item >= 0) {
            positions.push_back(item);
            continue;
        }
        stack.push_back({&itemsOf(-1 - item), 0});
    }
    return positions;
}

// The nodes of `f`'s diagram, each weighing what its variable stands for: one for an event, the nodes
// of a module's own diagram for a module. Where the modules' diagrams are put in for their variables,
// each node of a module's variable becomes a copy of the module's diagram, since no variable of a module
// is anywhere else; so this is the size of the full diagram, for monotone modules exactly and otherwise
// at most (a copy for a negated reference may share nodes with one for the plain one).
double weightedSize(const Bdd &f, const std::vector<double> &weights);
