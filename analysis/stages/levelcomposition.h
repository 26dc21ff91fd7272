// Makes the full diagrams of a graph from its module levels' own diagrams, by substitution.
#pragma once

#include "bddmanager.h"
#include "graphencoding.h"
#include "modulelevels.h"

#include <vector>

// What the levels' chosen orders leave for the full diagrams.
struct LevelDiagrams {
    // Of each level node: its items in the order it chose, and its own gates.
    std::vector<const LevelItems *> items;
    std::vector<std::vector<int>> gates;
    // Of each gate: its diagram over its level's items, item i being variable kReservedVariables + i.
    std::vector<Bdd> kept;
};

// Puts the full diagram of every level's gates into `memo`, whose events hold their variables already,
// innermost level first: each item's variable gets its event's variable or its module's full diagram. The
// items of a level keep their order, and each module's events sit together where its item was, so each
// step only copies a module's diagram under nodes that are already there. The kept diagrams go as they
// are used.
void composeLevels(BddManager &bdd, const ModuleLevels &levels, LevelDiagrams &diagrams, GraphMemo &memo);
