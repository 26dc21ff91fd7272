// The fault-tree document as the editor posts it: typed nodes, parent-to-child edges and the top event, read
// by one set of lenient rules for the engine, the model writer and the tool, and options put into it.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// What a node computes. Events are recognised from "type" alone; a gate's kind comes from its kind name.
enum class NodeKind : std::uint8_t {
    Event,
    // "and-gate", and "inhibit-gate", whose condition is one more operand of the conjunction.
    And,
    Or,
    Not,
    Xor,
    Vote,
    // Any other kind: constant false, with a warning where it is encoded.
    Unsupported,
};

// One accepted node, its data read once by the lenient rules below.
struct FaultTreeNode {
    QString id;
    QString type;
    // The gate kind as spelled: data "logicGate" when non-empty, else "type". Events list this too.
    QString kindName;
    NodeKind kind = NodeKind::Unsupported;
    // The event's identity: data "eventSn" when it is a string, else the id.
    QString serial;
    // Data "eventDescription" when it is a string.
    std::optional<QString> description;
    // Data "unavailability" when it is a number, else 0.
    double probability = 0.0;
    // Data "k" as an integer, else 1.
    int k = 1;
    // Data "distribution" as it stands, read only by an uncertainty analysis; undefined when absent.
    QJsonValue distribution = QJsonValue(QJsonValue::Undefined);
    // Data "expression" as it stands, read only by the analyses that evaluate the model's expressions.
    QJsonValue expression = QJsonValue(QJsonValue::Undefined);
    // Can be the top event: "type" or data "logicGate" ends in "-gate".
    bool gateLike = false;
    // Targets of the node's edges in the order of the "edges" array, duplicates included.
    std::vector<FaultTreeNode *> children;
    // Position in id order, so per-analysis tables can be flat arrays.
    int index = 0;
    // Position in document order: where the node's id first stands among the distinct ids.
    int documentIndex = 0;

    bool isEvent() const { return kind == NodeKind::Event; }
    // NOT and XOR are the kinds whose function may fall as an input rises.
    bool breaksMonotonicity() const { return kind == NodeKind::Not || kind == NodeKind::Xor; }
};

// The lenient reading rules: a key that is missing or of another type takes its default.
QString readSerial(const QJsonObject &data, const QString &id);
std::optional<QString> readDescription(const QJsonObject &data);
double readUnavailability(const QJsonObject &data);
// Data "k" when it is an integral number in the 32-bit range; a gate without one is read as needing 1.
std::optional<int> readVoteThreshold(const QJsonObject &data);
QString readKindName(const QString &type, const QJsonObject &data);
bool isEventType(const QString &type);
NodeKind readKind(const QString &type, const QString &kindName);

// An event's description in its record: its own, else its serial.
inline QString recordDescription(const FaultTreeNode &node)
{
    return node.description.value_or(node.serial);
}
// A node's description in the event-probability list: its own, else empty.
inline QString listedDescription(const FaultTreeNode &node)
{
    return node.description.value_or(QString());
}

// The two arrays of a document, after choosing its envelope: a "data" string holding the document as
// JSON text, or "nodes" and "edges" at the top level.
struct DocumentArrays {
    QJsonArray nodes;
    QJsonArray edges;
    // The "options" member of the object holding the arrays; undefined when it has none.
    QJsonValue options = QJsonValue(QJsonValue::Undefined);
    // The "parameters" and "missionTime" members beside them, as they stand; undefined when absent.
    QJsonValue parameters = QJsonValue(QJsonValue::Undefined);
    QJsonValue missionTime = QJsonValue(QJsonValue::Undefined);
};

DocumentArrays documentArrays(const QJsonDocument &document);

// The document (JSON text) with its "options" member set to `options`, in the object that holds the nodes
// and edges: inside the "data" text when the document comes in that envelope, which is written compact
// again. A document without that object, or not JSON, is given back as it is.
QByteArray documentWithOptions(const QByteArray &document, const QJsonValue &options);

// What the lenient reading did to one part of the document. Diagnostics never change the answer: a tool
// shows them to the engineer, and a strict request is refused with them.
struct DocumentDiagnostic {
    enum class Kind : std::uint8_t {
        NodeWithoutId,
        DuplicateId,
        EdgeToUndefinedNode,
        UnknownType,
        ProbabilityMissing,
        ProbabilityOutOfRange,
        VoteThresholdDefaulted,
        VoteThresholdOutOfRange,
        NotUnderTop,
    };
    Kind kind;
    // One line in English naming the node or edge and what was done, e.g. "edge G1 -> X: no node X; the
    // edge is dropped".
    QString text;
};

class FaultTreeDocument
{
public:
    // At most this many diagnostics are kept; the count goes on beyond it.
    static constexpr std::size_t kMostDiagnostics = 1000;

    // Lenient: elements without a usable id and edges naming unknown ids are skipped; a later node with
    // the same id replaces the earlier one. `checkpoint`, where given, is called every few thousand
    // elements and may throw to stop the reading.
    void parse(const DocumentArrays &arrays, const std::function<void()> &checkpoint = {});
    // The one gate no edge points to; null when there is none. Throws when there are several.
    FaultTreeNode *findTopEvent() const;
    // Adds a diagnostic for every node that is not `top` and not below it, in id order.
    void noteNodesNotUnder(const FaultTreeNode &top);

    // What parse() (and noteNodesNotUnder) found, in document order: the first kMostDiagnostics, and how
    // many there were in all.
    const std::vector<DocumentDiagnostic> &diagnostics() const { return notes; }
    std::size_t diagnosticCount() const { return noteCount; }

    bool isEmpty() const { return nodes.empty(); }
    // Ordered by id (UTF-16 code units), the order of every walk over all nodes.
    const std::map<QString, std::unique_ptr<FaultTreeNode>> &byId() const { return nodes; }
    const std::vector<FaultTreeNode *> &inIdOrder() const { return ordered; }
    // Ordered by where each id first stands in the "nodes" array, the order a writer keeps.
    const std::vector<FaultTreeNode *> &inDocumentOrder() const { return documentOrdered; }
    // No element of the array, kept or skipped, has the "type" "not-gate" or "xor-gate"; "logicGate" and
    // reachability do not count.
    bool monotoneByType() const { return typesMonotone; }
    // The document's "parameters" and "missionTime", as they stand.
    const QJsonValue &parameters() const { return parameterList; }
    const QJsonValue &missionTime() const { return missionTimeValue; }

private:
    // Keeps the diagnostic `text()` makes, while fewer than kMostDiagnostics are kept; counts it always.
    template<typename Text> void note(DocumentDiagnostic::Kind kind, const Text &text);
    void noteData(const FaultTreeNode &node, const QJsonObject &data);

    std::map<QString, std::unique_ptr<FaultTreeNode>> nodes;
    std::vector<DocumentDiagnostic> notes;
    std::size_t noteCount = 0;
    std::vector<FaultTreeNode *> ordered;
    std::vector<FaultTreeNode *> documentOrdered;
    bool typesMonotone = true;
    QJsonValue parameterList;
    QJsonValue missionTimeValue;
};
