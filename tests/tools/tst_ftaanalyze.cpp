// Tests of fta-analyze and its report library: the error table run on the real binary, quiet runs, the
// warnings of lenient reading, the strict option, the text report, the CSV lists and the HTML page.
#include "analysisreport.h"
#include "analysisresult.h"
#include "exitstatus.h"
#include "faulttreeanalyzer.h"
#include "reportparts.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <charconv>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// The default exit code of -1 is what runTool returns for a run that timed out, crashed or never
// started. The tests expect 0, 1 or 2, so such a run fails the exit-code comparison where there is
// one.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the real binary to its end and collects both streams apart. The working directory defaults
// to the test data, so the tests can pass bare names such as missing.json and find the same bare
// names in the messages.
Run runTool(const QStringList &arguments, const QString &directory = QStringLiteral(TOOLS_TEST_DATA))
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral(FTA_ANALYZE_PATH), arguments);
    // Gives the child end of file on its standard input, so it cannot sit waiting for input that
    // no test sends.
    process.closeWriteChannel();
    // A failed start also ends here, since waitForFinished then returns false. After a timeout the
    // QProcess destructor kills the child as it goes out of scope.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// An unreadable file comes back as an empty array, so a missing data file shows up as a failed
// comparison and not as an error of its own.
QByteArray readData(const QString &name)
{
    // The macro and the slash are joined as adjacent string literals, so TOOLS_TEST_DATA has to be
    // defined with its quotes.
    QFile file(QStringLiteral(TOOLS_TEST_DATA "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the expected standard output of a failed run. The indented form ends in a newline, and
// errors() compares all bytes, so the tool has to write the same layout.
QByteArray envelope(const QString &error)
{
    return QJsonDocument(QJsonObject {{u"error"_s, error}}).toJson(QJsonDocument::Indented);
}

// The analysis of a document, with the model the tool would describe.
struct Analysed {
    // Callers check text.ok before they use the result.
    AnalysisText text;
    // Filled from inside the analyzeWith callback, so it stays default-constructed if the callback
    // is not called.
    AnalysisResult result;
    ReportModel model;
};

// Reads the document twice: once into a FaultTreeDocument, from which the model is described, and
// once in the analyzer, which gets the raw bytes. Both readings have to agree on the same tree for
// a report to fit its result.
Analysed analyse(FaultTreeAnalyzer &analyzer, const QByteArray &document, const QString &source)
{
    Analysed analysed;
    FaultTreeDocument tree;
    tree.parse(documentArrays(QJsonDocument::fromJson(document)));
    analysed.model = describeModel(tree, tree.findTopEvent(), source);
    // The callback receives a reference, so the result is copied out here to be used after
    // analyzeWith has returned.
    analysed.text
        = analyzer.analyzeWith(document, [&](const AnalysisResult &result) { analysed.result = result; });
    return analysed;
}

// Starts from NaN because from_chars leaves the value untouched when it finds no number or one out
// of range. An empty CSV field thus gives NaN, which matches no finite expected value. The parsing
// does not depend on the locale.
double parseNumber(const QByteArray &field)
{
    double value = std::nan("");
    std::from_chars(field.constData(), field.constData() + field.size(), value);
    return value;
}

// x ? (50 of y0..y99) : (25 of the odd y): a diagram of some 3,200 nodes whose importance walk pairs the
// two votes' nodes for x, tens of thousands of pairs.
QByteArray pairedVotes(const QJsonObject &options)
{
    QJsonArray nodes;
    QJsonArray edges;
    // The two helpers append to the arrays in call order. They capture by reference, so the arrays
    // have to be declared before them.
    const auto node = [&](const QString &id, const QString &type, const QJsonObject &data) {
        nodes.append(QJsonObject {{u"id"_s, id}, {u"type"_s, type}, {u"data"_s, data}});
    };
    const auto edge = [&](const QString &source, const QString &target) {
        edges.append(QJsonObject {{u"source"_s, source}, {u"target"_s, target}});
    };
    // An entry holds an id and the stem of a type: "T:or" becomes node T of type or-gate.
    for (const char *gate : {"T:or", "A:and", "B:and", "N:not"}) {
        const QStringList parts = QString::fromLatin1(gate).split(u':');
        node(parts[0], parts[1] + u"-gate"_s, {});
    }
    // G asks for 50 of all 100 y events, and H for 25 of the 50 odd ones. The two share the odd
    // events, which is what makes their diagrams interact.
    node(u"G"_s, u"vote-gate"_s, {{u"k"_s, 50}});
    node(u"H"_s, u"vote-gate"_s, {{u"k"_s, 25}});
    node(u"x"_s, u"basic-event"_s, {{u"unavailability"_s, 0.5}});
    // The edges spell T = (x and G) or (not x and H), with A and B as the two branches. T is the
    // one gate without a parent and so the top.
    for (const char *link : {"T A", "T B", "A x", "A G", "B N", "N x", "B H"}) {
        const QStringList ends = QString::fromLatin1(link).split(u' ');
        edge(ends[0], ends[1]);
    }
    for (int i = 0; i < 100; ++i) {
        const QString y = u"y%1"_s.arg(i);
        // The values run from 0.01 to 0.50 and then repeat: y0 and y50 both get 0.01, y49 and y99
        // both 0.50.
        node(y, u"basic-event"_s, {{u"unavailability"_s, 0.01 * (i % 50 + 1)}});
        edge(u"G"_s, y);
        // Odd indices 1 to 99 give H its 50 inputs.
        if (i % 2 == 1)
            edge(u"H"_s, y);
    }
    return QJsonDocument(QJsonObject {{u"nodes"_s, nodes}, {u"edges"_s, edges}, {u"options"_s, options}})
        .toJson(QJsonDocument::Compact);
}

// Splits at line feeds and drops the empty piece after the final one, so the size is the header
// plus the rows. Empty input gives an empty list. Quoting is not looked at, so a line break inside
// a quoted field would split it.
QList<QByteArray> csvLines(const QByteArray &csv)
{
    QList<QByteArray> lines = csv.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// Qt Test runs the private slots in the order declared here and feeds a test from the slot of the
// same name ending in _data. Some tests start the binary through runTool, others call the analyzer
// or the report writers in process. As Q_OBJECT stands in a .cpp file, the .moc file has to be
// included at its end.
class TestFtaAnalyze : public QObject
{
    Q_OBJECT

private slots:
    void errors_data();
    void errors();
    void exitStatusFollowsKind_data();
    void exitStatusFollowsKind();
    void quietUnlessVerbose_data();
    void quietUnlessVerbose();
    void outputFile();
    void lenientDocumentWarns();
    void strictRefuses_data();
    void strictRefuses();
    void helpListsOptionKeys();
    void textReport();
    void reportSaysWhatItLeftOut();
    void heaviestSets_data();
    void heaviestSets();
    void csvLists_data();
    void csvLists();
    void csvQuotesWhereNeeded();
    void htmlPageStandsAlone();
    void boundedInterval_data();
    void boundedInterval();

private:
    // One analyzer serves all in-process tests, so a test that changes its limits has to put them
    // back before it returns.
    FaultTreeAnalyzer analyzer;
};

// A row gives exit code 2 for bad arguments or files that cannot be read or written, and 1 for
// input or options that the analysis refuses. Code 2 goes with an empty standard output. Code 1
// comes with an envelope while the answer would be JSON, and without one for text or CSV.
void TestFtaAnalyze::errors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // The whole of standard error.
    QTest::addColumn<QString>("message");
    // The error envelope's text on standard output; empty for nothing there.
    QTest::addColumn<QString>("envelope");

    // A valid document, so in the rows that use it the fault lies in the other arguments.
    const QString tree = QStringLiteral(EXAMPLES_DIR "/small-tree.json");
    // A model and not a document, for the mission-time row: with a document the tool refuses the
    // option itself, as a later row shows, whatever its value.
    const QString model = QStringLiteral(EXCHANGE_TEST_DATA "/twin.xml");
    QTest::newRow("no such file") << QStringList {u"missing.json"_s} << 2
                                  << u"cannot read missing.json: No such file or directory"_s << QString();
    // The dot is the working directory itself: a path that exists but cannot be read as a file.
    QTest::newRow("not readable") << QStringList {u"."_s} << 2
                                  << u"cannot read .: file to open is a directory"_s << QString();
    QTest::newRow("not JSON") << QStringList {u"bad-syntax.json"_s} << 1
                              << u"bad-syntax.json:3:10: not JSON: missing name separator"_s
                              << u"Analysis failed: JSON parsing failed: missing name separator"_s;
    QTest::newRow("not a document")
        << QStringList {u"not-a-tree.json"_s} << 1
        << u"not-a-tree.json: not a fault-tree document: no \"nodes\" array (nor a \"data\" text holding one)"_s
        << u"Analysis failed: Fault tree contains no nodes."_s;
    // Here the envelope repeats the message word for word, while the two rows above word the two
    // differently.
    QTest::newRow("not a model")
        << QStringList {u"broken.xml"_s} << 1
        << u"Invalid model: broken.xml, line 5, column 0: not well-formed XML: Premature end of document."_s
        << u"Invalid model: broken.xml, line 5, column 0: not well-formed XML: Premature end of document."_s;
    QTest::newRow("mission time not a number")
        << QStringList {u"--mission-time"_s, u"abc"_s, model} << 2
        << u"--mission-time: \"abc\" is not a time >= 0"_s << QString();
    QTest::newRow("to-json of a document")
        << QStringList {u"--to-json"_s, tree} << 2
        << u"--to-json: %1 is a document already, not a model"_s.arg(tree) << QString();
    QTest::newRow("two documents")
        << QStringList {tree, tree} << 2
        << u"%1 is not a model in the Open-PSA format; only a model comes in several "
           u"files"_s.arg(tree)
        << QString();
    // Counted from 1, character 13 of {"maxOrder" 2} is the 2, found where a colon was due.
    QTest::newRow("options not JSON")
        << QStringList {u"--options"_s, u"{\"maxOrder\" 2}"_s, tree} << 1
        << u"--options: not JSON: missing name separator at character 13"_s
        << u"Invalid analysis option: options: not JSON: missing name separator at character 13"_s;
    // A misspelt key is refused by name; it is not skipped with a default in its place.
    QTest::newRow("options with a wrong key")
        << QStringList {u"--options"_s, u"{\"maxOrdre\": 2}"_s, tree} << 1
        << u"Invalid analysis option: maxOrdre"_s << u"Invalid analysis option: maxOrdre"_s;
    QTest::newRow("no such order")
        << QStringList {u"--order"_s, u"bogus"_s, tree} << 2
        << u"--order: no order \"bogus\"; one of first-reach, shared-first, reversed, "
           u"light-first"_s
        << QString();
    QTest::newRow("top of a document")
        << QStringList {u"--top"_s, u"G"_s, tree} << 2
        << u"--top: %1 is a document, whose top is the one gate without a parent; only a model's top gate is "
           u"named"_s.arg(tree)
        << QString();
    QTest::newRow("mission time of a document") << QStringList {u"--mission-time"_s, u"100"_s, tree} << 2
                                                << u"--mission-time: %1 is a document, whose probabilities "
                                                   u"are given; only a model's are evaluated at a "
                                                   u"time"_s.arg(tree)
                                                << QString();
    QTest::newRow("no such format") << QStringList {u"--format"_s, u"xml"_s, tree} << 2
                                    << u"--format: no format \"xml\"; one of json, text, csv"_s << QString();
    QTest::newRow("csv without a list") << QStringList {u"--format"_s, u"csv"_s, tree} << 2
                                        << u"--format csv: --list names the list to write"_s << QString();
    QTest::newRow("no such list") << QStringList {u"--format"_s, u"csv"_s, u"--list"_s, u"sets"_s, tree} << 2
                                  << u"--list: no list \"sets\"; one of cutsets, importance, probabilities, "
                                     u"uncertainty"_s
                                  << QString();
    QTest::newRow("list without csv") << QStringList {u"--list"_s, u"cutsets"_s, tree} << 2
                                      << u"--list: only with --format csv"_s << QString();
    QTest::newRow("rows not a number") << QStringList {u"--rows"_s, u"many"_s, tree} << 2
                                       << u"--rows: \"many\" is not a whole number >= 0"_s << QString();
    // The arguments are well formed and the tree is analysed, but the answer has no such list,
    // hence 1 and not 2. As the format is CSV, standard output stays empty.
    QTest::newRow("uncertainty not sampled")
        << QStringList {u"--format"_s, u"csv"_s, u"--list"_s, u"uncertainty"_s, tree} << 1
        << u"--list uncertainty: the analysis sampled no uncertainty; ask for it with --options "
           u"'{\"uncertainty\": {}}'"_s
        << QString();
    QTest::newRow("unknown option") << QStringList {u"--bogus"_s, tree} << 2
                                    << u"Unknown option 'bogus'. (see fta-analyze --help)"_s << QString();
    // The directory does not exist, so the file cannot be created. The failure is reported as an
    // argument error, with no answer on standard output.
    QTest::newRow("output not writable")
        << QStringList {u"-o"_s, u"no-such-directory/answer.json"_s, tree} << 2
        << u"cannot write no-such-directory/answer.json: No such file or directory"_s << QString();
    // With the answer in a file or in another form, standard output stays empty.
    QTest::newRow("error in a report")
        << QStringList {u"--format"_s, u"text"_s, u"not-a-tree.json"_s} << 1
        << u"not-a-tree.json: not a fault-tree document: no \"nodes\" array (nor "
           u"a \"data\" text holding one)"_s
        << QString();
}

// Checks both streams in full, so an extra warning or log line fails the row as much as a wrong
// message does.
void TestFtaAnalyze::errors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QString, envelope);
    const Run run = runTool(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // The rows leave out the program's prefix and the closing newline, which are added here.
    QCOMPARE(QString::fromUtf8(run.err), u"fta-analyze: "_s + message + u"\n"_s);
    // The fetched variable hides the helper of the same name, so the call needs the leading
    // colons.
    QCOMPARE(run.out, envelope.isEmpty() ? QByteArray() : ::envelope(envelope));
}

// Separates analyses that outgrow their bounds, with kExitOutgrown, from trees that are wrong in
// themselves, with kExitError.
void TestFtaAnalyze::exitStatusFollowsKind_data()
{
    QTest::addColumn<QByteArray>("document");
    // Bounds the node table, and with it the importance walk's tables; 0 for the machine's bound.
    QTest::addColumn<qint64>("nodes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("exitCode");

    // Turns the cut-set listing off, so that the two rows below fail on node bounds and not on the
    // size of the cut-set family.
    const QJsonObject noListing {{u"cutSets"_s, u"none"_s}};
    // A bound of 1000 lies below the 3,200 or so nodes of the diagram, so the build itself stops.
    // The 10000 of the next row leaves room for the diagram, but not for the tens of thousands of
    // pairs in the walk.
    QTest::newRow("node table") << pairedVotes(noListing) << qint64(1000) << u"Too many nodes."_s
                                << kExitOutgrown;
    // The same words as the package's own, from the walk's tables.
    QTest::newRow("importance walk") << pairedVotes(noListing) << qint64(10000) << u"Out of memory."_s
                                     << kExitOutgrown;
    // The listing is on and the bound is the usual one. The count is C(100,50) + C(50,25): x with
    // any 50 of the 100 y events, plus the other branch with any 25 of the 50 odd ones. That is
    // 100891344545564193334812497256 + 126410606437752.
    QTest::newRow("cut-set family") << pairedVotes({}) << qint64(0)
                                    << u"Out of memory. The cut-set family holds "
                                       u"100891344545564319745418935008 sets; the analysis options maxOrder, "
                                       u"minProbability, maxSets or cutSets give an answer."_s
                                    << kExitOutgrown;
    // C and D feed each other, while T has no parent and can still be found as the top. The
    // message names C, the node of the cycle that is reached first from T.
    QTest::newRow("cycle") << QByteArray(
        R"({"nodes": [{"id": "T", "type": "or-gate"}, {"id": "C", "type": "and-gate"},
        {"id": "D", "type": "and-gate"}, {"id": "e", "type": "basic-event", "data": {"unavailability": 0.1}}],
        "edges": [{"source": "T", "target": "C"}, {"source": "C", "target": "D"}, {"source": "D", "target": "C"},
        {"source": "C", "target": "e"}]})")
                           << qint64(0) << u"Fault tree contains a cycle at node C."_s << kExitError;
}

// Works in process because the node bound is set through AnalysisLimits. The status is then
// derived from the AnalysisText.
void TestFtaAnalyze::exitStatusFollowsKind()
{
    QFETCH(QByteArray, document);
    QFETCH(qint64, nodes);
    QFETCH(QString, error);
    QFETCH(int, exitCode);
    const AnalysisLimits usual = analyzer.limits();
    // QCOMPARE returns from the function when it fails, so the limits are restored by a guard.
    // Without it a failing row would leave its small bound to the tests that follow.
    const auto restore = qScopeGuard([&] { analyzer.setLimits(usual); });
    AnalysisLimits bounded = usual;
    bounded.maxNodes = nodes;
    analyzer.setLimits(bounded);
    // Has to come before the analysis. It keeps the expected message out of the log and also fails
    // the test if the message is never logged.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(u"Fault tree analysis failed: "_s + error));
    const AnalysisText text = analyzer.analyzeToJson(document, 0);
    QCOMPARE(text.error, u"Analysis failed: "_s + error);
    // The status has to tell the kinds apart for texts that read alike, such as the two that begin
    // with "Out of memory."
    QCOMPARE(failedAnalysisStatus(text), exitCode);
}

// The same tree is used throughout, so the difference between silence and logging comes from the
// --verbose flag alone.
void TestFtaAnalyze::quietUnlessVerbose_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("logs");
    const QString tree = QStringLiteral(EXAMPLES_DIR "/small-tree.json");
    QTest::newRow("answer") << QStringList {tree} << false;
    QTest::newRow("no cut sets") << QStringList {u"--options"_s, u"{\"cutSets\": \"none\"}"_s, tree} << false;
    QTest::newRow("report") << QStringList {u"--format"_s, u"text"_s, tree} << false;
    QTest::newRow("verbose") << QStringList {u"--verbose"_s, tree} << true;
}

// Without --verbose, standard error has to be empty to the last byte. With it, one known log line
// is enough, so the rest of the log may change freely.
void TestFtaAnalyze::quietUnlessVerbose()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, logs);
    const Run run = runTool(arguments);
    QCOMPARE(run.exitCode, 0);
    if (logs)
        QVERIFY2(run.err.contains("BDD Manager initialized"), run.err.constData());
    else
        QCOMPARE(run.err, QByteArray());
}

// Takes a plain run as the reference and requires the same bytes when the answer goes to a file
// and when an HTML report is written beside it.
void TestFtaAnalyze::outputFile()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString tree = QStringLiteral(EXAMPLES_DIR "/small-tree.json");
    const Run plain = runTool({tree});
    QCOMPARE(plain.exitCode, 0);
    const QString path = directory.filePath(u"answer.json"_s);
    const Run toFile = runTool({u"-o"_s, path, tree});
    QCOMPARE(toFile.exitCode, 0);
    // With -o the answer moves to the file; it is not written to both places.
    QCOMPARE(toFile.out, QByteArray());
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), plain.out);

    // The same answer through the writer that streams from the result.
    const QString page = directory.filePath(u"report.html"_s);
    const Run withReport = runTool({u"--report"_s, page, tree});
    QCOMPARE(withReport.exitCode, 0);
    QCOMPARE(withReport.out, plain.out);
    // A size above zero is enough here, because htmlPageStandsAlone looks into the page.
    QVERIFY(QFile(page).size() > 0);
}

void TestFtaAnalyze::lenientDocumentWarns()
{
    // The answer is the one the document always had, byte for byte (kept from before the warnings were
    // there), in process as over the command line; the warnings only go to standard error.
    const QByteArray answer = readData(u"lenient.answer.json"_s);
    const AnalysisText direct = analyzer.analyzeToJson(readData(u"lenient.json"_s), 0);
    QVERIFY(direct.ok);
    // The analyzer's text has no final newline; the tool adds one when it writes the answer.
    QCOMPARE(direct.json + '\n', answer);
    const Run run = runTool({u"lenient.json"_s});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, answer);
    // The order counts as well as the words, since the lists are compared element by element.
    const QStringList expected {
        u"vote gate V1: no integral k; read as 1 (any one input)"_s,
        u"event A: unavailability 1.5 is outside [0, 1]; used as it is"_s,
        u"event B: unavailability -0.1 is outside [0, 1]; used as it is"_s,
        u"event C: no unavailability; read as 0"_s,
        u"node X: unknown type \"transfer-gate\"; read as constant false"_s,
        u"node 10 of the list: no id; skipped"_s,
        u"edge TOP -> GHOST: no node GHOST; the edge is dropped"_s,
        u"vote gate V2: k = 5 with 2 inputs"_s,
        u"event LOOSE: not under the top gate TOP"_s,
    };
    // Dropping empty parts removes the piece after the last newline, which would otherwise count
    // as a tenth line.
    QStringList lines = QString::fromUtf8(run.err).split(u'\n', Qt::SkipEmptyParts);
    // The prefix is cut by its length, so the comparison below covers the words after it.
    for (QString &line : lines)
        line.remove(0, qsizetype(std::strlen("fta-analyze: warning: ")));
    QCOMPARE(lines, expected);

    const Run report = runTool({u"--format"_s, u"text"_s, u"lenient.json"_s});
    // The 9 is the number of entries in the list above, and the two have to change together.
    QVERIFY(report.out.contains("Warnings (9)"));
    QVERIFY(report.out.contains("  edge TOP -> GHOST: no node GHOST; the edge is dropped\n"));
}

// An empty error marks a document that strict reading accepts.
void TestFtaAnalyze::strictRefuses_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("error");
    QTest::newRow("clean") << QByteArray(readData(u"uncertain.json"_s)) << QString();
    // The message quotes the first three warnings and counts the rest: the nine of
    // lenientDocumentWarns less three leave "6 more".
    QTest::newRow("lenient")
        << readData(u"lenient.json"_s)
        << u"Invalid document: vote gate V1: no integral k; read as 1 (any one input); event A: "
           u"unavailability 1.5 is outside [0, 1]; used as it is; event B: unavailability -0.1 is "
           u"outside [0, 1]; used as it is; and 6 more"_s;
    // B has a probability but no edge, so it lies outside the tree of G. This is the document's
    // one warning, so the message has no "and more" part.
    const QByteArray loose = R"({"nodes": [{"id": "G", "type": "or-gate"}, {"id": "A", "type": "basic-event",
        "data": {"unavailability": 0.1}}, {"id": "B", "type": "basic-event", "data": {"unavailability": 0.2}}],
        "edges": [{"source": "G", "target": "A"}]})";
    QTest::newRow("an event not under the top")
        << loose << u"Invalid document: event B: not under the top gate G"_s;
}

// Turns the strict option on in the document itself and, where it is accepted, checks that the
// option does not alter the answer.
void TestFtaAnalyze::strictRefuses()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, error);
    QJsonObject object = QJsonDocument::fromJson(document).object();
    // Starts from the document's own options, so that strict is added to them and does not replace
    // them. A document without options gives an empty object here.
    QJsonObject options = object.value(u"options"_s).toObject();
    options.insert(u"strict"_s, true);
    object.insert(u"options"_s, options);
    const AnalysisText strict = analyzer.analyzeToJson(QJsonDocument(object).toJson(), 0);
    QCOMPARE(strict.error, error);
    QCOMPARE(strict.ok, error.isEmpty());
    // Refused as a request's bad option is: 400 from the service, nothing analysed.
    QCOMPARE(strict.invalidOption, !error.isEmpty());
    if (error.isEmpty()) {
        // Sets the option to false and leaves all else as it was, so the two answers can differ
        // through strict alone.
        options.insert(u"strict"_s, false);
        object.insert(u"options"_s, options);
        const AnalysisText lenient = analyzer.analyzeToJson(QJsonDocument(object).toJson(), 0);
        QCOMPARE(strict.json, lenient.json);
    }
}

void TestFtaAnalyze::helpListsOptionKeys()
{
    const Run run = runTool({u"--help"_s});
    QCOMPARE(run.exitCode, 0);
    // An option key has to open its own line, indented by two spaces and followed by a space. The
    // flags below may appear anywhere in the text.
    for (const char *key :
         {"cutSets", "maxOrder", "minProbability", "maxSets", "measures", "uncertainty", "strict"})
        QVERIFY2(run.out.contains("\n  " + QByteArray(key) + ' '), key);
    for (const char *flag : {"--format", "--list", "--report", "-o", "--version", "--verbose", "--rows"})
        QVERIFY2(run.out.contains(flag), flag);
    // MARNOCK_VERSION is joined to its neighbours as a literal, so it has to be a quoted string.
    QCOMPARE(runTool({u"--version"_s}).out, QByteArray("fta-analyze " MARNOCK_VERSION "\n"));
}

// Compares the whole report with a stored one, so any change of wording or column width needs that
// file renewed.
void TestFtaAnalyze::textReport()
{
    const Analysed analysed = analyse(analyzer, readData(u"uncertain.json"_s), u"uncertain.json"_s);
    QVERIFY2(analysed.text.ok, qPrintable(analysed.text.error));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    // Default limits are used, so the stored report also pins the default number of rows.
    writeTextReport(out, analysed.result, analysed.model, nullptr, ReportLimits());
    QCOMPARE(QString::fromUtf8(out.data()), QString::fromUtf8(readData(u"uncertain.report.txt"_s)));
}

void TestFtaAnalyze::reportSaysWhatItLeftOut()
{
    const Analysed analysed = analyse(analyzer, readData(u"uncertain.json"_s), u"uncertain.json"_s);
    QVERIFY(analysed.text.ok);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    // One row per table. With one set shown and "2 more" the list holds three, and with one event
    // shown and "3 more" that table holds four.
    writeTextReport(out, analysed.result, analysed.model, nullptr, ReportLimits {1});
    const QByteArray text = out.data();
    QVERIFY(text.contains("\n  1   2.0000e-02       57.72 %      2  P1 P2\n"));
    QVERIFY(text.contains("\n  ... 2 more listed sets not shown (--rows)\n"));
    QVERIFY(text.contains("\n  ... 3 more events not shown (--rows)\n"));
    // This description belongs to an event past the limit, so the limit has to keep it out of all
    // parts of the report.
    QVERIFY(!text.contains("Valve stuck"));
}

// Takes each benchmark tree with one row, a few rows, and a number set high to stand for all sets;
// the test compares against the smaller of that number and the count of sets.
void TestFtaAnalyze::heaviestSets_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<int>("rows");
    for (const char *name : {"das9201", "baobab1"}) {
        QTest::addRow("%s, 1", name) << QString::fromLatin1(name) << 1;
        QTest::addRow("%s, 25", name) << QString::fromLatin1(name) << 25;
        QTest::addRow("%s, all", name) << QString::fromLatin1(name) << 1000000;
    }
}

// Sorts all sets in full as a plain reference and requires rankCutSets to return the same
// beginning of that order.
void TestFtaAnalyze::heaviestSets()
{
    // The kept sets are the first of all sets sorted by probability, equal ones in list order.
    QFETCH(QString, tree);
    QFETCH(int, rows);
    QFile file(QStringLiteral(ANALYSIS_TEST_DATA "/bench/%1.json").arg(tree));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Analysed analysed = analyse(analyzer, file.readAll(), tree);
    QVERIFY(analysed.text.ok);
    const AnalysisResult &result = analysed.result;
    // A serial without an entry would read as 0 and bring its set's product to 0.
    QHash<QString, double> probability;
    for (const EventInfo &info : result.events)
        probability.insert(info.eventSn, info.probability);
    std::vector<std::pair<double, std::size_t>> all;
    std::vector<std::uint64_t> perOrder;
    for (std::size_t set = 0; set < result.cutSets.size(); ++set) {
        double p = 1;
        // A set's literals run from begin(set) up to but not including ends[set], and each is an
        // index into literalText. The factors are taken in stored order; the sort below compares
        // exact doubles, so another order could round differently and swap near-equal sets.
        for (std::uint64_t i = result.cutSets.begin(set); i < result.cutSets.ends[set]; ++i)
            p *= probability.value(result.cutSets.literalText[result.cutSets.literals[i]]);
        // The negated probability makes an ascending sort put the heaviest set first, and the
        // index then settles ties in list order: (-0.2, 3) comes before (-0.1, 0), and (-0.1, 0)
        // before (-0.1, 5).
        all.emplace_back(-p, set);
        const std::size_t order = std::size_t(result.cutSets.ends[set] - result.cutSets.begin(set));
        // Indexed by order itself, so a first set of three events grows the vector to four
        // entries, of which entry 0 counts empty sets. It never shrinks, thanks to the max.
        perOrder.resize(std::max(perOrder.size(), order + 1));
        ++perOrder[order];
    }
    std::sort(all.begin(), all.end());
    const CutSetRanking ranking = rankCutSets(result, std::size_t(rows));
    // When more rows are asked for than there are sets, the ranking holds just the sets.
    QCOMPARE(ranking.heaviest.size(), std::min(all.size(), std::size_t(rows)));
    for (std::size_t i = 0; i < ranking.heaviest.size(); ++i) {
        QCOMPARE(ranking.heaviest[i].set, all[i].second);
        QCOMPARE(ranking.heaviest[i].probability, -all[i].first);
        // The contribution is the set's probability as a fraction of the top event's, with the
        // sign undone again.
        QCOMPARE(ranking.heaviest[i].contribution, -all[i].first / result.topEvent.probability);
    }
    // The counts per order cover all sets, however few rows were asked for.
    QCOMPARE(ranking.perOrder, perOrder);
}

// The header is compared as a whole, so the order of the columns is fixed along with their names.
void TestFtaAnalyze::csvLists_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("cutsets") << u"cutsets"_s << QByteArray("order,probability,contribution,events");
    QTest::newRow("importance") << u"importance"_s
                                << QByteArray(
                                       "eventSn,eventDescription,probability,fussellVesely,birnbaum,"
                                       "criticality,structural,riskAchievementWorth,riskReductionWorth");
    QTest::newRow("probabilities") << u"probabilities"_s
                                   << QByteArray("eventSn,eventDescription,eventType,probability");
    QTest::newRow("uncertainty") << u"uncertainty"_s << QByteArray("statistic,value,lower,upper");
}

// Runs the tool twice on one document, once for the CSV list and once for the JSON answer, and
// checks the one against the other.
void TestFtaAnalyze::csvLists()
{
    // Every row of the list, its numbers reading back as the answer's own.
    QFETCH(QString, list);
    QFETCH(QByteArray, header);
    const Run run = runTool({u"--format"_s, u"csv"_s, u"--list"_s, list, u"uncertain.json"_s});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    const QList<QByteArray> lines = csvLines(run.out);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), header);
    // This is a separate run, so the uncertainty branch holds only if the sampling gives the same
    // figures each time.
    const QJsonObject answer = QJsonDocument::fromJson(runTool({u"uncertain.json"_s}).out).object();
    QMap<QByteArray, double> probability;
    for (const QJsonValue &entry : answer.value(u"eventProbabilities"_s).toArray())
        probability.insert(entry[u"eventSn"_s].toString().toUtf8(), entry[u"probability"_s].toDouble());
    const double top = answer.value(u"topEvent"_s)[u"probability"_s].toDouble();
    // The contributions below are divided by this value.
    QVERIFY(top > 0);
    if (list == u"cutsets"_s) {
        const QJsonArray sets = answer.value(u"minimalCutSets"_s).toArray();
        // One more line than sets, for the header; row i is therefore line i + 1.
        QCOMPARE(lines.size(), sets.size() + 1);
        for (qsizetype i = 0; i < sets.size(); ++i) {
            // Splitting at bare commas works while no field of this document needs quotes. The
            // check of the field count catches one that does.
            const QList<QByteArray> fields = lines.at(i + 1).split(',');
            QCOMPARE(fields.size(), 4);
            double p = 1;
            QStringList events;
            for (const QJsonValue &event : sets.at(i).toArray()) {
                events.append(event.toString());
                p *= probability.value(event.toString().toUtf8());
            }
            QCOMPARE(fields.at(0).toInt(), events.size());
            QCOMPARE(parseNumber(fields.at(1)), p);
            // The CSV contribution is a fraction, so it is compared with p / top and not with a
            // percentage.
            QCOMPARE(parseNumber(fields.at(2)), p / top);
            QCOMPARE(QString::fromUtf8(fields.at(3)), events.join(u' '));
        }
    } else if (list == u"importance"_s) {
        // The rows have to follow the order of the answer's Fussell-Vesely list, since they are
        // compared by position.
        const QJsonArray fv = answer.value(u"fussellVeselyImportance"_s).toArray();
        QCOMPARE(lines.size(), fv.size() + 1);
        for (qsizetype i = 0; i < fv.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i + 1).split(',');
            QCOMPARE(fields.size(), 9);
            QCOMPARE(QString::fromUtf8(fields.at(0)), fv.at(i)[u"eventSn"_s].toString());
            QCOMPARE(parseNumber(fields.at(2)), probability.value(fields.at(0)));
            QCOMPARE(parseNumber(fields.at(3)), fv.at(i)[u"importance"_s].toDouble());
        }
    } else if (list == u"probabilities"_s) {
        // These rows are looked up by serial and not by position, so their order is left open.
        QCOMPARE(lines.size(), probability.size() + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).split(',');
            QCOMPARE(parseNumber(fields.at(3)), probability.value(fields.at(0)));
        }
    } else {
        const QJsonObject uncertainty = answer.value(u"uncertainty"_s).toObject();
        QMap<QByteArray, double> value;
        qsizetype bins = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).split(',');
            QCOMPARE(fields.size(), 4);
            // The bin rows share one name and are counted; the other rows have names of their own
            // and go into the map.
            if (fields.at(0) == "bin")
                ++bins;
            else
                value.insert(fields.at(0), parseNumber(fields.at(1)));
        }
        QCOMPARE(value.value("mean"), uncertainty.value(u"mean"_s).toDouble());
        QCOMPARE(value.value("standardDeviation"), uncertainty.value(u"standardDeviation"_s).toDouble());
        // Index 1 is the middle entry of the quantile list, the median, matched with the row named
        // "quantile 0.5".
        QCOMPARE(value.value("quantile 0.5"), uncertainty[u"quantiles"_s][1][u"value"_s].toDouble());
        QCOMPARE(bins, uncertainty[u"histogram"_s][u"counts"_s].toArray().size());
    }
}

// Fills a result by hand, without an analysis, so the serials can hold the characters that call
// for quotes.
void TestFtaAnalyze::csvQuotesWhereNeeded()
{
    // A serial or description with a comma or a quote is one quoted field; the others stay bare.
    AnalysisResult result;
    result.events
        = {{u"A,1"_s, u"Pump \"A\""_s, u"basic-event"_s, 0.5}, {u"B"_s, u"B"_s, u"basic-event"_s, 0.25}};
    result.cutSets.literalText = {u"A,1"_s, u"B"_s};
    // With the ends 2 and 3 below, the first set takes literals 0 and 1, which are "A,1" and "B",
    // and the second takes literal 2, which is "B" alone.
    result.cutSets.literals = {0, 1, 1};
    result.cutSets.ends = {2, 3};
    // With 0.25 at the top, the first set gives 0.5 * 0.25 = 0.125 and a contribution of 0.5, and
    // the second gives 0.25 and 1.
    result.topEvent = {u"G"_s, u"G"_s, 0.25};
    result.fussellVeselyImportance = {{0, 0.5}, {1, 1.0}};
    QBuffer sets;
    sets.open(QIODevice::WriteOnly);
    QVERIFY(writeCsv(sets, result, CsvList::CutSets));
    // The events of a set are joined into one field, so the comma in a single serial puts quotes
    // around the whole "A,1 B".
    QCOMPARE(sets.data(),
             QByteArray("order,probability,contribution,events\n2,0.125,0.5,\"A,1 B\"\n1,0.25,1,B\n"));
    QBuffer importance;
    importance.open(QIODevice::WriteOnly);
    QVERIFY(writeCsv(importance, result, CsvList::Importance));
    QCOMPARE(csvLines(importance.data()).at(2), QByteArray("\"A,1\",\"Pump \"\"A\"\"\",0.5,0.5,,,"));
}

// Searches the page's text for anything that would load or run something, then counts the charts
// by their class names.
void TestFtaAnalyze::htmlPageStandsAlone()
{
    // No script and no request: the only URL on the page is the SVG namespace; every chart is there.
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString page = directory.filePath(u"report.html"_s);
    const Run run = runTool({u"--format"_s, u"text"_s, u"--report"_s, page, u"uncertain.json"_s});
    QCOMPARE(run.exitCode, 0);
    QFile file(page);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray html = file.readAll();
    QVERIFY(html.startsWith("<!DOCTYPE html>"));
    QVERIFY(!html.contains("<script"));
    QVERIFY(!html.contains(" src="));
    QVERIFY(!html.contains(" href="));
    // Any other address, http or https, would raise the first count above the second.
    QCOMPARE(html.count("http"), html.count("xmlns=\"http://www.w3.org/2000/svg\""));
    QCOMPARE(html.count("<svg class=\"chart pareto\""), 1);
    // Six charts match the six importance measures, the columns from fussellVesely to
    // riskReductionWorth in the CSV header.
    QCOMPARE(html.count("<svg class=\"chart importance\""), 6);
    QCOMPARE(html.count("<svg class=\"chart histogram\""), 1);
    QCOMPARE(html.count("<line class=\"quantile\""), 3);
}

// The rows are chosen so that rounding to the nearest value would move an end inside the interval.
void TestFtaAnalyze::boundedInterval_data()
{
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    // The lower end shows the point: rounded to nearest it would print as 5.044e-06, which is
    // above 5.04387e-06, so it has to go down to 5.043e-06.
    QTest::newRow("wide") << 5.0438711307250621e-06 << 1.0807733082381284e-05;
    // Both ends are the same number, yet they have to print apart: at most 0.03037 for the lower
    // and at least 0.03038 for the upper.
    QTest::newRow("a point") << 0.03037482693046574 << 0.03037482693046574;
    // A fifth digit of 5 has to go down for the lower end, to 1.234e-3, and up for the upper end,
    // to 9.877e-2.
    QTest::newRow("ends on the fifth digit") << 1.2345e-3 << 9.8765e-2;
    // The lower end has to stay at or below zero, and the tiny upper end must not be printed as
    // zero.
    QTest::newRow("zero") << 0.0 << 1e-300;
}

void TestFtaAnalyze::boundedInterval()
{
    // The printed ends, rounded to four digits, still hold the certified interval; an exact answer has none.
    QFETCH(double, lower);
    QFETCH(double, upper);
    AnalysisResult result;
    // The null minProbability stands for a cut-off that was not set, so the line below names the
    // order cut-off alone.
    result.bounds
        = QJsonObject {{u"method"_s, u"bounded"_s}, {u"lower"_s, lower}, {u"upper"_s, upper},
                       {u"estimate"_s, lower},      {u"maxOrder"_s, 3},  {u"minProbability"_s, QJsonValue()}};
    const QString line = reportparts::boundsLine(result);
    // Anchored at both ends, so added text fails the match. The two captures are the printed ends,
    // read back as numbers below.
    const QRegularExpressionMatch match
        = QRegularExpression(u"^bounded: in \\[(\\S+), (\\S+)\\]; cut-offs: sets of at most 3 events$"_s)
              .match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QVERIFY2(match.captured(1).toDouble() <= lower, qPrintable(line));
    QVERIFY2(match.captured(2).toDouble() >= upper, qPrintable(line));
    // Changes the method and keeps the ends, so it is the method that decides whether a line is
    // written.
    result.bounds->insert(u"method"_s, u"exact"_s);
    QVERIFY(reportparts::boundsLine(result).isEmpty());
}

// Starts the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFtaAnalyze)
#include "tst_ftaanalyze.moc"
