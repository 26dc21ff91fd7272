// The editor's fault-tree document written as a model in the Open-PSA Model Exchange Format.
#include "mefwriter.h"

#include <climits>
#include <cmath>
#include <vector>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSet>
#include <QStringList>

#include "conversioncancel.h"
#include "cyclepath.h"
#include "mefexpression.h"
#include "reliabilitymath.h"

namespace {

// The import's bounds, which a model written here must keep.
constexpr qsizetype kMaxElements = 1000000;
constexpr qsizetype kMaxTextLength = 65536;

struct DocumentNode {
    QString id;
    QString type;
    QJsonObject data;
    std::vector<int> children;
};

enum class Role { BasicEvent, HouseEvent, Gate };

bool isEventType(const QString &type)
{
    return type == QLatin1String("basic-event") || type == QLatin1String("conditional-event")
        || type == QLatin1String("house-event") || type == QLatin1String("undeveloped-event");
}

QString gateKind(const DocumentNode &node)
{
    const QString logicGate = node.data.value(QStringLiteral("logicGate")).toString();
    return logicGate.isEmpty() ? node.type : logicGate;
}

double unavailability(const DocumentNode &node)
{
    return node.data.value(QStringLiteral("unavailability")).toDouble(0.0);
}

// The analyzer's reading of "k": an integer in the 32-bit range, else 1.
int voteThreshold(const DocumentNode &node)
{
    const QJsonValue value = node.data.value(QStringLiteral("k"));
    if (!value.isDouble())
        return 1;
    const double k = value.toDouble();
    if (!(k >= double(INT_MIN) && k <= double(INT_MAX)) || k != std::floor(k))
        return 1;
    return int(k);
}

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// The first character of the text that XML 1.0 cannot hold, -1 for none.
int invalidCharacter(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate() || u == 0xFFFE || u == 0xFFFF
                 || (u < 0x20 && u != 0x9 && u != 0xA && u != 0xD))
            return int(u);
    }
    return -1;
}

// The text with every character XML 1.0 cannot hold replaced; only free text (labels) may need it, since
// an id or event name holding one refuses the document.
QString xmlCharacters(const QString &text)
{
    if (invalidCharacter(text) < 0)
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else {
            out += invalidCharacter(QString(c)) >= 0 ? QChar(0xFFFD) : c;
        }
    }
    return out;
}

// A letter beyond ASCII that every XML 1.0 name may start with.
bool isNameLetter(QChar c)
{
    const char16_t u = c.unicode();
    const bool inRanges = (u >= 0xC0 && u <= 0xD6) || (u >= 0xD8 && u <= 0xF6) || (u >= 0xF8 && u <= 0x2FF)
        || (u >= 0x370 && u <= 0x37D) || (u >= 0x37F && u <= 0x1FFF) || (u >= 0x2070 && u <= 0x218F)
        || (u >= 0x2C00 && u <= 0x2FEF) || (u >= 0x3001 && u <= 0xD7FF) || (u >= 0xF900 && u <= 0xFDCF)
        || (u >= 0xFDF0 && u <= 0xFFFD);
    return inRanges && c.isLetter();
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isNameCharacter(QChar c)
{
    return isAsciiLetter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_')
        || isNameLetter(c);
}

// Whether the text is an identifier of the format as this writer spells them.
bool isIdentifier(const QString &text)
{
    if (text.isEmpty()
        || !(isAsciiLetter(text.at(0)) || text.at(0) == QLatin1Char('_') || isNameLetter(text.at(0))))
        return false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('-') ? i + 1 == text.size() || !isNameCharacter(text.at(i + 1))
                                  : !isNameCharacter(c))
            return false;
    }
    return true;
}

// The text made an identifier of the format, which other readers take as a name: letters, digits, '_' and
// single inner hyphens, starting with a letter or '_'. Anything else ('.', the path separator, '/',
// brackets, blanks) becomes '_'.
QString identifier(const QString &text)
{
    if (isIdentifier(text))
        return text;
    QString out;
    out.reserve(text.size() + 1);
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        out += isAsciiLetter(c) || digit || c == QLatin1Char('_') || c == QLatin1Char('-') || isNameLetter(c)
            ? c
            : QLatin1Char('_');
    }
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i) == QLatin1Char('-')
            && (i == 0 || i + 1 == out.size() || out.at(i - 1) == QLatin1Char('-')
                || out.at(i + 1) == QLatin1Char('-')))
            out[i] = QLatin1Char('_');
    }
    if (out.isEmpty()
        || !(isAsciiLetter(out.at(0)) || out.at(0) == QLatin1Char('_') || isNameLetter(out.at(0))))
        out.prepend(QLatin1Char('_'));
    return out;
}

// Text as XML 1.0 holds it: markup characters escaped, and in an attribute the white space it would
// otherwise fold.
QByteArray escaped(const QString &text, bool attribute)
{
    const QString clean = xmlCharacters(text);
    QString out;
    out.reserve(clean.size());
    for (const QChar c : clean) {
        const char16_t u = c.unicode();
        if (u == '&')
            out += QLatin1String("&amp;");
        else if (u == '<')
            out += QLatin1String("&lt;");
        else if (u == '>')
            out += QLatin1String("&gt;");
        else if (u == '"' && attribute)
            out += QLatin1String("&quot;");
        else if (u == 0xD || (attribute && (u == 0x9 || u == 0xA)))
            out += QStringLiteral("&#%1;").arg(int(u));
        else
            out += c;
    }
    return out.toUtf8();
}

class Writer
{
public:
    explicit Writer(CancelCheck &cancel) : cancel(cancel) { }

    // The model, or empty with `error` set for a document the import would refuse.
    QByteArray write(const std::vector<DocumentNode> &nodes, const QJsonArray &parameters);
    QString error;

private:
    void line(int indent, const QByteArray &text);
    void floatValue(int indent, double value) { line(indent, "<float value=\"" + number(value) + "\"/>"); }
    void label(int indent, const DocumentNode &node);
    // The document's own name of a node whose model name had to differ, so that reading gives it back.
    void originalName(int indent, int index);
    void reference(int indent, int child);
    void formula(int indent, const DocumentNode &node);
    void constant(int indent, bool value)
    {
        line(indent, QByteArray("<constant value=\"") + (value ? "true" : "false") + "\"/>");
    }
    bool deviate(int indent, const DocumentNode &node);
    QString unique(const QString &wanted);

    const std::vector<DocumentNode> *nodes = nullptr;
    std::vector<Role> roles;
    // The model's name of each node: its event's (eventSn) for an event, its own for any other.
    std::vector<QString> names;
    std::vector<QString> originals;
    QSet<QString> taken;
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

void Writer::label(int indent, const DocumentNode &node)
{
    const QString description = node.data.value(QStringLiteral("eventDescription")).toString();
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

void Writer::reference(int indent, int child)
{
    static const char *const tags[] = {"basic-event", "house-event", "gate"};
    line(indent,
         QByteArray("<") + tags[int(roles[std::size_t(child)])] + " name=\""
             + escaped(names[std::size_t(child)], true) + "\"/>");
}

void Writer::formula(int indent, const DocumentNode &node)
{
    const QString kind = gateKind(node);
    const int n = int(node.children.size());
    // A gate the analyzer reads as a constant; its children keep it as their parent all the same, so none
    // of them becomes a top gate of its own.
    const auto fixed = [&](bool value) {
        if (n == 0)
            return constant(indent, value);
        line(indent, value ? "<or>" : "<and>");
        constant(indent + 1, value);
        for (int child : node.children)
            reference(indent + 1, child);
        line(indent, value ? "</or>" : "</and>");
    };
    QByteArray open;
    if (kind == QLatin1String("and-gate") || kind == QLatin1String("inhibit-gate")) {
        if (n == 0)
            return fixed(true);
        open = "and";
    } else if (kind == QLatin1String("or-gate") || kind == QLatin1String("xor-gate")) {
        if (n == 0)
            return fixed(false);
        open = kind == QLatin1String("or-gate") ? "or" : "xor";
    } else if (kind == QLatin1String("not-gate")) {
        if (n != 1)
            return fixed(false);
        open = "not";
    } else if (kind == QLatin1String("vote-gate")) {
        const int k = voteThreshold(node);
        if (k <= 0)
            return fixed(true);
        if (k > n)
            return fixed(false);
        open = "atleast min=\"" + QByteArray::number(k) + "\"";
    } else {
        return fixed(false);
    }
    // One argument: the formula that passes it on.
    if (n == 1 && open != "not")
        open = "null";
    const QByteArray close = open.left(open.indexOf(' ') < 0 ? open.size() : open.indexOf(' '));
    line(indent, "<" + open + ">");
    for (int child : node.children)
        reference(indent + 1, child);
    line(indent, "</" + close + ">");
}

bool Writer::deviate(int indent, const DocumentNode &node)
{
    const QJsonObject distribution = node.data.value(QStringLiteral("distribution")).toObject();
    if (distribution.isEmpty())
        return false;
    QString error;
    const double mean = Reliability::distributionMean(distribution, &error);
    // Read back, the deviate's mean is the event's probability: only a distribution that agrees is kept.
    if (!error.isEmpty() || mean != unavailability(node))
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

QByteArray Writer::write(const std::vector<DocumentNode> &documentNodes, const QJsonArray &parameters)
{
    nodes = &documentNodes;
    const std::size_t count = documentNodes.size();
    roles.assign(count, Role::Gate);
    names.assign(count, QString());
    originals.assign(count, QString());

    std::vector<bool> usedAsChild(count, false);
    for (const DocumentNode &node : documentNodes) {
        cancel.step();
        for (int child : node.children)
            usedAsChild[std::size_t(child)] = true;
    }
    // Nodes with the same eventSn are one event. As in the analysis, the one reached first from a top gate,
    // depth first in edge order, gives its kind and data; then the nodes no top gate reaches, in order.
    std::vector<int> reachOrder;
    std::vector<bool> reached(count, false);
    for (std::size_t root = 0; root < count; ++root) {
        cancel.step();
        if (usedAsChild[root] || isEventType(documentNodes[root].type))
            continue;
        std::vector<std::pair<int, std::size_t>> stack {{int(root), 0}};
        reached[root] = true;
        reachOrder.push_back(int(root));
        while (!stack.empty()) {
            cancel.step();
            const DocumentNode &node = documentNodes[std::size_t(stack.back().first)];
            if (isEventType(node.type) || stack.back().second == node.children.size()) {
                stack.pop_back();
                continue;
            }
            const int child = node.children[stack.back().second++];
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
    QHash<QString, int> eventBySerial;
    std::vector<int> definingEvents;
    // Events, then gates, as they will be defined; the nodes that share a defining event's serial follow it.
    std::vector<int> defining;
    std::vector<std::pair<int, int>> sharing;
    for (int i : reachOrder) {
        cancel.step();
        const DocumentNode &node = documentNodes[std::size_t(i)];
        if (!isEventType(node.type))
            continue;
        const QJsonValue sn = node.data.value(QStringLiteral("eventSn"));
        const QString serial = sn.isString() && !sn.toString().isEmpty() ? sn.toString() : node.id;
        const auto found = eventBySerial.constFind(serial);
        if (found != eventBySerial.constEnd()) {
            sharing.emplace_back(i, *found);
            continue;
        }
        const double p = unavailability(node);
        roles[std::size_t(i)] = node.type == QLatin1String("house-event") && (p == 0 || p == 1)
            ? Role::HouseEvent
            : Role::BasicEvent;
        originals[std::size_t(i)] = serial;
        eventBySerial.insert(serial, i);
        definingEvents.push_back(i);
        defining.push_back(i);
    }
    std::vector<int> gates;
    for (std::size_t i = 0; i < count; ++i) {
        cancel.step();
        const DocumentNode &node = documentNodes[i];
        if (isEventType(node.type))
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
    int roots = 0;
    QString rootName;
    for (int i : gates) {
        cancel.step();
        if (!usedAsChild[std::size_t(i)]
            && gateKind(documentNodes[std::size_t(i)]).endsWith(QLatin1String("-gate"))) {
            ++roots;
            rootName = names[std::size_t(i)];
        }
    }

    // What the import refuses, refused here for the same reason: a probability outside [0, 1].
    for (int index : definingEvents) {
        cancel.step();
        const double p = unavailability(documentNodes[std::size_t(index)]);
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
        const DocumentNode &node = documentNodes[std::size_t(index)];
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
        const DocumentNode &node = documentNodes[std::size_t(index)];
        const QByteArray name = escaped(names[std::size_t(index)], true);
        if (roles[std::size_t(index)] == Role::HouseEvent) {
            line(2, "<define-house-event name=\"" + name + "\">");
            label(3, node);
            originalName(3, index);
            constant(3, unavailability(node) == 1);
            line(2, "</define-house-event>");
            continue;
        }
        line(2, "<define-basic-event name=\"" + name + "\">");
        label(3, node);
        originalName(3, index);
        const QJsonValue expression = node.data.value(QStringLiteral("expression"));
        if (!(MefExpression::namesOnly(expression, writable) && MefExpression::toXml(expression, 3, out))
            && !deviate(3, node))
            floatValue(3, unavailability(node));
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

MefExport convert(const QJsonObject &document, CancelCheck &cancel)
{
    // The envelopes and the lenient reading of the analyzer: a "data" string holds the document as text.
    QJsonObject holder;
    const QJsonValue data = document.value(QStringLiteral("data"));
    if (data.isString())
        holder = QJsonDocument::fromJson(data.toString().toUtf8()).object();
    else if (document.contains(QStringLiteral("nodes")))
        holder = document;
    const QJsonArray nodeArray = holder.value(QStringLiteral("nodes")).toArray();
    const QJsonArray edgeArray = holder.value(QStringLiteral("edges")).toArray();

    std::vector<DocumentNode> nodes;
    QHash<QString, int> byId;
    for (const QJsonValue &value : nodeArray) {
        cancel.step();
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        DocumentNode node {id,
                           object.value(QStringLiteral("type")).toString(),
                           object.value(QStringLiteral("data")).toObject(),
                           {}};
        for (const QString &name : {id, node.data.value(QStringLiteral("eventSn")).toString()}) {
            const int invalid = invalidCharacter(name);
            if (invalid >= 0)
                return failure(
                    QStringLiteral("the name \"%1\" holds the character U+%2, which XML 1.0 cannot hold")
                        .arg(xmlCharacters(name),
                             QString::number(invalid, 16).toUpper().rightJustified(4, QLatin1Char('0'))));
        }
        // A later node with the same id replaces the earlier one.
        const auto found = byId.constFind(id);
        if (found != byId.constEnd()) {
            nodes[std::size_t(*found)] = node;
        } else {
            byId.insert(id, int(nodes.size()));
            nodes.push_back(node);
        }
    }
    if (nodes.empty())
        return failure(QStringLiteral("the document has no nodes"));
    for (const QJsonValue &value : edgeArray) {
        cancel.step();
        const QJsonObject edge = value.toObject();
        const int source = byId.value(edge.value(QStringLiteral("source")).toString(), -1);
        const int target = byId.value(edge.value(QStringLiteral("target")).toString(), -1);
        if (source >= 0 && target >= 0)
            nodes[std::size_t(source)].children.push_back(target);
    }
    // A cycle through gates, as the import names it: the ids from the first node on it back to that node.
    std::vector<char> state(nodes.size(), 0);
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        if (state[start] != 0)
            continue;
        std::vector<std::pair<int, std::size_t>> stack {{int(start), 0}};
        state[start] = 1;
        while (!stack.empty()) {
            cancel.step();
            const DocumentNode &node = nodes[std::size_t(stack.back().first)];
            if (isEventType(node.type) || stack.back().second == node.children.size()) {
                state[std::size_t(stack.back().first)] = 2;
                stack.pop_back();
                continue;
            }
            const int child = node.children[stack.back().second++];
            if (state[std::size_t(child)] == 1)
                return failure(QStringLiteral("cycle: %1").arg(cyclePath(stack, child, [&](int n) {
                    return nodes[std::size_t(n)].id;
                })));
            if (state[std::size_t(child)] == 0) {
                state[std::size_t(child)] = 1;
                stack.emplace_back(child, 0);
            }
        }
    }
    Writer writer(cancel);
    MefExport result;
    result.xml = writer.write(nodes, holder.value(QStringLiteral("parameters")).toArray());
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
