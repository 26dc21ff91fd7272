// Resizing the reused tables and stamping them, so that a walk clears nothing it did not touch.
#include "stagetables.h"

#include "bddmanager.h"

void WalkScratch::fit()
{
    const std::size_t bound = std::size_t(BddManager::nodeIdBound());
    if (value.size() >= bound)
        return;
    value.grow(bound);
    valueStamp.grow(bound);
    reach.grow(bound);
    visitStamp.grow(bound);
    renumbered.grow(bound);
}

std::uint32_t WalkScratch::nextStamp()
{
    if (++stamp == 0) {
        // After four billion walks the stamps start again from a clean table.
        valueStamp.clear();
        visitStamp.clear();
        stamp = 1;
    }
    return stamp;
}
