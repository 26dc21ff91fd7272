// What the encoding stage hands the later ones: the top event's diagram and its events' variables.
#pragma once

#include "bddmanager.h"
#include "eventinfo.h"
#include "variableorder.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <map>
#include <vector>

// The events that have a variable, in the order they got it.
struct EventTable {
    // Event identity is the UTF-8 form of its serial; the map's byte order is the order of every walk
    // over all events. Values are ordinals: event i owns variable kReservedVariables + i.
    std::map<QByteArray, int> byKey;
    QHash<QString, int> bySerial;
    std::vector<EventInfo> infos;
    std::vector<Bdd> variables;
    // Per ordinal: the index of the document node whose data the record was read from (the first
    // reached with the serial), so that a document of the same structure can refresh the record.
    std::vector<int> nodeIndex;

    std::size_t size() const { return infos.size(); }
};

// What the later stages read: the top event's diagram and the events it was built over.
struct Encoding {
    Bdd top;
    // No gate below the top computes NOT or XOR, so the top function is monotone (whatever the
    // document's "type" test says).
    bool monotone = true;
    // Grows when the event-probability list encodes gates the top event does not reach.
    EventTable events;
    // The variable order the diagrams are in; first reach is the order the walk from the top first
    // reaches the events in, the one the implicants of a tree with NOT or XOR gates are defined in.
    VariableOrder order = VariableOrder::FirstReach;

    bool inFirstReachOrder() const { return order == VariableOrder::FirstReach; }
};
