// The top gate and the tree under it: substitutions, cycles, reach, what is left out, constants folded.
#pragma once

#include <vector>

#include "mefgates.h"

namespace MefReading {

class MefTop : public MefGates
{
public:
    using MefGates::MefGates;

protected:
    // A declarative substitution (no <source>) is the constraint that its hypothesis implies its target:
    // the top becomes the AND of the model's top and each constraint. One with a <source> is refused.
    void applySubstitutions(int top);
    // The house events and constants under the top substituted and the gates simplified; a top that
    // becomes a constant is an AND (true) or OR (false) without inputs. Returns whether anything changed.
    bool foldConstants(int top, const std::vector<int> &order);
    // Depth first from the top, each node where it is first reached.
    std::vector<int> reachOrder(int top) const;
    void checkCycles() const;
    int chooseTop() const;
    // The events, gates and groups the top does not reach, and the distributions given to several events.
    void warnLeftOut(const std::vector<bool> &reached, int top);

private:
    void warnFoldedHouseEvents(const std::vector<int> &order);
};

} // namespace MefReading
