// The editor's fault-tree document written as a model in the Open-PSA Model Exchange Format.
#include "mefwriter.h"

#include <optional>
#include <vector>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSet>
#include <QStringList>

#include "conversioncancel.h"
#include "cyclepath.h"
#include "faulttreedocument.h"
#include "mefexpression.h"
#include "mefnames.h"
#include "reliabilitymath.h"
#include "xmlelementtree.h"

namespace {

// The import's bounds, which a model written here must keep.
constexpr qsizetype kMaxElements = 1000000;
constexpr qsizetype kMaxTextLength = 65536;

using MefNames::escaped;
using MefNames::identifier;
using MefNames::isIdentifier;
using MefNames::xmlCharacters;

// The values index the tag table in Writer::reference(), so their order and that table must change
// together.
enum class Role { BasicEvent, HouseEvent, Gate };

QByteArray number(double value)
{
    // The shortest digits that read back as the same double, so 0.1 is written as 0.1 and no
    // precision is lost.
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

class Writer
{
public:
    explicit Writer(CancelCheck &cancel) : cancel(cancel) { }

    // The model, or empty with `error` set for a document the import would refuse.
    QByteArray write(const std::vector<FaultTreeNode *> &nodes, const QJsonArray &parameters);
    QString error;

private:
    void line(int indent, const QByteArray &text);
    void floatValue(int indent, double value) { line(indent, "<float value=\"" + number(value) + "\"/>"); }
    void label(int indent, const FaultTreeNode &node);
    // The document's own name of a node whose model name had to differ, so that reading gives it back.
    void originalName(int indent, int index);
    void reference(int indent, const FaultTreeNode &child);
    void formula(int indent, const FaultTreeNode &node);
    void constant(int indent, bool value)
    {
        line(indent, QByteArray("<constant value=\"") + (value ? "true" : "false") + "\"/>");
    }
    bool deviate(int indent, const FaultTreeNode &node);
    QString unique(const QString &wanted);
    // Each node's role and model name, each event's from the node of its serial that comes first in `order`.
    void assignNames(const std::vector<FaultTreeNode *> &nodes, const std::vector<int> &order);

    std::vector<Role> roles;
    // By document index, the model's name of each node: its event's (eventSn) for an event, its own for any
    // other.
    std::vector<QString> names;
    std::vector<QString> originals;
    QSet<QString> taken;
    // The nodes defining an event, in the order they are reached, and the gates, in document order.
    std::vector<int> definingEvents;
    std::vector<int> gates;
    QByteArray out;
    // Steps at each node visited and each line written.
    CancelCheck &cancel;
};

void Writer::line(int indent, const QByteArray &text)
{
    cancel.step();
    out += QByteArray(indent * 2, ' ');
    out += text;
    out += '\n';
}

void Writer::label(int indent, const FaultTreeNode &node)
{
    const QString description = listedDescription(node);
    if (description.size() > kMaxTextLength && error.isEmpty())
        error = QStringLiteral("text longer than %1 characters").arg(kMaxTextLength);
    if (!description.isEmpty())
        line(indent, "<label>" + escaped(description, false) + "</label>");
}

void Writer::originalName(int indent, int index)
{
    const QString &original = originals[std::size_t(index)];
    if (original == names[std::size_t(index)])
        return;
    line(indent, "<attributes>");
    line(indent + 1, "<attribute name=\"document-id\" value=\"" + escaped(original, true) + "\"/>");
    line(indent, "</attributes>");
}

void Writer::reference(int indent, const FaultTreeNode &child)
{
    static const char *const tags[] = {"basic-event", "house-event", "gate"};
    const std::size_t index = std::size_t(child.documentIndex);
    line(indent,
         QByteArray("<") + tags[int(roles[index])] + " name=\"" + escaped(names[index], true) + "\"/>");
}

void Writer::formula(int indent, const FaultTreeNode &node)
{
    const int n = int(node.children.size());
    // A gate the analyzer reads as a constant; its children keep it as their parent all the same, so none
    // of them becomes a top gate of its own.
    const auto fixed = [&](bool value) {
        if (n == 0)
            return constant(indent, value);
        line(indent, value ? "<or>" : "<and>");
        constant(indent + 1, value);
        for (const FaultTreeNode *child : node.children)
            reference(indent + 1, *child);
        line(indent, value ? "</or>" : "</and>");
    };
    QByteArray open;
    switch (node.kind) {
    case NodeKind::And:
        if (n == 0)
            return fixed(true);
        open = "and";
        break;
    case NodeKind::Or:
    case NodeKind::Xor:
        if (n == 0)
            return fixed(false);
        open = node.kind == NodeKind::Or ? "or" : "xor";
        break;
    case NodeKind::Not:
        if (n != 1)
            return fixed(false);
        open = "not";
        break;
    case NodeKind::Vote:
        if (node.k <= 0)
            return fixed(true);
        if (node.k > n)
            return fixed(false);
        open = "atleast min=\"" + QByteArray::number(node.k) + "\"";
        break;
    default:
        return fixed(false);
    }
    // One argument: the formula that passes it on.
    if (n == 1 && open != "not")
        open = "null";
    const QByteArray close = open.left(open.indexOf(' ') < 0 ? open.size() : open.indexOf(' '));
    line(indent, "<" + open + ">");
    for (const FaultTreeNode *child : node.children)
        reference(indent + 1, *child);
    line(indent, "</" + close + ">");
}

bool Writer::deviate(int indent, const FaultTreeNode &node)
{
    const QJsonObject distribution = node.distribution.toObject();
    if (distribution.isEmpty())
        return false;
    QString error;
    const double mean = Reliability::distributionMean(distribution, &error);
    // Read back, the deviate's mean is the event's probability: only a distribution that agrees is kept.
    if (!error.isEmpty() || mean != node.probability)
        return false;
    // The mean is what was checked against the probability, so a lognormal is written in the mean's form
    // even where a median stands beside it.
    QJsonObject written = distribution;
    written.remove(QStringLiteral("median"));
    return MefExpression::distributionXml(written, indent, out);
}

QString Writer::unique(const QString &wanted)
{
    const QString base = identifier(wanted);
    QString name = base;
    for (int n = 2; taken.contains(name); ++n)
        name = base + QLatin1Char('_') + QString::number(n);
    taken.insert(name);
    return name;
}

// Nodes with the same eventSn are one event. As in the analysis, the one reached first from a top gate,
// depth first in edge order, gives its kind and data; then the nodes no top gate reaches, in order.
std::vector<int> reachOrder(const std::vector<FaultTreeNode *> &documentNodes,
                            const std::vector<bool> &usedAsChild, CancelCheck &cancel)
{
    const std::size_t count = documentNodes.size();
    std::vector<int> reachOrder;
    std::vector<bool> reached(count, false);
    for (std::size_t root = 0; root < count; ++root) {
        cancel.step();
        if (usedAsChild[root] || documentNodes[root]->isEvent())
            continue;
        std::vector<std::pair<int, std::size_t>> stack {{int(root), 0}};
        reached[root] = true;
        reachOrder.push_back(int(root));
        while (!stack.empty()) {
            cancel.step();
            const FaultTreeNode &node = *documentNodes[std::size_t(stack.back().first)];
            if (node.isEvent() || stack.back().second == node.children.size()) {
                stack.pop_back();
                continue;
            }
            const int child = node.children[stack.back().second++]->documentIndex;
            if (!reached[std::size_t(child)]) {
                reached[std::size_t(child)] = true;
                reachOrder.push_back(child);
                stack.emplace_back(child, 0);
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        cancel.step();
        if (!reached[i])
            reachOrder.push_back(int(i));
    }
    return reachOrder;
}

void Writer::assignNames(const std::vector<FaultTreeNode *> &documentNodes, const std::vector<int> &order)
{
    const std::size_t count = documentNodes.size();
    QHash<QString, int> eventBySerial;
    // Events, then gates, as they will be defined; the nodes that share a defining event's serial follow it.
    std::vector<int> defining;
    std::vector<std::pair<int, int>> sharing;
    for (int i : order) {
        cancel.step();
        const FaultTreeNode &node = *documentNodes[std::size_t(i)];
        if (!node.isEvent())
            continue;
        const QString serial = node.serial.isEmpty() ? node.id : node.serial;
        const auto found = eventBySerial.constFind(serial);
        if (found != eventBySerial.constEnd()) {
            sharing.emplace_back(i, *found);
            continue;
        }
        const double p = node.probability;
        roles[std::size_t(i)] = node.type == QLatin1String("house-event") && (p == 0 || p == 1)
            ? Role::HouseEvent
            : Role::BasicEvent;
        originals[std::size_t(i)] = serial;
        eventBySerial.insert(serial, i);
        definingEvents.push_back(i);
        defining.push_back(i);
    }
    for (std::size_t i = 0; i < count; ++i) {
        cancel.step();
        const FaultTreeNode &node = *documentNodes[i];
        if (node.isEvent())
            continue;
        // Anything the analyzer would not read as an event is a gate, possibly one that is always false.
        roles[i] = Role::Gate;
        originals[i] = node.id;
        gates.push_back(int(i));
        defining.push_back(int(i));
    }
    // Names that are identifiers already are kept; the others are made identifiers beside them.
    for (int i : defining) {
        cancel.step();
        const QString &original = originals[std::size_t(i)];
        if (identifier(original) == original && !taken.contains(original)) {
            names[std::size_t(i)] = original;
            taken.insert(original);
        }
    }
    for (int i : defining) {
        cancel.step();
        if (names[std::size_t(i)].isEmpty())
            names[std::size_t(i)] = unique(originals[std::size_t(i)]);
    }
    // The document's own name goes with a renamed node unless a model name or another node has it.
    QSet<QString> kept;
    for (int i : defining) {
        cancel.step();
        QString &original = originals[std::size_t(i)];
        if (original == names[std::size_t(i)] || taken.contains(original) || kept.contains(original))
            original = names[std::size_t(i)];
        else
            kept.insert(original);
    }
    for (const auto &[node, event] : sharing) {
        cancel.step();
        roles[std::size_t(node)] = roles[std::size_t(event)];
        names[std::size_t(node)] = names[std::size_t(event)];
    }
}

QByteArray Writer::write(const std::vector<FaultTreeNode *> &documentNodes, const QJsonArray &parameters)
{
    const std::size_t count = documentNodes.size();
    roles.assign(count, Role::Gate);
    names.assign(count, QString());
    originals.assign(count, QString());

    std::vector<bool> usedAsChild(count, false);
    for (const FaultTreeNode *node : documentNodes) {
        cancel.step();
        for (const FaultTreeNode *child : node->children)
            usedAsChild[std::size_t(child->documentIndex)] = true;
    }
    const std::vector<int> order = reachOrder(documentNodes, usedAsChild, cancel);
    assignNames(documentNodes, order);
    int roots = 0;
    QString rootName;
    for (int i : gates) {
        cancel.step();
        if (!usedAsChild[std::size_t(i)]
            && documentNodes[std::size_t(i)]->kindName.endsWith(QLatin1String("-gate"))) {
            ++roots;
            rootName = names[std::size_t(i)];
        }
    }

    // What the import refuses, refused here for the same reason: a probability outside [0, 1].
    for (int index : definingEvents) {
        cancel.step();
        const double p = documentNodes[std::size_t(index)]->probability;
        if (roles[std::size_t(index)] == Role::BasicEvent && !(p >= 0 && p <= 1)) {
            error = QStringLiteral("the probability %1 of basic event \"%2\" lies outside [0, 1]")
                        .arg(QString::fromLatin1(number(p)), names[std::size_t(index)]);
            return QByteArray();
        }
    }

    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opsa-mef>\n";
    line(1,
         "<define-fault-tree name=\"" + escaped(roots == 1 ? rootName : QStringLiteral("FaultTree"), true)
             + "\">");
    for (int index : gates) {
        cancel.step();
        const FaultTreeNode &node = *documentNodes[std::size_t(index)];
        line(2, "<define-gate name=\"" + escaped(names[std::size_t(index)], true) + "\">");
        label(3, node);
        originalName(3, index);
        formula(3, node);
        line(2, "</define-gate>");
    }
    line(1, "</define-fault-tree>");
    const QSet<QString> writable = MefExpression::writableParameters(parameters, isIdentifier);
    line(1, "<model-data>");
    for (int index : definingEvents) {
        cancel.step();
        const FaultTreeNode &node = *documentNodes[std::size_t(index)];
        const QByteArray name = escaped(names[std::size_t(index)], true);
        if (roles[std::size_t(index)] == Role::HouseEvent) {
            line(2, "<define-house-event name=\"" + name + "\">");
            label(3, node);
            originalName(3, index);
            constant(3, node.probability == 1);
            line(2, "</define-house-event>");
            continue;
        }
        line(2, "<define-basic-event name=\"" + name + "\">");
        label(3, node);
        originalName(3, index);
        if (!(MefExpression::namesOnly(node.expression, writable)
              && MefExpression::toXml(node.expression, 3, out))
            && !deviate(3, node))
            floatValue(3, node.probability);
        line(2, "</define-basic-event>");
    }
    // The parameters the model can define, each name once; an event whose expression names another keeps
    // its probability alone.
    QSet<QString> defined;
    for (const QJsonValue &entry : parameters) {
        cancel.step();
        const QJsonObject parameter = entry.toObject();
        const QString name = parameter.value(QStringLiteral("name")).toString();
        if (!writable.contains(name) || defined.contains(name))
            continue;
        QByteArray body;
        // As the reader takes them: a value before a distribution before an expression.
        const bool written = !parameter.contains(QStringLiteral("value"))
                && parameter.contains(QStringLiteral("distribution"))
            ? MefExpression::distributionXml(parameter.value(QStringLiteral("distribution")).toObject(), 3,
                                             body)
            : MefExpression::toXml(parameter.contains(QStringLiteral("value"))
                                       ? parameter.value(QStringLiteral("value"))
                                       : parameter.value(QStringLiteral("expression")),
                                   3, body);
        if (!written)
            continue;
        defined.insert(name);
        line(2, "<define-parameter name=\"" + escaped(name, true) + "\">");
        out += body;
        line(2, "</define-parameter>");
    }
    line(1, "</model-data>");
    out += "</opsa-mef>\n";
    if (!error.isEmpty())
        return QByteArray();
    // The import's bounds on a model: elements (each start tag; the declaration and end tags are none).
    const qsizetype elements = out.count('<') - out.count("</") - 1;
    if (elements > kMaxElements) {
        error = QStringLiteral("more than %1 elements").arg(kMaxElements);
        return QByteArray();
    }
    return out;
}

MefExport failure(const QString &what)
{
    MefExport result;
    result.error = QStringLiteral("Invalid document: %1").arg(what);
    return result;
}

// A name the model must hold, refused when XML cannot hold it: every node's id and event name, a node
// replaced by a later one of the same id included.
std::optional<MefExport> unwritableName(const QJsonArray &nodes, CancelCheck &cancel)
{
    for (const QJsonValue &value : nodes) {
        cancel.step();
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        const QJsonObject data = object.value(QStringLiteral("data")).toObject();
        for (const QString &name : {id, data.value(QStringLiteral("eventSn")).toString()}) {
            const int invalid = invalidCharacter(name);
            if (invalid >= 0)
                return failure(
                    QStringLiteral("the name \"%1\" holds the character U+%2, which XML 1.0 cannot hold")
                        .arg(xmlCharacters(name),
                             QString::number(invalid, 16).toUpper().rightJustified(4, QLatin1Char('0'))));
        }
    }
    return std::nullopt;
}

// A cycle through gates, as the import names it: the ids from the first node on it back to that node.
std::optional<MefExport> cycle(const std::vector<FaultTreeNode *> &nodes, CancelCheck &cancel)
{
    std::vector<char> state(nodes.size(), 0);
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        if (state[start] != 0)
            continue;
        std::vector<std::pair<int, std::size_t>> stack {{int(start), 0}};
        state[start] = 1;
        while (!stack.empty()) {
            cancel.step();
            const FaultTreeNode &node = *nodes[std::size_t(stack.back().first)];
            if (node.isEvent() || stack.back().second == node.children.size()) {
                state[std::size_t(stack.back().first)] = 2;
                stack.pop_back();
                continue;
            }
            const int child = node.children[stack.back().second++]->documentIndex;
            if (state[std::size_t(child)] == 1)
                return failure(QStringLiteral("cycle: %1").arg(cyclePath(stack, child, [&](int n) {
                    return nodes[std::size_t(n)]->id;
                })));
            if (state[std::size_t(child)] == 0) {
                state[std::size_t(child)] = 1;
                stack.emplace_back(child, 0);
            }
        }
    }
    return std::nullopt;
}

MefExport convert(const QJsonObject &document, CancelCheck &cancel)
{
    // The envelopes and the lenient reading of the analyzer.
    const DocumentArrays arrays = documentArrays(QJsonDocument(document));
    if (std::optional<MefExport> refused = unwritableName(arrays.nodes, cancel))
        return *refused;
    FaultTreeDocument tree;
    tree.parse(arrays, [&] { cancel.now(); });
    if (tree.isEmpty())
        return failure(QStringLiteral("the document has no nodes"));
    if (std::optional<MefExport> refused = cycle(tree.inDocumentOrder(), cancel))
        return *refused;
    Writer writer(cancel);
    MefExport result;
    result.xml = writer.write(tree.inDocumentOrder(), arrays.parameters.toArray());
    if (!writer.error.isEmpty())
        return failure(writer.error);
    result.ok = true;
    return result;
}

} // namespace

MefExport writeMef(const QByteArray &document, const std::atomic<bool> *cancel)
{
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError)
        return failure(QStringLiteral("JSON parsing failed: %1").arg(error.errorString()));
    return writeMef(parsed.object(), cancel);
}

MefExport writeMef(const QJsonObject &document, const std::atomic<bool> *cancel)
{
    CancelCheck check(cancel);
    try {
        check.now();
        return convert(document, check);
    } catch (const ConversionCancelled &) {
        MefExport result;
        result.cancelled = true;
        return result;
    }
}
