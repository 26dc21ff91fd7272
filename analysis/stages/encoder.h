// The first stage of an analysis: turns the document's gates and events into decision diagrams.
#pragma once

#include "analysislimits.h"
#include "bddmanager.h"
#include "encoding.h"
#include "faulttreedocument.h"
#include "variableorder.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

class Encoder
{
public:
    Encoder(BddManager &manager, const FaultTreeDocument &document, const AnalysisLimits &limits);

    // Encodes the top event; the encoding's event table starts empty. In cut-set mode a monotone top
    // function has the same minimal cut sets and numbers in every variable order, so its events get
    // their variables in an order chosen for a small diagram. Otherwise the order is first-reach, on
    // which the implicants depend; with `measuresOnly` (no set is listed) a tree that outgrows the node
    // table in first-reach order is encoded again in the chosen order, and the encoding's order says so.
    Encoding encodeTop(FaultTreeNode *top, bool cutSetMode, bool measuresOnly = false);
    // Encodes any node of the document after the top, adding the events it reaches to `events`.
    Bdd encode(FaultTreeNode *root, EventTable &events);

    // Drops every diagram handle, so the package may be recycled.
    void releaseDiagrams();

private:
    Encoding encodeInFirstReach(FaultTreeNode *top);
    Encoding encodeInOrder(FaultTreeNode *top, const ReachedEvents &reached, const std::vector<int> &order);
    // `order` or first reach, whichever fits a bounded node table first.
    Encoding encodeInEitherOrder(FaultTreeNode *top, const ReachedEvents &reached,
                                 const std::vector<int> &order);
    // `first()`, or where that outgrows the node table, `second()` after a restart.
    template<typename First, typename Second> Encoding unlessOutgrown(First first, Second second);
    // Forgets every diagram of an attempt that failed. The package is started afresh when asked for, or
    // when it has grown too large to keep.
    void restart(bool freshPackage = false);
    Bdd eventVariable(const FaultTreeNode &node, EventTable &events);
    Bdd combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands);
    Bdd atLeast(const std::vector<Bdd> &operands, int threshold);

    BddManager &bdd;
    const FaultTreeDocument &document;
    const AnalysisLimits &limits;
    // Each gate is encoded once per analysis.
    std::vector<Bdd> gateBdds;
    std::vector<std::uint8_t> gateState;
    bool gateBreaksMonotonicity = false;
};
