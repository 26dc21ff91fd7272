// Flat tables indexed by diagram node id that the stages reuse between analyses, so that small analyses
// do not pay for allocating them.
#pragma once

#include "zeroedtable.h"

#include <cstdint>
#include <vector>

// The probability walks' tables; a stamp marks the entries of the current walk.
struct WalkScratch {
    ZeroedTable<double> value;
    ZeroedTable<std::uint32_t> valueStamp;
    ZeroedTable<double> reach;
    ZeroedTable<std::uint32_t> visitStamp;
    // The importance walk's number for each node it visited (where visitStamp holds the current stamp).
    ZeroedTable<std::uint32_t> renumbered;
    std::uint32_t stamp = 0;

    // Sizes the tables for every node id the package can hand out now.
    void fit();
    std::uint32_t nextStamp();
};

// The cut-set stage's family of each node plus one (zero: not collected yet), and the nodes it set, so
// that it can leave the table all zeros again without touching the rest.
struct FamilyTable {
    ZeroedTable<std::uint32_t> familyOfNode;
    std::vector<int> familyNodes;
};

struct StageTables {
    WalkScratch walk;
    FamilyTable families;
};
