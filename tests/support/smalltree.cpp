// Small trees as documents and as functions, and their random draw.
#include "smalltree.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

// Turns one description of a small fault tree into JSON for an engine and into reference answers
// worked out by brute force. holds() evaluates a node for one assignment, and the probabilities,
// cut sets and prime implicants are all built on it, with the first gate as the top, so they need
// at least one gate. Their loops shift a 32-bit one by the number of events, which must stay below
// 32. randomSmallTree() builds such trees from the events up to the top.
bool SmallTree::monotone() const
{
    return std::none_of(gates.begin(), gates.end(),
                        [](const Gate &g) { return g.kind == u"not"_s || g.kind == u"xor"_s; });
}

QJsonObject SmallTree::object() const
{
    QJsonArray nodes;
    QJsonArray edges;
    // An empty data object is left out, so an AND gate with its kind in the type has no "data"
    // member at all.
    const auto node = [&](const QString &id, const QString &type, const QJsonObject &data) {
        QJsonObject element {{u"id"_s, id}, {u"type"_s, type}};
        if (!data.isEmpty())
            element.insert(u"data"_s, data);
        nodes.append(element);
    };
    for (const Gate &gate : gates) {
        QJsonObject data = gate.kind == u"vote"_s ? QJsonObject {{u"k"_s, gate.k}} : QJsonObject();
        if (gate.viaLogicGate)
            data.insert(u"logicGate"_s, gate.kind + u"-gate"_s);
        // An XOR gate is written with type "xor-gate", or, with viaLogicGate, with type "gate" and
        // "xor-gate" under data.logicGate. Only the document differs: holds() and monotone() look
        // at the kind alone.
        node(gate.id, gate.viaLogicGate ? u"gate"_s : gate.kind + u"-gate"_s, data);
        for (const QString &child : gate.children)
            edges.append(QJsonObject {{u"source"_s, gate.id}, {u"target"_s, child}});
    }
    for (const auto &event : events)
        node(event.first, u"basic-event"_s, QJsonObject {{u"unavailability"_s, event.second}});
    return {{u"nodes"_s, nodes}, {u"edges"_s, edges}};
}

QString SmallTree::document() const
{
    return QString::fromUtf8(QJsonDocument(object()).toJson(QJsonDocument::Compact));
}

QString SmallTree::document(const QJsonValue &options) const
{
    QJsonObject doc = object();
    doc.insert(u"options"_s, options);
    return QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact));
}

// The position found here is also the event's bit in an assignment; -1 tells holds() to look among
// the gates.
int SmallTree::eventIndex(const QString &id) const
{
    for (int e = 0; e < events.size(); ++e) {
        if (events.at(e).first == id)
            return e;
    }
    return -1;
}

// Recurses from the node down to the events without remembering results, so a shared gate is
// evaluated once per path to it. The recursion ends only if no gate is its own descendant.
bool SmallTree::holds(const QString &node, quint32 assignment) const
{
    const int e = eventIndex(node);
    if (e >= 0)
        return (assignment >> e) & 1;
    for (const Gate &gate : gates) {
        if (gate.id != node)
            continue;
        int occurring = 0;
        for (const QString &child : gate.children)
            occurring += holds(child, assignment) ? 1 : 0;
        const int n = int(gate.children.size());
        if (gate.kind == u"and"_s)
            return occurring == n;
        if (gate.kind == u"or"_s)
            return occurring > 0;
        if (gate.kind == u"vote"_s)
            return occurring >= gate.k;
        if (gate.kind == u"not"_s)
            return n == 1 && occurring == 0;
        // Every remaining kind is treated as XOR, meaning odd parity: with three children it holds
        // when one or all three occur, not when two do.
        return occurring % 2 == 1;
    }
    return false;
}

// Treats the events as independent. With probabilities 0.1 and 0.2, assignment 1 (only the first
// event occurs) weighs 0.1 * 0.8 = 0.08.
double SmallTree::weightOf(quint32 assignment) const
{
    double w = 1.0;
    for (int e = 0; e < events.size(); ++e)
        w *= ((assignment >> e) & 1) ? events.at(e).second : 1.0 - events.at(e).second;
    return w;
}

double SmallTree::probability(int fixed, bool value) const
{
    double sum = 0.0;
    for (quint32 a = 0; a < (1u << events.size()); ++a) {
        if (fixed >= 0 && (((a >> fixed) & 1) != 0) != value)
            continue;
        if (!holds(gates.first().id, a))
            continue;
        double w = weightOf(a);
        // Dividing by the held event's own factor turns the joint probability into a conditional
        // one. The held value must have a nonzero probability; conditional() leaves the factor out
        // instead of dividing.
        if (fixed >= 0)
            w /= value ? events.at(fixed).second : 1.0 - events.at(fixed).second;
        sum += w;
    }
    return sum;
}

double SmallTree::conditional(int e, bool value) const
{
    double sum = 0.0;
    for (quint32 a = 0; a < (1u << events.size()); ++a) {
        if ((((a >> e) & 1) != 0) != value || !holds(gates.first().id, a))
            continue;
        double w = 1.0;
        for (int other = 0; other < events.size(); ++other) {
            if (other != e)
                w *= ((a >> other) & 1) ? events.at(other).second : 1.0 - events.at(other).second;
        }
        sum += w;
    }
    return sum;
}

QList<QStringList> SmallTree::minimalCutSets() const
{
    QList<QStringList> sets;
    for (quint32 a = 0; a < (1u << events.size()); ++a) {
        if (!holds(gates.first().id, a))
            continue;
        // Switching off one event at a time is enough, because in a monotone tree a smaller set
        // cannot hold once these fail. Under an OR of two events, assignment 3 is dropped since 2
        // still holds; under an AND it stays.
        bool minimal = true;
        for (int e = 0; e < events.size() && minimal; ++e)
            minimal = !((a >> e) & 1) || !holds(gates.first().id, a & ~(1u << e));
        if (!minimal)
            continue;
        QStringList set;
        for (int e = 0; e < events.size(); ++e) {
            if ((a >> e) & 1)
                set.append(events.at(e).first);
        }
        sets.append(set);
    }
    return sets;
}

QList<QStringList> SmallTree::primeImplicants(const QString &notPrefix) const
{
    const int n = int(events.size());
    // The table has one entry per cube, 3^n in all, so ten events already take 59049.
    Q_ASSERT(n <= 10);
    int cubes = 1;
    for (int e = 0; e < n; ++e)
        cubes *= 3;
    // Digit e of a cube in base 3: 0 free, 1 false, 2 true. A cube is an implicant when both cubes that fix
    // its first free event are, and an assignment (no free event) when the top holds there; it is prime
    // when freeing any of its events makes it none.
    std::vector<char> implicant(std::size_t(cubes), 0);
    std::vector<int> power(std::size_t(n) + 1, 1);
    for (int e = 0; e < n; ++e)
        power[std::size_t(e) + 1] = power[std::size_t(e)] * 3;
    // Cubes with more free events have smaller digits, so go from the largest code down.
    for (int c = cubes - 1; c >= 0; --c) {
        int firstFree = -1;
        quint32 assignment = 0;
        // With two events, code 7 is 1 + 2 * 3: digit 0 is 1 (event 0 false) and digit 1 is 2
        // (event 1 true), which gives assignment 2.
        for (int e = 0; e < n; ++e) {
            const int digit = (c / power[std::size_t(e)]) % 3;
            if (digit == 0 && firstFree < 0)
                firstFree = e;
            if (digit == 2)
                assignment |= 1u << e;
        }
        // Adding one or two times the power turns the free digit 0 into 1 or 2. Code 3 with two
        // events has event 0 free and so reads codes 4 and 5, both larger and therefore already
        // filled in.
        if (firstFree < 0)
            implicant[std::size_t(c)] = holds(gates.first().id, assignment) ? 1 : 0;
        else
            implicant[std::size_t(c)] = implicant[std::size_t(c + power[std::size_t(firstFree)])]
                && implicant[std::size_t(c + 2 * power[std::size_t(firstFree)])];
    }
    QList<QStringList> sets;
    for (int c = 0; c < cubes; ++c) {
        if (!implicant[std::size_t(c)])
            continue;
        bool prime = true;
        QStringList set;
        for (int e = 0; e < n && prime; ++e) {
            const int digit = (c / power[std::size_t(e)]) % 3;
            if (digit == 0)
                continue;
            // Subtracting the digit's share sets it to 0, which frees the event: code 7 without
            // event 1 is 7 - 2 * 3 = 1. The loop stops at the first freed cube that is still an
            // implicant, and the partly built set is then discarded.
            prime = !implicant[std::size_t(c - digit * power[std::size_t(e)])];
            set.append(digit == 2 ? events.at(e).first : notPrefix + events.at(e).first);
        }
        if (prime)
            sets.append(set);
    }
    return sets;
}

namespace {

double drawProbability(QRandomGenerator &random, SmallTreeShape::Probabilities kind, double repeated)
{
    static const QList<double> special {1e-12, 1e-12, 1e-9, 3e-7, 0.5, 0.999999, 0.0, 1.0};
    const int draw = int(random.bounded(10));
    if (kind == SmallTreeShape::Probabilities::Plain)
        return draw == 0 ? 0.0 : draw == 1 ? 1.0 : 0.01 + 0.5 * random.generateDouble();
    // Three draws in ten take a special value, two take the tree's repeated value and the other
    // half an ordinary one.
    return draw < 3 ? special.at(int(random.bounded(int(special.size()))))
        : draw < 5  ? repeated
                    : 0.001 + 0.4 * random.generateDouble();
}

} // namespace

// Every choice comes from the one generator, so adding, removing or reordering a draw changes all
// later trees of a given seed.
SmallTree randomSmallTree(QRandomGenerator &random, const SmallTreeShape &shape)
{
    SmallTree tree;
    // The default spread of 9 gives 2 to 10 events, the most that primeImplicants() accepts.
    const int eventCount = 2 + int(random.bounded(shape.eventSpread));
    const double repeated = shape.probabilities == SmallTreeShape::Probabilities::TiesAndExtremes
        ? 0.01 + 0.3 * random.generateDouble()
        : 0.0;
    for (int e = 0; e < eventCount; ++e)
        tree.events.append({u"E%1"_s.arg(e), drawProbability(random, shape.probabilities, repeated)});
    // The monotone kinds must stand first in shape.kinds, because both counts select a prefix of
    // that list.
    const int kindCount
        = shape.monotoneKindCount > 0 && random.bounded(3) == 0 ? shape.monotoneKindCount : shape.kindCount;
    const int gateCount = 1 + int(random.bounded(shape.mostGates));
    // Nodes not yet taken from this list. Each finished gate joins it, so it is never empty when
    // the next gate starts.
    QStringList pending;
    for (int e = 0; e < eventCount; ++e)
        pending.append(u"E%1"_s.arg(e));
    QStringList made;
    // Counts down so that G0 is made last and becomes the top. A gate can only pick events and
    // gates made before it, which rules out cycles.
    for (int g = gateCount - 1; g >= 0; --g) {
        SmallTree::Gate gate;
        gate.id = u"G%1"_s.arg(g);
        gate.kind = shape.kinds.at(int(random.bounded(kindCount)));
        const int children = gate.kind == u"not"_s ? 1 : 2 + int(random.bounded(3));
        for (int c = 0; c < children; ++c) {
            // The nodes nobody uses yet first, so that the top reaches every event.
            QString child;
            // The first child always comes from the pending nodes; later ones do so half the time,
            // and otherwise may reuse a node that already has a parent.
            if (!pending.isEmpty() && (c == 0 || random.bounded(2) == 0))
                child = pending.takeAt(int(random.bounded(int(pending.size()))));
            else if (shape.shareGates && !made.isEmpty() && random.bounded(3) == 0)
                child = made.at(int(random.bounded(int(made.size()))));
            else
                child = u"E%1"_s.arg(random.bounded(eventCount));
            if (!gate.children.contains(child))
                gate.children.append(child);
        }
        // Drawn after repeated children are dropped, so k never exceeds the number kept: three
        // children give a k from 1 to 3.
        if (gate.kind == u"vote"_s)
            gate.k = 1 + int(random.bounded(int(gate.children.size())));
        // NOT and XOR by "logicGate" alone leave the document monotone: cut sets of a function that is not,
        // minimised family against family.
        gate.viaLogicGate = shape.viaLogicGate && (gate.kind == u"not"_s || gate.kind == u"xor"_s)
            && random.bounded(2) == 0;
        if (g == 0) {
            gate.children.append(pending);
            pending.clear();
        }
        // Prepending leaves the gate made last, G0, at the front, where the evaluations look for
        // the top.
        tree.gates.prepend(gate);
        pending.append(gate.id);
        made.append(gate.id);
    }
    return tree;
}
