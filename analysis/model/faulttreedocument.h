// The fault-tree document as the editor posts it: nodes, parent-to-child edges and the top event.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <map>
#include <memory>
#include <vector>

struct FaultTreeNode {
    QString id;
    QString type;
    QJsonObject data;
    // Targets of the node's edges in the order of the "edges" array, duplicates included.
    std::vector<FaultTreeNode *> children;
    // Position in id order, so per-analysis tables can be flat arrays.
    int index = 0;
};

// The two arrays of a document, after choosing its envelope: a "data" string holding the document as
// JSON text, or "nodes" and "edges" at the top level.
struct DocumentArrays {
    QJsonArray nodes;
    QJsonArray edges;
    // The "options" member of the object holding the arrays; undefined when it has none.
    QJsonValue options = QJsonValue(QJsonValue::Undefined);
};

DocumentArrays documentArrays(const QJsonDocument &document);

class FaultTreeDocument
{
public:
    // Lenient: elements without a usable id and edges naming unknown ids are skipped; a later node with
    // the same id replaces the earlier one.
    void parse(const DocumentArrays &arrays);
    // The one gate no edge points to; null when there is none. Throws when there are several.
    FaultTreeNode *findTopEvent() const;

    bool isEmpty() const { return nodes.empty(); }
    // Ordered by id (UTF-16 code units), the order of every walk over all nodes.
    const std::map<QString, std::unique_ptr<FaultTreeNode>> &byId() const { return nodes; }
    const std::vector<FaultTreeNode *> &inIdOrder() const { return ordered; }

private:
    std::map<QString, std::unique_ptr<FaultTreeNode>> nodes;
    std::vector<FaultTreeNode *> ordered;
};

// Only the "type" of every element counts; "logicGate" and reachability do not.
bool isMonotonicDocument(const DocumentArrays &arrays);

bool isEventType(const QString &type);
// The identity of an event: data "eventSn" when it is a string, else the node id.
QString eventSerial(const FaultTreeNode &node);
// The kind a gate is encoded by: a non-empty data "logicGate" takes the place of "type".
QString gateKind(const FaultTreeNode &node);
