// A model's parameters and expressions through the import and the export: kept as the model has them, and
// evaluated by the analysis to the reader's own values.
#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTest>

#include "faulttreeanalyzer.h"
#include "mefreader.h"
#include "mefwriter.h"

namespace {

// TOP = A and B and C and D over shared parameters: a lognormal rate, a test interval, a rate made of the
// first, a built-in of four arguments and a constant event.
const char kModel[] = R"(<?xml version="1.0"?>
<opsa-mef>
  <define-fault-tree name="FT">
    <define-gate name="TOP"><or><basic-event name="A"/><basic-event name="B"/><basic-event name="C"/>
      <basic-event name="D"/></or></define-gate>
  </define-fault-tree>
  <model-data>
    <define-parameter name="lambda"><lognormal-deviate><float value="1e-5"/><float value="3"/>
      <float value="0.95"/></lognormal-deviate></define-parameter>
    <define-parameter name="tau"><float value="720"/></define-parameter>
    <define-parameter name="twice"><mul><int value="2"/><parameter name="lambda"/></mul></define-parameter>
    <define-basic-event name="A"><exponential><parameter name="lambda"/><system-mission-time/></exponential>
    </define-basic-event>
    <define-basic-event name="B"><periodic-test><parameter name="twice"/><parameter name="tau"/>
      <parameter name="tau"/><system-mission-time/></periodic-test></define-basic-event>
    <define-basic-event name="C"><exponential><float value="0.01"/><float value="1e-4"/><float value="0.05"/>
      <system-mission-time/></exponential></define-basic-event>
    <define-basic-event name="D"><float value="0.001"/></define-basic-event>
  </model-data>
</opsa-mef>
)";

// Builds the document's form of an operation, an object whose single key is the operation and
// whose value is the list of arguments. Calls nest: call("mul", {2, parameter("lambda")}) gives
// {"mul": [2, {"parameter": "lambda"}]}.
QJsonObject call(const char *operation, const QJsonArray &arguments)
{
    return {{QLatin1String(operation), arguments}};
}

// A reference by name, not a copy of the parameter's value. It has the same one-key shape as an
// operation, but holds a plain string where an operation holds an array.
QJsonObject parameter(const char *name)
{
    return {{QStringLiteral("parameter"), QLatin1String(name)}};
}

// Searches the nodes in order and returns the data of the first one with this id. An unknown id
// and a node without data both give an empty object, so a check that a key is absent also holds
// when the node itself is missing.
QJsonObject dataOf(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &node : document.value(QStringLiteral("nodes")).toArray()) {
        if (node.toObject().value(QStringLiteral("id")).toString() == id)
            return node.toObject().value(QStringLiteral("data")).toObject();
    }
    return {};
}

// Every import here goes through this helper, so the documents and values the tests compare are
// all made at one mission time.
MefImport import(const QByteArray &xml)
{
    MefReadOptions options;
    // The import test expects this number in the document, and the analysis test asks for its
    // curve at the same time. All three have to change together.
    options.missionTime = 1000;
    return readMef({MefSource {QString(), xml}}, options);
}

} // namespace

// Each test starts from its own import or its own document and keeps nothing in the class, so the
// tests can run alone or in any order. Qt Test finds them as private slots, which is why the
// declarations need Q_OBJECT.
class TestMefExpression : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test. The rule silences debug output of the default
    // category only; its warnings still show.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }
    void importKeepsTheModelsNumbers();
    void exportAndImportAgain();
    void analysisAgreesWithTheReader();
    void exportLeavesOutWhatCannotBeRead();
    // Qt Test pairs this with the test of the same name by the _data suffix and runs that test
    // once for each row. Renaming one means renaming both.
    void elementsTheDocumentCannotHold_data();
    void elementsTheDocumentCannotHold();
};

void TestMefExpression::importKeepsTheModelsNumbers()
{
    const MefImport result = import(kModel);
    QVERIFY2(result.ok, qPrintable(result.error));
    // A successful import can still carry warnings, so this is checked apart from ok: the model
    // must be taken in without a remark.
    QVERIFY(result.warnings.isEmpty());
    const QJsonObject document = result.document();
    QCOMPARE(document.value(QStringLiteral("missionTime")).toDouble(), 1000.0);
    // The mission time stays an operation with an empty argument list, {"system-mission-time":
    // []}, and is not replaced by 1000. The expressions can therefore be evaluated at other times
    // later.
    const QJsonValue t = call("system-mission-time", {});
    QCOMPARE(dataOf(document, QStringLiteral("A")).value(QStringLiteral("expression")),
             QJsonValue(call("exponential", {parameter("lambda"), t})));
    // The reference to twice is kept as such: neither 2 * lambda nor the number 2e-5 is put in its
    // place. Likewise tau appears twice by name, not as 720.
    QCOMPARE(dataOf(document, QStringLiteral("B")).value(QStringLiteral("expression")),
             QJsonValue(call("periodic-test", {parameter("twice"), parameter("tau"), parameter("tau"), t})));
    // The four-argument exponential is the GLM.
    QCOMPARE(dataOf(document, QStringLiteral("C")).value(QStringLiteral("expression")),
             QJsonValue(call("GLM", {0.01, 1e-4, 0.05, t})));
    // A constant is its unavailability alone; the lognormal stays with its parameter, shared.
    QVERIFY(!dataOf(document, QStringLiteral("D")).contains(QStringLiteral("expression")));
    QVERIFY(!dataOf(document, QStringLiteral("A")).contains(QStringLiteral("distribution")));
    // Arrays compare in order. The expected one is lambda, twice, tau, the order in which A and
    // then B first name them, while the model defines tau before twice. Each entry has one of
    // three forms: a distribution for the deviate, an expression for the product and a value for
    // the plain number.
    const QJsonArray expected {
        QJsonObject {{QStringLiteral("name"), QStringLiteral("lambda")},
                     {QStringLiteral("distribution"),
                      QJsonObject {{QStringLiteral("type"), QStringLiteral("lognormal")},
                                   {QStringLiteral("mean"), 1e-5},
                                   {QStringLiteral("errorFactor"), 3},
                                   {QStringLiteral("level"), 0.95}}}},
        QJsonObject {{QStringLiteral("name"), QStringLiteral("twice")},
                     {QStringLiteral("expression"), call("mul", {2, parameter("lambda")})}},
        QJsonObject {{QStringLiteral("name"), QStringLiteral("tau")}, {QStringLiteral("value"), 720}},
    };
    QCOMPARE(document.value(QStringLiteral("parameters")).toArray(), expected);
}

// The writer is given only the document, never the first XML, so whatever the document failed to
// hold could not come back in the second import.
void TestMefExpression::exportAndImportAgain()
{
    const MefImport first = import(kModel);
    QVERIFY(first.ok);
    const MefExport exported = writeMef(first.document());
    QVERIFY2(exported.ok, qPrintable(exported.error));
    const MefImport second = import(exported.xml);
    QVERIFY2(second.ok, qPrintable(second.error));
    // Compares everything at once: nodes, parameters with their order, and the mission time. A
    // change to any of these on the way through the XML fails here.
    QCOMPARE(second.document(), first.document());
}

void TestMefExpression::analysisAgreesWithTheReader()
{
    // At the import's mission time the expressions give the reader's point values: the curve's one point
    // is the top probability, and the uncertainty's samples spread around it.
    const MefImport result = import(kModel);
    QVERIFY(result.ok);
    QJsonObject document = result.document();
    // Adds the analysis settings to the imported document and leaves its nodes and parameters as
    // they are. With a single mission time the curve has a single point; at a time other than the
    // import's, A, B and C would move away from the reader's values.
    document.insert(
        QStringLiteral("options"),
        QJsonObject {{QStringLiteral("missionTimes"), QJsonArray {1000}},
                     {QStringLiteral("uncertainty"), QJsonObject {{QStringLiteral("samples"), 2000}}}});
    FaultTreeAnalyzer analyzer;
    const AnalysisText answer = analyzer.analyzeToJson(QJsonDocument(document).toJson(), 0);
    QVERIFY2(answer.ok, qPrintable(answer.error));
    const QJsonObject data = QJsonDocument::fromJson(answer.json).object();
    // Stays 0 if no record is for TOP, which the check after the loop turns into a failure.
    double top = 0;
    for (const QJsonValue &record : data.value(QStringLiteral("eventProbabilities")).toArray()) {
        if (record.toObject().value(QStringLiteral("eventSn")).toString() == QLatin1String("TOP"))
            top = record.toObject().value(QStringLiteral("probability")).toDouble();
    }
    QVERIFY(top > 0);
    // An answer with no curve gives 0 here, since reading past the end of a JSON array yields an
    // undefined value and no error. That 0 then fails the comparison, because top is known to be
    // positive.
    const double curve = data.value(QStringLiteral("curve"))
                             .toArray()
                             .at(0)
                             .toObject()
                             .value(QStringLiteral("probability"))
                             .toDouble();
    // The tolerance is relative: for a top of 0.02 the two may differ by 2e-14. That leaves room
    // for rounding but not for a different formula.
    QVERIFY2(std::abs(curve - top) <= 1e-12 * top,
             qPrintable(QStringLiteral("%1 and %2").arg(curve).arg(top)));
    // The lognormal lambda is the model's only uncertain input, and it reaches TOP through A and,
    // by way of twice, through B. If the samples kept it at its mean, the deviation would be 0 and
    // fail this bound.
    QVERIFY(data.value(QStringLiteral("uncertainty"))
                .toObject()
                .value(QStringLiteral("standardDeviation"))
                .toDouble()
            > 0.1 * top);
}

void TestMefExpression::exportLeavesOutWhatCannotBeRead()
{
    // Parameters on a cycle, one naming an unknown parameter, one the model cannot spell, one whose name is
    // no identifier of the format: none is written, and an event naming any keeps its probability alone,
    // so the model reads back.
    const auto entry = [](const char *name, const QJsonValue &expression) {
        // For parameters given by an expression. Those with a plain number, ok and my rate, are
        // written out below because they use the value key instead.
        return QJsonObject {{QStringLiteral("name"), QLatin1String(name)},
                            {QStringLiteral("expression"), expression}};
    };
    // A leads to a, which names b, which is the negation of a. B adds c, which names a parameter
    // not in the list, to the usable ok, so one bad name has to cost the whole expression. D's
    // parameter has a proper value and fails by the space in its name alone. C uses only ok and is
    // the case that must survive.
    const QJsonObject document {
        {QStringLiteral("nodes"),
         QJsonArray {
             QJsonObject {{QStringLiteral("id"), QStringLiteral("TOP")},
                          {QStringLiteral("type"), QStringLiteral("or-gate")}},
             QJsonObject {{QStringLiteral("id"), QStringLiteral("A")},
                          {QStringLiteral("type"), QStringLiteral("basic-event")},
                          {QStringLiteral("data"),
                           QJsonObject {{QStringLiteral("unavailability"), 0.1},
                                        {QStringLiteral("expression"), call("mul", {parameter("a"), 1})}}}},
             QJsonObject {{QStringLiteral("id"), QStringLiteral("B")},
                          {QStringLiteral("type"), QStringLiteral("basic-event")},
                          {QStringLiteral("data"),
                           QJsonObject {{QStringLiteral("unavailability"), 0.2},
                                        {QStringLiteral("expression"),
                                         call("add", {parameter("c"), parameter("ok")})}}}},
             QJsonObject {{QStringLiteral("id"), QStringLiteral("C")},
                          {QStringLiteral("type"), QStringLiteral("basic-event")},
                          {QStringLiteral("data"),
                           QJsonObject {{QStringLiteral("unavailability"), 0.3},
                                        {QStringLiteral("expression"), call("mul", {parameter("ok"), 3})}}}},
             QJsonObject {
                 {QStringLiteral("id"), QStringLiteral("D")},
                 {QStringLiteral("type"), QStringLiteral("basic-event")},
                 {QStringLiteral("data"),
                  QJsonObject {{QStringLiteral("unavailability"), 0.4},
                               {QStringLiteral("expression"), call("mul", {parameter("my rate"), 8})}}}},
         }},
        {QStringLiteral("edges"),
         QJsonArray {QJsonObject {{QStringLiteral("source"), QStringLiteral("TOP")},
                                  {QStringLiteral("target"), QStringLiteral("A")}},
                     QJsonObject {{QStringLiteral("source"), QStringLiteral("TOP")},
                                  {QStringLiteral("target"), QStringLiteral("B")}},
                     QJsonObject {{QStringLiteral("source"), QStringLiteral("TOP")},
                                  {QStringLiteral("target"), QStringLiteral("C")}},
                     QJsonObject {{QStringLiteral("source"), QStringLiteral("TOP")},
                                  {QStringLiteral("target"), QStringLiteral("D")}}}},
        {QStringLiteral("parameters"),
         QJsonArray {
             entry("a", parameter("b")), entry("b", call("neg", {parameter("a")})),
             entry("c", parameter("unknown")), entry("bad", call("ite", {1, 2, 3})),
             QJsonObject {{QStringLiteral("name"), QStringLiteral("ok")}, {QStringLiteral("value"), 0.1}},
             QJsonObject {{QStringLiteral("name"), QStringLiteral("my rate")},
                          {QStringLiteral("value"), 0.05}}}},
    };
    const MefExport exported = writeMef(document);
    // Leaving parts out does not count as a failed export.
    QVERIFY(exported.ok);
    const MefImport back = import(exported.xml);
    QVERIFY2(back.ok, qPrintable(back.error));
    const QJsonObject read = back.document();
    QVERIFY(!dataOf(read, QStringLiteral("A")).contains(QStringLiteral("expression")));
    QVERIFY(!dataOf(read, QStringLiteral("B")).contains(QStringLiteral("expression")));
    QVERIFY(!dataOf(read, QStringLiteral("D")).contains(QStringLiteral("expression")));
    // Guards against an exporter that passes the checks above by dropping every expression.
    QCOMPARE(dataOf(read, QStringLiteral("C")).value(QStringLiteral("expression")),
             QJsonValue(call("mul", {parameter("ok"), 3})));
    // Six parameters went in. Without a and b from the cycle, c, bad and my rate, one is left: ok,
    // which C names. No event uses bad, so only this count covers it.
    QCOMPARE(read.value(QStringLiteral("parameters")).toArray().size(), 1);
}

// Each row pairs an expression with a simpler one of equal value. A new row needs a value above 0,
// since the test rejects a reference of 0.
void TestMefExpression::elementsTheDocumentCannotHold_data()
{
    // Column names and types must match the QFETCH lines of the test, which look them up by name
    // at run time.
    QTest::addColumn<QByteArray>("expression");
    QTest::addColumn<QByteArray>("sameValue");
    // lambda, lambda under test, mu, tau, theta, gamma, pi, x, sigma, omega, t: with gamma = pi = omega = 0
    // and x = sigma = 1, the 5-argument form.
    QTest::newRow("periodic-test of 11 arguments")
        << QByteArray("<periodic-test><float value=\"1e-4\"/><float value=\"1e-4\"/><float value=\"0.1\"/>"
                      "<float value=\"720\"/><float value=\"720\"/><float value=\"0\"/><float value=\"0\"/>"
                      "<float value=\"1\"/><float value=\"1\"/><float value=\"0\"/><system-mission-time/>"
                      "</periodic-test>")
        << QByteArray("<periodic-test><float value=\"1e-4\"/><float value=\"0.1\"/><float value=\"720\"/>"
                      "<float value=\"720\"/><system-mission-time/></periodic-test>");
    // cos(0) is 1, so the product is 0.5 * 1 = 0.5, the constant beside it.
    QTest::newRow("cos") << QByteArray("<mul><float value=\"0.5\"/><cos><float value=\"0\"/></cos></mul>")
                         << QByteArray("<float value=\"0.5\"/>");
}

void TestMefExpression::elementsTheDocumentCannotHold()
{
    // An expression the document's own language cannot spell keeps the reader's value alone, so the
    // curve and the samples never use another formula than the one the model gives.
    QFETCH(QByteArray, expression);
    QFETCH(QByteArray, sameValue);
    // Puts the expression in as A's whole definition. B is a constant 0, so it adds nothing to the
    // gate.
    const auto modelWith = [](const QByteArray &probability) {
        return "<?xml version=\"1.0\"?><opsa-mef><define-fault-tree name=\"FT\">"
               "<define-gate name=\"TOP\"><or><basic-event name=\"A\"/><basic-event name=\"B\"/>"
               "</or></define-gate><define-basic-event name=\"A\">"
            + probability
            + "</define-basic-event><define-basic-event name=\"B\"><float value=\"0\"/></define-basic-event>"
              "</define-fault-tree></opsa-mef>";
    };
    const MefImport result = import(modelWith(expression));
    QVERIFY2(result.ok, qPrintable(result.error));
    const QJsonObject data = dataOf(result.document(), QStringLiteral("A"));
    QVERIFY(!data.contains(QStringLiteral("expression")));
    // The model defines no parameters, and the document then has no such key at all, not even an
    // empty array.
    QVERIFY(!result.document().contains(QStringLiteral("parameters")));
    // The simpler expression takes the same way through the reader, at the same mission time, so
    // no expected number has to be written by hand.
    const MefImport reference = import(modelWith(sameValue));
    QVERIFY(reference.ok);
    const double expected = dataOf(reference.document(), QStringLiteral("A"))
                                .value(QStringLiteral("unavailability"))
                                .toDouble();
    const double probability = data.value(QStringLiteral("unavailability")).toDouble();
    // If the key were missing on both sides, both values would read as 0 and the comparison below
    // would pass with 0 <= 0. This check rules that out.
    QVERIFY(expected > 0);
    // Prints 17 significant digits, enough to tell any two doubles apart; the default of 6 would
    // show two equal numbers for a small mismatch.
    QVERIFY2(std::abs(probability - expected) <= 1e-12 * expected,
             qPrintable(QStringLiteral("%1 and %2").arg(probability, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestMefExpression)
#include "tst_mefexpression.moc"
