// Tests of the document's reading and writing without an analysis: the vote threshold and what is said of
// it, the order a writer keeps, and options put into either envelope.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "faulttreedocument.h"

using namespace Qt::StringLiterals;

namespace {

// An omitted data argument still writes an empty "data" object, so a node made here has all three
// members and only the contents of data vary.
QJsonObject node(const QString &id, const QString &type, const QJsonObject &data = {})
{
    return {{u"id"_s, id}, {u"type"_s, type}, {u"data"_s, data}};
}

// The source is the gate and the target its input: in documentOrder the edge from Z to B makes B a
// child of Z.
QJsonObject edge(const QString &source, const QString &target)
{
    return {{u"source"_s, source}, {u"target"_s, target}};
}

// The JSON value goes through documentArrays first, as in withOptions. What parse finds amiss is
// read afterwards from the tree's diagnostics.
FaultTreeDocument parsed(const QJsonObject &document)
{
    FaultTreeDocument tree;
    tree.parse(documentArrays(QJsonDocument(document)));
    return tree;
}

bool hasDiagnostic(const FaultTreeDocument &tree, DocumentDiagnostic::Kind kind)
{
    for (const DocumentDiagnostic &diagnostic : tree.diagnostics()) {
        if (diagnostic.kind == kind)
            return true;
    }
    return false;
}

} // namespace

// QtTest runs the private slots in turn; a slot ending in _data fills the table whose rows are
// then fed one by one to the slot of the same name.
class TestFaultTreeDocument : public QObject
{
    Q_OBJECT

private slots:
    void voteThreshold_data();
    void voteThreshold();
    void documentOrder();
    void withOptions_data();
    void withOptions();
    void withOptionsLeavesOthers_data();
    void withOptionsLeavesOthers();
};

void TestFaultTreeDocument::voteThreshold_data()
{
    QTest::addColumn<QJsonValue>("k");
    QTest::addColumn<int>("read");
    // Undefined stands for "no k at all": the test then leaves the key out of the data.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 1;
    QTest::newRow("two") << QJsonValue(2) << 2;
    QTest::newRow("two as a double") << QJsonValue(2.0) << 2;
    QTest::newRow("zero") << QJsonValue(0) << 0;
    QTest::newRow("negative zero") << QJsonValue(-0.0) << 0;
    QTest::newRow("negative") << QJsonValue(-1) << -1;
    // A fraction is not rounded or cut to 2; it counts as unusable and gives the default of 1.
    QTest::newRow("fraction") << QJsonValue(2.5) << 1;
    QTest::newRow("text") << QJsonValue(u"2"_s) << 1;
    QTest::newRow("true") << QJsonValue(true) << 1;
    QTest::newRow("largest int") << QJsonValue(2147483647.0) << 2147483647;
    QTest::newRow("past the largest int") << QJsonValue(2147483648.0) << 1;
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so its negation
    // would be of a wider type.
    QTest::newRow("smallest int") << QJsonValue(-2147483648.0) << int(-2147483647 - 1);
    QTest::newRow("past the smallest int") << QJsonValue(-2147483649.0) << 1;
    // 2^40 is held as an integer, not a double, and its low 32 bits are all 0: a plain narrowing
    // to int would give 0 instead of the default.
    QTest::newRow("64-bit integer") << QJsonValue(qint64(1) << 40) << 1;
    QTest::newRow("huge") << QJsonValue(1e300) << 1;
}

// The threshold read and the note that it was defaulted follow one rule: the note comes exactly when the
// data held no usable threshold.
void TestFaultTreeDocument::voteThreshold()
{
    QFETCH(QJsonValue, k);
    QFETCH(int, read);
    QJsonObject data;
    if (!k.isUndefined())
        data.insert(u"k"_s, k);
    QCOMPARE(readVoteThreshold(data).value_or(1), read);
    const FaultTreeDocument tree = parsed(
        {{u"nodes"_s, QJsonArray {node(u"V"_s, u"vote-gate"_s, data), node(u"A"_s, u"basic-event"_s)}},
         {u"edges"_s, QJsonArray {edge(u"V"_s, u"A"_s)}}});
    // A threshold out of range is kept as read: k = 2 stays 2 although the gate has one input.
    QCOMPARE(tree.byId().at(u"V"_s)->k, read);
    QCOMPARE(hasDiagnostic(tree, DocumentDiagnostic::Kind::VoteThresholdDefaulted), !readVoteThreshold(data));
    // V has the single input A, so 1 is the only threshold in range. The default is 1 too, so a
    // defaulted gate never gets this note as well.
    QCOMPARE(hasDiagnostic(tree, DocumentDiagnostic::Kind::VoteThresholdOutOfRange), read != 1);
}

// A writer lists the nodes where their ids first stand; a node defined again keeps that place and takes the
// later definition.
void TestFaultTreeDocument::documentOrder()
{
    // Z, B, an empty id, A, B again and C: the empty id is dropped and the second B merges into
    // the first, which leaves four nodes.
    const FaultTreeDocument tree = parsed(
        {{u"nodes"_s,
          QJsonArray {node(u"Z"_s, u"or-gate"_s), node(u"B"_s, u"basic-event"_s),
                      node(u""_s, u"basic-event"_s), node(u"A"_s, u"basic-event"_s),
                      node(u"B"_s, u"house-event"_s), node(u"C"_s, u"basic-event"_s)}},
         {u"edges"_s, QJsonArray {edge(u"Z"_s, u"B"_s), edge(u"Z"_s, u"A"_s), edge(u"Z"_s, u"C"_s)}}});
    QStringList ids;
    QStringList types;
    for (const FaultTreeNode *n : tree.inDocumentOrder()) {
        // The index counts the nodes kept, not the entries of the array: A is the fourth entry but
        // has index 2.
        QCOMPARE(tree.inDocumentOrder().at(std::size_t(n->documentIndex)), n);
        ids.append(n->id);
        types.append(n->type);
    }
    QCOMPARE(ids, (QStringList {u"Z"_s, u"B"_s, u"A"_s, u"C"_s}));
    QCOMPARE(types, (QStringList {u"or-gate"_s, u"house-event"_s, u"basic-event"_s, u"basic-event"_s}));
    // The edge leads to the very node the map holds for B, so it sees the later definition.
    QCOMPARE(tree.byId().at(u"Z"_s)->children.at(0), tree.byId().at(u"B"_s).get());
}

void TestFaultTreeDocument::withOptions_data()
{
    // The document has options of its own, so the test can tell replacing from merging: cutSets
    // must be gone when only maxOrder is given.
    const QJsonObject arrays {{u"nodes"_s, QJsonArray {node(u"A"_s, u"basic-event"_s)}},
                              {u"edges"_s, QJsonArray {}},
                              {u"options"_s, QJsonObject {{u"cutSets"_s, u"all"_s}}}};
    const QByteArray text = QJsonDocument(arrays).toJson(QJsonDocument::Compact);
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QJsonValue>("options");
    QTest::newRow("plain") << QJsonDocument(arrays).toJson() << QJsonValue(QJsonObject {{u"maxOrder"_s, 2}});
    // The other envelope: "data" is a string that itself holds the JSON text, and "name" beside it
    // has to survive.
    QTest::newRow("in the data text")
        << QJsonDocument(QJsonObject {{u"data"_s, QString::fromUtf8(text)}, {u"name"_s, u"t"_s}}).toJson()
        << QJsonValue(QJsonObject {{u"cutSets"_s, u"none"_s}});
    // Options of the wrong type are written as they are, not dropped.
    QTest::newRow("not an object") << QJsonDocument(arrays).toJson() << QJsonValue(u"all"_s);
}

// The options replace the document's own where the analysis will read them; nothing else changes.
void TestFaultTreeDocument::withOptions()
{
    QFETCH(QByteArray, document);
    QFETCH(QJsonValue, options);
    const QByteArray written = documentWithOptions(document, options);
    // documentArrays opens either envelope, so the same comparison serves every row.
    const DocumentArrays before = documentArrays(QJsonDocument::fromJson(document));
    const DocumentArrays after = documentArrays(QJsonDocument::fromJson(written));
    QCOMPARE(after.options, options);
    QCOMPARE(after.nodes, before.nodes);
    QCOMPARE(after.edges, before.edges);
    const QJsonObject top = QJsonDocument::fromJson(written).object();
    // Only the row with the data text has a name; in the others both sides are undefined and
    // compare equal.
    QCOMPARE(top.value(u"name"_s), QJsonDocument::fromJson(document).object().value(u"name"_s));
}

void TestFaultTreeDocument::withOptionsLeavesOthers_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("not JSON") << QByteArray("{\"nodes\": [");
    QTest::newRow("an array") << QByteArray("[{\"nodes\": []}]");
    QTest::newRow("no nodes") << QByteArray("{\"edges\": []}");
    // Here the outer JSON is valid and the text inside is not; in the next row the inner text
    // parses too, but to an array.
    QTest::newRow("data text not JSON") << QByteArray("{\"data\": \"{nodes\"}");
    QTest::newRow("data text an array") << QByteArray("{\"data\": \"[1]\"}");
}

// A document the analysis cannot read is passed on as it came, so that the analysis says why.
void TestFaultTreeDocument::withOptionsLeavesOthers()
{
    QFETCH(QByteArray, document);
    // The bytes are compared, so even a rewrite with the same meaning but other spacing would
    // fail.
    QCOMPARE(documentWithOptions(document, QJsonObject {{u"maxOrder"_s, 2}}), document);
}

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestFaultTreeDocument)
#include "tst_faulttreedocument.moc"
