// Shared by the engine's tests: building fault-tree documents, expected results and comparing them.
#include "analysistestsupport.h"

#include "faulttreeanalyzer.h"

#include <QHash>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

TreeDocument &TreeDocument::event(const QString &id, double unavailability)
{
    return node(id, u"basic-event"_s, QJsonObject {{u"unavailability"_s, unavailability}});
}

TreeDocument &TreeDocument::event(const QString &id)
{
    return event(id, standardProbability(id));
}

// Leaves out the "data" key when there is nothing to put in it. Ids are not checked for repeats,
// so a test can build a document that names a node twice.
TreeDocument &TreeDocument::node(const QString &id, const QString &type, const QJsonObject &data)
{
    QJsonObject element {{u"id"_s, id}, {u"type"_s, type}};
    if (!data.isEmpty())
        element.insert(u"data"_s, data);
    nodes.append(element);
    return *this;
}

// Edges carry only ids, so children may be added before or after their gate. A child listed twice
// gives two edges.
TreeDocument &TreeDocument::gate(const QString &id, const QString &type, const QStringList &children,
                                 const QJsonObject &data)
{
    node(id, type, data);
    for (const QString &child : children)
        edge(id, child);
    return *this;
}

TreeDocument &TreeDocument::edge(const QString &source, const QString &target)
{
    edges.append(QJsonObject {{u"source"_s, source}, {u"target"_s, target}});
    return *this;
}

TreeDocument &TreeDocument::rawNode(const QJsonValue &element)
{
    nodes.append(element);
    return *this;
}

TreeDocument &TreeDocument::rawEdge(const QJsonValue &element)
{
    edges.append(element);
    return *this;
}

// Drops only the "edges" key from the output, whatever was added to the array. That differs from a
// document with no edge calls, which writes an empty array.
TreeDocument &TreeDocument::withoutEdges()
{
    hasEdges = false;
    return *this;
}

QJsonObject TreeDocument::object() const
{
    QJsonObject document {{u"nodes"_s, nodes}};
    if (hasEdges)
        document.insert(u"edges"_s, edges);
    return document;
}

QString TreeDocument::plain() const
{
    return QString::fromUtf8(QJsonDocument(object()).toJson(QJsonDocument::Compact));
}

// The document goes in as a string, not as a nested object, so its quotes come out escaped and a
// reader has to parse twice.
QString TreeDocument::wrapped() const
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject {{u"data"_s, plain()}}).toJson(QJsonDocument::Compact));
}

double standardProbability(const QString &eventSn)
{
    static const QHash<QString, double> table {
        {u"E1"_s, 0.1}, {u"E2"_s, 0.2}, {u"E3"_s, 0.3}, {u"E10"_s, 0.05}, {u"E9"_s, 0.5},
    };
    // An id outside the table gets 0.25, so event("E4") is valid without an entry here. Changing a
    // table value also changes the figures written out in orOfTwoExpected.
    return table.value(eventSn, 0.25);
}

TreeDocument interleavedPairs(int pairs)
{
    TreeDocument doc;
    QStringList anyA;
    QStringList products;
    for (int i = 0; i < pairs; ++i) {
        const QString a = u"a%1"_s.arg(i), b = u"b%1"_s.arg(i), pair = u"p%1"_s.arg(i);
        // The factor i + 1 keeps a0 from being impossible: a0 gets 0.01, a1 0.02. At 100 pairs the
        // last a reaches 1, so more pairs would leave the range of a probability.
        doc.event(a, 0.01 * (i + 1)).event(b, 0.2).gate(pair, u"and-gate"_s, {a, b});
        anyA.append(a);
        products.append(pair);
    }
    // gate() returns a reference to the local doc, and the by-value return type copies it before
    // doc ends. The caller still has to add a top gate over the two gates.
    return doc.gate(u"anyA"_s, u"or-gate"_s, anyA).gate(u"anyPair"_s, u"or-gate"_s, products);
}

TreeDocument orOfTwo()
{
    return TreeDocument().gate(u"G"_s, u"or-gate"_s, {u"E1"_s, u"E2"_s}).event(u"E1"_s).event(u"E2"_s);
}

QVariantMap orOfTwoExpected()
{
    // With p(E1) = 0.1 and p(E2) = 0.2, the top is 0.1 + 0.2 - 0.02 = 0.28. An event matters only
    // while the other has not occurred, hence 1 - 0.2 = 0.8 for E1 and 1 - 0.1 = 0.9 for E2, and
    // 0.5 each when both states of the other count equally. Criticality scales that by p / 0.28;
    // Fussell-Vesely is the event's own cut set, p / 0.28.
    return {
        {u"minimalCutSets"_s, cutSets({{u"E1"_s}, {u"E2"_s}})},
        {u"structuralImportance"_s, importance({{u"E1"_s, 0.5}, {u"E2"_s, 0.5}})},
        {u"probabilityImportance"_s, importance({{u"E2"_s, 0.9}, {u"E1"_s, 0.8}})},
        {u"criticalityImportance"_s, importance({{u"E2"_s, 0.9 * 0.2 / 0.28}, {u"E1"_s, 0.8 * 0.1 / 0.28}})},
        {u"fussellVeselyImportance"_s, importance({{u"E2"_s, 0.2 / 0.28}, {u"E1"_s, 0.1 / 0.28}})},
        {u"eventProbabilities"_s,
         probabilities({{u"E1"_s, u""_s, u"basic-event"_s, 0.1},
                        {u"E2"_s, u""_s, u"basic-event"_s, 0.2},
                        {u"G"_s, u""_s, u"or-gate"_s, 0.28}})},
        {u"monotonic"_s, true},
    };
}

QString orOfTwoProblem(FaultTreeAnalyzer &analyzer)
{
    const QVariantMap result = analyzer.analyze(orOfTwo().plain());
    // Looked at before the shape, so that a failed analysis reports its own error text and not
    // just unexpected keys.
    if (result.contains(u"error"_s))
        return u"E1 OR E2 failed: "_s + result.value(u"error"_s).toString();
    const QString shape = shapeProblem(result);
    return shape.isEmpty() ? resultMismatch(result, orOfTwoExpected()) : shape;
}

QVariant cutSets(std::initializer_list<QStringList> sets)
{
    QVariantList list;
    for (const QStringList &set : sets)
        list.append(QVariant(set));
    return list;
}

QVariant importance(std::initializer_list<ExpectedImportance> records)
{
    QVariantList list;
    for (const ExpectedImportance &record : records) {
        // Tests for null, not for empty: a description passed as an empty literal stays an
        // expected empty text, while the defaulted one falls back to the eventSn.
        list.append(QVariantMap {
            {u"eventSn"_s, record.eventSn},
            {u"eventDescription"_s, record.description.isNull() ? record.eventSn : record.description},
            {u"importance"_s, record.importance},
        });
    }
    return list;
}

QVariant probabilities(std::initializer_list<ExpectedProbability> records)
{
    QVariantList list;
    for (const ExpectedProbability &record : records) {
        // Unlike importance(), this takes the description as it is, with no fallback to the
        // eventSn.
        list.append(QVariantMap {
            {u"eventSn"_s, record.eventSn},
            {u"eventDescription"_s, record.description},
            {u"eventType"_s, record.type},
            {u"probability"_s, record.probability},
        });
    }
    return list;
}

bool closeTo(double a, double b, double rel, double abs)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Needed for equal infinities, whose difference is NaN and would fail the comparison below.
    if (a == b)
        return true;
    // The relative part scales with the larger magnitude: at rel 1e-12, values near 0.28 may
    // differ by about 2.8e-13. Near zero it vanishes, so with abs at 0 an expected 0 is met only
    // by 0 for any rel below 1.
    return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)) + abs;
}

namespace {

// Must stay in ascending order: shapeProblem compares it as a whole with QVariantMap::keys(),
// which comes sorted.
const QStringList kResultKeys {
    u"criticalityImportance"_s, u"eventProbabilities"_s, u"fussellVeselyImportance"_s,
    u"minimalCutSets"_s,        u"monotonic"_s,          u"probabilityImportance"_s,
    u"structuralImportance"_s,
};
const QStringList kImportanceLists {
    u"structuralImportance"_s,
    u"probabilityImportance"_s,
    u"criticalityImportance"_s,
    u"fussellVeselyImportance"_s,
};

bool isType(const QVariant &value, QMetaType::Type type)
{
    return value.metaType().id() == type;
}

QString recordProblem(const QVariant &record, const QStringList &stringKeys, const QString &numberKey)
{
    if (!isType(record, QMetaType::QVariantMap))
        return u"a record is not a map"_s;
    const QVariantMap map = record.toMap();
    QStringList keys = stringKeys;
    keys.append(numberKey);
    // map.keys() is ascending, so the wanted keys are sorted to match: eventSn, eventDescription
    // and importance become eventDescription, eventSn, importance. Comparing whole lists catches
    // extra keys as well as absent ones.
    std::sort(keys.begin(), keys.end());
    if (map.keys() != keys)
        return u"record keys %1"_s.arg(map.keys().join(u','));
    for (const QString &key : stringKeys) {
        if (!isType(map.value(key), QMetaType::QString))
            return u"record entry %1 is not a string"_s.arg(key);
    }
    if (!isType(map.value(numberKey), QMetaType::Double))
        return u"record entry %1 is not a double"_s.arg(numberKey);
    return {};
}

QString describe(const QVariant &value)
{
    // A JSON document holds an array or an object at its top, so the value is put in a one-element
    // list; true prints as [true].
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList {value}).toJson(QJsonDocument::Compact));
}

// Checks order and content separately, so records of equal importance may come in either order: E1
// and E2 at 0.5 each match both ways round.
QString importanceMismatch(const QString &key, const QVariantList &actual, const QVariantList &expected,
                           double rel, double abs)
{
    const QString both = u"\n  actual   %1\n  expected %2"_s.arg(describe(actual), describe(expected));
    for (qsizetype i = 1; i < actual.size(); ++i) {
        const double before = actual.at(i - 1).toMap().value(u"importance"_s).toDouble();
        const double after = actual.at(i).toMap().value(u"importance"_s).toDouble();
        if (after > before)
            return u"%1 is not in descending order%2"_s.arg(key, both);
    }
    if (actual.size() != expected.size())
        return u"%1 has %2 records, expected %3%4"_s.arg(key)
            .arg(actual.size())
            .arg(expected.size())
            .arg(both);
    QHash<QString, QVariantMap> bySn;
    for (const QVariant &record : actual)
        bySn.insert(record.toMap().value(u"eventSn"_s).toString(), record.toMap());
    // A repeated eventSn overwrites its earlier entry in the hash, which leaves it smaller than
    // the list. With sizes equal and no repeats, finding every distinct expected event below also
    // rules out extra ones.
    if (bySn.size() != actual.size())
        return u"%1 lists an event twice%2"_s.arg(key, both);
    for (const QVariant &record : expected) {
        const QVariantMap want = record.toMap();
        const QString sn = want.value(u"eventSn"_s).toString();
        const auto found = bySn.constFind(sn);
        if (found == bySn.constEnd())
            return u"%1 lacks %2%3"_s.arg(key, sn, both);
        if (found->value(u"eventDescription"_s) != want.value(u"eventDescription"_s))
            return u"%1: description of %2%3"_s.arg(key, sn, both);
        if (!closeTo(found->value(u"importance"_s).toDouble(), want.value(u"importance"_s).toDouble(), rel,
                     abs))
            return u"%1: importance of %2%3"_s.arg(key, sn, both);
    }
    return {};
}

QString joined(const QStringList &set)
{
    return set.join(u',');
}

} // namespace

QString shapeProblem(const QVariantMap &result)
{
    if (result.keys() != kResultKeys)
        return u"result keys %1"_s.arg(result.keys().join(u','));
    if (!isType(result.value(u"monotonic"_s), QMetaType::Bool))
        return u"monotonic is not a bool"_s;
    for (const QString &key : kResultKeys) {
        if (key == u"monotonic"_s)
            continue;
        if (!isType(result.value(key), QMetaType::QVariantList))
            return u"%1 is not a list"_s.arg(key);
    }
    for (const QVariant &set : result.value(u"minimalCutSets"_s).toList()) {
        if (!isType(set, QMetaType::QStringList))
            return u"a cut set is not a string list"_s;
    }
    for (const QString &key : kImportanceLists) {
        for (const QVariant &record : result.value(key).toList()) {
            const QString problem
                = recordProblem(record, {u"eventSn"_s, u"eventDescription"_s}, u"importance"_s);
            if (!problem.isEmpty())
                return key + u": "_s + problem;
        }
    }
    for (const QVariant &record : result.value(u"eventProbabilities"_s).toList()) {
        const QString problem
            = recordProblem(record, {u"eventSn"_s, u"eventDescription"_s, u"eventType"_s}, u"probability"_s);
        if (!problem.isEmpty())
            return u"eventProbabilities: "_s + problem;
    }
    return {};
}

QString resultMismatch(const QVariantMap &actual, const QVariantMap &expected, double rel, double abs)
{
    // Walks only the expected keys, so a test may pass a partial map; further entries in the
    // actual result go unnoticed here.
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QString &key = it.key();
        const QVariant have = actual.value(key);
        const QString both = u"\n  actual   %1\n  expected %2"_s.arg(describe(have), describe(it.value()));
        if (key == u"minimalCutSets"_s) {
            // List comparison makes both orders count: the order of the sets and that of the
            // literals within a set.
            if (cutSetList(have) != cutSetList(it.value()))
                return key + both;
        } else if (key == u"monotonic"_s) {
            if (have != it.value())
                return key + both;
        } else if (key == u"eventProbabilities"_s) {
            const QVariantList got = have.toList();
            const QVariantList want = it.value().toList();
            if (got.size() != want.size())
                return key + both;
            for (qsizetype i = 0; i < got.size(); ++i) {
                QVariantMap g = got.at(i).toMap();
                QVariantMap w = want.at(i).toMap();
                // take() removes the probability from both copies before g != w runs, as ||
                // evaluates left to right. The number is thus compared with tolerance and the
                // remaining fields exactly.
                if (!closeTo(g.take(u"probability"_s).toDouble(), w.take(u"probability"_s).toDouble(), rel,
                             abs)
                    || g != w)
                    return key + both;
            }
        } else if (key == u"topEvent"_s) {
            // A single map, compared like one probability record. The key is not in kResultKeys,
            // so shapeProblem refuses a result that carries it.
            QVariantMap g = have.toMap();
            QVariantMap w = it.value().toMap();
            if (!closeTo(g.take(u"probability"_s).toDouble(), w.take(u"probability"_s).toDouble(), rel, abs)
                || g != w)
                return key + both;
        } else if (kImportanceLists.contains(key)) {
            const QString problem = importanceMismatch(key, have.toList(), it.value().toList(), rel, abs);
            if (!problem.isEmpty())
                return problem;
        } else if (have != it.value()) {
            return key + both;
        }
    }
    return {};
}

QList<QStringList> cutSetList(const QVariant &value)
{
    QList<QStringList> sets;
    for (const QVariant &set : value.toList())
        sets.append(set.toStringList());
    return sets;
}

void referenceSort(QList<QStringList> &sets)
{
    // Literals go first, because the set order below depends on the joined text. {E2,E1}, {E2},
    // {E10} ends as {E1,E2}, {E10}, {E2}: the comma sorts before the digit 0.
    for (QStringList &set : sets)
        std::sort(set.begin(), set.end());
    std::stable_sort(sets.begin(), sets.end(),
                     [](const QStringList &a, const QStringList &b) { return joined(a) < joined(b); });
}

QByteArray indentedJson(const QVariantMap &result)
{
    QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(result)).toJson(QJsonDocument::Indented);
    // Indented output ends in a newline, which is cut off here.
    text.chop(1);
    return text;
}

// Cuts the result out of a fully written envelope, so its inner lines keep the deeper indentation
// of a nested object, which indentedJson does not have. This works because keys are written
// sorted, putting "data" between "code" and "message".
QByteArray indentedJsonInEnvelope(const QVariantMap &result)
{
    const QJsonObject envelope {
        {u"code"_s, 0},
        {u"data"_s, QJsonObject::fromVariantMap(result)},
        {u"message"_s, u"Success"_s},
    };
    const QByteArray text = QJsonDocument(envelope).toJson(QJsonDocument::Indented);
    const QByteArray head = "{\n    \"code\": 0,\n    \"data\": ";
    const QByteArray tail = ",\n    \"message\": \"Success\"\n}\n";
    // An unexpected layout gives an empty array instead of a wrongly cut text.
    if (!text.startsWith(head) || !text.endsWith(tail))
        return {};
    return text.mid(head.size(), text.size() - head.size() - tail.size());
}
