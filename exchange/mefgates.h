// The model's formulas as the document's gates, and references resolved to what they name.
#pragma once

#include <vector>

#include <QHash>
#include <QString>

#include "mefccfgroups.h"

namespace MefReading {

class MefGates : public MefCcfGroups
{
public:
    using MefCcfGroups::MefCcfGroups;

protected:
    void fillGate(int definition);
    // The node a <gate>, <basic-event>, <house-event> or <event> names from `container`.
    int resolveEvent(int element, int container);
    // The node of a formula's argument: a reference, or a new node for a constant or a nested formula.
    int argument(int element, int owner, int *counter, int container);
    void setGate(int node, const QString &type, std::vector<int> children, int k = 0);
    // A new node beside `node`, named after it.
    int helper(int node, const QString &suffix);

private:
    void expandConnective(int node, int element, int container);
    void makeVote(int node, int k, const std::vector<int> &args);
    void makeConstant(int node, bool value);

    // House events referred to but never defined, by name: their nodes.
    QHash<QString, int> implicitHouseEvents;
};

} // namespace MefReading
