// The document read leniently, with a diagnostic for each repair, and options put into its envelope.
#include "faulttreedocument.h"

#include "analysiserror.h"

#include <QHash>
#include <QJsonValue>
#include <QLocale>

#include <climits>
#include <cmath>
#include <stdexcept>

namespace {

// Turns the editor's JSON into a graph of nodes that point at their children. documentArrays picks
// the envelope and yields what parse takes; parse creates the nodes, links them by the edges and
// then numbers them, with the free read functions supplying the field rules and note gathering
// what was repaired. The map owns the nodes, while the two vectors and the children lists hold
// bare pointers into it that last until the next parse. findTopEvent and noteNodesNotUnder use the
// numbers as table indexes, so they rely on a finished parse.
QString stringOf(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString();
}

// Which envelope a document comes in: a "data" string holding the document as JSON text, else "nodes" at
// the top level, else none.
enum class Envelope { Text, Plain, None };

// A "data" string wins even when "nodes" stands beside it, and its text is not looked at here: if
// it turns out not to be JSON, the callers do not fall back to the top level.
Envelope envelopeOf(const QJsonObject &top)
{
    if (top.value(QStringLiteral("data")).isString())
        return Envelope::Text;
    return top.contains(QStringLiteral("nodes")) ? Envelope::Plain : Envelope::None;
}

// The document that the "data" text holds, or nothing when the text is not JSON.
std::optional<QJsonDocument> innerDocument(const QJsonObject &top)
{
    QJsonParseError error;
    const QJsonDocument inner
        = QJsonDocument::fromJson(top.value(QStringLiteral("data")).toString().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return inner;
}

} // namespace

// Reports no error: without a usable envelope the arrays come back empty and the other members
// undefined, which parse then reads as an empty document.
DocumentArrays documentArrays(const QJsonDocument &document)
{
    const QJsonObject top = document.object();
    DocumentArrays arrays;
    QJsonObject holder;
    switch (envelopeOf(top)) {
    case Envelope::Text: {
        const std::optional<QJsonDocument> inner = innerDocument(top);
        if (!inner)
            return arrays;
        holder = inner->object();
        break;
    }
    case Envelope::Plain:
        holder = top;
        break;
    case Envelope::None:
        return arrays;
    }
    // A missing member or one of another type becomes an empty array here, whereas the three
    // values below keep their type for their own readers to judge.
    arrays.nodes = holder.value(QStringLiteral("nodes")).toArray();
    arrays.edges = holder.value(QStringLiteral("edges")).toArray();
    arrays.options = holder.value(QStringLiteral("options"));
    arrays.parameters = holder.value(QStringLiteral("parameters"));
    arrays.missionTime = holder.value(QStringLiteral("missionTime"));
    return arrays;
}

// Replaces an "options" member that is already there; an undefined `options` removes it, as
// QJsonObject::insert does. On success the text is written anew, so spacing and key order may
// differ from the input even where the content does not.
QByteArray documentWithOptions(const QByteArray &document, const QJsonValue &options)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(document);
    if (!parsed.isObject())
        return document;
    QJsonObject top = parsed.object();
    switch (envelopeOf(top)) {
    case Envelope::Text: {
        const std::optional<QJsonDocument> inner = innerDocument(top);
        // The text can be valid JSON and still be an array, which has no place for a member.
        if (!inner || !inner->isObject())
            return document;
        QJsonObject object = inner->object();
        object.insert(QStringLiteral("options"), options);
        // Goes back as a string, not as a nested object, because envelopeOf recognises this
        // envelope by the string type.
        top.insert(QStringLiteral("data"),
                   QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        break;
    }
    case Envelope::Plain:
        top.insert(QStringLiteral("options"), options);
        break;
    case Envelope::None:
        return document;
    }
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

// Only the type decides: an empty "eventSn" string is kept as the serial and does not fall back to
// the id.
QString readSerial(const QJsonObject &data, const QString &id)
{
    const QJsonValue sn = data.value(QStringLiteral("eventSn"));
    return sn.isString() ? sn.toString() : id;
}

// Keeps "absent" apart from "empty": recordDescription puts the serial in place of an absent
// description but leaves an empty one empty.
std::optional<QString> readDescription(const QJsonObject &data)
{
    const QJsonValue description = data.value(QStringLiteral("eventDescription"));
    if (!description.isString())
        return std::nullopt;
    return description.toString();
}

// Does no range check: 1.5 is returned as 1.5, and noteData reports it.
double readUnavailability(const QJsonObject &data)
{
    const QJsonValue unavailability = data.value(QStringLiteral("unavailability"));
    return unavailability.isDouble() ? unavailability.toDouble() : 0.0;
}

std::optional<int> readVoteThreshold(const QJsonObject &data)
{
    const QJsonValue k = data.value(QStringLiteral("k"));
    if (!k.isDouble())
        return std::nullopt;
    const double value = k.toDouble();
    // The range is tested before the cast, since converting a double outside int is undefined. 2.0
    // passes as 2 and 2.5 is refused; 0 and negative numbers pass, and parse compares them with
    // the number of inputs.
    if (!(value >= double(INT_MIN) && value <= double(INT_MAX)) || value != std::floor(value))
        return std::nullopt;
    return int(value);
}

QString readKindName(const QString &type, const QJsonObject &data)
{
    const QString logicGate = stringOf(data, QStringLiteral("logicGate"));
    return logicGate.isEmpty() ? type : logicGate;
}

bool isEventType(const QString &type)
{
    return type == QLatin1String("basic-event") || type == QLatin1String("conditional-event")
        || type == QLatin1String("house-event") || type == QLatin1String("undeveloped-event");
}

// The event test comes first, so a "basic-event" whose "logicGate" says "or-gate" is still an
// event. Names must match exactly, including case.
NodeKind readKind(const QString &type, const QString &kindName)
{
    if (isEventType(type))
        return NodeKind::Event;
    if (kindName == QLatin1String("and-gate") || kindName == QLatin1String("inhibit-gate"))
        return NodeKind::And;
    if (kindName == QLatin1String("or-gate"))
        return NodeKind::Or;
    if (kindName == QLatin1String("not-gate"))
        return NodeKind::Not;
    if (kindName == QLatin1String("xor-gate"))
        return NodeKind::Xor;
    if (kindName == QLatin1String("vote-gate"))
        return NodeKind::Vote;
    return NodeKind::Unsupported;
}

template<typename Text> void FaultTreeDocument::note(DocumentDiagnostic::Kind kind, const Text &text)
{
    // `text` is called only for a diagnostic that is kept, so a document with a million faults
    // formats 1000 strings and merely counts the rest.
    if (notes.size() < kMostDiagnostics)
        notes.push_back({kind, text()});
    ++noteCount;
}

// What lenient reading makes of one node's data, said where it differs from what the data says.
void FaultTreeDocument::noteData(const FaultTreeNode &node, const QJsonObject &data)
{
    using Kind = DocumentDiagnostic::Kind;
    if (node.kind == NodeKind::Unsupported)
        note(Kind::UnknownType, [&] {
            return QStringLiteral("node %1: unknown type \"%2\"; read as constant false")
                .arg(node.id, node.kindName);
        });
    if (node.isEvent()) {
        const QJsonValue unavailability = data.value(QStringLiteral("unavailability"));
        // Looks at the raw value because node.probability is 0 both for a missing number and for a
        // given 0.
        if (!unavailability.isDouble())
            note(Kind::ProbabilityMissing,
                 [&] { return QStringLiteral("event %1: no unavailability; read as 0").arg(node.id); });
        else if (!(node.probability >= 0.0 && node.probability <= 1.0))
            note(Kind::ProbabilityOutOfRange, [&] {
                return QStringLiteral("event %1: unavailability %2 is outside [0, 1]; used as it is")
                    .arg(node.id)
                    .arg(QString::number(node.probability, 'g', QLocale::FloatingPointShortest));
            });
    }
    if (node.kind == NodeKind::Vote) {
        // Reads "k" again because node.k already holds the default 1 and cannot tell it from a
        // given 1.
        if (!readVoteThreshold(data))
            note(Kind::VoteThresholdDefaulted, [&] {
                return QStringLiteral("vote gate %1: no integral k; read as 1 (any one input)").arg(node.id);
            });
    }
}

// Works in three steps whose order matters: nodes first, so that an edge may name any of them;
// then edges; then the numbering and the vote check, which needs the final input counts. Clearing
// the map destroys the nodes of an earlier parse, so pointers taken from it end here. If
// `checkpoint` throws, the map may be partly filled while both ordered lists are still empty.
void FaultTreeDocument::parse(const DocumentArrays &arrays, const std::function<void()> &checkpoint)
{
    using Kind = DocumentDiagnostic::Kind;
    nodes.clear();
    ordered.clear();
    documentOrdered.clear();
    notes.clear();
    noteCount = 0;
    typesMonotone = true;
    // Counts skipped elements too, so the message for a node without id gives its true place in
    // the list, starting from 1.
    qsizetype position = -1;
    parameterList = arrays.parameters;
    missionTimeValue = arrays.missionTime;
    constexpr qsizetype kElementsPerCheck = 4096;
    qsizetype read = 0;
    // One counter runs through both arrays: with 3000 nodes and 3000 edges the first call comes at
    // the 1096th edge.
    const auto check = [&] {
        if (checkpoint && ++read % kElementsPerCheck == 0)
            checkpoint();
    };
    for (const QJsonValue &element : arrays.nodes) {
        check();
        ++position;
        const QJsonObject object = element.toObject();
        const QString type = stringOf(object, QStringLiteral("type"));
        // Stands ahead of the id test because skipped elements count as well; below the `continue`
        // it would miss them.
        if (type == QLatin1String("not-gate") || type == QLatin1String("xor-gate"))
            typesMonotone = false;
        QString id = stringOf(object, QStringLiteral("id"));
        if (id.isEmpty()) {
            note(Kind::NodeWithoutId,
                 [&] { return QStringLiteral("node %1 of the list: no id; skipped").arg(position + 1); });
            continue;
        }
        // One search serves twice: it finds an earlier node with this id, or else the place where
        // the new one is inserted.
        const auto slot = nodes.lower_bound(id);
        const bool again = slot != nodes.end() && slot->first == id;
        if (again)
            note(Kind::DuplicateId,
                 [&] { return QStringLiteral("node %1: defined again; the later one is used").arg(id); });
        const QJsonObject data = object.value(QStringLiteral("data")).toObject();
        auto node = std::make_unique<FaultTreeNode>();
        // The map's size before insertion is the next free number, and a replacement inherits the
        // old one. For ids A, B, A the later A keeps 0 and B has 1, so the numbers run from 0
        // without gaps, as documentOrdered requires.
        node->documentIndex = again ? slot->second->documentIndex : int(nodes.size());
        node->id = id;
        node->type = type;
        node->kindName = readKindName(type, data);
        node->kind = readKind(type, node->kindName);
        node->serial = readSerial(data, id);
        node->description = readDescription(data);
        node->probability = readUnavailability(data);
        node->k = readVoteThreshold(data).value_or(1);
        node->distribution = data.value(QStringLiteral("distribution"));
        node->expression = data.value(QStringLiteral("expression"));
        // Independent of `kind`: a type such as "foo-gate" is Unsupported yet can still be the
        // top.
        node->gateLike = type.endsWith(QLatin1String("-gate"))
            || stringOf(data, QStringLiteral("logicGate")).endsWith(QLatin1String("-gate"));
        noteData(*node, data);
        // The earlier node is destroyed here. No edge has been read yet, so no children list
        // points at it.
        if (again)
            slot->second = std::move(node);
        else
            nodes.emplace_hint(slot, id, std::move(node));
    }
    // Edges name their nodes by id in any order: found by hash, not by the ordered map's comparisons.
    QHash<QString, FaultTreeNode *> byIdHash;
    byIdHash.reserve(qsizetype(nodes.size()));
    for (const auto &entry : nodes)
        byIdHash.insert(entry.first, entry.second.get());
    for (const QJsonValue &element : arrays.edges) {
        check();
        const QJsonObject object = element.toObject();
        const QString sourceId = stringOf(object, QStringLiteral("source"));
        const QString targetId = stringOf(object, QStringLiteral("target"));
        // value() gives null for an unknown id. An edge without a "source" or "target" looks up
        // the empty string, which is never an id here because such nodes were skipped.
        FaultTreeNode *const source = byIdHash.value(sourceId);
        FaultTreeNode *const target = byIdHash.value(targetId);
        if (!source || !target) {
            note(Kind::EdgeToUndefinedNode, [&] {
                // When both ends are unknown, the message names the source.
                return QStringLiteral("edge %1 -> %2: no node %3; the edge is dropped")
                    .arg(sourceId, targetId, source ? targetId : sourceId);
            });
            continue;
        }
        // A repeated edge adds the child again, so it counts as a further input of a vote gate.
        source->children.push_back(target);
    }
    ordered.reserve(nodes.size());
    // Sized in advance because the walk below goes in id order and fills these slots out of
    // sequence.
    documentOrdered.assign(nodes.size(), nullptr);
    for (const auto &entry : nodes) {
        // The map is sorted, so the running size is the position in id order: G1 listed before E1
        // has documentIndex 0 but index 1.
        entry.second->index = int(ordered.size());
        ordered.push_back(entry.second.get());
        documentOrdered[std::size_t(entry.second->documentIndex)] = entry.second.get();
        const FaultTreeNode &node = *entry.second;
        // k < 1 is tested first, so a negative k never reaches the unsigned cast. The node keeps
        // its k; a vote gate with no inputs is noted whatever its k.
        if (node.kind == NodeKind::Vote && (node.k < 1 || std::size_t(node.k) > node.children.size()))
            note(Kind::VoteThresholdOutOfRange, [&] {
                return QStringLiteral("vote gate %1: k = %2 with %3 inputs")
                    .arg(node.id)
                    .arg(node.k)
                    .arg(node.children.size());
            });
    }
}

// `top` must belong to this document's latest parse, since its index addresses the table. The
// notes are added to those of parse, so a second call would add them again.
void FaultTreeDocument::noteNodesNotUnder(const FaultTreeNode &top)
{
    std::vector<bool> under(ordered.size(), false);
    std::vector<const FaultTreeNode *> pending {&top};
    under[top.index] = true;
    while (!pending.empty()) {
        const FaultTreeNode *node = pending.back();
        pending.pop_back();
        for (const FaultTreeNode *child : node->children) {
            // Marked when pushed, not when popped, so each node enters the stack at most once and
            // the walk ends even if the edges form a cycle.
            if (!under[child->index]) {
                under[child->index] = true;
                pending.push_back(child);
            }
        }
    }
    // A second walk over the ordered list gives the notes in id order, which the stack's order
    // would not.
    for (const FaultTreeNode *node : ordered) {
        if (!under[node->index])
            note(DocumentDiagnostic::Kind::NotUnderTop, [&] {
                return QStringLiteral("%1 %2: not under the top gate %3")
                    .arg(node->isEvent() ? QStringLiteral("event") : QStringLiteral("node"), node->id,
                         top.id);
            });
    }
}

// First marks each node that some edge points to, then looks for a gate-like node left unmarked.
// Gates that form a closed cycle are all marked, so G1 -> G2 -> G1 alone gives null, not an error.
FaultTreeNode *FaultTreeDocument::findTopEvent() const
{
    std::vector<bool> isChild(ordered.size(), false);
    for (const FaultTreeNode *node : ordered) {
        for (const FaultTreeNode *child : node->children)
            isChild[child->index] = true;
    }
    FaultTreeNode *top = nullptr;
    for (FaultTreeNode *node : ordered) {
        // An unconnected event is passed over unless it is gate-like, so it does not compete with
        // the real top.
        if (isChild[node->index] || !node->gateLike)
            continue;
        if (top)
            throw AnalysisError("Multiple top events found.");
        top = node;
    }
    return top;
}
