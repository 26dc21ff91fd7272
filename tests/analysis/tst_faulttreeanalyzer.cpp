// Tests of the analyzer through its public operations: exact results of small trees, errors, envelopes,
// brute-force properties of random trees, and the benchmark trees.
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>

#include "analysislimits.h"
#include "analysisstats.h"
#include "analysistestsupport.h"
#include "analyzerlimits.h"
#include "faulttreeanalyzer.h"

using namespace Qt::StringLiterals;

namespace {

// The sign is one UTF-16 unit, which is why code that strips it from a literal can use mid(1). The
// random serials do not start with it, so startsWith(kNot) tells a negated literal from an event
// name.
const QString kNot = u"\u00AC"_s;

QString neg(const QString &eventSn)
{
    // Expected sets spell a negated event as the sign followed directly by the eventSn, with no
    // blank between them, because set order and equality are decided on that exact text.
    return kNot + eventSn;
}

QJsonObject withK(const QJsonValue &k)
{
    // Takes the JSON value as it is, so rows can pass numbers, a string, a bool or null. An
    // undefined value must not come here: QJsonObject drops a key whose value is undefined, and
    // vote() handles that case on its own.
    return QJsonObject {{u"k"_s, k}};
}

// Vote gates over E1, E2, E3 with the given "k" (absent when undefined).
TreeDocument vote(const QJsonValue &k)
{
    // The edges list E1, E2, E3 in that order and the events carry the helper's default
    // probabilities, which the expected numbers show to be 0.1, 0.2 and 0.3. Two out of three is
    // then 0.02 + 0.03 + 0.06 - 2 * 0.006 = 0.098.
    return TreeDocument()
        .gate(u"G"_s, u"vote-gate"_s, {u"E1"_s, u"E2"_s, u"E3"_s}, k.isUndefined() ? QJsonObject() : withK(k))
        .event(u"E1"_s)
        .event(u"E2"_s)
        .event(u"E3"_s);
}

// Builds an expectation of two entries only. The "topProbability:" key is no key of a real result;
// topProbabilityMismatch must take it out of the map before the map goes to resultMismatch.
QVariantMap topOnly(const QVariant &sets, double topProbability, const QString &top = u"G"_s)
{
    return {{u"minimalCutSets"_s, sets}, {u"topProbability:"_s + top, topProbability}};
}

// Splits the pseudo-entry "topProbability:<id>" off an expected map: the probability of that node's record.
QString topProbabilityMismatch(const QVariantMap &actual, QVariantMap &expected)
{
    // keys() returns a list of its own, so taking entries out of the map inside the loop does not
    // disturb the iteration. After the first mismatch the function returns and later
    // pseudo-entries stay in the map, which no longer matters as the test then stops.
    for (const QString &key : expected.keys()) {
        if (!key.startsWith(u"topProbability:"_s))
            continue;
        // 15 is the length of "topProbability:", so "topProbability:G" leaves "G". A changed
        // prefix needs a changed number here.
        const QString id = key.mid(15);
        // take() both reads the wanted value and removes the pseudo-entry, which leaves the map
        // holding real result keys only for the comparison that follows.
        const double want = expected.take(key).toDouble();
        for (const QVariant &record : actual.value(u"eventProbabilities"_s).toList()) {
            const QVariantMap map = record.toMap();
            // The first record with this eventSn decides and ends the search. Gates and events
            // share the eventSn namespace, so the id may name either kind of node.
            if (map.value(u"eventSn"_s) == id) {
                const double got = map.value(u"probability"_s).toDouble();
                if (!closeTo(got, want, 1e-12))
                    return u"probability of %1: %2, expected %3"_s.arg(id)
                        .arg(got, 0, 'g', 17)
                        .arg(want, 0, 'g', 17);
                // Returns at the first entry found to agree, so one expected map is meant to hold
                // a single "topProbability:" entry, as the rows of smallTrees_data do.
                return {};
            }
        }
        return u"no event-probability record for "_s + id;
    }
    return {};
}

// Looks the top up by eventSn among the event-probability records, as a result has its gate
// probabilities there. For a gate the eventSn is its node id, so callers pass the id of the top
// node.
double topProbabilityOf(const QVariantMap &result, const QString &top)
{
    for (const QVariant &record : result.value(u"eventProbabilities"_s).toList()) {
        if (record.toMap().value(u"eventSn"_s) == top)
            return record.toMap().value(u"probability"_s).toDouble();
    }
    // A missing record gives NaN and not 0, because 0 is a legitimate top probability and a tree
    // without its record would otherwise look like one that cannot fail.
    return std::numeric_limits<double>::quiet_NaN();
}

// Used with failOnWarning: a row names the warnings it expects through ignoreMessage, and one more
// with this beginning, including a second copy of an expected one, fails the row.
const QRegularExpression kUnsupportedWarning(u"^Unsupported gate type:"_s);

// ---- Random trees and their brute-force reading -------------------------------------------------------

struct RandomEvent {
    // Unique within a tree, since randomTree takes each name out of a pool. Two nodes may still
    // carry the same eventSn when an event is drawn with two copies; they then point to the same
    // RandomEvent and share its probability and description.
    QString eventSn;
    // Zero is written by leaving "unavailability" out of the document, so such draws also exercise
    // the default.
    double probability;
    QString description; // empty: none in the document
};

// One node as written (type, logicGate, k) together with what it means (kind). The document is
// made from the former and the brute-force reading from the latter, so the two must be kept in
// step when a new kind is added to randomTree.
struct RandomNode {
    QString id;
    QString type;
    QString logicGate; // empty: none
    QJsonValue k = QJsonValue(QJsonValue::Undefined); // undefined: none
    QString kind; // what the gate computes: and, or, not, xor, vote, unsupported
    int event = -1; // for events: index into RandomTree::events
    QList<int> children; // indices into RandomTree::nodes
};

// Invariant of a generated tree: gates come first in the list, children of a gate have a higher
// index than the gate, and events follow the gates. The graph is therefore acyclic and the top is
// its only root.
struct RandomTree {
    QList<RandomEvent> events;
    QList<RandomNode> nodes; // nodes[0] is the top gate
    // Follows the "type" of the nodes and not the function computed. A gate typed "xor-gate" whose
    // logicGate says "or-gate" clears it although the function stays monotone.
    bool monotonicDocument = true;

    QString document() const
    {
        TreeDocument doc;
        for (const RandomNode &node : nodes) {
            QJsonObject data;
            // Gates have event == -1 and so get neither eventSn nor probability in their data;
            // their record in the result goes by the node id.
            if (node.event >= 0) {
                const RandomEvent &event = events.at(node.event);
                data.insert(u"eventSn"_s, event.eventSn);
                // Leaving a zero out makes the analyzer fall back on its default, and
                // propertyProblem still expects 0.0 in the records, so the draw checks that a
                // missing value and a zero mean the same.
                if (event.probability != 0.0)
                    data.insert(u"unavailability"_s, event.probability);
                if (!event.description.isEmpty())
                    data.insert(u"eventDescription"_s, event.description);
            }
            if (!node.logicGate.isEmpty())
                data.insert(u"logicGate"_s, node.logicGate);
            if (!node.k.isUndefined())
                data.insert(u"k"_s, node.k);
            doc.node(node.id, node.type, data);
        }
        // Edges go out gate by gate in child order, and a child drawn twice gives two equal edges.
        // Both matter: the edge order sets the order in which events are first reached, and
        // repeated edges count twice in vote and XOR gates.
        for (const RandomNode &node : nodes) {
            for (int child : node.children)
                doc.edge(node.id, nodes.at(child).id);
        }
        return doc.plain();
    }
};

// The vote threshold as the document gives it: an integral number in the 32-bit range, otherwise 1.
int voteThreshold(const QJsonValue &k)
{
    // Null, a string such as "2" and an undefined value all end here and give 1, which turns the
    // vote into an OR.
    if (!k.isDouble())
        return 1;
    const double value = k.toDouble();
    // The range is tested before the cast because converting a double outside the range of int is
    // undefined in C++. 2.5 and 2147483648 both give 1, while -1 and 9 pass unchanged: -1 makes
    // the gate true in all states, 9 makes it false unless it has nine children.
    if (value != std::floor(value) || value < -2147483648.0 || value > 2147483647.0)
        return 1;
    return int(value);
}

// Truth tables over all assignments of the events (bit i of an assignment = event i occurs).
class BruteForce
{
public:
    // Keeps a reference to the tree, which must outlive this object and must not change, since
    // tables are kept once computed. With n events there are 2^n assignments, so 7 events cost 128
    // entries per node; the method is meant for few events.
    explicit BruteForce(const RandomTree &tree) : tree(tree), assignments(1 << tree.events.size())
    {
        tables.resize(tree.nodes.size());
        done.fill(false, tree.nodes.size());
    }

    // Computes a node's truth table on first use and keeps it, so a shared gate is evaluated once.
    // The recursion ends because the tree is acyclic. The reference returned stays valid while
    // other nodes are computed, as the outer list is sized in the constructor and not resized
    // afterwards.
    const QList<bool> &table(int node)
    {
        if (done.at(node))
            return tables[node];
        const RandomNode &n = tree.nodes.at(node);
        QList<bool> result(assignments, false);
        // The children's tables must be complete before the loop below reads them through
        // tables.at(), which does not compute anything.
        for (int child : n.children)
            table(child);
        for (int a = 0; a < assignments; ++a) {
            if (n.event >= 0) {
                // An event's table is its own bit in the assignment number: for event 1 it is true
                // at 2, 3, 6, 7 and so on. The children of an event would be ignored here.
                result[a] = (a >> n.event) & 1;
                continue;
            }
            int trueChildren = 0;
            // A child listed twice is counted twice. That makes a vote with k = 2 over {E1, E1,
            // E2} true on E1 alone and an XOR of {E1, E1} false, the same reading smallTrees_data
            // expects of the analyzer.
            for (int child : n.children)
                trueChildren += tables.at(child).at(a) ? 1 : 0;
            const int count = int(n.children.size());
            // With no children this is 0 == 0, so an empty AND is true, while OR, NOT and XOR
            // without children come out false. A NOT gate with more than one child is false as
            // well, whatever the children are.
            if (n.kind == u"and"_s)
                result[a] = trueChildren == count;
            else if (n.kind == u"or"_s)
                result[a] = trueChildren > 0;
            else if (n.kind == u"not"_s)
                result[a] = count == 1 && trueChildren == 0;
            else if (n.kind == u"xor"_s)
                result[a] = trueChildren % 2 == 1;
            else if (n.kind == u"vote"_s)
                result[a] = trueChildren >= voteThreshold(n.k);
            else
                result[a] = false;
        }
        // Stored before the node is marked done, so a later call finds a finished table. The
        // result was built in a local list because the recursive calls above write to other
        // entries of the same outer list.
        tables[node] = result;
        done[node] = true;
        return tables[node];
    }

    double weight(int assignment, const QList<double> &p) const
    {
        // The product over all events, absent ones included with 1 - p. With p = 0.1 and 0.2,
        // assignment 1 (only event 0 occurs) weighs 0.1 * 0.8 = 0.08. Events are taken as
        // independent.
        double w = 1.0;
        for (int e = 0; e < tree.events.size(); ++e)
            w *= ((assignment >> e) & 1) ? p.at(e) : 1.0 - p.at(e);
        return w;
    }

    double probability(const QList<bool> &t, const QList<double> &p) const
    {
        // Assignments exclude one another, so their weights simply add up. For E1 OR E2 at 0.1 and
        // 0.2 the sum is 0.08 + 0.18 + 0.02 = 0.28, the value smallTrees_data expects for that
        // tree.
        double sum = 0.0;
        for (int a = 0; a < assignments; ++a) {
            if (t.at(a))
                sum += weight(a, p);
        }
        return sum;
    }

    // The states in which event e is critical: f with e true differs from f with e false.
    QList<bool> difference(const QList<bool> &f, int e) const
    {
        // The entry does not depend on bit e of the assignment, so weighing the table leaves out
        // the event's own probability: p and 1 - p add up to 1. For E1 AND E2 the table for E1 is
        // true at assignments 2 and 3 and weighs exactly P(E2).
        QList<bool> d(assignments, false);
        for (int a = 0; a < assignments; ++a)
            d[a] = f.at(a | (1 << e)) != f.at(a & ~(1 << e));
        return d;
    }

    // Declared ahead of the tables, and only a reference: a temporary tree passed to the
    // constructor would be gone before the first table is built.
    const RandomTree &tree;
    const int assignments;

private:
    QList<QList<bool>> tables;
    // Kept beside the tables because an all-false table is a valid answer and could not serve as a
    // mark for "not computed".
    QList<bool> done;
};

// Draws a DAG of gates over shared events: every gate but the top has a parent gate, every event node one
// too, so the top reaches every node.
RandomTree randomTree(QRandomGenerator &random, int maxEvents, int maxGates, bool monotoneOnly)
{
    // Everything is drawn from the generator passed in, so a seed fixes the whole sequence of
    // trees. Adding, removing or reordering a draw changes all later trees of a test, and with
    // them the counts that some tests require at the end.
    RandomTree tree;
    const int eventCount = 1 + int(random.bounded(maxEvents));
    // Names chosen to strain ordering and text output: "E10" sorts before "E2", "E1 " differs from
    // "E1" by a blank only, "x,y" contains the character that joins the literals of a set, and one
    // name is outside ASCII.
    static const QStringList serials {u"E1"_s,  u"E2"_s,  u"E3"_s,     u"E10"_s, u"E11"_s, u"a"_s,  u"B"_s,
                                      u"E1 "_s, u"x,y"_s, u"\u00e9"_s, u"E4"_s,  u"E5"_s,  u"E6"_s, u"E7"_s};
    QStringList pool = serials;
    for (int e = 0; e < eventCount; ++e) {
        RandomEvent event;
        // takeAt removes the name, so no two events share an eventSn. With 14 names in the pool,
        // the fallback V%1 starts with the fifteenth event.
        event.eventSn
            = !pool.isEmpty() ? pool.takeAt(int(random.bounded(int(pool.size())))) : u"V%1"_s.arg(e);
        const int draw = int(random.bounded(20));
        // One draw in twenty gives 0, one gives 1 and the rest lie in [0.01, 0.99). The extremes
        // make the top probability exactly 0 or 1 now and then, and a top of 0 empties three of
        // the importance lists.
        event.probability = draw == 0 ? 0.0 : draw == 1 ? 1.0 : 0.01 + 0.98 * random.generateDouble();
        // One event in three gets a description, with a quote and a backslash in it so that the
        // JSON text has something to escape. The others leave it empty, and their importance
        // records then show the eventSn instead.
        if (random.bounded(3) == 0)
            event.description = u"d\"%1\\"_s.arg(e);
        tree.events.append(event);
    }

    // At least one gate, since nodes[0] must be the top gate and the loops below draw a parent
    // from the gates.
    const int gateCount = 1 + int(random.bounded(maxGates));
    // Weighted towards the common kinds; childless gates and unsupported kinds are rare, as they make
    // the function constant.
    const QStringList monotoneKinds {u"and"_s,  u"and"_s,  u"or"_s,      u"or"_s,         u"or"_s,
                                     u"vote"_s, u"vote"_s, u"inhibit"_s, u"unsupported"_s};
    const QStringList allKinds {u"and"_s, u"and"_s, u"or"_s,  u"or"_s,  u"vote"_s,       u"inhibit"_s,
                                u"not"_s, u"not"_s, u"xor"_s, u"xor"_s, u"unsupported"_s};
    for (int g = 0; g < gateCount; ++g) {
        RandomNode gate;
        gate.id = u"G%1"_s.arg(g);
        // With monotoneOnly neither NOT nor XOR is in the list, so both the function and the
        // document flag stay monotone; monotoneAgreesWithPairRecursion depends on that.
        const QStringList &kinds = monotoneOnly ? monotoneKinds : allKinds;
        // A constant top would make the draw worthless.
        do
            gate.kind = kinds.at(int(random.bounded(int(kinds.size()))));
        while (g == 0 && gate.kind == u"unsupported"_s);
        // Fixed before "inhibit" is turned into "and" below: the document must still say
        // inhibit-gate while the brute force reads it as an AND. An unsupported kind is written as
        // a gate type the analyzer does not know, which both sides read as false.
        const QString kindType = gate.kind == u"inhibit"_s ? u"inhibit-gate"_s
            : gate.kind == u"unsupported"_s                ? u"k-out-of-n-gate"_s
                                                           : gate.kind + u"-gate"_s;
        if (gate.kind == u"inhibit"_s)
            gate.kind = u"and"_s;
        gate.type = kindType;
        if (gate.kind == u"not"_s || gate.kind == u"xor"_s) {
            // NOT and XOR come by their type, so the document's monotonicity matches the function.
            if (random.bounded(4) == 0)
                gate.logicGate = kindType;
        } else if (random.bounded(4) == 0) {
            // Another type under the kind's logicGate; "xor-gate" makes the document non-monotonic only.
            const QStringList others = monotoneOnly
                ? QStringList {u"and-gate"_s, u"gate"_s, u"or-gate"_s, u""_s}
                : QStringList {u"and-gate"_s, u"gate"_s, u"or-gate"_s, u"xor-gate"_s, u""_s};
            // The real kind moves to logicGate and the type becomes something else, possibly
            // empty. Analyzer and brute force must both go by logicGate for the function; only the
            // monotonicity flag goes by the type.
            gate.logicGate = kindType;
            gate.type = others.at(int(random.bounded(int(others.size()))));
        }
        if (gate.kind == u"vote"_s) {
            static const QList<QJsonValue> thresholds {QJsonValue(), 0, 1, 2, 2, 3, 3, 4, 9, -1, 2.5, u"2"_s};
            // The list covers always true (0, -1), ordinary thresholds, mostly out of reach (9)
            // and values that do not count as a threshold (null, 2.5, "2"), for which
            // voteThreshold gives 1. The doubled 2 and 3 make the ordinary case more frequent.
            gate.k = thresholds.at(int(random.bounded(int(thresholds.size()))));
        }
        tree.nodes.append(gate);
    }
    QList<int> eventNodes;
    for (int e = 0; e < eventCount; ++e) {
        // One event in three is drawn as two nodes with the same eventSn. They are one variable,
        // which the analyzer has to recognise by name and not by node id, and their types may
        // differ.
        const int copies = random.bounded(3) == 0 ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            static const QStringList eventTypes {u"basic-event"_s, u"basic-event"_s, u"house-event"_s,
                                                 u"conditional-event"_s, u"undeveloped-event"_s};
            RandomNode node;
            // The ids of event nodes start with a small n and those of gates with G, so the two
            // never collide and the copy numbered 0 sorts before the copy numbered 1.
            node.id = u"n%1_%2"_s.arg(e).arg(c);
            node.type = eventTypes.at(int(random.bounded(int(eventTypes.size()))));
            node.event = e;
            eventNodes.append(int(tree.nodes.size()));
            tree.nodes.append(node);
        }
    }

    QList<bool> hasParent(tree.nodes.size(), false);
    for (int g = 0; g < gateCount; ++g) {
        // Four NOT gates in five get the single child they need. The fifth is drawn like other
        // gates and may end up with none or several, in which case it is constant false.
        const bool unary = tree.nodes.at(g).kind == u"not"_s && random.bounded(5) != 0;
        const int childCount = unary ? 1 : random.bounded(12) == 0 ? 0 : 1 + int(random.bounded(4));
        for (int c = 0; c < childCount; ++c) {
            // A later gate or any event node; repeats allowed.
            const int laterGates = gateCount - g - 1;
            // The range cannot be empty, as a tree has at least one event node even when the last
            // gate has no later gate to choose.
            const int pick = int(random.bounded(laterGates + int(eventNodes.size())));
            // With four gates and g = 1 there are two later gates: pick 0 gives gate 2, pick 1
            // gives gate 3, and pick 2 the first event node. Choosing later gates only is what
            // rules out cycles.
            const int child = pick < laterGates ? g + 1 + pick : eventNodes.at(pick - laterGates);
            tree.nodes[g].children.append(child);
            hasParent[child] = true;
        }
    }
    // Starts at 1, because the top must remain without a parent. A second gate without one would
    // be a second root, and the analysis would end with the error about multiple top events.
    for (int n = 1; n < tree.nodes.size(); ++n) {
        if (hasParent.at(n))
            continue;
        // An earlier gate, preferably not a NOT gate that already has its one child.
        const int lastGate = n < gateCount ? n : gateCount;
        // For a gate the parent has a smaller index, for an event any gate will do. Every gate is
        // thereby reached from a gate before it, down to gate 0, so the whole list hangs below the
        // top.
        int parent = int(random.bounded(lastGate));
        // Four redraws at most, so the search ends even when the only earlier gate is a NOT that
        // has its child. It then gets a second child and becomes constant false, which is a valid
        // tree too.
        for (int tries = 0;
             tries < 4 && tree.nodes.at(parent).kind == u"not"_s && !tree.nodes.at(parent).children.isEmpty();
             ++tries)
            parent = int(random.bounded(lastGate));
        tree.nodes[parent].children.append(n);
    }
    for (const RandomNode &node : tree.nodes) {
        // Only "type" is looked at, after all nodes are in place. This is the rule smallTrees_data
        // pins down with its logicGate rows: a not-gate in logicGate alone leaves the document
        // monotonic.
        if (node.type == u"not-gate"_s || node.type == u"xor-gate"_s)
            tree.monotonicDocument = false;
    }
    return tree;
}

// Turns the set into two bit masks, the events that must occur and those that must not, and
// requires the function to hold in each assignment that agrees with both. On failure it describes
// the first trouble in `problem` and returns false.
bool isImplicantOf(const QStringList &set, const RandomTree &tree, const QList<bool> &f, QString &problem)
{
    int mustBeTrue = 0;
    int mustBeFalse = 0;
    for (const QString &literal : set) {
        const bool negated = literal.startsWith(kNot);
        const QString sn = negated ? literal.mid(1) : literal;
        // Searches by the exact name, so a literal with a lost blank or a wrong character is
        // reported as unknown and not taken for a similar event.
        int e = 0;
        while (e < tree.events.size() && tree.events.at(e).eventSn != sn)
            ++e;
        if (e == tree.events.size()) {
            problem = u"unknown literal "_s + literal;
            return false;
        }
        // Testing both masks together catches an event listed twice as well as an event beside its
        // own negation; such a contradictory set would match no assignment and pass the loop below
        // unnoticed.
        if ((((mustBeTrue | mustBeFalse) >> e) & 1) != 0) {
            problem = u"event repeated in an implicant: "_s + sn;
            return false;
        }
        (negated ? mustBeFalse : mustBeTrue) |= 1 << e;
    }
    // For {E1, ¬E2} the masks are 1 and 2, so assignment 1 is tested and 0, 2 and 3 are not. The
    // empty set has two zero masks and tests everything: it is an implicant of the constant true
    // only.
    for (int a = 0; a < f.size(); ++a) {
        if ((a & mustBeTrue) == mustBeTrue && (a & mustBeFalse) == 0 && !f.at(a)) {
            problem = u"not an implicant: "_s + set.join(u',');
            return false;
        }
    }
    return true;
}

// Everything the result says about a random tree, checked against the brute-force reading. Empty when fine.
QString propertyProblem(const RandomTree &tree, const QVariantMap &result)
{
    // Checks in an order where each step relies on the one before: the shape of the result, the
    // flag, all numbers in one comparison, and last the sets, whose rules differ between monotonic
    // and other documents.
    const double rel = 1e-12;
    const double abs = 1e-15;
    QString problem = shapeProblem(result);
    if (!problem.isEmpty())
        return problem;
    // Compared with the flag of the document and not with the brute-force function, since the flag
    // decides which of the two set checks at the end applies.
    if (result.value(u"monotonic"_s).toBool() != tree.monotonicDocument)
        return u"monotonic flag"_s;

    BruteForce brute(tree);
    // The reference stays valid through the later calls of table(). As the top reaches every node,
    // this first call already fills the tables of all of them.
    const QList<bool> &f = brute.table(0);
    QList<double> p;
    QList<double> half;
    for (const RandomEvent &event : tree.events) {
        p.append(event.probability);
        // With each event at one half all assignments weigh the same, so the probability of a
        // difference table is the share of states in which the event is critical: the structural
        // importance.
        half.append(0.5);
    }
    const double top = brute.probability(f, p);

    // One record per eventSn, from the node whose id sorts first: gates by their function, events by
    // their own probability.
    QMap<QString, int> firstNode;
    // Several nodes may map to one eventSn, and the smallest id wins regardless of position in the
    // nodes list. For an event with copies n2_0 and n2_1 the record shows the type of n2_0.
    for (int n = 0; n < tree.nodes.size(); ++n) {
        const RandomNode &node = tree.nodes.at(n);
        const QString sn = node.event >= 0 ? tree.events.at(node.event).eventSn : node.id;
        if (!firstNode.contains(sn) || node.id < tree.nodes.at(firstNode.value(sn)).id)
            firstNode.insert(sn, n);
    }
    QVariantList expectedProbabilities;
    // QMap iterates in ascending key order, which for QString compares UTF-16 units, so the list
    // is built with "E10" ahead of "E2" and upper case ahead of lower case.
    for (auto it = firstNode.constBegin(); it != firstNode.constEnd(); ++it) {
        const RandomNode &node = tree.nodes.at(it.value());
        // Here an event without a description keeps an empty one, unlike the importance records
        // further down, which then repeat the eventSn. The type shown is logicGate where there is
        // one.
        expectedProbabilities.append(QVariantMap {
            {u"eventSn"_s, it.key()},
            {u"eventDescription"_s, node.event >= 0 ? tree.events.at(node.event).description : QString()},
            {u"eventType"_s, node.logicGate.isEmpty() ? node.type : node.logicGate},
            {u"probability"_s,
             node.event >= 0 ? tree.events.at(node.event).probability
                             : brute.probability(brute.table(it.value()), p)},
        });
    }

    QVariantList structural;
    QVariantList birnbaum;
    QVariantList criticality;
    QVariantList fussellVesely;
    QMap<QString, double> accumulated;
    QMap<QString, int> eventOf;
    for (int e = 0; e < tree.events.size(); ++e)
        eventOf.insert(tree.events.at(e).eventSn, e);
    // Fussell-Vesely is worked out from the sets the analyzer returned, not from the brute force,
    // because for non-monotonic trees the sets depend on the order of the variables. The sets
    // themselves are checked afterwards.
    for (const QStringList &set : cutSetList(result.value(u"minimalCutSets"_s))) {
        double w = 1.0;
        for (const QString &literal : set) {
            // A negated literal is not a key of eventOf: it adds no factor to the weight and earns
            // no share. {z, ¬x} with P(z) = 0.3 weighs 0.3 and counts for z alone.
            if (eventOf.contains(literal))
                w *= p.at(eventOf.value(literal));
        }
        for (const QString &literal : set) {
            // Each set gives its full weight to every positive event in it, so weights of
            // overlapping sets are added more than once. For E1 OR E2 the shares are 0.1 / 0.28
            // and 0.2 / 0.28.
            if (eventOf.contains(literal))
                accumulated[literal] += w;
        }
    }
    for (int e = 0; e < tree.events.size(); ++e) {
        const RandomEvent &event = tree.events.at(e);
        const QString description = event.description.isEmpty() ? event.eventSn : event.description;
        const QList<bool> d = brute.difference(f, e);
        // The probability that the event is critical, which is the value of the
        // probabilityImportance list. For E1 XOR E2 the difference table is true in all states and
        // the value is 1.
        const double pi = brute.probability(d, p);
        auto record = [&](double value) {
            return QVariantMap {{u"eventSn"_s, event.eventSn},
                                {u"eventDescription"_s, description},
                                {u"importance"_s, value}};
        };
        structural.append(record(brute.probability(d, half)));
        birnbaum.append(record(pi));
        // Scales by p / top: for E1 in E1 OR E2 that is 0.8 * 0.1 / 0.28. With a top of 0 the
        // quotient is meaningless, and the map below puts an empty list in its place.
        criticality.append(record(pi * event.probability / top));
        // An event that occurs in no set positively has no accumulated entry and gets a plain 0.
        // Values above 1 are possible, since the weights of overlapping sets are not corrected for
        // the overlap.
        fussellVesely.append(
            record(accumulated.contains(event.eventSn) ? accumulated.value(event.eventSn) / top : 0.0));
    }
    // A top of exactly 0 empties the three lists that divide by it or depend on the probabilities;
    // the structural list stays, because it does not use them.
    QVariantMap expected {
        {u"eventProbabilities"_s, expectedProbabilities},
        {u"structuralImportance"_s, structural},
        {u"probabilityImportance"_s, top == 0.0 ? QVariantList() : birnbaum},
        {u"criticalityImportance"_s, top == 0.0 ? QVariantList() : criticality},
        {u"fussellVeselyImportance"_s, top == 0.0 ? QVariantList() : fussellVesely},
    };
    problem = resultMismatch(result, expected, rel, abs);
    if (!problem.isEmpty())
        return problem;

    const QList<QStringList> sets = cutSetList(result.value(u"minimalCutSets"_s));
    // Sorts a copy and compares, so the order is checked on its own and for both kinds of document
    // before the contents are.
    QList<QStringList> sorted = sets;
    referenceSort(sorted);
    if (sorted != sets)
        return u"cut sets out of order"_s;
    if (tree.monotonicDocument) {
        // The minimal true points of the monotone function, as supports.
        QList<QStringList> minimal;
        for (int a = 0; a < brute.assignments; ++a) {
            if (!f.at(a))
                continue;
            bool isMinimal = true;
            // Removing one event at a time is enough: in a monotone function, if some smaller set
            // of events made the top occur, the assignment with just one event removed would do so
            // as well.
            for (int e = 0; e < tree.events.size() && isMinimal; ++e)
                isMinimal = !((a >> e) & 1) || !f.at(a & ~(1 << e));
            if (!isMinimal)
                continue;
            QStringList set;
            for (int e = 0; e < tree.events.size(); ++e) {
                if ((a >> e) & 1)
                    set.append(tree.events.at(e).eventSn);
            }
            minimal.append(set);
        }
        referenceSort(minimal);
        // Equality of the whole lists: a missing set, an extra one and a wrong order inside a set
        // all show here. The message gives both families as compact JSON.
        if (minimal != sets)
            return u"minimal cut sets\n  actual   %1\n  expected %2"_s.arg(
                QString::fromUtf8(QJsonDocument::fromVariant(result.value(u"minimalCutSets"_s))
                                      .toJson(QJsonDocument::Compact)),
                QString::fromUtf8(
                    QJsonDocument::fromVariant(QVariant::fromValue(minimal)).toJson(QJsonDocument::Compact)));
        return {};
    }
    // For other documents the sets need not be all prime implicants. It is enough that each is an
    // implicant, none includes another and together they cover the function; E1 OR E2 beside a
    // stray NOT gate gives {E1} and {E2, ¬E1}, which passes.
    QList<bool> covered(brute.assignments, false);
    for (qsizetype i = 0; i < sets.size(); ++i) {
        if (!isImplicantOf(sets.at(i), tree, f, problem))
            return problem;
        for (qsizetype j = 0; j < sets.size(); ++j) {
            // all_of over an empty set is true, so an empty set next to any other set is reported
            // as included in it. The empty set may only stand alone, as the constant true.
            if (i != j && std::all_of(sets.at(j).begin(), sets.at(j).end(), [&](const QString &l) {
                    return sets.at(i).contains(l);
                }))
                return u"implicant %1 includes %2"_s.arg(sets.at(i).join(u','), sets.at(j).join(u','));
        }
        for (int a = 0; a < brute.assignments; ++a) {
            bool holds = true;
            for (const QString &literal : sets.at(i)) {
                const bool negated = literal.startsWith(kNot);
                // The name is known to exist, because isImplicantOf has already looked up each
                // literal of this set. Without that check value() would return 0 for an unknown
                // name and test the wrong event.
                const int e = eventOf.value(negated ? literal.mid(1) : literal);
                // A literal fails when the event's bit equals its negation flag. With E1 as bit 0
                // and E2 as bit 1, {E2, ¬E1} holds at assignment 2 only.
                holds = holds && (((a >> e) & 1) != (negated ? 1 : 0));
            }
            covered[a] = covered.at(a) || holds;
        }
    }
    // Each set was shown to lie inside the function, so a difference here means a true state that
    // no set covers.
    if (covered != f)
        return u"the implicants do not add up to the function"_s;
    return {};
}

QString importanceDifference(const QVariantMap &a, const QVariantMap &b, const QString &key)
{
    // Compares two importance lists event by event and not by position, since near-equal values
    // may be sorted differently when the two were computed on different roads.
    const QVariantList la = a.value(key).toList();
    const QVariantList lb = b.value(key).toList();
    if (la.size() != lb.size())
        return key + u" sizes differ"_s;
    QMap<QString, double> values;
    for (const QVariant &record : lb)
        values.insert(record.toMap().value(u"eventSn"_s).toString(),
                      record.toMap().value(u"importance"_s).toDouble());
    for (const QVariant &record : la) {
        const QString sn = record.toMap().value(u"eventSn"_s).toString();
        const double x = record.toMap().value(u"importance"_s).toDouble();
        // The size check before and the lookup here work together: an event missing on one side
        // shows either as a different size or as an unknown name.
        if (!values.contains(sn) || !closeTo(x, values.value(sn), 1e-12))
            return u"%1 of %2: %3 vs %4"_s.arg(key, sn).arg(x, 0, 'g', 17).arg(values.value(sn), 0, 'g', 17);
    }
    return {};
}

QString dataPath(const QString &relative)
{
    // ANALYSIS_TEST_DATA has to be a string literal defined by the build; the paths passed in are
    // relative to that directory.
    return QStringLiteral(ANALYSIS_TEST_DATA) + u'/' + relative;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty. The tests notice through a checksum, an
    // isEmpty() check or the error the analysis of an empty text gives, so the helper does not
    // fail by itself.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Empty when the structural, probability and criticality lists hold the exact values stored for the
// benchmark tree `name` (printed by exact-importance from exact rational arithmetic on its diagram) to
// 1e-12 relative, each list in the order of the exact values wherever two differ by more than that.
QString exactImportanceProblem(const QVariantMap &result, const QString &name)
{
    const QJsonObject exact = QJsonDocument::fromJson(readFile(dataPath(u"bench/exact-importance.json"_s)))
                                  .object()
                                  .value(name)
                                  .toObject();
    if (exact.isEmpty())
        return u"no exact values for "_s + name;
    // The position of a key in this list is also the index into the stored array of each event.
    // Reordering the keys would compare one measure with the numbers of another.
    const QStringList keys {u"structuralImportance"_s, u"probabilityImportance"_s,
                            u"criticalityImportance"_s};
    for (int list = 0; list < keys.size(); ++list) {
        const QVariantList records = result.value(keys.at(list)).toList();
        // The lists must name every event of the stored tree, including those with a value of 0,
        // so a dropped record cannot go unnoticed.
        if (records.size() != exact.size())
            return u"%1 has %2 records, %3 events"_s.arg(keys.at(list)).arg(records.size()).arg(exact.size());
        // Starts at infinity so that the first record passes the order check whatever its value.
        double previous = std::numeric_limits<double>::infinity();
        for (const QVariant &record : records) {
            const QString sn = record.toMap().value(u"eventSn"_s).toString();
            const double value = record.toMap().value(u"importance"_s).toDouble();
            const double want = exact.value(sn).toArray().at(list).toString().toDouble();
            if (!closeTo(value, want, 1e-12))
                return u"%1 of %2: %3, exact %4"_s.arg(keys.at(list), sn)
                    .arg(value, 0, 'g', 17)
                    .arg(want, 0, 'g', 17);
            // The order is judged on the exact values, not the computed ones. Two events whose
            // exact values agree to 1e-12 may come either way round, while a clearly larger value
            // after a smaller one is reported.
            if (previous < want && !closeTo(previous, want, 1e-12))
                return u"%1: %2 comes after a smaller value"_s.arg(keys.at(list), sn);
            previous = want;
        }
    }
    return {};
}

// One edit as the editor makes them: mostly an event's probability or a description, now and then the
// options, and now and then the structure (a vote threshold, or one edge less).
enum class Edit { Probability, Description, Options, Structure };

// Takes the document by value and returns the changed copy. The kind of edit is passed in and not
// drawn here, because keptEncodingAnswersAsFresh must know which kinds leave the structure alone.
QJsonObject edited(QJsonObject document, QRandomGenerator &random, Edit edit)
{
    QJsonArray nodes = document.value(u"nodes"_s).toArray();
    QJsonArray edges = document.value(u"edges"_s).toArray();
    // Any node may be drawn, gates included. A probability or a "k" then lands on a node that may
    // have no use for it, which is an edit the analyzer has to cope with as well.
    const int n = int(random.bounded(int(nodes.size())));
    QJsonObject node = nodes.at(n).toObject();
    QJsonObject data = node.value(u"data"_s).toObject();
    switch (edit) {
    case Edit::Probability: {
        const int draw = int(random.bounded(10));
        // One edit in ten sets 0 and one sets 1, the values at which whole importance lists appear
        // or vanish although the structure is unchanged.
        data.insert(u"unavailability"_s, draw == 0 ? 0.0 : draw == 1 ? 1.0 : random.generateDouble());
        break;
    }
    case Edit::Description:
        data.insert(u"eventDescription"_s, u"edited %1"_s.arg(random.bounded(100)));
        break;
    case Edit::Options: {
        // The empty text removes the "options" key, while "{}" leaves an empty object: both
        // spellings of no options are tried. The rest vary what is answered from the same
        // structure.
        static const QList<QByteArray> options {"",
                                                "{}",
                                                R"({"cutSets": "none"})",
                                                R"({"cutSets": "prime"})",
                                                R"({"maxOrder": 1})",
                                                R"({"maxOrder": 3})",
                                                R"({"minProbability": 0.01})",
                                                R"({"maxSets": 3})",
                                                R"({"measures": "all"})",
                                                R"({"cutSets": "none", "maxOrder": 3})",
                                                R"({"strict": true})",
                                                R"({"cutSets": "none", "uncertainty": {"samples": 50}})",
                                                R"({"missionTimes": [0, 10], "sil": true})"};
        const QByteArray &chosen = options.at(int(random.bounded(int(options.size()))));
        if (chosen.isEmpty())
            document.remove(u"options"_s);
        else
            document.insert(u"options"_s, QJsonDocument::fromJson(chosen).object());
        break;
    }
    case Edit::Structure:
        // With fewer than two edges only the threshold is edited, so at least one edge stays.
        // Removing an edge can leave a second root gate and hence an error, which both analyzers
        // must then report alike.
        if (random.bounded(2) == 0 || edges.size() < 2)
            data.insert(u"k"_s, int(random.bounded(4)));
        else
            edges.removeAt(int(random.bounded(int(edges.size()))));
        break;
    }
    // Qt's JSON types are values: node, nodes and edges above are copies, so each change has to be
    // put back level by level or it would be lost.
    node.insert(u"data"_s, data);
    nodes[n] = node;
    document.insert(u"nodes"_s, nodes);
    document.insert(u"edges"_s, edges);
    return document;
}
} // namespace

// The test functions share one analyzer, so limits changed by one would carry over to the next.
// Functions that change the limits of the shared analyzer restore them with a scope guard, and
// those that provoke errors end with CHECK_STILL_WORKS to show that it still answers.
class TestFaultTreeAnalyzer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void smallTrees_data();
    void smallTrees();
    void errors_data();
    void errors();
    void arbitraryText_data();
    void arbitraryText();
    void envelopes_data();
    void envelopes();
    void repeatedAnalyses();
    void jsonRendering_data();
    void jsonRendering();

    void randomTreesAgainstBruteForce();
    void monotoneAgreesWithPairRecursion();
    void simplifiedGraphKeepsEveryFunction();

    void benchmarkTrees_data();
    void benchmarkTrees();
    void implicantTreeImportance();
    void orderKeepsAnswer();
    void orderKeepsBenchmarkAnswers_data();
    void orderKeepsBenchmarkAnswers();
    void trainingTreesKeepAnswers_data();
    void trainingTreesKeepAnswers();
    void smallTreesKeepFirstReach_data();
    void smallTreesKeepFirstReach();
    void badFirstReachOrder();
    void badChosenOrder();
    void portfolioRounds_data();
    void portfolioRounds();
    void portfolioIsDeterministic();
    void portfolioGivesUp();
    void moduleSlicesSpareBadOrders();
    void siftingLastResort();
    void modulesTakeTheirOwnOrder();
    void levelOutgrowsNodeTable();
    void nestedModulesKeepAnswer_data();
    void nestedModulesKeepAnswer();
    void implicantFamilyTooLarge();
    void keptEncodingAnswersAsFresh();
    void keptDocumentsAreBounded_data();
    void keptDocumentsAreBounded();
    void longAnswerToSink_data();
    void longAnswerToSink();

private:
    // Checks the result of E1 OR E2: the analyzer works normally.
    FaultTreeAnalyzer analyzer;
};

void TestFaultTreeAnalyzer::initTestCase()
{
    // Each analysis writes a few debug lines; a test that looks for one turns them back on.
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
}

void TestFaultTreeAnalyzer::smallTrees_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QVariantMap>("expected");
    // Each "Unsupported gate type:" warning the analysis must log, exactly once each; no others.
    QTest::addColumn<QStringList>("warnings");

    // Events added without a probability take the helper's default; the expected numbers below
    // show E1 at 0.1, E2 at 0.2, E3 at 0.3, E9 at 0.5 and E10 at 0.05.
    const QString E1 = u"E1"_s, E2 = u"E2"_s, E3 = u"E3"_s, E9 = u"E9"_s, E10 = u"E10"_s;
    const QString G = u"G"_s;
    const QString basic = u"basic-event"_s;

    QTest::newRow("E1 OR E2") << orOfTwo().plain() << orOfTwoExpected() << QStringList();

    // In an AND an event is critical when the other occurs, so E1 gets P(E2) = 0.2 and E2 gets
    // 0.1. Criticality is 0.2 * 0.1 / 0.02 = 1 for both, and equal values are listed by name.
    QTest::newRow("E1 AND E2")
        << TreeDocument().gate(G, u"and-gate"_s, {E1, E2}).event(E1).event(E2).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1, E2}})},
                        {u"structuralImportance"_s, importance({{E1, 0.5}, {E2, 0.5}})},
                        {u"probabilityImportance"_s, importance({{E1, 0.2}, {E2, 0.1}})},
                        {u"criticalityImportance"_s, importance({{E1, 1.0}, {E2, 1.0}})},
                        {u"fussellVeselyImportance"_s, importance({{E1, 1.0}, {E2, 1.0}})},
                        {u"topProbability:G"_s, 0.02},
                        {u"monotonic"_s, true}}
        << QStringList();

    // E1 is critical when exactly one of the others occurs: 0.2 * 0.7 + 0.8 * 0.3 = 0.38. For
    // Fussell-Vesely, E3 is in {E1, E3} and {E2, E3}, which weigh 0.03 + 0.06 = 0.09.
    QTest::newRow("two out of three")
        << vote(2).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1, E2}, {E1, E3}, {E2, E3}})},
                        {u"structuralImportance"_s, importance({{E1, 0.5}, {E2, 0.5}, {E3, 0.5}})},
                        {u"probabilityImportance"_s, importance({{E1, 0.38}, {E2, 0.34}, {E3, 0.26}})},
                        {u"criticalityImportance"_s,
                         importance(
                             {{E3, 0.26 * 0.3 / 0.098}, {E2, 0.34 * 0.2 / 0.098}, {E1, 0.38 * 0.1 / 0.098}})},
                        {u"fussellVeselyImportance"_s,
                         importance({{E3, 0.09 / 0.098}, {E2, 0.08 / 0.098}, {E1, 0.05 / 0.098}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {E2, u""_s, basic, 0.2},
                                        {E3, u""_s, basic, 0.3},
                                        {G, u""_s, u"vote-gate"_s, 0.098}})}}
        << QStringList();

    // The top is 0.1 * 0.8 + 0.9 * 0.2 = 0.26. The weight of {E1, ¬E2} counts the positive literal
    // only, so E1 gets 0.1 / 0.26 and not 0.08 / 0.26.
    QTest::newRow("E1 XOR E2")
        << TreeDocument().gate(G, u"xor-gate"_s, {E1, E2}).event(E1).event(E2).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1, neg(E2)}, {E2, neg(E1)}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}, {E2, 1.0}})},
                        {u"probabilityImportance"_s, importance({{E1, 1.0}, {E2, 1.0}})},
                        {u"criticalityImportance"_s, importance({{E2, 0.2 / 0.26}, {E1, 0.1 / 0.26}})},
                        {u"fussellVeselyImportance"_s, importance({{E2, 0.2 / 0.26}, {E1, 0.1 / 0.26}})},
                        {u"topProbability:G"_s, 0.26},
                        {u"monotonic"_s, false}}
        << QStringList();

    // The only implicant has no positive literal, so Fussell-Vesely is 0 although E1 is critical
    // in every state. Criticality is 1 * 0.1 / 0.9.
    QTest::newRow("NOT E1") << TreeDocument().gate(G, u"not-gate"_s, {E1}).event(E1).plain()
                            << QVariantMap {{u"minimalCutSets"_s, cutSets({{neg(E1)}})},
                                            {u"structuralImportance"_s, importance({{E1, 1.0}})},
                                            {u"probabilityImportance"_s, importance({{E1, 1.0}})},
                                            {u"criticalityImportance"_s, importance({{E1, 0.1 / 0.9}})},
                                            {u"fussellVeselyImportance"_s, importance({{E1, 0.0}})},
                                            {u"topProbability:G"_s, 0.9},
                                            {u"monotonic"_s, false}}
                            << QStringList();

    // x·y + ¬x·z: the implicants depend on the order in which the edges first reach the events. The
    // nodes array lists the events in another order, which does not matter.
    const QString x = u"x"_s, y = u"y"_s, z = u"z"_s;
    // The order of the first product decides which event is reached first: G visits A1 before A2,
    // and A1 visits its children in the order given here.
    auto xyz = [&](const QStringList &firstProduct) {
        return TreeDocument()
            .event(z, 0.3)
            .event(y, 0.2)
            .event(x, 0.1)
            .gate(G, u"or-gate"_s, {u"A1"_s, u"A2"_s})
            .gate(u"A1"_s, u"and-gate"_s, firstProduct)
            .gate(u"A2"_s, u"and-gate"_s, {u"N"_s, z})
            .gate(u"N"_s, u"not-gate"_s, {x})
            .plain();
    };
    // The top is 0.1 * 0.2 + 0.9 * 0.3 = 0.29. x is critical when y and z differ, 0.2 * 0.7 + 0.8
    // * 0.3 = 0.38. {z, ¬x} weighs 0.3 without the negated literal, so z exceeds 1 with 0.3 /
    // 0.29.
    QTest::newRow("x.y + !x.z created x, y, z")
        << xyz({x, y})
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{x, y}, {z, neg(x)}})},
                        {u"structuralImportance"_s, importance({{x, 0.5}, {y, 0.5}, {z, 0.5}})},
                        {u"probabilityImportance"_s, importance({{z, 0.9}, {x, 0.38}, {y, 0.1}})},
                        {u"fussellVeselyImportance"_s,
                         importance({{z, 0.3 / 0.29}, {x, 0.02 / 0.29}, {y, 0.02 / 0.29}})},
                        {u"topProbability:G"_s, 0.29},
                        {u"monotonic"_s, false}}
        << QStringList();
    // With y first the function splits on y, and ¬x·z appears once under y and once under ¬y. z
    // then collects 0.06 + 0.3 = 0.36 and y collects 0.02 + 0.06 = 0.08, while the top probability
    // stays the same.
    QTest::newRow("x.y + !x.z created y, x, z")
        << xyz({y, x})
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{x, y}, {y, z, neg(x)}, {z, neg(x), neg(y)}})},
                        {u"fussellVeselyImportance"_s,
                         importance({{z, 0.36 / 0.29}, {y, 0.08 / 0.29}, {x, 0.02 / 0.29}})},
                        {u"topProbability:G"_s, 0.29},
                        {u"monotonic"_s, false}}
        << QStringList();

    // Set order is by the comma-joined text: "E1,E3" before "E10,E2", whatever the set sizes.
    QTest::newRow("E2 OR (E1 AND E3)") << TreeDocument()
                                              .gate(G, u"or-gate"_s, {E2, u"A"_s})
                                              .gate(u"A"_s, u"and-gate"_s, {E1, E3})
                                              .event(E1)
                                              .event(E2)
                                              .event(E3)
                                              .plain()
                                       << topOnly(cutSets({{E1, E3}, {E2}}), 1 - 0.8 * 0.97) << QStringList();
    // "E1,E2" comes before "E10" because the comma sorts before the digit 0. Comparing set by set
    // on the first name would give the same here, but comparing by set size would not.
    QTest::newRow("E10 OR (E1 AND E2)")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E10, u"A"_s})
               .gate(u"A"_s, u"and-gate"_s, {E1, E2})
               .event(E1)
               .event(E2)
               .event(E10)
               .plain()
        << topOnly(cutSets({{E1, E2}, {E10}}), 1 - 0.95 * 0.98) << QStringList();
    QTest::newRow("E3 OR (E1 AND E2)") << TreeDocument()
                                              .gate(G, u"or-gate"_s, {E3, u"A"_s})
                                              .gate(u"A"_s, u"and-gate"_s, {E1, E2})
                                              .event(E1)
                                              .event(E2)
                                              .event(E3)
                                              .plain()
                                       << topOnly(cutSets({{E1, E2}, {E3}}), 1 - 0.7 * 0.98) << QStringList();
    // The function is (E1 OR E2) AND (E3 OR E10), so the probability is 0.28 * 0.335. Both the
    // shared and the unshared spelling must give this map, as sharing a gate does not change the
    // function.
    const QVariantMap sharedExpected
        = topOnly(cutSets({{E1, E10}, {E1, E3}, {E10, E2}, {E2, E3}}), (1 - 0.9 * 0.8) * (1 - 0.7 * 0.95));
    QTest::newRow("shared gate") << TreeDocument()
                                        .gate(G, u"or-gate"_s, {u"A1"_s, u"A2"_s})
                                        .gate(u"A1"_s, u"and-gate"_s, {E1, u"S"_s})
                                        .gate(u"A2"_s, u"and-gate"_s, {E2, u"S"_s})
                                        .gate(u"S"_s, u"or-gate"_s, {E3, E10})
                                        .event(E1)
                                        .event(E2)
                                        .event(E3)
                                        .event(E10)
                                        .plain()
                                 << sharedExpected << QStringList();
    // S1 and S2 are two gates over the same events. Treating them as independent would give a
    // wrong product, which the shared expectation would expose.
    QTest::newRow("same tree unshared") << TreeDocument()
                                               .gate(G, u"or-gate"_s, {u"A1"_s, u"A2"_s})
                                               .gate(u"A1"_s, u"and-gate"_s, {E1, u"S1"_s})
                                               .gate(u"A2"_s, u"and-gate"_s, {E2, u"S2"_s})
                                               .gate(u"S1"_s, u"or-gate"_s, {E3, E10})
                                               .gate(u"S2"_s, u"or-gate"_s, {E3, E10})
                                               .event(E1)
                                               .event(E2)
                                               .event(E3)
                                               .event(E10)
                                               .plain()
                                        << sharedExpected << QStringList();

    // Constant tops.
    const QVariantMap noEvents {{u"structuralImportance"_s, QVariantList()},
                                {u"probabilityImportance"_s, QVariantList()},
                                {u"criticalityImportance"_s, QVariantList()},
                                {u"fussellVeselyImportance"_s, QVariantList()}};
    // A constant true is a family with one empty set, a constant false a family with no set; the
    // two must not be mixed up. With no events there are no importance records either, not even
    // with a top of 1.
    auto constant = [&](const QString &type, const QJsonObject &data, bool value) {
        QVariantMap expected = noEvents;
        expected.insert(u"minimalCutSets"_s, value ? cutSets({{}}) : cutSets({}));
        expected.insert(u"eventProbabilities"_s, probabilities({{G, u""_s, type, value ? 1.0 : 0.0}}));
        expected.insert(u"monotonic"_s, type != u"not-gate"_s && type != u"xor-gate"_s);
        QTest::addRow("childless %s%s", qPrintable(type), data.isEmpty() ? "" : " k=0")
            << TreeDocument().node(G, type, data).plain() << expected << QStringList();
    };
    // Follows the reading of "all of none" as true and "any of none" as false. A vote without "k"
    // needs one child and is false, with k = 0 it is true.
    constant(u"and-gate"_s, {}, true);
    constant(u"inhibit-gate"_s, {}, true);
    constant(u"or-gate"_s, {}, false);
    constant(u"xor-gate"_s, {}, false);
    constant(u"not-gate"_s, {}, false);
    constant(u"vote-gate"_s, {}, false);
    constant(u"vote-gate"_s, withK(0), true);

    // A top of 1 keeps all lists, filled with zeros, since dividing by it is no trouble. Compare
    // the next row, where a top of 0 empties three of them.
    QTest::newRow("constant true over events")
        << TreeDocument().gate(G, u"vote-gate"_s, {E1, E2}, withK(0)).event(E1).event(E2).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{}})},
                        {u"structuralImportance"_s, importance({{E1, 0.0}, {E2, 0.0}})},
                        {u"probabilityImportance"_s, importance({{E1, 0.0}, {E2, 0.0}})},
                        {u"criticalityImportance"_s, importance({{E1, 0.0}, {E2, 0.0}})},
                        {u"fussellVeselyImportance"_s, importance({{E1, 0.0}, {E2, 0.0}})},
                        {u"topProbability:G"_s, 1.0}}
        << QStringList();
    // Four out of three can never be met. The structural list still names the three events with 0,
    // because it does not depend on the top probability.
    QTest::newRow("constant false over events")
        << TreeDocument()
               .gate(G, u"vote-gate"_s, {E1, E2, E3}, withK(4))
               .event(E1)
               .event(E2)
               .event(E3)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({})},
                        {u"structuralImportance"_s, importance({{E1, 0.0}, {E2, 0.0}, {E3, 0.0}})},
                        {u"probabilityImportance"_s, QVariantList()},
                        {u"criticalityImportance"_s, QVariantList()},
                        {u"fussellVeselyImportance"_s, QVariantList()},
                        {u"topProbability:G"_s, 0.0}}
        << QStringList();
    // Without probabilities the cut sets and the structural values still come from the structure;
    // the top is 0, so the probability-based lists are empty.
    QTest::newRow("no probabilities anywhere")
        << TreeDocument().gate(G, u"or-gate"_s, {E1, E2}).node(E1, basic).node(E2, basic).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}, {E2}})},
                        {u"structuralImportance"_s, importance({{E1, 0.5}, {E2, 0.5}})},
                        {u"probabilityImportance"_s, QVariantList()},
                        {u"criticalityImportance"_s, QVariantList()},
                        {u"fussellVeselyImportance"_s, QVariantList()},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.0},
                                        {E2, u""_s, basic, 0.0},
                                        {G, u""_s, u"or-gate"_s, 0.0}})}}
        << QStringList();

    // A gate below an event is not reached from the top; the event-probability pass encodes it.
    auto unreachable = [&](const QString &gateId) {
        // G reaches E1 and stops there, since an event's children are not part of the function.
        // The gate hung below E1 is therefore encoded only when its own event-probability record
        // is made.
        return TreeDocument()
            .gate(G, u"or-gate"_s, {E1, E2})
            .event(E1)
            .event(E2)
            .edge(E1, gateId)
            .gate(gateId, u"and-gate"_s, {E9})
            .event(E9)
            .plain();
    };
    QVariantMap unreachableExpected {
        {u"minimalCutSets"_s, cutSets({{E1}, {E2}})},
        {u"structuralImportance"_s, importance({{E1, 0.5}, {E2, 0.5}})},
        {u"probabilityImportance"_s, importance({{E2, 0.9}, {E1, 0.8}, {E9, 0.0}})},
        {u"criticalityImportance"_s, importance({{E2, 0.9 * 0.2 / 0.28}, {E1, 0.8 * 0.1 / 0.28}, {E9, 0.0}})},
        {u"fussellVeselyImportance"_s, importance({{E2, 0.2 / 0.28}, {E1, 0.1 / 0.28}, {E9, 0.0}})},
    };
    // The records are made in order of node id. For the gate named H, E9 is looked at before H has
    // been encoded and still reads 0.0, while H itself then gets 0.5.
    unreachableExpected.insert(u"eventProbabilities"_s,
                               probabilities({{E1, u""_s, basic, 0.1},
                                              {E2, u""_s, basic, 0.2},
                                              {E9, u""_s, basic, 0.0},
                                              {G, u""_s, u"or-gate"_s, 0.28},
                                              {u"H"_s, u""_s, u"and-gate"_s, 0.5}}));
    QTest::newRow("unreachable gate listed after its event")
        << unreachable(u"H"_s) << unreachableExpected << QStringList();
    // For the gate named A the pass encodes E9 while working on A, so E9's own record, which comes
    // later, reads 0.5. The importance lists are the same in both rows: E9 appears with 0, except
    // in the structural one.
    unreachableExpected.insert(u"eventProbabilities"_s,
                               probabilities({{u"A"_s, u""_s, u"and-gate"_s, 0.5},
                                              {E1, u""_s, basic, 0.1},
                                              {E2, u""_s, basic, 0.2},
                                              {E9, u""_s, basic, 0.5},
                                              {G, u""_s, u"or-gate"_s, 0.28}}));
    QTest::newRow("unreachable gate listed before its event")
        << unreachable(u"A"_s) << unreachableExpected << QStringList();

    // The records come in the order E10, E2, G, by text and not by number. E10's description
    // appears in the importance record too, while E2 has none and shows an empty one only in
    // eventProbabilities.
    QTest::newRow("UTF-16 order and descriptions")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E2, E10}, {{u"eventDescription"_s, u"top"_s}})
               .event(E2)
               .node(E10, basic, {{u"unavailability"_s, 0.05}, {u"eventDescription"_s, u"pump"_s}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E10}, {E2}})},
                        {u"probabilityImportance"_s, importance({{E2, 0.95}, {E10, 0.8, u"pump"_s}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E10, u"pump"_s, basic, 0.05},
                                        {E2, u""_s, basic, 0.2},
                                        {G, u"top"_s, u"or-gate"_s, 1 - 0.8 * 0.95}})}}
        << QStringList();

    // Two nodes with one eventSn are one variable; its record comes from the node encoded first (b),
    // the event-probability record from the node whose id sorts first (a).
    QTest::newRow("duplicate eventSn")
        << TreeDocument()
               .gate(G, u"and-gate"_s, {u"b"_s, u"a"_s})
               .node(u"a"_s, basic,
                     {{u"eventSn"_s, E1}, {u"unavailability"_s, 0.1}, {u"eventDescription"_s, u"first"_s}})
               .node(u"b"_s, u"house-event"_s,
                     {{u"eventSn"_s, E1}, {u"unavailability"_s, 0.7}, {u"eventDescription"_s, u"second"_s}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0, u"second"_s}})},
                        {u"probabilityImportance"_s, importance({{E1, 1.0, u"second"_s}})},
                        {u"criticalityImportance"_s, importance({{E1, 1.0, u"second"_s}})},
                        {u"fussellVeselyImportance"_s, importance({{E1, 1.0, u"second"_s}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u"first"_s, basic, 0.7}, {G, u""_s, u"and-gate"_s, 0.7}})}}
        << QStringList();
    // The gate G and the event whose eventSn is G compete for one record. The id "G" sorts before
    // "a", so the gate's record is kept, with its type or-gate; the cut set {G} means the event.
    QTest::newRow("gates and events share the eventSn namespace")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {u"a"_s})
               .node(u"a"_s, basic, {{u"eventSn"_s, G}, {u"unavailability"_s, 0.1}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{G}})},
                        {u"probabilityImportance"_s, importance({{G, 1.0}})},
                        {u"eventProbabilities"_s, probabilities({{G, u""_s, u"or-gate"_s, 0.1}})}}
        << QStringList();
    // Values of the wrong JSON type count as missing: the text "0.5" gives probability 0, and the
    // number 7 as eventSn falls back to the node id "c". In an OR of three, each event is critical
    // in one of four states of the others, hence 0.25.
    QTest::newRow("data defaults and JSON types")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {u"a"_s, u"b"_s, u"c"_s})
               .node(
                   u"a"_s, basic,
                   {{u"eventSn"_s, E1}, {u"eventDescription"_s, u"pump"_s}, {u"unavailability"_s, u"0.5"_s}})
               .node(u"b"_s, basic)
               .node(u"c"_s, basic,
                     {{u"eventSn"_s, 7}, {u"eventDescription"_s, 7}, {u"unavailability"_s, 0.25}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}, {u"b"_s}, {u"c"_s}})},
                        {u"structuralImportance"_s,
                         importance({{E1, 0.25, u"pump"_s}, {u"b"_s, 0.25}, {u"c"_s, 0.25}})},
                        {u"probabilityImportance"_s,
                         importance({{u"c"_s, 1.0}, {E1, 0.75, u"pump"_s}, {u"b"_s, 0.75}})},
                        {u"criticalityImportance"_s,
                         importance({{u"c"_s, 1.0}, {E1, 0.0, u"pump"_s}, {u"b"_s, 0.0}})},
                        {u"fussellVeselyImportance"_s,
                         importance({{u"c"_s, 1.0}, {E1, 0.0, u"pump"_s}, {u"b"_s, 0.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u"pump"_s, basic, 0.0},
                                        {G, u""_s, u"or-gate"_s, 0.25},
                                        {u"b"_s, u""_s, basic, 0.0},
                                        {u"c"_s, u""_s, basic, 0.25}})}}
        << QStringList();
    // A house event at probability 1 is not folded into the structure: it stays a literal in the
    // sets. H1 is critical when U1 does not occur, 0.7, and U1 never is, so its value is 0.
    QTest::newRow("house and undeveloped events are variables")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {u"H1"_s, u"U1"_s})
               .node(u"H1"_s, u"house-event"_s, {{u"unavailability"_s, 1.0}})
               .node(u"U1"_s, u"undeveloped-event"_s, {{u"unavailability"_s, 0.3}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{u"H1"_s}, {u"U1"_s}})},
                        {u"structuralImportance"_s, importance({{u"H1"_s, 0.5}, {u"U1"_s, 0.5}})},
                        {u"probabilityImportance"_s, importance({{u"H1"_s, 0.7}, {u"U1"_s, 0.0}})},
                        {u"criticalityImportance"_s, importance({{u"H1"_s, 0.7}, {u"U1"_s, 0.0}})},
                        {u"fussellVeselyImportance"_s, importance({{u"H1"_s, 1.0}, {u"U1"_s, 0.3}})},
                        {u"eventProbabilities"_s,
                         probabilities({{G, u""_s, u"or-gate"_s, 1.0},
                                        {u"H1"_s, u""_s, u"house-event"_s, 1.0},
                                        {u"U1"_s, u""_s, u"undeveloped-event"_s, 0.3}})}}
        << QStringList();
    // An inhibit gate is an AND over the event and its condition, 0.1 * 0.5 = 0.05, and
    // conditional events are variables like any others.
    QTest::newRow("inhibit gate") << TreeDocument()
                                         .gate(G, u"inhibit-gate"_s, {E1, u"C"_s})
                                         .event(E1)
                                         .node(u"C"_s, u"conditional-event"_s, {{u"unavailability"_s, 0.5}})
                                         .plain()
                                  << QVariantMap {{u"minimalCutSets"_s, cutSets({{u"C"_s, E1}})},
                                                  {u"eventProbabilities"_s,
                                                   probabilities(
                                                       {{u"C"_s, u""_s, u"conditional-event"_s, 0.5},
                                                        {E1, u""_s, basic, 0.1},
                                                        {G, u""_s, u"inhibit-gate"_s, 0.05}})}}
                                  << QStringList();

    // "logicGate" takes the place of "type" for gates, except for the monotonicity test.
    const QVariantMap orLike = topOnly(cutSets({{E1}, {E2}}), 0.28);
    // The record shows the logicGate as the type, so the and-gate written in the document appears
    // nowhere in the result.
    QTest::newRow("logicGate overrides type")
        << TreeDocument()
               .gate(G, u"and-gate"_s, {E1, E2}, {{u"logicGate"_s, u"or-gate"_s}})
               .event(E1)
               .event(E2)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}, {E2}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {E2, u""_s, basic, 0.2},
                                        {G, u""_s, u"or-gate"_s, 0.28}})}}
        << QStringList();
    // The type "gate" alone would not make G a top candidate; the row fails with a missing top if
    // only the type is looked at.
    QTest::newRow("logicGate makes a top candidate")
        << TreeDocument()
               .gate(G, u"gate"_s, {E1, E2}, {{u"logicGate"_s, u"or-gate"_s}})
               .event(E1)
               .event(E2)
               .plain()
        << orLike << QStringList();
    // A logicGate of the wrong JSON type is treated as absent, and the node keeps its own type.
    QTest::newRow("logicGate that is not a string")
        << TreeDocument().gate(G, u"or-gate"_s, {E1, E2}, {{u"logicGate"_s, 5}}).event(E1).event(E2).plain()
        << orLike << QStringList();
    // The flag stays true because no type says not-gate, while the function is NOT E1 with
    // probability 0.9. On this road sets carry no negated literals, so the one path without a
    // positive event comes out as the empty set.
    QTest::newRow("logicGate not-gate leaves the tree monotonic")
        << TreeDocument().gate(G, u"or-gate"_s, {E1}, {{u"logicGate"_s, u"not-gate"_s}}).event(E1).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}})},
                        {u"probabilityImportance"_s, importance({{E1, 1.0}})},
                        {u"criticalityImportance"_s, importance({{E1, 0.1 / 0.9}})},
                        {u"fussellVeselyImportance"_s, importance({{E1, 0.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1}, {G, u""_s, u"not-gate"_s, 0.9}})},
                        {u"monotonic"_s, true}}
        << QStringList();
    // The logicGate makes the node acceptable as a top, but it is still evaluated as an event: the
    // set is {E1} and not the empty OR of a childless gate.
    QTest::newRow("event with a logicGate as the top")
        << TreeDocument()
               .node(E1, basic, {{u"unavailability"_s, 0.1}, {u"logicGate"_s, u"or-gate"_s}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"fussellVeselyImportance"_s, importance({{E1, 1.0}})},
                        {u"eventProbabilities"_s, probabilities({{E1, u""_s, u"or-gate"_s, 0.1}})}}
        << QStringList();

    // Monotonicity comes from the "type" of every element of the nodes array.
    const QVariantMap orAsImplicants {{u"minimalCutSets"_s, cutSets({{E1}, {E2, neg(E1)}})},
                                      {u"monotonic"_s, false}};
    // N hangs below an event and plays no part in the top, yet its type makes the document
    // non-monotonic. The sets then follow the split on E1: E1 true, or E1 false and E2 true. E3
    // reads 0.0 because its record precedes the encoding of N, which gives 0.7.
    QTest::newRow("NOT gate not reached from the top")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1, E2})
               .event(E1)
               .event(E2)
               .edge(E1, u"N"_s)
               .gate(u"N"_s, u"not-gate"_s, {E3})
               .event(E3)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}, {E2, neg(E1)}})},
                        {u"structuralImportance"_s, importance({{E1, 0.5}, {E2, 0.5}})},
                        {u"probabilityImportance"_s, importance({{E2, 0.9}, {E1, 0.8}, {E3, 0.0}})},
                        {u"criticalityImportance"_s,
                         importance({{E2, 0.9 * 0.2 / 0.28}, {E1, 0.8 * 0.1 / 0.28}, {E3, 0.0}})},
                        {u"fussellVeselyImportance"_s,
                         importance({{E2, 0.2 / 0.28}, {E1, 0.1 / 0.28}, {E3, 0.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {E2, u""_s, basic, 0.2},
                                        {E3, u""_s, basic, 0.0},
                                        {G, u""_s, u"or-gate"_s, 0.28},
                                        {u"N"_s, u""_s, u"not-gate"_s, 0.7}})},
                        {u"monotonic"_s, false}}
        << QStringList();
    // A node without an id cannot take part in the graph, but its type still counts for the
    // monotonicity flag.
    QTest::newRow("NOT gate without an id")
        << orOfTwo().rawNode(QJsonObject {{u"type"_s, u"not-gate"_s}}).plain() << orAsImplicants
        << QStringList();
    // The later G decides the function, an OR, while the type of the replaced element still clears
    // the flag.
    QTest::newRow("XOR gate replaced by a later duplicate")
        << TreeDocument().node(G, u"xor-gate"_s).gate(G, u"or-gate"_s, {E1, E2}).event(E1).event(E2).plain()
        << orAsImplicants << QStringList();
    // Both the gate and the event are replaced by their last element: E1 has 0.1 and not 0.7, and
    // the result equals that of the plain OR.
    QTest::newRow("last duplicate id wins")
        << TreeDocument()
               .node(G, u"and-gate"_s)
               .event(E1, 0.7)
               .gate(G, u"or-gate"_s, {E1, E2})
               .event(E1)
               .event(E2)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}, {E2}})},
                        {u"eventProbabilities"_s, orOfTwoExpected().value(u"eventProbabilities"_s)},
                        {u"monotonic"_s, true}}
        << QStringList();

    // Vote thresholds: "k" counts only as an integral number in the 32-bit range; anything else is 1.
    const QVariant any = cutSets({{E1}, {E2}, {E3}});
    // 0.496, the probability of an OR over the three events, which is what a threshold of 1
    // amounts to.
    const double anyP = 1 - 0.9 * 0.8 * 0.7;
    QTest::newRow("vote k=0") << vote(0).plain() << topOnly(cutSets({{}}), 1.0) << QStringList();
    QTest::newRow("vote k=-1") << vote(-1).plain() << topOnly(cutSets({{}}), 1.0) << QStringList();
    // The lowest 32-bit value is still an integral number in range, so it counts as a threshold
    // and is met by no occurring event at all.
    QTest::newRow("vote k=-2^31") << vote(-2147483648.0).plain() << topOnly(cutSets({{}}), 1.0)
                                  << QStringList();
    QTest::newRow("vote k=1") << vote(1).plain() << topOnly(any, anyP) << QStringList();
    QTest::newRow("vote k=3") << vote(3).plain() << topOnly(cutSets({{E1, E2, E3}}), 0.006) << QStringList();
    QTest::newRow("vote k=4") << vote(4).plain() << topOnly(cutSets({}), 0.0) << QStringList();
    // The highest 32-bit value also counts, and no gate of three children can reach it. One more,
    // in the next row, falls out of range and becomes 1.
    QTest::newRow("vote k=2^31-1") << vote(2147483647.0).plain() << topOnly(cutSets({}), 0.0)
                                   << QStringList();
    QTest::newRow("vote k=2^31") << vote(2147483648.0).plain() << topOnly(any, anyP) << QStringList();
    QTest::newRow("vote k=-2^31-1") << vote(-2147483649.0).plain() << topOnly(any, anyP) << QStringList();
    // 4294967298 cut down to 32 bits would be 2. The expected OR shows that the range is checked
    // and the number not truncated.
    QTest::newRow("vote k=2^32+2") << vote(4294967298.0).plain() << topOnly(any, anyP) << QStringList();
    QTest::newRow("vote k=2.5") << vote(2.5).plain() << topOnly(any, anyP) << QStringList();
    QTest::newRow("vote k=\"2\"") << vote(u"2"_s).plain() << topOnly(any, anyP) << QStringList();
    QTest::newRow("vote k=true") << vote(true).plain() << topOnly(any, anyP) << QStringList();
    // Null is present but not a number, unlike the row after it, in which the key is missing
    // altogether; both give 1.
    QTest::newRow("vote k=null") << vote(QJsonValue::Null).plain() << topOnly(any, anyP) << QStringList();
    QTest::newRow("vote without k") << vote(QJsonValue::Undefined).plain() << topOnly(any, anyP)
                                    << QStringList();
    // E1 fills two of the places, so it meets the threshold of 2 alone and absorbs the set {E1,
    // E2}. The probability is that of E1, 0.1.
    QTest::newRow("vote counts a repeated child twice")
        << TreeDocument().gate(G, u"vote-gate"_s, {E1, E1, E2}, withK(2)).event(E1).event(E2).plain()
        << topOnly(cutSets({{E1}}), 0.1) << QStringList();
    // The two equal children cancel. E1 stays a known variable with structural importance 0, and
    // the top of 0 empties the probability list.
    QTest::newRow("XOR of a child twice")
        << TreeDocument().gate(G, u"xor-gate"_s, {E1, E1}).event(E1).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({})},
                        {u"structuralImportance"_s, importance({{E1, 0.0}})},
                        {u"probabilityImportance"_s, QVariantList()},
                        {u"topProbability:G"_s, 0.0}}
        << QStringList();
    QTest::newRow("AND of a child twice") << TreeDocument().gate(G, u"and-gate"_s, {E1, E1}).event(E1).plain()
                                          << topOnly(cutSets({{E1}}), 0.1) << QStringList();

    // NOT gates need exactly one child; otherwise they are false, silently.
    const QVariantMap justE1 {{u"minimalCutSets"_s, cutSets({{E1}})},
                              {u"structuralImportance"_s, importance({{E1, 1.0}, {E2, 0.0}, {E3, 0.0}})},
                              {u"probabilityImportance"_s, importance({{E1, 1.0}, {E2, 0.0}, {E3, 0.0}})},
                              {u"topProbability:N"_s, 0.0},
                              {u"monotonic"_s, false}};
    // N is false and the function is E1 alone. E2 and E3 were still encoded below N, so they keep
    // records with 0 in the lists.
    QTest::newRow("NOT gate with two children") << TreeDocument()
                                                       .gate(G, u"or-gate"_s, {E1, u"N"_s})
                                                       .gate(u"N"_s, u"not-gate"_s, {E2, E3})
                                                       .event(E1)
                                                       .event(E2)
                                                       .event(E3)
                                                       .plain()
                                                << justE1 << QStringList();
    QTest::newRow("NOT gate without children")
        << TreeDocument().gate(G, u"or-gate"_s, {E1, u"N"_s}).node(u"N"_s, u"not-gate"_s).event(E1).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}})},
                        {u"topProbability:N"_s, 0.0},
                        {u"monotonic"_s, false}}
        << QStringList();

    // Unsupported kinds are false, warn once per node, and still encode the events below them.
    QTest::newRow("unsupported kind shared by two edges")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1, u"X"_s, u"X"_s})
               .gate(u"X"_s, u"foo-gate"_s, {E2})
               .event(E1)
               .event(E2)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}, {E2, 0.0}})},
                        {u"probabilityImportance"_s, importance({{E1, 1.0}, {E2, 0.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {E2, u""_s, basic, 0.2},
                                        {G, u""_s, u"or-gate"_s, 0.1},
                                        {u"X"_s, u""_s, u"foo-gate"_s, 0.0}})}}
        << QStringList {u"Unsupported gate type: \"foo-gate\""_s};
    // The kind nand-gate is unsupported, so X is false. The warning quotes the node's type,
    // and-gate, while the record shows the logicGate.
    QTest::newRow("unsupported kind named by logicGate")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1, u"X"_s})
               .gate(u"X"_s, u"and-gate"_s, {E2}, {{u"logicGate"_s, u"nand-gate"_s}})
               .event(E1)
               .event(E2)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}, {E2, 0.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {E2, u""_s, basic, 0.2},
                                        {G, u""_s, u"or-gate"_s, 0.1},
                                        {u"X"_s, u""_s, u"nand-gate"_s, 0.0}})}}
        << QStringList {u"Unsupported gate type: \"and-gate\""_s};
    // A type that is no string reads as an empty text, and the warning quotes it as such. Y is a
    // child of nothing and not a top candidate, so only G is.
    QTest::newRow("type that is not a string")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1, u"Y"_s})
               .event(E1)
               .rawNode(QJsonObject {{u"id"_s, u"Y"_s}, {u"type"_s, 7}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})}, {u"topProbability:Y"_s, 0.0}}
        << QStringList {u"Unsupported gate type: \"\""_s};
    // The name is accepted when the top is looked for but is not one of the kinds that can be
    // evaluated, so the analysis succeeds with a top that is constant false, and it warns.
    QTest::newRow("capitalised first letter")
        << TreeDocument().gate(G, u"And-gate"_s, {E1}).event(E1).plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({})},
                        {u"structuralImportance"_s, importance({{E1, 0.0}})},
                        {u"probabilityImportance"_s, QVariantList()},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1}, {G, u""_s, u"And-gate"_s, 0.0}})}}
        << QStringList {u"Unsupported gate type: \"And-gate\""_s};
    // Had X been a candidate, the two roots would have led to the error about multiple tops. X is
    // encoded only for its own record, after E2's, so E2 reads 0.0 and is missing from the
    // structural list.
    QTest::newRow("upper-case root is no top candidate")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1})
               .event(E1)
               .gate(u"X"_s, u"AND-GATE"_s, {E2})
               .event(E2)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}})},
                        {u"probabilityImportance"_s, importance({{E1, 1.0}, {E2, 0.0}})},
                        {u"fussellVeselyImportance"_s, importance({{E1, 1.0}, {E2, 0.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {E2, u""_s, basic, 0.0},
                                        {G, u""_s, u"or-gate"_s, 0.1},
                                        {u"X"_s, u""_s, u"AND-GATE"_s, 0.0}})}}
        << QStringList {u"Unsupported gate type: \"AND-GATE\""_s};

    // Reading the document leniently.
    QTest::newRow("ids and edge ends that are not strings")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1})
               .event(E1)
               .rawNode(QJsonObject {{u"id"_s, 5}, {u"type"_s, u"and-gate"_s}})
               .rawNode(QJsonObject {{u"id"_s, u""_s}, {u"type"_s, u"and-gate"_s}})
               .rawNode(u"or-gate"_s)
               .rawEdge(QJsonObject {{u"source"_s, 5}, {u"target"_s, E1}})
               .rawEdge(QJsonObject {{u"source"_s, G}, {u"target"_s, 5}})
               .rawEdge(QJsonArray {G, E1})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1}, {G, u""_s, u"or-gate"_s, 0.1}})}}
        << QStringList();
    // G is the only gate and has no children, so it is true. E1 is never encoded, and its record
    // shows 0.0 and not the probability in the document.
    QTest::newRow("single gate without edges")
        << TreeDocument().node(G, u"and-gate"_s).event(E1).withoutEdges().plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{}})},
                        {u"structuralImportance"_s, QVariantList()},
                        {u"probabilityImportance"_s, QVariantList()},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.0}, {G, u""_s, u"and-gate"_s, 1.0}})}}
        << QStringList();
    // Neither E7, a root, nor E5, below an event, is reached by encoding a gate. Both get records
    // with 0.0 despite their 0.5 and are absent from the importance list.
    QTest::newRow("root events and an event's children are not encoded")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1})
               .event(E1)
               .event(u"E7"_s, 0.5)
               .edge(E1, u"E5"_s)
               .event(u"E5"_s, 0.5)
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"probabilityImportance"_s, importance({{E1, 1.0}})},
                        {u"eventProbabilities"_s,
                         probabilities({{E1, u""_s, basic, 0.1},
                                        {u"E5"_s, u""_s, basic, 0.0},
                                        {u"E7"_s, u""_s, basic, 0.0},
                                        {G, u""_s, u"or-gate"_s, 0.1}})}}
        << QStringList();
    // The data is read as if it were missing: the eventSn falls back to the id and the probability
    // to 0, which empties the probability list.
    QTest::newRow("node data that is not an object")
        << TreeDocument()
               .gate(G, u"or-gate"_s, {E1})
               .rawNode(QJsonObject {{u"id"_s, E1}, {u"type"_s, basic}, {u"data"_s, u"x"_s}})
               .plain()
        << QVariantMap {{u"minimalCutSets"_s, cutSets({{E1}})},
                        {u"structuralImportance"_s, importance({{E1, 1.0}})},
                        {u"probabilityImportance"_s, QVariantList()}}
        << QStringList();
}

void TestFaultTreeAnalyzer::smallTrees()
{
    QFETCH(QString, document);
    QFETCH(QVariantMap, expected);
    QFETCH(QStringList, warnings);

    // Each call covers one occurrence, and a message that does not come fails the test. Together
    // with failOnWarning this pins the number of warnings exactly.
    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QTest::failOnWarning(kUnsupportedWarning);
    const QVariantMap result = analyzer.analyze(document);
    // The shape comes first: an error result or a missing list is reported with the document,
    // where the later comparisons would give a less telling message.
    const QString shape = shapeProblem(result);
    QVERIFY2(shape.isEmpty(), qPrintable(shape + u"\n"_s + document));
    // Must run before resultMismatch, because it removes the "topProbability:" pseudo-entry, for
    // which the result has no key.
    QString problem = topProbabilityMismatch(result, expected);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = resultMismatch(result, expected);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFaultTreeAnalyzer::errors_data()
{
    QTest::addColumn<QString>("document");
    // The message after "Analysis failed: "; a text ending in ": " is a prefix.
    QTest::addColumn<QString>("message");

    const QString parsing = u"JSON parsing failed: "_s;
    const QString noNodes = u"Fault tree contains no nodes."_s;
    const QString noTop = u"Could not find the top event of the fault tree."_s;
    const QString multiple = u"Multiple top events found."_s;

    QTest::newRow("empty text") << QString() << parsing;
    QTest::newRow("unterminated object") << u"{\"nodes\": ["_s << parsing;
    QTest::newRow("text after the document") << u"{} {}"_s << parsing;
    QTest::newRow("empty object") << u"{}"_s << noNodes;
    QTest::newRow("empty array") << u"[]"_s << noNodes;
    QTest::newRow("array of nodes") << u"[{\"id\":\"G\",\"type\":\"or-gate\"}]"_s << noNodes;
    // Elements with a numeric, missing or empty id and elements that are no objects are all
    // skipped, and nothing is left; the document then counts as having no nodes rather than as
    // malformed.
    QTest::newRow("no node has a string id")
        << TreeDocument()
               .rawNode(QJsonObject {{u"id"_s, 5}, {u"type"_s, u"or-gate"_s}})
               .rawNode(QJsonObject {{u"type"_s, u"or-gate"_s}})
               .rawNode(QJsonObject {{u"id"_s, u""_s}})
               .rawNode(7)
               .plain()
        << noNodes;
    QTest::newRow("nodes not an array") << u"{\"nodes\":{\"id\":\"G\",\"type\":\"or-gate\"}}"_s << noNodes;
    QTest::newRow("edges without nodes")
        << u"{\"edges\":[{\"source\":\"G\",\"target\":\"E1\"}]}"_s << noNodes;
    QTest::newRow("unparsable wrapped string") << u"{\"data\":\"{\\\"nodes\\\":\"}"_s << noNodes;
    QTest::newRow("wrapped string holding an array") << u"{\"data\":\"[1]\"}"_s << noNodes;
    // The wrapping is undone once only. The inner text is again an object with just a "data"
    // string, which has no nodes of its own.
    QTest::newRow("wrapped twice") << QString::fromUtf8(
        QJsonDocument(QJsonObject {{u"data"_s, orOfTwo().wrapped()}}).toJson())
                                   << noNodes;
    // A wrapped string is used even when it holds nothing and usable nodes stand next to it.
    QTest::newRow("wrapped string beside top-level nodes") << QString::fromUtf8(
        QJsonDocument(QJsonObject {{u"data"_s, u"{}"_s}, {u"nodes"_s, orOfTwo().object().value(u"nodes"_s)}})
            .toJson()) << noNodes;
    // Only a string is unwrapped. The object under "data" is a complete tree but is not looked
    // into.
    QTest::newRow("data object without top-level nodes")
        << QString::fromUtf8(QJsonDocument(QJsonObject {{u"data"_s, orOfTwo().object()}}).toJson())
        << noNodes;

    QTest::newRow("only events")
        << TreeDocument().event(u"E1"_s).event(u"E2"_s).edge(u"E1"_s, u"E2"_s).plain() << noTop;
    QTest::newRow("roots that are not gates") << TreeDocument()
                                                     .gate(u"R"_s, u"comment"_s, {u"E1"_s})
                                                     .gate(u"U"_s, u"OR-GATE"_s, {u"E1"_s})
                                                     .event(u"E1"_s)
                                                     .plain()
                                              << noTop;
    // The self-loop makes G the target of an edge, so it is no root. The search for the top fails
    // before the cycle can be met.
    QTest::newRow("the only gate is its own child")
        << TreeDocument().gate(u"G"_s, u"or-gate"_s, {u"G"_s, u"E1"_s}).event(u"E1"_s).plain() << noTop;
    QTest::newRow("two root gates") << TreeDocument()
                                           .gate(u"G"_s, u"or-gate"_s, {u"E1"_s})
                                           .gate(u"H"_s, u"and-gate"_s, {u"E1"_s})
                                           .event(u"E1"_s)
                                           .plain()
                                    << multiple;
    QTest::newRow("gates without edges")
        << TreeDocument().node(u"G"_s, u"or-gate"_s).node(u"H"_s, u"and-gate"_s).withoutEdges().plain()
        << multiple;
    // The edge into H comes from an id that no node has, so it does not give H a parent. H stays a
    // root beside G.
    QTest::newRow("edge from an unknown source") << TreeDocument()
                                                        .gate(u"G"_s, u"or-gate"_s, {u"E1"_s})
                                                        .node(u"H"_s, u"and-gate"_s)
                                                        .edge(u"nobody"_s, u"H"_s)
                                                        .event(u"E1"_s)
                                                        .plain()
                                                 << multiple;
    // The type "x" is no gate, but the logicGate makes H a candidate, just as it does when H is
    // the only root.
    QTest::newRow("root by logicGate beside a root gate")
        << TreeDocument()
               .gate(u"G"_s, u"or-gate"_s, {u"E1"_s})
               .node(u"H"_s, u"x"_s, {{u"logicGate"_s, u"or-gate"_s}})
               .event(u"E1"_s)
               .plain()
        << multiple;

    // A cycle met while encoding names the node met again.
    QTest::newRow("self-loop below the top") << TreeDocument()
                                                    .gate(u"G"_s, u"or-gate"_s, {u"E1"_s, u"S"_s})
                                                    .gate(u"S"_s, u"and-gate"_s, {u"S"_s})
                                                    .event(u"E1"_s)
                                                    .plain()
                                             << u"Fault tree contains a cycle at node S."_s;
    // The walk goes G, A, B and then meets A again while A is still being encoded, so A is named
    // and not B.
    QTest::newRow("two-cycle below the top") << TreeDocument()
                                                    .gate(u"G"_s, u"or-gate"_s, {u"E1"_s, u"A"_s})
                                                    .gate(u"A"_s, u"and-gate"_s, {u"B"_s})
                                                    .gate(u"B"_s, u"or-gate"_s, {u"E2"_s, u"A"_s})
                                                    .event(u"E1"_s)
                                                    .event(u"E2"_s)
                                                    .plain()
                                             << u"Fault tree contains a cycle at node A."_s;
    // S is its own child and so no root, and the top G is analysed without trouble. The cycle
    // shows only when S gets its probability record, and it fails the whole analysis.
    QTest::newRow("self-loop the event-probability pass reaches")
        << orOfTwo().gate(u"S"_s, u"or-gate"_s, {u"S"_s}).plain()
        << u"Fault tree contains a cycle at node S."_s;
}

void TestFaultTreeAnalyzer::errors()
{
    QFETCH(QString, document);
    QFETCH(QString, message);

    const bool prefix = message.endsWith(u": "_s);
    // The message is escaped because it contains characters with a meaning in patterns, such as
    // the full stop. A prefix row requires at least one more character, an exact row the end of
    // the line.
    const QRegularExpression logged(u"^Fault tree analysis failed: "_s + QRegularExpression::escape(message)
                                    + (prefix ? u".+$"_s : u"$"_s));
    // Registered twice because the document is analysed twice below, once for the map and once for
    // the text, and each run logs the failure. A single registration would let the second message
    // through.
    QTest::ignoreMessage(QtCriticalMsg, logged);
    QTest::ignoreMessage(QtCriticalMsg, logged);
    const QVariantMap result = analyzer.analyze(document);
    // An error result holds nothing but the error, so a caller cannot take partial lists for an
    // answer.
    QCOMPARE(result.keys(), QStringList {u"error"_s});
    const QString error = result.value(u"error"_s).toString();
    if (prefix) {
        QVERIFY2(error.startsWith(u"Analysis failed: "_s + message), qPrintable(error));
        // 17 is the length of "Analysis failed: ", so the check asks for some detail after the
        // prefix that the row gives.
        QVERIFY2(error.size() > message.size() + 17, qPrintable(error));
    } else {
        QCOMPARE(error, u"Analysis failed: "_s + message);
    }

    // The text interface must fail with the same words as the map and leave the JSON empty.
    const AnalysisText text = analyzer.analyzeToJson(document, 0);
    QVERIFY(!text.ok);
    QCOMPARE(text.error, error);
    QVERIFY(text.json.isEmpty());

    CHECK_STILL_WORKS(analyzer);
}

void TestFaultTreeAnalyzer::arbitraryText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("null") << u"null"_s;
    QTest::newRow("number") << u"5"_s;
    QTest::newRow("string") << u"\"nodes\""_s;
    QTest::newRow("NUL") << QString(QChar(0));
    QTest::newRow("lone surrogate") << QString(QChar(0xD800));
    // 5000 nested arrays: the text may be refused by the parser, but it must not exhaust the
    // stack.
    QTest::newRow("deep nesting") << QString(5000, u'[') + QString(5000, u']');
    QTest::newRow("odd node elements")
        << u"{\"nodes\":[1,\"x\",null,[],{},{\"id\":{}}],\"edges\":[1,null]}"_s;
    QTest::newRow("escaped surrogates in ids")
        << u"{\"nodes\":[{\"id\":\"\\ud800\",\"type\":\"or-gate\"},{\"id\":\"\\udfff\",\"type\":\"basic-"
           u"event\"}],"
           "\"edges\":[{\"source\":\"\\ud800\",\"target\":\"\\udfff\"}]}"_s;
    // 1e400 does not fit in a double. The row asks only for a well-formed result or a proper
    // error, for a threshold and a probability alike.
    QTest::newRow("huge numbers")
        << u"{\"nodes\":[{\"id\":\"G\",\"type\":\"vote-gate\",\"data\":{\"k\":1e400}},"
           "{\"id\":\"E\",\"type\":\"basic-event\",\"data\":{\"unavailability\":-1e400}}],"
           "\"edges\":[{\"source\":\"G\",\"target\":\"E\"}]}"_s;
    // mid(1) drops the opening brace of the plain document so that its keys continue the object
    // begun here, with "data" as the first key.
    QTest::newRow("data null beside nodes") << u"{\"data\":null,"_s + orOfTwo().plain().mid(1);
    // The length is given because the bytes are no ordinary text; each of the six becomes one
    // character, control characters and an unclosed quote among them.
    QTest::newRow("binary garbage") << QString::fromLatin1(QByteArray("\x7f\xff\x01{\"\x80", 6));
}

void TestFaultTreeAnalyzer::arbitraryText()
{
    QFETCH(QString, text);
    const QVariantMap result = analyzer.analyze(text);
    // No row says which outcome to expect. Either a lone error with the usual prefix or a result
    // of the full shape will do, and the analyzer must work afterwards.
    if (result.contains(u"error"_s)) {
        QCOMPARE(result.size(), 1);
        QVERIFY(result.value(u"error"_s).toString().startsWith(u"Analysis failed: "_s));
    } else {
        QVERIFY2(shapeProblem(result).isEmpty(), qPrintable(shapeProblem(result)));
    }
    CHECK_STILL_WORKS(analyzer);
}

void TestFaultTreeAnalyzer::envelopes_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("sameAs");

    const TreeDocument xorTree
        = TreeDocument().gate(u"G"_s, u"xor-gate"_s, {u"E1"_s, u"E2"_s}).event(u"E1"_s).event(u"E2"_s);
    // Included because the event-probability pass makes the result depend on the order of nodes
    // and edges, so a wrapped document must be read in the same order as the plain one.
    const TreeDocument withUnreachable = TreeDocument()
                                             .gate(u"G"_s, u"or-gate"_s, {u"E1"_s})
                                             .event(u"E1"_s)
                                             .edge(u"E1"_s, u"H"_s)
                                             .gate(u"H"_s, u"and-gate"_s, {u"E9"_s})
                                             .event(u"E9"_s);
    QTest::newRow("wrapped OR") << orOfTwo().wrapped() << orOfTwo().plain();
    QTest::newRow("wrapped XOR") << xorTree.wrapped() << xorTree.plain();
    QTest::newRow("wrapped, unreachable gate") << withUnreachable.wrapped() << withUnreachable.plain();

    // Takes the object by value, so adding a key does not change the tree the row was built from.
    auto with = [](QJsonObject object, const QString &key, const QJsonValue &value) {
        object.insert(key, value);
        return QString::fromUtf8(QJsonDocument(object).toJson());
    };
    // The top-level tree is an XOR and the wrapped one an OR. Results of the two differ in the
    // sets and the flag, so it is clear which one was read.
    QTest::newRow("wrapped string wins over top-level nodes")
        << with(xorTree.object(), u"data"_s, orOfTwo().plain()) << orOfTwo().plain();
    QTest::newRow("data object is ignored")
        << with(orOfTwo().object(), u"data"_s, xorTree.object()) << orOfTwo().plain();
    QTest::newRow("data number is ignored") << with(orOfTwo().object(), u"data"_s, 5) << orOfTwo().plain();
    // A text in place of the edges array counts as no edges. G then stands without children, and
    // the two events are present but never encoded.
    QTest::newRow("edges not an array")
        << with(orOfTwo().object(), u"edges"_s, u"G>E1"_s)
        << TreeDocument().node(u"G"_s, u"or-gate"_s).event(u"E1"_s).event(u"E2"_s).plain();
}

void TestFaultTreeAnalyzer::envelopes()
{
    QFETCH(QString, document);
    QFETCH(QString, sameAs);
    const QVariantMap expected = analyzer.analyze(sameAs);
    QVERIFY2(shapeProblem(expected).isEmpty(), qPrintable(shapeProblem(expected)));
    // Compared exactly, with no tolerance: both texts lead to the same nodes and edges, so even
    // the last bits have to agree.
    QCOMPARE(analyzer.analyze(document), expected);
}

void TestFaultTreeAnalyzer::repeatedAnalyses()
{
    // A non-monotonic tree on purpose: its implicants depend on the order of the variables, so
    // variables left over from another analysis in a changed order would show in the sets.
    const QString yxz = TreeDocument()
                            .gate(u"G"_s, u"or-gate"_s, {u"A1"_s, u"A2"_s})
                            .gate(u"A1"_s, u"and-gate"_s, {u"y"_s, u"x"_s})
                            .gate(u"A2"_s, u"and-gate"_s, {u"N"_s, u"z"_s})
                            .gate(u"N"_s, u"not-gate"_s, {u"x"_s})
                            .event(u"x"_s, 0.1)
                            .event(u"y"_s, 0.2)
                            .event(u"z"_s, 0.3)
                            .plain();
    const QVariantMap first = analyzer.analyze(yxz);
    QVERIFY2(shapeProblem(first).isEmpty(), qPrintable(shapeProblem(first)));
    QCOMPARE(analyzer.analyze(yxz), first);
    // Other analyses in between change nothing, whatever variables they created.
    QVERIFY(!analyzer.analyze(vote(2).plain()).contains(u"error"_s));
    // An analysis that fails is put between as well, since it leaves by another path than one that
    // succeeds.
    QVERIFY(analyzer.analyze(u"{}"_s).contains(u"error"_s));
    QCOMPARE(analyzer.analyze(yxz), first);
    FaultTreeAnalyzer fresh;
    QCOMPARE(fresh.analyze(yxz), first);

    // The slot can be called by name.
    QVariantMap byName;
    // Fails if analyze() loses its place among the invokable methods or if the names of its types
    // change, neither of which a direct call would notice.
    QVERIFY(QMetaObject::invokeMethod(&analyzer, "analyze", Qt::DirectConnection,
                                      Q_RETURN_ARG(QVariantMap, byName), Q_ARG(QString, yxz)));
    QCOMPARE(byName, first);
}

void TestFaultTreeAnalyzer::jsonRendering_data()
{
    QTest::addColumn<QString>("document");

    QTest::newRow("E1 OR E2") << orOfTwo().plain();
    QTest::newRow("XOR") << TreeDocument()
                                .gate(u"G"_s, u"xor-gate"_s, {u"E1"_s, u"E2"_s})
                                .event(u"E1"_s)
                                .event(u"E2"_s)
                                .plain();
    QTest::newRow("constant false, no events") << TreeDocument().node(u"G"_s, u"or-gate"_s).plain();
    QTest::newRow("constant true, no events") << TreeDocument().node(u"G"_s, u"and-gate"_s).plain();
    QTest::newRow("no probabilities")
        << TreeDocument().gate(u"G"_s, u"or-gate"_s, {u"E1"_s}).node(u"E1"_s, u"basic-event"_s).plain();

    // Texts and numbers the writer must spell like the framework.
    const QStringList texts {
        u"quote \" backslash \\ slash /"_s,
        u"controls \u0001\u0008\u0009\u000a\u000c\u000d\u001f\u007f"_s,
        u"line separators \u2028\u2029"_s,
        u"not \u00ac, non-BMP \U0001D11E, private \uE000"_s,
        u""_s,
        u"E1,E2"_s,
    };
    TreeDocument awkward;
    awkward.gate(u"G"_s, u"or-gate"_s, {}, {{u"eventDescription"_s, u"top \"G\""_s}});
    // Among them 5e-324, the smallest positive double, and 1/3, which needs all its digits: values
    // whose shortest spelling is easy to get wrong.
    const QList<double> numbers {1e-5, 0.1, 1.0 / 3.0, 1e-300, 5e-324, 0.5, 1.0, -0.0};
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QString id = u"e%1"_s.arg(i);
        awkward.node(id, u"basic-event"_s,
                     {{u"eventSn"_s, texts.at(i) + QString::number(i)},
                      {u"eventDescription"_s, texts.at(i)},
                      {u"unavailability"_s, numbers.at(i % numbers.size())}});
        awkward.edge(u"G"_s, id);
    }
    QTest::newRow("awkward texts") << awkward.plain();
    QTest::newRow("lone surrogates")
        << u"{\"nodes\":[{\"id\":\"G\",\"type\":\"xor-gate\",\"data\":{\"eventDescription\":\"\\udc00x\"}},"
           "{\"id\":\"E\",\"type\":\"basic-event\",\"data\":{\"eventSn\":\"\\ud800\",\"eventDescription\":"
           "\"\\ud83d\","
           "\"unavailability\":0.3}},{\"id\":\"F\",\"type\":\"basic-event\",\"data\":{\"unavailability\":0.6}"
           "}],"
           "\"edges\":[{\"source\":\"G\",\"target\":\"E\"},{\"source\":\"G\",\"target\":\"F\"}]}"_s;
    // Probabilities are not clamped, so the numbers leave the usual range and become large or
    // negative; the row is about how they are spelled.
    QTest::newRow("probabilities beyond one") << TreeDocument()
                                                     .gate(u"G"_s, u"and-gate"_s, {u"E1"_s, u"E2"_s})
                                                     .event(u"E1"_s, 1e21)
                                                     .event(u"E2"_s, -2.5)
                                                     .plain();
    // Far outside [0, 1] the top probability becomes infinite or NaN; the lists still come out.
    QTest::newRow("unavailability 1e308") << TreeDocument()
                                                 .gate(u"G"_s, u"or-gate"_s, {u"E1"_s, u"E2"_s})
                                                 .event(u"E1"_s, 1e308)
                                                 .event(u"E2"_s, 1e308)
                                                 .plain();
    QTest::newRow("unavailability 1e308, XOR") << TreeDocument()
                                                      .gate(u"G"_s, u"xor-gate"_s, {u"E1"_s, u"E2"_s})
                                                      .event(u"E1"_s, 1e308)
                                                      .event(u"E2"_s, -1e308)
                                                      .plain();
    // 9007199254740994 is 2^53 + 2, an integral value past the range in which every integer has a
    // double of its own. Whole numbers must be written as the framework writes them.
    QTest::newRow("integral values") << TreeDocument()
                                            .gate(u"G"_s, u"or-gate"_s, {u"E1"_s, u"E2"_s})
                                            .event(u"E1"_s, 9007199254740994.0)
                                            .event(u"E2"_s, 100000.0)
                                            .plain();
}

void TestFaultTreeAnalyzer::jsonRendering()
{
    QFETCH(QString, document);
    const QVariantMap result = analyzer.analyze(document);
    QVERIFY2(shapeProblem(result).isEmpty(), qPrintable(shapeProblem(result)));

    // The same analysis at depth 0, compared byte by byte with the framework's rendering of the
    // map. A difference in indentation, escaping or number format fails the row.
    const AnalysisText flat = analyzer.analyzeToJson(document, 0);
    QVERIFY(flat.ok);
    QVERIFY(flat.error.isEmpty());
    QCOMPARE(flat.json, indentedJson(result));

    const AnalysisText nested = analyzer.analyzeToJson(document, 1);
    QVERIFY(nested.ok);
    const QByteArray inEnvelope = indentedJsonInEnvelope(result);
    // Guards the comparison that follows: an empty expectation would mean the helper could not
    // produce the envelope.
    QVERIFY(!inEnvelope.isEmpty());
    QCOMPARE(nested.json, inEnvelope);
}

void TestFaultTreeAnalyzer::randomTreesAgainstBruteForce()
{
    // Unsupported kinds in random trees would warn on every draw.
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    // The QVERIFY macros return from the function on failure, so the filter is restored by a guard
    // and not by a last line that might not be reached.
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(u"default.debug=false"_s); });

    // A fixed seed: the same 400 trees in each run, so a failing round can be repeated by its
    // number, and the counts at the end do not vary.
    QRandomGenerator random(20240611);
    int monotonic = 0;
    for (int round = 0; round < 400; ++round) {
        // At most 7 events keeps the brute force at 128 assignments for each node, small enough
        // for 400 rounds.
        const RandomTree tree = randomTree(random, 7, 6, false);
        const QString document = tree.document();
        const QVariantMap result = analyzer.analyze(document);
        QVERIFY2(!result.contains(u"error"_s),
                 qPrintable(result.value(u"error"_s).toString() + u"\n"_s + document));
        monotonic += tree.monotonicDocument ? 1 : 0;
        // The document goes into the message, so a failing tree can be turned into a row of
        // smallTrees_data as it is.
        const QString problem = propertyProblem(tree, result);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));

        // Both depths are checked on the random trees too, as their names and descriptions hold
        // quotes, commas and non-ASCII letters in changing positions.
        const AnalysisText flat = analyzer.analyzeToJson(document, 0);
        QVERIFY2(flat.ok && flat.json == indentedJson(result),
                 qPrintable(u"depth 0 text differs\n"_s + document));
        const AnalysisText nested = analyzer.analyzeToJson(document, 1);
        QVERIFY2(nested.ok && nested.json == indentedJsonInEnvelope(result),
                 qPrintable(u"depth 1 text differs\n"_s + document));
    }
    // Both modes were exercised in fair numbers.
    QVERIFY(monotonic > 80);
    QVERIFY(monotonic < 320);
}

void TestFaultTreeAnalyzer::monotoneAgreesWithPairRecursion()
{
    // A monotone top's values are differences of its nodes' children's probabilities; under an XOR with
    // constant false the same function's values come from the pair recursion alone. Both are the
    // difference functions' probabilities to full relative precision.
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(u"default.debug=false"_s); });

    QRandomGenerator random(7);
    for (int round = 0; round < 200; ++round) {
        // Only monotone kinds, so that the plain document takes the monotone road; with 14 events
        // and 12 gates the trees are larger than the brute-force test could afford.
        const RandomTree tree = randomTree(random, 14, 12, true);
        const QString document = tree.document();
        // The same function under an XOR with constant false.
        QJsonObject forced = QJsonDocument::fromJson(document.toUtf8()).object();
        QJsonArray nodes = forced.value(u"nodes"_s).toArray();
        QJsonArray edges = forced.value(u"edges"_s).toArray();
        // Z is an OR without children and so constant false, and G0 XOR false is G0. The added
        // type alone turns the document non-monotonic, which is what sends the same function down
        // the other road.
        nodes.append(QJsonObject {{u"id"_s, u"X"_s}, {u"type"_s, u"xor-gate"_s}});
        nodes.append(QJsonObject {{u"id"_s, u"Z"_s}, {u"type"_s, u"or-gate"_s}});
        edges.append(QJsonObject {{u"source"_s, u"X"_s}, {u"target"_s, u"G0"_s}});
        edges.append(QJsonObject {{u"source"_s, u"X"_s}, {u"target"_s, u"Z"_s}});
        forced.insert(u"nodes"_s, nodes);
        forced.insert(u"edges"_s, edges);
        const QString forcedDocument
            = QString::fromUtf8(QJsonDocument(forced).toJson(QJsonDocument::Compact));

        const QVariantMap direct = analyzer.analyze(document);
        const QVariantMap perEvent = analyzer.analyze(forcedDocument);
        QVERIFY2(shapeProblem(direct).isEmpty() && shapeProblem(perEvent).isEmpty(), qPrintable(document));
        QVERIFY(direct.value(u"monotonic"_s).toBool());
        QVERIFY(!perEvent.value(u"monotonic"_s).toBool());
        // The tops have different names: G0 is the root of the plain document, X of the extended
        // one.
        QVERIFY2(closeTo(topProbabilityOf(direct, u"G0"_s), topProbabilityOf(perEvent, u"X"_s), 1e-12, 1e-15),
                 qPrintable(document));
        // Fussell-Vesely is left out, because it is computed from the sets, and the sets of a
        // non-monotonic document carry negated literals and can differ.
        for (const QString &key :
             {u"structuralImportance"_s, u"probabilityImportance"_s, u"criticalityImportance"_s}) {
            const QString problem = importanceDifference(direct, perEvent, key);
            QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));
        }
    }
}

void TestFaultTreeAnalyzer::simplifiedGraphKeepsEveryFunction()
{
    // The engine encodes a simplified graph of the document (NOT as negated arguments, constants folded,
    // equal gates merged, gates joined to parents of their kind, shared arguments factored out); the
    // reference encodes the document as it stands. In first-reach order both give every gate, the top
    // included, the same diagram, so the answers agree to the byte: the implicants, every gate's
    // probability and every importance list.
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(u"default.debug=false"_s); });
    const AnalysisLimits before = analyzer.limits();
    // Captures by reference and runs on every way out, since the shared analyzer would otherwise
    // go on with the reference limits of this test.
    const auto limits = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits reference = before;
    reference.firstReachOnly = true;
    QRandomGenerator random(2111);
    for (int round = 0; round < 400; ++round) {
        // Every fourth tree is monotone only. With at most 10 events no tree is big enough to be
        // given another order, which the check of variableOrder below confirms.
        const RandomTree tree = randomTree(random, 10, 14, round % 4 == 0);
        const QString document = tree.document();
        analyzer.setLimits(before);
        const AnalysisText simplified = analyzer.analyzeToJson(document, 1);
        // Has to be read before the second analysis, as lastStats() speaks of the latest one. In
        // another order the byte comparison would not be justified.
        QCOMPARE(QByteArray(analyzer.lastStats().variableOrder), QByteArray("first-reach"));
        analyzer.setLimits(reference);
        const AnalysisText documentAsIs = analyzer.analyzeToJson(document, 1);
        QCOMPARE(simplified.ok, documentAsIs.ok);
        // Errors are compared too, so a tree that fails on one road must fail on the other with
        // the same text.
        QVERIFY2(simplified.json == documentAsIs.json && simplified.error == documentAsIs.error,
                 qPrintable(u"round %1\n%2"_s.arg(round).arg(document)));
    }
}

void TestFaultTreeAnalyzer::benchmarkTrees_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"two_train", "lift", "three_motor", "chinese", "baobab2", "das9201", "baobab1",
                             "jbd9601", "isp9601", "elf9601"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestFaultTreeAnalyzer::benchmarkTrees()
{
    QFETCH(QString, name);
    const QJsonObject all = QJsonDocument::fromJson(readFile(dataPath(u"bench/expected.json"_s))).object();
    const QJsonObject expected = all.value(name).toObject();
    QVERIFY(!expected.isEmpty());
    const QByteArray content = readFile(dataPath(u"bench/%1.json"_s.arg(name)));
    // The stored expectations belong to one exact version of the tree. A changed file fails here
    // and not with a puzzling difference in the numbers.
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()),
             expected.value(u"sha256"_s).toString());

    const QVariantMap result = analyzer.analyze(QString::fromUtf8(content));
    QVERIFY2(shapeProblem(result).isEmpty(),
             qPrintable(result.value(u"error"_s).toString() + shapeProblem(result)));
    QCOMPARE(result.value(u"monotonic"_s).toBool(), expected.value(u"monotonic"_s).toBool());

    const double top = topProbabilityOf(result, expected.value(u"top"_s).toString());
    const double want = expected.value(u"topProbability"_s).toDouble();
    // The tolerance is 1e-9 relative here, wider than the 1e-12 demanded of the importance values
    // by exactImportanceProblem.
    QVERIFY2(closeTo(top, want, 1e-9), qPrintable(u"%1 vs %2"_s.arg(top, 0, 'g', 17).arg(want, 0, 'g', 17)));

    const QVariantList sets = result.value(u"minimalCutSets"_s).toList();
    QCOMPARE(sets.size(), expected.value(u"minimalCutSets"_s).toInt());
    QList<int> perSize;
    for (const QVariant &set : sets) {
        const int size = int(set.toStringList().size());
        // Excludes the empty set, for which the index size - 1 below would be -1.
        QVERIFY(size > 0);
        if (perSize.size() < size)
            perSize.resize(size, 0);
        // Counts sets by size, entry 0 for size 1. Sets of sizes 1, 3 and 3 give 1, 0, 2; sizes
        // that do not occur in between stay 0.
        ++perSize[size - 1];
    }
    QList<int> wantPerSize;
    for (const QJsonValue &count : expected.value(u"setsPerSize"_s).toArray())
        wantPerSize.append(count.toInt());
    QCOMPARE(perSize, wantPerSize);

    const QString exact = exactImportanceProblem(result, name);
    QVERIFY2(exact.isEmpty(), qPrintable(exact));

    // The direct writer must spell these large answers exactly as the framework would.
    const AnalysisText text = analyzer.analyzeToJson(QString::fromUtf8(content), 0);
    QVERIFY(text.ok);
    // Compared with QVERIFY and not QCOMPARE, so a mismatch in a text of this length is not
    // printed.
    QVERIFY(text.json == indentedJson(result));
}

void TestFaultTreeAnalyzer::implicantTreeImportance()
{
    // das9601's implicants are far too many to list, but its probabilities alone are answered, with every
    // event under NOT or XOR gates somewhere.
    QJsonObject document = QJsonDocument::fromJson(readFile(dataPath(u"bench/das9601.json"_s))).object();
    QVERIFY(!document.isEmpty());
    // Replaces the options of the document with the one that leaves the listing out. Without it
    // this tree ends in the error that implicantFamilyTooLarge expects.
    document.insert(u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}});
    const QVariantMap result
        = analyzer.analyze(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
    QVERIFY2(!result.contains(u"error"_s), qPrintable(result.value(u"error"_s).toString()));
    QCOMPARE(result.value(u"monotonic"_s), QVariant(false));
    const QString exact = exactImportanceProblem(result, u"das9601"_s);
    QVERIFY2(exact.isEmpty(), qPrintable(exact));
}

namespace {

// Both answers to one document with the size of each diagram and the name of the order chosen,
// which decides how strictly orderProblem compares them.
struct TwoOrders {
    QVariantMap firstReach;
    std::int64_t firstReachNodes = 0;
    QVariantMap chosen;
    std::int64_t chosenNodes = 0;
    QByteArray chosenOrder;
};

// The document analysed as the engine first encoded every tree, and in the order it chooses now.
TwoOrders analyseInBothOrders(FaultTreeAnalyzer &analyzer, const QString &document)
{
    TwoOrders both;
    const AnalysisLimits before = analyzer.limits();
    // Runs when the function returns, so the caller finds its own limits again, and limits it had
    // set beforehand, such as firstRoundWork, apply to both analyses.
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits limits = before;
    limits.firstReachOnly = true;
    analyzer.setLimits(limits);
    both.firstReach = analyzer.analyze(document);
    // The node count must be taken now, since the second analysis below replaces the statistics.
    both.firstReachNodes = analyzer.lastStats().topBddNodes;
    // Every tree, however small, takes the road a large one would.
    limits.firstReachOnly = false;
    // Without this a small tree would be exempt and keep first reach, and the comparison would say
    // nothing about the other orders.
    limits.mostEventsInFirstReach = 0;
    analyzer.setLimits(limits);
    both.chosen = analyzer.analyze(document);
    both.chosenNodes = analyzer.lastStats().topBddNodes;
    both.chosenOrder = analyzer.lastStats().variableOrder;
    return both;
}

// Empty when the two answers agree: exactly in first-reach order; otherwise the same sets in the same
// order and every number within `rel` (or `abs`).
QString orderProblem(const TwoOrders &both, double rel, double abs = 0.0)
{
    // Two equal errors do not count as agreement: a tree passed in here is expected to be answered
    // in both orders.
    if (both.firstReach.contains(u"error"_s) || both.chosen.contains(u"error"_s))
        return u"failed: "_s + both.firstReach.value(u"error"_s).toString()
            + both.chosen.value(u"error"_s).toString();
    // Taking first reach means the same diagram and the same arithmetic, so there is no reason for
    // a rounding difference and equality is required.
    if (both.chosenOrder == "first-reach")
        return both.chosen == both.firstReach ? QString() : u"first-reach answer differs"_s;
    if (both.chosen.value(u"minimalCutSets"_s) != both.firstReach.value(u"minimalCutSets"_s))
        return u"cut sets differ"_s;
    // The sets are compared exactly above and then taken out, so that the tolerant comparison
    // handles only the numbers.
    QVariantMap numbers = both.firstReach;
    numbers.remove(u"minimalCutSets"_s);
    return resultMismatch(both.chosen, numbers, rel, abs);
}

} // namespace

void TestFaultTreeAnalyzer::orderKeepsAnswer()
{
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(u"default.debug=false"_s); });

    QRandomGenerator random(1311);
    int reordered = 0;
    int kept = 0;
    for (int round = 0; round < 400; ++round) {
        // Two trees in three are monotone only. The mix matters for the counts below, which ask
        // for trees that took another order as well as trees that kept first reach.
        const RandomTree tree = randomTree(random, 14, 12, round % 3 != 0);
        const QString document = tree.document();
        const TwoOrders both = analyseInBothOrders(analyzer, document);
        const QString problem = orderProblem(both, 1e-12);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));
        (both.chosenOrder == "first-reach" ? kept : reordered) += 1;
    }
    // Both roads were taken in fair numbers.
    QVERIFY(reordered > 100);
    QVERIFY(kept > 60);
}

void TestFaultTreeAnalyzer::orderKeepsBenchmarkAnswers_data()
{
    // isp9601's 276,785 sets add time, not cases: its answer is checked against the reference above.
    QTest::addColumn<QString>("name");
    for (const char *name : {"two_train", "lift", "three_motor", "chinese", "baobab2", "das9201", "baobab1",
                             "jbd9601", "elf9601"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestFaultTreeAnalyzer::orderKeepsBenchmarkAnswers()
{
    QFETCH(QString, name);
    const QString content = QString::fromUtf8(readFile(dataPath(u"bench/%1.json"_s.arg(name))));
    const TwoOrders both = analyseInBothOrders(analyzer, content);
    // Every value holds to full relative precision, however small, in either order.
    const QString problem = orderProblem(both, 1e-12);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFaultTreeAnalyzer::trainingTreesKeepAnswers_data()
{
    // Generated trees of 120 to 500 events whose answer is small: the cut sets where they are few, the
    // probabilities alone otherwise.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("probabilityOnly");
    for (const char *name : {"gen7_22_andor_b300", "gen7_34_andor_b120", "gen7_39_andor_b120",
                             "gen7_42_notxor_b120", "gen7_44_andor_b200", "gen7_47_andor_b120"})
        QTest::newRow(name) << QString::fromLatin1(name) << false;
    for (const char *name : {"gen7_26_andor_b500", "gen7_29_andor_b500", "gen7_46_vote_b200"})
        QTest::newRow(name) << QString::fromLatin1(name) << true;
}

void TestFaultTreeAnalyzer::trainingTreesKeepAnswers()
{
    // Encoded from the simplified graph in the order the portfolio takes, the answer is the one of the
    // document encoded as it stands in first-reach order: the same sets in the same order, numbers within
    // 1e-12 relative or 4e-15 absolute; and the top probability and counts of the independent reference.
    QFETCH(QString, name);
    QFETCH(bool, probabilityOnly);
    const QJsonObject expected = QJsonDocument::fromJson(readFile(dataPath(u"train/expected.json"_s)))
                                     .object()
                                     .value(name)
                                     .toObject();
    QVERIFY(!expected.isEmpty());
    const QByteArray content = readFile(dataPath(u"train/%1.json"_s.arg(name)));
    // As for the benchmark trees, ties the expectations to the exact file they were made from.
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()),
             expected.value(u"sha256"_s).toString());
    QJsonObject object = QJsonDocument::fromJson(content).object();
    // Only for the trees whose sets are too many; the comparison of sets in orderProblem then
    // finds none on either side and the numbers carry the test.
    if (probabilityOnly)
        object.insert(u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}});
    const QString document = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));

    const TwoOrders both = analyseInBothOrders(analyzer, document);
    QVERIFY(!both.chosenOrder.isEmpty());
    const QString problem = orderProblem(both, 1e-12, 4e-15);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    const double top = topProbabilityOf(both.chosen, expected.value(u"top"_s).toString());
    // An entry without a number falls back on the value just computed, and such a tree is then
    // held by the comparison of the two orders alone.
    const double want = expected.value(u"topProbability"_s).toDouble(top);
    QVERIFY2(closeTo(top, want, 1e-9), qPrintable(u"%1 vs %2"_s.arg(top, 0, 'g', 17).arg(want, 0, 'g', 17)));
    if (probabilityOnly)
        return;
    const QVariantList sets = both.chosen.value(u"minimalCutSets"_s).toList();
    QCOMPARE(sets.size(), expected.value(u"minimalCutSets"_s).toInt());
    QList<int> perSize;
    for (const QVariant &set : sets) {
        const int size = int(set.toStringList().size());
        if (perSize.size() < size)
            perSize.resize(size, 0);
        // Same counting as in benchmarkTrees: entry 0 stands for sets of one event.
        ++perSize[size - 1];
    }
    QList<int> wantPerSize;
    for (const QJsonValue &count : expected.value(u"setsPerSize"_s).toArray())
        wantPerSize.append(count.toInt());
    // perSize ends with the largest size that occurs and so never with a 0, while the stored list
    // may; trailing zeros are removed to make the two comparable.
    while (!wantPerSize.isEmpty() && wantPerSize.back() == 0)
        wantPerSize.removeLast();
    QCOMPARE(perSize, wantPerSize);
}

void TestFaultTreeAnalyzer::smallTreesKeepFirstReach_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"two_train", "lift", "three_motor", "chinese", "baobab2", "baobab1"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestFaultTreeAnalyzer::smallTreesKeepFirstReach()
{
    // A tree of up to a hundred events answers to the last byte as in first-reach order, the order of
    // every earlier answer: near-tied importance values keep their places.
    QFETCH(QString, name);
    const QString content = QString::fromUtf8(readFile(dataPath(u"bench/%1.json"_s.arg(name))));
    const AnalysisText chosen = analyzer.analyzeToJson(content, 1);
    // Checks that the ordinary limits lead to first reach for these trees. The byte comparison at
    // the end would otherwise depend on luck in the rounding.
    QCOMPARE(QByteArray(analyzer.lastStats().variableOrder), QByteArray("first-reach"));
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits firstReachOnly = before;
    firstReachOnly.firstReachOnly = true;
    analyzer.setLimits(firstReachOnly);
    const AnalysisText firstReach = analyzer.analyzeToJson(content, 1);
    QVERIFY(chosen.ok);
    // The limits changed in between are the only difference between the two runs; even the places
    // of nearly equal values have to match.
    QVERIFY(chosen.json == firstReach.json);
}

void TestFaultTreeAnalyzer::badFirstReachOrder()
{
    // a0·b0 ∨ a1·b1 ∨ ... under an AND with the OR of all a.
    constexpr int kPairs = 16;
    TreeDocument doc = interleavedPairs(kPairs);
    // The OR of all a is the first child, so first reach sees every a before any b and the diagram
    // has to remember which of the a occurred, 2^16 combinations.
    doc.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});

    const TwoOrders both = analyseInBothOrders(analyzer, doc.plain());
    const QString problem = orderProblem(both, 1e-12);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // A pair already includes an a, so the second condition adds nothing and the sets are just the
    // 16 pairs.
    QCOMPARE(both.chosen.value(u"minimalCutSets"_s).toList().size(), kPairs);
    QCOMPARE(both.chosenOrder, QByteArray("shared-first"));
    QVERIFY2(both.firstReachNodes > 1 << kPairs, qPrintable(QString::number(both.firstReachNodes)));
    // Bounds both sides: more than 65536 nodes in first reach against fewer than 64 in the order
    // chosen. The test is thus about the size and not only about the answer.
    QVERIFY2(both.chosenNodes < 4 * kPairs, qPrintable(QString::number(both.chosenNodes)));
}

void TestFaultTreeAnalyzer::badChosenOrder()
{
    // The same pairs with an event z shared by the top and the OR of all a: that OR now has the most
    // shared events below it and is visited first, which puts every a before any b, while first reach
    // (pairs first) keeps each a beside its b. The shared-first order runs out of its work budget; first
    // reach finishes and is taken, with the answer exactly as in first-reach order.
    constexpr int kPairs = 19;
    TreeDocument doc = interleavedPairs(kPairs);
    doc.event(u"z"_s, 0.5).gate(u"anyAOrZ"_s, u"or-gate"_s, {u"anyA"_s, u"z"_s});
    doc.gate(u"top"_s, u"and-gate"_s, {u"anyPair"_s, u"anyAOrZ"_s, u"z"_s});
    const QString document = doc.plain();

    const TwoOrders both = analyseInBothOrders(analyzer, document);
    // The tolerance is 0 because the order taken has to be first reach, and for that orderProblem
    // compares exactly anyway.
    const QString problem = orderProblem(both, 0.0);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(both.chosenOrder, QByteArray("first-reach"));
    // Every set is a pair together with z: z is required by the top itself and satisfies the
    // second OR, so there are 19 sets of three events.
    QCOMPARE(both.chosen.value(u"minimalCutSets"_s).toList().size(), kPairs);
    QVERIFY2(both.chosenNodes < 4 * kPairs, qPrintable(QString::number(both.chosenNodes)));

    // Whether an order fits does not depend on what the package held before: after a tree that grew
    // the table far past the bound, the answer is the same to the byte.
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits limits = before;
    limits.mostEventsInFirstReach = 0;
    analyzer.setLimits(limits);
    // Taken before the large tree is analysed; it is the text that has to come out again
    // afterwards.
    const AnalysisText fresh = analyzer.analyzeToJson(document, 1);
    TreeDocument large = interleavedPairs(19);
    large.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
    // Forces the large tree through its bad order, which is the way to make the node table grow.
    limits.firstReachOnly = true;
    analyzer.setLimits(limits);
    QVERIFY(analyzer.analyzeToJson(large.plain(), 1).ok);
    // Makes sure that the large tree did what it is here for, leaving a table of more than 1048576
    // nodes; otherwise the last comparison would prove nothing.
    QVERIFY(analyzer.lastStats().nodeTable > 4 * (1 << 18));
    limits.firstReachOnly = false;
    analyzer.setLimits(limits);
    const AnalysisText afterLarge = analyzer.analyzeToJson(document, 1);
    QVERIFY(fresh.ok);
    QCOMPARE(QByteArray(analyzer.lastStats().variableOrder), QByteArray("first-reach"));
    QVERIFY(afterLarge.json == fresh.json);
}

namespace {

// Every tree takes the portfolio, and its first round gets `firstRoundWork`.
AnalysisLimits portfolioLimits(AnalysisLimits limits, std::uint64_t firstRoundWork)
{
    // Works on its own copy of the limits and returns it, so the caller's saved limits stay as
    // they were for the later restore.
    limits.mostEventsInFirstReach = 0;
    limits.firstRoundWork = firstRoundWork;
    return limits;
}

// Empty when the attempts follow the portfolio's rules: the record of the modules' orders comes first;
// the round's leader gets the budget of its round, which doubles from round to round, and the others no
// more; every round but the last ends without a finished order; after the first finished order the
// others get little more work; and the diagram used is the smallest of the last round, taken as it is or
// made from the levels' diagrams by one more attempt in its order.
QString attemptsProblem(const AnalysisStats &stats, std::uint64_t firstRoundWork)
{
    std::vector<EncodingAttempt> attempts = stats.attempts;
    if (!attempts.empty() && attempts.front().kind == EncodingAttempt::Modules)
        attempts.erase(attempts.begin());
    if (attempts.empty())
        return u"no attempt"_s;
    // The record of the modules may only come first, where it has been taken off above; the rules
    // below speak of attempts at the whole tree.
    for (const EncodingAttempt &a : attempts) {
        if (a.kind == EncodingAttempt::Modules)
            return u"the modules' record after an attempt"_s;
    }
    // The attempt made from the levels' diagrams, where there is one, is the last and has no round of
    // its own.
    const EncodingAttempt *made = nullptr;
    if (attempts.size() > 1 && attempts.back().taken && attempts.back().budget > attempts.front().budget
        && attempts.back().round == attempts[attempts.size() - 2].round) {
        made = &attempts.back();
        attempts.pop_back();
    }
    const int last = attempts.back().round;
    const EncodingAttempt *taken = made;
    const EncodingAttempt *firstFinished = nullptr;
    std::map<QByteArray, std::uint64_t> workBefore;
    int round = -1;
    for (const EncodingAttempt &a : attempts) {
        // The budget doubles by a shift: with 64 in round 0, round 1 has 128 and round 3 has 512.
        const std::uint64_t roundBudget = firstRoundWork << a.round;
        // The first attempt of a round is its leader and must get the whole budget, unless an
        // order has already finished. Later attempts of the round may get less but not more.
        if (a.round != round) {
            round = a.round;
            if (!firstFinished && a.budget != roundBudget)
                return u"%1 led round %2 with %3"_s.arg(QLatin1String(a.name())).arg(a.round).arg(a.budget);
        }
        if (a.budget > roundBudget)
            return u"%1 in round %2 got %3"_s.arg(QLatin1String(a.name())).arg(a.round).arg(a.budget);
        // A finished order ends the search, so a finish in any round but the last would mean that
        // work was spent after an answer existed.
        if (a.round < last && a.outcome == EncodingAttempt::Finished)
            return u"round %1 finished %2 and went on"_s.arg(a.round).arg(QLatin1String(a.name()));
        // operator[] gives 0 for a name not met before, so an order tried for the first time is
        // measured from nothing.
        const std::uint64_t before = workBefore[QByteArray(a.name())];
        if (a.round == last && a.outcome == EncodingAttempt::Finished && !firstFinished) {
            firstFinished = &a;
        } else if (firstFinished && a.budget > before + std::max<std::uint64_t>(1, firstFinished->work / 8)) {
            // After the first finish an order may go on by an eighth of the finisher's work, and
            // by at least 1. If that took 800 units and this order had used 50 before, its budget
            // may be 150.
            return u"%1 got more work after an order had finished"_s.arg(QLatin1String(a.name()));
        }
        // Running over budget means that the budget was used up. Stopping with less would make the
        // size of the budget meaningless.
        if (a.outcome == EncodingAttempt::OverBudget && a.work < a.budget)
            return u"%1 stopped before its budget"_s.arg(QLatin1String(a.name()));
        workBefore[QByteArray(a.name())] = a.work;
        if (a.taken) {
            if (taken)
                return u"two attempts taken"_s;
            taken = &a;
        }
    }
    if (!taken || taken->outcome != EncodingAttempt::Finished)
        return u"no finished attempt taken"_s;
    const EncodingAttempt *smallest = nullptr;
    for (const EncodingAttempt &a : attempts) {
        // The strict comparison keeps the earliest of several equal sizes, so in a tie the attempt
        // that came first has to be the one taken.
        if (a.round == last && a.outcome == EncodingAttempt::Finished
            && (!smallest || a.nodes < smallest->nodes))
            smallest = &a;
    }
    if (!smallest)
        return u"no order of the last round finished"_s;
    if (!made && taken != smallest)
        return u"%1 was smaller than the one taken"_s.arg(QLatin1String(smallest->name()));
    // The size a level foresees is the full diagram's, exactly for a monotone tree.
    if (made && made->nodes > smallest->nodes)
        return u"the diagram made is larger than its levels foresaw"_s;
    // Ties the list of attempts to the rest of the statistics: size and order name reported for
    // the analysis must be those of the attempt marked as taken.
    if (taken->nodes != stats.topBddNodes || QByteArray(taken->name()) != stats.variableOrder)
        return u"the taken attempt is not the diagram used"_s;
    return {};
}

} // namespace

void TestFaultTreeAnalyzer::portfolioRounds_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<quint64>("firstRoundWork");
    // Twelve pairs under the AND that is bad for first reach. One row starts with so little work
    // that no order finishes at once, the other with so much that the first round is enough.
    TreeDocument pairs = interleavedPairs(12);
    pairs.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
    QTest::newRow("interleaved pairs, several rounds") << pairs.plain() << quint64(64);
    QTest::newRow("interleaved pairs, one round") << pairs.plain() << quint64(1ull << 24);
    for (const char *name : {"chinese", "das9201", "elf9601"})
        QTest::newRow(name) << QString::fromUtf8(
            readFile(dataPath(u"bench/%1.json"_s.arg(QLatin1String(name)))))
                            << quint64(256);
}

void TestFaultTreeAnalyzer::portfolioRounds()
{
    // Small first budgets send small trees through several rounds: each round is as the portfolio's
    // rules say, and the answer is the first-reach answer up to rounding.
    QFETCH(QString, document);
    QFETCH(quint64, firstRoundWork);
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits reference = before;
    reference.firstReachOnly = true;
    analyzer.setLimits(reference);
    // Filled by hand and not by analyseInBothOrders, because the statistics are needed with a
    // particular first budget. Only the fields orderProblem reads are set.
    TwoOrders both;
    both.firstReach = analyzer.analyze(document);
    analyzer.setLimits(portfolioLimits(before, firstRoundWork));
    both.chosen = analyzer.analyze(document);
    both.chosenOrder = analyzer.lastStats().variableOrder;
    // Judged before the answers are compared, while lastStats() still belongs to the portfolio
    // run.
    const QString rules = attemptsProblem(analyzer.lastStats(), firstRoundWork);
    QVERIFY2(rules.isEmpty(), qPrintable(rules));
    const QString problem = orderProblem(both, 1e-12, 4e-15);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFaultTreeAnalyzer::portfolioIsDeterministic()
{
    // The attempts count work, not time, and start from a fresh package: the same tree takes the same
    // attempts, to the unit of work, however large a tree came before it.
    const QString document = QString::fromUtf8(readFile(dataPath(u"bench/elf9601.json"_s)));
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    analyzer.setLimits(portfolioLimits(before, 4096));
    const AnalysisText first = analyzer.analyzeToJson(document, 1);
    // A copy, because two more analyses follow and each replaces the statistics.
    const std::vector<EncodingAttempt> firstAttempts = analyzer.lastStats().attempts;
    QVERIFY(first.ok);
    // Enough attempts to make the comparison worthwhile; with a single one hardly anything could
    // differ.
    QVERIFY(firstAttempts.size() > 4);

    // Analysed in between to enlarge the table, in first reach only, which is the bad order for
    // this tree. The check of nodeTable confirms that it did grow.
    TreeDocument large = interleavedPairs(19);
    large.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
    AnalysisLimits grow = before;
    grow.firstReachOnly = true;
    analyzer.setLimits(grow);
    QVERIFY(analyzer.analyzeToJson(large.plain(), 1).ok);
    QVERIFY(analyzer.lastStats().nodeTable > 4 * (1 << 18));

    analyzer.setLimits(portfolioLimits(before, 4096));
    const AnalysisText again = analyzer.analyzeToJson(document, 1);
    QVERIFY(again.json == first.json);
    const std::vector<EncodingAttempt> &attempts = analyzer.lastStats().attempts;
    // Must hold before the loop, which uses the same index for both lists.
    QCOMPARE(attempts.size(), firstAttempts.size());
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        QCOMPARE(QByteArray(attempts[i].name()), QByteArray(firstAttempts[i].name()));
        QCOMPARE(attempts[i].work, firstAttempts[i].work);
        QCOMPARE(attempts[i].outcome, firstAttempts[i].outcome);
        QCOMPARE(attempts[i].nodes, firstAttempts[i].nodes);
        QCOMPARE(attempts[i].taken, firstAttempts[i].taken);
    }
}

void TestFaultTreeAnalyzer::moduleSlicesSpareBadOrders()
{
    // A module whose diagram grows as 2^17 in first reach (every a before every b) and in two more of the
    // orders, and stays small in reversed order: the orders that do not suit it get no more work than
    // the one that does before it finishes, far less than a round's budget each (2^19), and the answer
    // is the first-reach one.
    TreeDocument doc = interleavedPairs(17);
    // The order of the children puts every a before every b in first reach, so a bad order for the
    // module is certain to be among those tried.
    doc.gate(u"module"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
    QStringList others;
    for (int i = 0; i < 100; ++i) {
        // The hundred events take the tree past the size that keeps first reach and give the top
        // something outside the module.
        doc.event(u"c%1"_s.arg(i), 0.001);
        others.append(u"c%1"_s.arg(i));
    }
    doc.gate(u"others"_s, u"or-gate"_s, others).gate(u"notOthers"_s, u"not-gate"_s, {u"others"_s});
    doc.gate(u"top"_s, u"or-gate"_s, {u"module"_s, u"notOthers"_s});
    QJsonObject object = doc.object();
    // The sets are not asked for; the NOT gate makes the document non-monotonic, and its
    // implicants would depend on the order.
    object.insert(u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}});
    const QString document = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    TwoOrders both = analyseInBothOrders(analyzer, document);
    // Describes the second analysis of analyseInBothOrders, the one in the chosen order. No other
    // analysis may come between that call and the last use of this reference.
    const AnalysisStats &stats = analyzer.lastStats();
    QVERIFY(!stats.attempts.empty());
    QCOMPARE(stats.attempts.front().kind, EncodingAttempt::Modules);
    // The implicants, and the Fussell-Vesely values over them, are read off the first-reach diagram alone.
    for (const QString &key : {u"cutSetSummary"_s, u"fussellVeselyImportance"_s}) {
        both.firstReach.remove(key);
        both.chosen.remove(key);
    }
    // 131072 units for ordering the modules, a quarter of the budget of 2^19 that one bad order
    // alone could have used up.
    QVERIFY2(stats.attempts.front().work < (1u << 17),
             qPrintable(u"the modules took %1 work"_s.arg(stats.attempts.front().work)));
    const QString problem = orderProblem(both, 1e-12, 4e-15);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFaultTreeAnalyzer::portfolioGivesUp()
{
    // No order finishes within the portfolio's work, nor does sifting: the analysis ends cleanly.
    TreeDocument pairs = interleavedPairs(14);
    pairs.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits limits = portfolioLimits(before, 8);
    // The sum for all static orders and the amount for sifting are both far below what 14 pairs
    // need, so that each stage has to stop on its limit.
    limits.portfolioWork = 200;
    limits.siftingWork = 50;
    analyzer.setLimits(limits);
    QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Too many nodes.");
    // The result is the plain error map, as for an invalid document, and the message in the log
    // carries the same reason.
    QCOMPARE(analyzer.analyze(pairs.plain()),
             (QVariantMap {{u"error"_s, u"Analysis failed: Too many nodes."_s}}));
    const std::vector<EncodingAttempt> &attempts = analyzer.lastStats().attempts;
    QVERIFY(!attempts.empty());
    // Sifting comes after the static orders and is the last thing tried, so nothing may follow it
    // when it fails.
    QCOMPARE(attempts.back().kind, EncodingAttempt::Sifting);
    QCOMPARE(attempts.back().outcome, EncodingAttempt::OverBudget);
    std::uint64_t spent = 0;
    for (const EncodingAttempt &a : attempts)
        spent += a.kind == EncodingAttempt::Sifting ? 0 : a.work;
    // Each attempt stops within a few package steps of its budget.
    QVERIFY2(spent < 200 + 4 * 2048, qPrintable(QString::number(spent)));
    CHECK_STILL_WORKS(analyzer);
}

void TestFaultTreeAnalyzer::siftingLastResort()
{
    // No static order gets enough work, sifting does: its order is encoded afresh, and the answer is the
    // first-reach answer up to rounding.
    TreeDocument pairs = interleavedPairs(14);
    pairs.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
    const QString document = pairs.plain();
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits reference = before;
    reference.firstReachOnly = true;
    analyzer.setLimits(reference);
    TwoOrders both;
    both.firstReach = analyzer.analyze(document);
    AnalysisLimits limits = portfolioLimits(before, 8);
    // Only the portfolio's total is cut down here. The work allowed for sifting stays at its usual
    // value, unlike in portfolioGivesUp.
    limits.portfolioWork = 40;
    analyzer.setLimits(limits);
    both.chosen = analyzer.analyze(document);
    both.chosenOrder = analyzer.lastStats().variableOrder;
    QCOMPARE(both.chosenOrder, QByteArray("sifted"));
    const std::vector<EncodingAttempt> &attempts = analyzer.lastStats().attempts;
    QVERIFY(attempts.size() >= 2);
    // The last two attempts belong together: sifting finds an order, and one more attempt encodes
    // the tree in it and is the one taken.
    QCOMPARE(attempts[attempts.size() - 2].kind, EncodingAttempt::Sifting);
    QCOMPARE(attempts[attempts.size() - 2].outcome, EncodingAttempt::Finished);
    QVERIFY(attempts.back().taken);
    const QString problem = orderProblem(both, 1e-12, 4e-15);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

namespace {

// The pairs of badChosenOrder (shared-first puts every a before any b, and the diagram doubles with
// every pair) as a module, beside a gate of `othersKind` over four events of their own, under an OR top.
QString pairsModuleUnderTop(int pairs, const QString &othersKind)
{
    // The module and the other gate have no event in common, so each can be ordered by itself.
    // With "or-gate" the others add four sets of one event, with "and-gate" one set of four.
    TreeDocument doc = interleavedPairs(pairs);
    doc.event(u"z"_s, 0.5).gate(u"anyAOrZ"_s, u"or-gate"_s, {u"anyA"_s, u"z"_s});
    doc.gate(u"module"_s, u"and-gate"_s, {u"anyPair"_s, u"anyAOrZ"_s, u"z"_s});
    QStringList rest;
    for (int i = 0; i < 4; ++i) {
        rest << u"r%1"_s.arg(i);
        // Four events r0 to r3 with 0.1, 0.2, 0.3 and 0.4, distinct so that a mix-up between them
        // would change the numbers.
        doc.event(rest.last(), 0.1 + 0.1 * i);
    }
    doc.gate(u"others"_s, othersKind, rest);
    doc.gate(u"top"_s, u"or-gate"_s, {u"module"_s, u"others"_s});
    return doc.plain();
}

} // namespace

void TestFaultTreeAnalyzer::modulesTakeTheirOwnOrder()
{
    // A module that shared-first orders badly (the pairs of badChosenOrder, whose diagram doubles with
    // every pair in that order) under a top that shared-first suits: the shared-first candidate takes the
    // module's events in the module's own best order, and its diagram stays linear.
    constexpr int kPairs = 14;
    const QString document = pairsModuleUnderTop(kPairs, u"or-gate"_s);

    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits limits = before;
    limits.mostEventsInFirstReach = 0;
    // Allows this one order and so shows how large the diagram is without help from the modules:
    // more than 16384 nodes for 14 pairs.
    limits.onlyOrder = "shared-first";
    analyzer.setLimits(limits);
    QVERIFY(analyzer.analyzeToJson(document, 1).ok);
    const std::int64_t plainSharedFirst = analyzer.lastStats().topBddNodes;
    QVERIFY2(plainSharedFirst > 1 << kPairs, qPrintable(QString::number(plainSharedFirst)));

    // The same limits with the restriction lifted; what differs between the two runs is then only
    // the freedom to choose.
    limits.onlyOrder.clear();
    analyzer.setLimits(limits);
    TwoOrders both;
    both.chosen = analyzer.analyze(document);
    both.chosenOrder = analyzer.lastStats().variableOrder;
    const std::vector<EncodingAttempt> &attempts = analyzer.lastStats().attempts;
    QVERIFY(!attempts.empty());
    QCOMPARE(attempts.front().kind, EncodingAttempt::Modules);
    // At least one module was ordered by itself; a small diagram obtained in some other way would
    // not satisfy the test.
    QVERIFY(attempts.front().modules >= 1);
    const std::int64_t nodes = analyzer.lastStats().topBddNodes;
    // Fewer than 112 nodes, against more than 16384 in the run before.
    QVERIFY2(nodes < 8 * kPairs, qPrintable(QString::number(nodes)));
    QVERIFY(analyzer.lastStats().modules >= 2);

    AnalysisLimits reference = before;
    reference.firstReachOnly = true;
    analyzer.setLimits(reference);
    // Comes last because the checks above read the statistics of the chosen run, which this
    // analysis replaces.
    both.firstReach = analyzer.analyze(document);
    const QString problem = orderProblem(both, 1e-12, 4e-15);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFaultTreeAnalyzer::implicantFamilyTooLarge()
{
    // Every path of this tree's diagram is an implicant: far too many to answer. The debug line naming the
    // algorithm is written before the extraction fails.
    QLoggingCategory::setFilterRules(u"default.debug=true"_s);
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(u"default.debug=false"_s); });
    QTest::ignoreMessage(QtDebugMsg, "检测到非单调树，使用素蕴含项算法...");
    // The family is counted on its diagram, so the error can say how large it is.
    const QString error = u"Out of memory. The cut-set family holds 5041688572800576 sets; the analysis "
                          u"options maxOrder, minProbability, maxSets or cutSets give an answer."_s;
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(u"Fault tree analysis failed: "_s + error));
    const QByteArray content = readFile(dataPath(u"bench/das9601.json"_s));
    QVERIFY(!content.isEmpty());
    const QVariantMap result = analyzer.analyze(QString::fromUtf8(content));
    QCOMPARE(result, (QVariantMap {{u"error"_s, QVariant(u"Analysis failed: "_s + error)}}));
    // Turned off before the analyzer is tried again, so that the extra analysis does not write
    // debug lines; the guard repeats it if a check fails earlier.
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
    CHECK_STILL_WORKS(analyzer);
}

void TestFaultTreeAnalyzer::longAnswerToSink_data()
{
    // After how many pieces the receiver goes; -1: never.
    QTest::addColumn<int>("goneAfter");
    QTest::newRow("taken whole") << -1;
    QTest::newRow("receiver gone after two pieces") << 2;
}

void TestFaultTreeAnalyzer::longAnswerToSink()
{
    QFETCH(int, goneAfter);

    // Two gates of 300 events each under an AND: 90,000 sets, an answer of several megabytes.
    QJsonArray nodes {QJsonObject {{u"id"_s, u"top"_s}, {u"type"_s, u"and-gate"_s}}};
    QJsonArray edges;
    // Each set takes one event from each gate, so there are 300 * 300 sets. The probabilities run
    // from 0.001 to 0.3.
    for (int g = 0; g < 2; ++g) {
        const QString gate = u"g%1"_s.arg(g);
        nodes.append(QJsonObject {{u"id"_s, gate}, {u"type"_s, u"or-gate"_s}});
        edges.append(QJsonObject {{u"source"_s, u"top"_s}, {u"target"_s, gate}});
        for (int e = 0; e < 300; ++e) {
            const QString event = u"e%1_%2"_s.arg(g).arg(e);
            nodes.append(QJsonObject {{u"id"_s, event},
                                      {u"type"_s, u"basic-event"_s},
                                      {u"data"_s, QJsonObject {{u"unavailability"_s, 0.001 * (e + 1)}}}});
            edges.append(QJsonObject {{u"source"_s, gate}, {u"target"_s, event}});
        }
    }
    const QByteArray document = QJsonDocument(QJsonObject {{u"nodes"_s, nodes}, {u"edges"_s, edges}})
                                    .toJson(QJsonDocument::Compact);
    const QByteArray whole = analyzer.analyzeToJson(document, 1).json;
    // The shift binds before the comparison: more than 4194304 bytes. The answer has to be long
    // enough to be passed on in several pieces.
    QVERIFY(whole.size() > 4 << 20);

    // A receiver that records how it is called. It counts begin() so the test can see that it came
    // exactly once, and it keeps the pieces apart so their number can be checked.
    struct Sink : AnswerSink {
        int goneAfter = -1;
        int begun = 0;
        qint64 length = -1;
        QList<QByteArray> pieces;
        void begin(qint64 bytes) override
        {
            ++begun;
            length = bytes;
        }
        void put(QByteArray piece) override { pieces.append(std::move(piece)); }
        // With goneAfter at 2 the receiver reports itself gone once two pieces have arrived; with
        // -1 the first condition fails and it stays for the whole answer.
        bool gone() const override { return goneAfter >= 0 && pieces.size() >= goneAfter; }
    };
    auto sink = std::make_shared<Sink>();
    sink->goneAfter = goneAfter;
    if (goneAfter >= 0)
        QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Analysis cancelled.");
    // The answer comes through a callback, and get() on the future waits for it. The promise is
    // captured by reference and lives on this stack, so the wait must not be removed.
    std::promise<AnalysisText> answered;
    analyzer.analyzeLater(
        document, 1, std::make_shared<std::atomic<bool>>(false),
        [&answered](AnalysisText text) { answered.set_value(std::move(text)); }, sink);
    // Everything about the sink is read after this point, when the answer has been reported.
    const AnalysisText text = answered.get_future().get();

    QCOMPARE(sink->begun, 1);
    // The length is announced in full before the first piece, also when the receiver leaves early,
    // and equals the size of the text returned in one go.
    QCOMPARE(sink->length, whole.size());
    const QByteArray joined = sink->pieces.join();
    if (goneAfter < 0) {
        QVERIFY(text.ok);
        // The text went to the sink, so the result carries only the status and not a second copy
        // of several megabytes.
        QVERIFY(text.json.isEmpty());
        QVERIFY(sink->pieces.size() > 4);
        QVERIFY(joined == whole);
    } else {
        // Stopped within a few thousand sets of the receiver going.
        QVERIFY(text.cancelled);
        QVERIFY(sink->pieces.size() < 5);
        // What arrived before the stop is an unaltered beginning of the full answer, with no piece
        // missing or out of order.
        QVERIFY(whole.startsWith(joined));
    }
    CHECK_STILL_WORKS(analyzer);
}

QTEST_GUILESS_MAIN(TestFaultTreeAnalyzer)

namespace {

// A gate over private events, modules below (under NOT now and then where `negations`) and pairs of
// gates that share an event, so that every level has gates of its own that are not modules.
QString randomModule(QRandomGenerator &random, TreeDocument &doc, int depth, bool negations, int &serial)
{
    // The serial number is shared by reference through the recursion, so modules, events and gates
    // all get distinct ids and no event is used by two modules by accident.
    const QString id = u"M%1"_s.arg(serial++);
    static const char *const kinds[] = {"and-gate", "or-gate", "vote-gate", "xor-gate"};
    // The first three kinds are monotone. XOR, the fourth, is drawn only where negations are
    // wanted.
    const QString kind = QString::fromLatin1(kinds[random.bounded(negations ? 4 : 3)]);
    QStringList children;
    const int items = 2 + random.bounded(3);
    for (int i = 0; i < items; ++i) {
        // At depth 0 the third choice, a module below, is out of range, which ends the recursion.
        const int what = random.bounded(depth > 0 ? 3 : 2);
        if (what == 0) {
            children << u"E%1"_s.arg(serial++);
            doc.event(children.last(), 0.05 + 0.9 * random.generateDouble());
        } else if (what == 1) {
            // The two gates made from this event both contain it, so neither can be separated from
            // the other and neither is a module.
            const QString shared = u"E%1"_s.arg(serial++);
            doc.event(shared, 0.05 + 0.9 * random.generateDouble());
            for (int g = 0; g < 2; ++g) {
                const QString own = u"E%1"_s.arg(serial++);
                doc.event(own, 0.05 + 0.9 * random.generateDouble());
                children << u"S%1"_s.arg(serial++);
                doc.gate(children.last(), g == 0 ? u"and-gate"_s : u"or-gate"_s, {shared, own});
            }
        } else {
            QString below = randomModule(random, doc, depth - 1, negations, serial);
            // One module in three is put under a NOT gate. The module itself stays a unit; only
            // the way it is used changes.
            if (negations && random.bounded(3) == 0) {
                const QString negated = u"N%1"_s.arg(serial++);
                doc.gate(negated, u"not-gate"_s, {below});
                below = negated;
            }
            children << below;
        }
    }
    QJsonObject data;
    // The loop above ran at least twice and added at least one child each time, so a threshold of
    // 2 can always be reached.
    if (kind == u"vote-gate"_s)
        data.insert(u"k"_s, 2);
    // Added after its children, so the top is the last node of the document; the nodes array does
    // not have to list a parent first.
    doc.gate(id, kind, children, data);
    return id;
}

} // namespace

void TestFaultTreeAnalyzer::nestedModulesKeepAnswer_data()
{
    QTest::addColumn<bool>("negations");
    QTest::addColumn<quint64>("firstRoundWork");
    QTest::newRow("monotone, cut sets") << false << quint64(0);
    QTest::newRow("monotone, several rounds") << false << quint64(16);
    QTest::newRow("negations, probabilities") << true << quint64(0);
    QTest::newRow("negations, several rounds") << true << quint64(16);
}

void TestFaultTreeAnalyzer::nestedModulesKeepAnswer()
{
    // Modules within modules, each level ordered on its own and the full diagrams made from the levels':
    // the answer is the first-reach answer up to rounding, the attempts follow the portfolio's rules, and
    // the full diagram is no larger than its levels foresaw (for a monotone tree, as large).
    QFETCH(bool, negations);
    QFETCH(quint64, firstRoundWork);
    const AnalysisLimits before = analyzer.limits();
    const auto restore = qScopeGuard([&] { analyzer.setLimits(before); });
    AnalysisLimits limits = before;
    // Set on the shared analyzer and not passed along: analyseInBothOrders starts from the
    // analyzer's current limits and changes only what concerns the order.
    limits.firstRoundWork = firstRoundWork;
    analyzer.setLimits(limits);
    QRandomGenerator random(negations ? 4242 : 2424);
    int modulesOrdered = 0;
    for (int round = 0; round < 60; ++round) {
        TreeDocument doc;
        int serial = 0;
        randomModule(random, doc, 3, negations, serial);
        QJsonObject object = doc.object();
        // With negations the number of implicants and their form depend on the order, so only the
        // probabilities are asked for.
        if (negations)
            object.insert(u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}});
        const QString document = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        TwoOrders both = analyseInBothOrders(analyzer, document);
        // Implicants, and the Fussell-Vesely values over them, are read off the first-reach diagram
        // alone.
        if (negations && both.chosenOrder != "first-reach") {
            // Both maps lose the same keys. Removing them from one alone would be reported as a
            // difference by the comparison below.
            for (const QString &key : {u"cutSetSummary"_s, u"fussellVeselyImportance"_s}) {
                both.firstReach.remove(key);
                both.chosen.remove(key);
            }
        }
        const QString problem = orderProblem(both, 1e-12, 4e-15);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));
        const AnalysisStats &stats = analyzer.lastStats();
        // Some rounds draw trees in which no module is ordered by itself. They are compared all
        // the same but do not count towards the total at the end.
        if (!stats.attempts.empty() && stats.attempts.front().kind == EncodingAttempt::Modules) {
            modulesOrdered += stats.attempts.front().modules;
            const QString rules = attemptsProblem(stats, firstRoundWork > 0 ? firstRoundWork : 0);
            if (firstRoundWork > 0)
                QVERIFY2(rules.isEmpty(), qPrintable(u"round %1: %2"_s.arg(round).arg(rules)));
            for (const EncodingAttempt &a : stats.attempts) {
                // For a monotone tree the size foreseen from the levels has to equal the size of
                // the full diagram, so each finished attempt of the last round in the order used
                // must show the same node count.
                if (!negations && a.outcome == EncodingAttempt::Finished
                    && a.round == stats.attempts.back().round && QByteArray(a.name()) == stats.variableOrder)
                    QCOMPARE(a.nodes, stats.topBddNodes);
            }
        }
    }
    // Ensures that the 60 trees really contained modules that were ordered on their own, well over
    // one per tree on average.
    QVERIFY2(modulesOrdered > 100, qPrintable(QString::number(modulesOrdered)));
}

void TestFaultTreeAnalyzer::levelOutgrowsNodeTable()
{
    // In a module whose shared-first order doubles with every pair (see badChosenOrder), that order
    // outgrows a small node table while the module's level is ordered; the package starts afresh, the
    // level's other orders finish, and the full diagram is encoded in the order chosen. The answer is the
    // one a table without a bound gives.
    constexpr int kPairs = 19;
    // 19 pairs double the diagram past 2^19 nodes in the bad order, while the table allowed below
    // holds 65536.
    const QString document = pairsModuleUnderTop(kPairs, u"and-gate"_s);

    const AnalysisLimits before = analyzer.limits();
    // Restores two settings: the limits and the bound on the node table, where 0 stands for no
    // bound, as in the first run here.
    const auto restore = qScopeGuard([&] {
        analyzer.setLimits(before);
        limitNodes(analyzer, 0);
    });
    AnalysisLimits limits = before;
    limits.mostEventsInFirstReach = 0;
    analyzer.setLimits(limits);
    // The reference answer, taken with the same choice of orders but before the table is bounded.
    const QVariantMap unbounded = analyzer.analyze(document);
    QVERIFY2(!unbounded.contains(u"error"_s), qPrintable(unbounded.value(u"error"_s).toString()));
    limitNodes(analyzer, 1 << 16);
    const QVariantMap bounded = analyzer.analyze(document);
    // Running out of nodes in one order must not end the analysis, as long as another order fits.
    QVERIFY2(!bounded.contains(u"error"_s), qPrintable(bounded.value(u"error"_s).toString()));
    const AnalysisStats &stats = analyzer.lastStats();
    QVERIFY(!stats.attempts.empty());
    QCOMPARE(stats.attempts.front().kind, EncodingAttempt::Modules);
    QVERIFY(stats.attempts.back().taken);
    // Fewer than 152 nodes, so the diagram finally used was made in a good order and not merely
    // squeezed into the table.
    QVERIFY2(stats.topBddNodes < 8 * kPairs, qPrintable(QString::number(stats.topBddNodes)));
    QCOMPARE(bounded.value(u"minimalCutSets"_s), unbounded.value(u"minimalCutSets"_s));
    QVariantMap numbers = unbounded;
    numbers.remove(u"minimalCutSets"_s);
    const QString problem = resultMismatch(bounded, numbers, 1e-12, 4e-15);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    CHECK_STILL_WORKS(analyzer);
}

void TestFaultTreeAnalyzer::keptEncodingAnswersAsFresh()
{
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(u"default.debug=false"_s); });

    // A sequence of edits to one document, each answered by an analyzer that keeps what it encoded and by
    // one that starts afresh: the answers agree byte for byte, and an edit that leaves the structure
    // alone is not encoded again. Trees of more than 100 events, and small ones sent the same way, go
    // through the portfolio of orders; the others keep first reach.
    QRandomGenerator random(20270102);
    FaultTreeAnalyzer reusing;
    int reused = 0;
    for (int round = 0; round < 96; ++round) {
        // Fresh default limits in every round. Even rounds send trees of any size through the
        // portfolio, odd ones leave small trees in first reach.
        AnalysisLimits limits;
        if (round % 2 == 0)
            limits.mostEventsInFirstReach = 0;
        reusing.setLimits(limits);
        QJsonObject document;
        if (round % 8 == 7) {
            // 55 pairs are 110 events, enough to take the portfolio by size. These rounds are odd,
            // so the default limits apply and the size alone decides.
            TreeDocument pairs = interleavedPairs(55);
            pairs.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s});
            document = pairs.object();
        } else {
            document = QJsonDocument::fromJson(randomTree(random, 12, 12, round % 3 == 0).document().toUtf8())
                           .object();
        }
        bool previousOk = false;
        for (int step = 0; step < 8; ++step) {
            // Half of the edits change a probability, two in ten a description, two the options
            // and one the structure, roughly as the reuse of an encoding needs it to be
            // worthwhile.
            const int draw = int(random.bounded(10));
            const Edit edit = draw < 5 ? Edit::Probability
                : draw < 7             ? Edit::Description
                : draw < 9             ? Edit::Options
                                       : Edit::Structure;
            // Step 0 analyses the document as drawn, which gives the reusing analyzer something to
            // keep; the edits then build on one another.
            if (step > 0)
                document = edited(document, random, edit);
            const QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Compact);
            // Made anew in each step, so it cannot have kept anything, and with the same limits,
            // so that both choose the order by the same rules.
            FaultTreeAnalyzer fresh;
            fresh.setLimits(limits);
            const AnalysisText expected = fresh.analyzeToJson(text, 1);
            const AnalysisText actual = reusing.analyzeToJson(text, 1);
            const QString where = u"round %1 step %2\n%3"_s.arg(round).arg(step).arg(QString::fromUtf8(text));
            QVERIFY2(actual.ok == expected.ok && actual.error == expected.error, qPrintable(where));
            QVERIFY2(actual.json == expected.json, qPrintable(where));
            // Reuse is demanded only after a step that succeeded and for edits that leave edges
            // and thresholds alone. After other edits it is neither required nor counted, but the
            // answers must agree in any case.
            if (step > 0 && previousOk && (edit == Edit::Probability || edit == Edit::Description)) {
                QVERIFY2(reusing.lastStats().reusedEncoding, qPrintable(where));
                ++reused;
            }
            previousOk = expected.ok;
        }
    }
    // Shows that the byte comparisons above were made on kept encodings in good number and not
    // only on fresh ones.
    QVERIFY(reused > 200);
}

void TestFaultTreeAnalyzer::keptDocumentsAreBounded_data()
{
    QTest::addColumn<int>("others");
    QTest::addColumn<int>("events");
    QTest::addColumn<qint64>("nodeLimit");
    QTest::addColumn<bool>("keeping");
    QTest::addColumn<bool>("reused");
    // Documents of other structures analysed in between, the tree's events, the node table's bound and
    // whether the analyzer keeps anything at all.
    QTest::newRow("kept") << 0 << 10 << qint64(0) << true << true;
    // With one place left for the first document it is still kept after the others; the next row
    // adds one more and pushes it out.
    QTest::newRow("others within the count")
        << FaultTreeAnalyzer::keptDocuments() - 1 << 10 << qint64(0) << true << true;
    QTest::newRow("the least recent dropped")
        << FaultTreeAnalyzer::keptDocuments() << 10 << qint64(0) << true << false;
    // The kept analysis of 1000 events of long names (its key alone takes some megabytes) is larger than
    // half of what a table of 65536 nodes may take, though its diagram fits in the table.
    QTest::newRow("larger than the bound") << 0 << 1000 << qint64(1 << 16) << true << false;
    QTest::newRow("within the bound") << 0 << 1000 << qint64(0) << true << true;
    QTest::newRow("keeping nothing") << 0 << 10 << qint64(0) << false << false;
}

void TestFaultTreeAnalyzer::keptDocumentsAreBounded()
{
    QFETCH(int, others);
    QFETCH(int, events);
    QFETCH(qint64, nodeLimit);
    QFETCH(bool, keeping);
    QFETCH(bool, reused);
    // The probability of the first event is the only thing that differs between the two calls for
    // the same count, so the second document has the structure of the first.
    const auto orOf = [](int count, double first) {
        TreeDocument doc;
        QStringList children;
        // Names of more than 400 characters make the kept data large while the diagram, an OR,
        // stays small. That separates the bound on memory from the bound on nodes.
        const QString name = QString(400, u'e') + u"%1"_s;
        for (int e = 0; e < count; ++e) {
            doc.event(name.arg(e), e == 0 ? first : 0.01);
            children << name.arg(e);
        }
        doc.gate(u"top"_s, u"or-gate"_s, children);
        return doc.plain();
    };
    FaultTreeAnalyzer kept;
    // Set before the first analysis, because the bound also governs how much may be kept.
    limitNodes(kept, nodeLimit);
    if (!keeping)
        kept.keepNoAnalyses();
    QVERIFY(kept.analyzeToJson(orOf(events, 0.1), 0).ok);
    for (int other = 0; other < others; ++other)
        QVERIFY(kept.analyzeToJson(orOf(2 + other, 0.1), 0).ok);
    // Only now, after the documents in between, is the changed document sent; whether the encoding
    // was reused is read right after this analysis.
    const QString edited = orOf(events, 0.2);
    const AnalysisText answer = kept.analyzeToJson(edited, 0);
    QVERIFY(answer.ok);
    QCOMPARE(kept.lastStats().reusedEncoding, reused);
    FaultTreeAnalyzer fresh;
    limitNodes(fresh, nodeLimit);
    // Whether reused or encoded again, the answer has to be the one of an analyzer that has seen
    // nothing else, under the same node limit.
    QCOMPARE(answer.json, fresh.analyzeToJson(edited, 0).json);
}

#include "tst_faulttreeanalyzer.moc"
