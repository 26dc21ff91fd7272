// Common-cause groups as events: each member the OR of its failure alone and those it shares.
#pragma once

#include <vector>

#include "mefevents.h"
#include "reliabilitymath.h"

namespace MefReading {

class MefCcfGroups : public MefEvents
{
public:
    using MefEvents::MefEvents;

protected:
    void fillGroup(int definition);

private:
    // The group's model, and the level its first factor is for.
    struct GroupModel {
        Reliability::CommonCauseModel kind = Reliability::CommonCauseModel::BetaFactor;
        int firstLevel = 1;
    };
    GroupModel groupModel(const Definition &group, int members) const;
    // The value of the expression in a <distribution> or <factor>; `approximated` is set when a
    // distribution is taken at its mean.
    double groupValue(const Definition &group, int element, bool *approximated);
    // The factors by level from the first level on, each level given once.
    std::vector<double> groupFactors(const Definition &group, const GroupModel &model, int n,
                                     const std::vector<int> &factorElements, bool *approximated);
    // Refuses a group that would make more common-cause events than a document takes.
    void checkEventCount(const Definition &group, int n, const std::vector<double> &q) const;
    // One basic event of `probability` for each combination of k members, under each member's OR.
    void addCombinations(const std::vector<int> &members, int k, double probability,
                         const XmlLocation &location);
};

} // namespace MefReading
