// Benchmark over the shared tree set: stage timings in process, end-to-end times through fta-analyze and the
// HTTP service, peak memory, diagram and answer sizes, and a check of every answer against the reference.
#include "answersummary.h"
#include "benchreport.h"
#include "boundedrun.h"
#include "childrun.h"
#include "editorloop.h"
#include "eventdata.h"
#include "serviceprocess.h"

#include "analysisstats.h"
#include "cancellatency.h"
#include "faulttreeanalyzer.h"
#include "mefreader.h"
#include "mefwriter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>
#include <vector>

namespace {

// Allowed for a service to come up, at the first start, at a restart after a tree brought it down,
// and for the baseline's service.
constexpr int kServiceStartMs = 30000;
// Bounds the health request and also the wait when a service is stopped.
constexpr int kHealthTimeoutMs = 10000;

// End-to-end targets of the trees with a full reference, in the order the table lists them.
struct Target {
    const char *tree;
    double ms;
};
// The position in this list is the tree's rank in the table, and a name must equal the tree's file
// name without ".json" to take effect.
const Target kTargets[] = {
    {"two_train", 50}, {"lift", 50},      {"three_motor", 50}, {"chinese", 50},
    {"baobab2", 50},   {"das9201", 50},   {"baobab1", 120},    {"isp9601", 370},
    {"edf9201", 900},  {"jbd9601", 2000}, {"edfpa14p", 2100},  {"edfpa15b", 3900},
};

// Cut from the front of an error before it is shown as an outcome; an error without it is shown
// whole.
const QLatin1String kAnalysisFailed("Analysis failed: ");
// What the service puts before the engine's error in its envelope message. The checks require it
// and cut it off, so that the rest can be compared with the text fta-analyze printed.
const QString kEndpointFailed = QStringLiteral("分析失败: ");
// Used in two ways: passed as it stands to fta-analyze's --options, and parsed into the "options"
// member of documents posted to the service or analysed in process. It therefore has to be a
// complete JSON object.
const QByteArray kProbabilityOnlyOptions = R"({"cutSets": "none"})";
// fta-analyze's exit status for a tree that outgrew the node table or its cut-set family: the clean end a
// tree too large to answer may take instead of the answer.
constexpr int kExitOutgrown = 3;
// The prime implicants as the reference tool lists them: it stops at 20 literals, so its counts per size
// are those of the sets of at most 20.
const QByteArray kPrimeOptions = R"({"cutSets": "prime", "maxOrder": 20})";
// The bounded path where the diagram does not fit, the exact one where it does.
const QByteArray kAutoOptions = R"({"method": "auto"})";

// The error text of a clean end, as fta-analyze printed it; empty when the run ended otherwise.
QString cleanEnd(const ChildRun &run, const AnswerSummary &answer)
{
    // The exit status decides, not the wording: an error printed with status 1 gives an empty text
    // here, and verify then reports that error as a failure even on an oversized tree.
    return run.exitCode == kExitOutgrown ? answer.error : QString();
}

// What expected.json says of one tree. The optional members stay absent where the entry has no
// value of the right type, and the checks skip whatever is absent.
struct Reference {
    // Tells a tree without an entry from one whose entry lacks figures: only the latter, known but
    // without a count of sets, is treated as oversized.
    bool known = false;
    QString top;
    std::optional<bool> monotonic;
    std::optional<double> topProbability;
    std::optional<std::uint64_t> sets;
    // Index = set size.
    std::vector<std::uint64_t> setsPerSize;
    // The prime implicants per size (index = set size) and the reference tool's time for them, in
    // seconds; empty and absent for trees it has no prime implicants of.
    std::vector<std::uint64_t> primePerSize;
    std::optional<double> primeSeconds;
    // Hexadecimal, compared as text with the output of toHex(), so it has to be in lower case.
    QByteArray sha256;
};

// One tree of the bench set with its file read into memory. The runs of fta-analyze get `path`,
// while the service and the analysis in process get `text`, or a document derived from it.
struct Tree {
    QString name;
    QString path;
    QByteArray text;
    // The name under which answers list the top gate; inspectAnswer needs it to find the top
    // probability.
    QByteArray topSerial;
    // Distinct events, not nodes: nodes that share a serial count once.
    int events = 0;
    Reference reference;
    // No full reference: the tree may end with a clean error instead of the answer.
    bool oversized = false;
    std::optional<double> targetMs;
};

// What the command line settled, the same for every tree. Program paths are kept as encoded bytes,
// the form runChild takes.
struct Settings {
    QString treeDirectory;
    // The benchmark's own executable, which runChild starts again as the launcher of each measured
    // child.
    QByteArray self;
    QByteArray analyzeProgram;
    QByteArray serviceProgram;
    int runs = 5;
    int timeoutMs = 120000;
    // The programs of an earlier build to compare with; empty without one.
    QByteArray baselineAnalyze;
    QByteArray baselineService;

    // main sets both baseline programs together and checks that both can be run, so testing one of
    // them is enough.
    bool baseline() const { return !baselineAnalyze.isEmpty(); }
    AnalyzeJob job() const { return {self, analyzeProgram, timeoutMs}; }
};

// Each field is the median of its own runs.
AnalysisStats medianStats(const std::vector<AnalysisStats> &runs)
{
    // Needs at least one run. Starting from a copy of the first run means that members not named
    // in the loop below keep that run's value instead of a median.
    AnalysisStats result = runs.front();
    // A loop over pointers to members: a new stage time has to be added here to become a median.
    // The fields are handled one by one, so their values may come from different runs and need not
    // add up to totalMs.
    for (double AnalysisStats::*field :
         {&AnalysisStats::readMs, &AnalysisStats::encodeMs, &AnalysisStats::cutSetsMs,
          &AnalysisStats::structuralMs, &AnalysisStats::eventProbabilitiesMs, &AnalysisStats::probabilityMs,
          &AnalysisStats::criticalityMs, &AnalysisStats::fussellVeselyMs, &AnalysisStats::writeMs,
          &AnalysisStats::totalMs}) {
        std::vector<double> values;
        for (const AnalysisStats &run : runs)
            values.push_back(run.*field);
        result.*field = median(values);
    }
    return result;
}

// An entry that is missing from expected.json arrives as an empty object and gives a Reference
// with `known` false. Each figure is taken only when its JSON type fits, so a null stays absent
// rather than turning into 0 or false and failing every answer.
Reference readReference(const QJsonObject &entry)
{
    Reference reference;
    if (entry.isEmpty())
        return reference;
    reference.known = true;
    reference.top = entry.value(QLatin1String("top")).toString();
    reference.sha256 = entry.value(QLatin1String("sha256")).toString().toLatin1();
    if (entry.value(QLatin1String("monotonic")).isBool())
        reference.monotonic = entry.value(QLatin1String("monotonic")).toBool();
    if (entry.value(QLatin1String("topProbability")).isDouble())
        reference.topProbability = entry.value(QLatin1String("topProbability")).toDouble();
    // JSON numbers are read as doubles, which hold integers exactly up to 2^53.
    if (entry.value(QLatin1String("minimalCutSets")).isDouble())
        reference.sets = std::uint64_t(entry.value(QLatin1String("minimalCutSets")).toDouble());
    // The reference lists counts from size one on: its element i counts the sets of size i + 1.
    const QJsonArray perSize = entry.value(QLatin1String("setsPerSize")).toArray();
    // One element longer than the list, so that the index is the set size: [2, 5] becomes {0, 2,
    // 5}, two sets of size 1 and five of size 2. Without a list the vector stays empty.
    if (!perSize.isEmpty()) {
        reference.setsPerSize.assign(std::size_t(perSize.size()) + 1, 0);
        for (qsizetype i = 0; i < perSize.size(); ++i)
            reference.setsPerSize[std::size_t(i) + 1] = std::uint64_t(perSize.at(i).toDouble());
    }
    const QJsonArray primePerSize = entry.value(QLatin1String("primeImplicantsPerSize")).toArray();
    // The tool's time is read only beside a list of counts, so a tree without listed prime
    // implicants never carries a time for them.
    if (!primePerSize.isEmpty()) {
        reference.primePerSize.assign(std::size_t(primePerSize.size()) + 1, 0);
        for (qsizetype i = 0; i < primePerSize.size(); ++i)
            reference.primePerSize[std::size_t(i) + 1] = std::uint64_t(primePerSize.at(i).toDouble());
        if (entry.value(QLatin1String("otherToolPrimeSeconds")).isDouble())
            reference.primeSeconds = entry.value(QLatin1String("otherToolPrimeSeconds")).toDouble();
    }
    return reference;
}

// Reads the tree's own nodes for what the checks need: the top gate's serial and the number of events.
void readTreeNodes(Tree &tree)
{
    static const QSet<QString> eventKinds {QStringLiteral("basic-event"), QStringLiteral("conditional-event"),
                                           QStringLiteral("house-event"),
                                           QStringLiteral("undeveloped-event")};
    QJsonObject document = QJsonDocument::fromJson(tree.text).object();
    // A document may come wrapped, with the tree as JSON text in a string member "data"; the nodes
    // are then read from the inner document.
    if (document.value(QLatin1String("data")).isString())
        document
            = QJsonDocument::fromJson(document.value(QLatin1String("data")).toString().toUtf8()).object();
    // A fallback for a top gate that is not among the nodes; the loop replaces it with the node's
    // own serial when the id matches.
    tree.topSerial = tree.reference.top.toUtf8();
    QSet<QString> events;
    for (const QJsonValue &value : document.value(QLatin1String("nodes")).toArray()) {
        const QJsonObject node = value.toObject();
        const QString id = node.value(QLatin1String("id")).toString();
        const QJsonValue serialValue
            = node.value(QLatin1String("data")).toObject().value(QLatin1String("eventSn"));
        // A node goes by its "eventSn" when that is a string, else by its id. A node "g1" with the
        // serial "TOP-1" is thus looked up in answers as "TOP-1".
        const QString serial = serialValue.isString() ? serialValue.toString() : id;
        if (!id.isEmpty() && id == tree.reference.top)
            tree.topSerial = serial.toUtf8();
        // A set rather than a counter, so an event drawn at several places under one serial is
        // counted once. Gates are not counted.
        if (!id.isEmpty() && eventKinds.contains(node.value(QLatin1String("type")).toString()))
            events.insert(serial);
    }
    tree.events = int(events.size());
}

// Gives all the trees or none: one unreadable file empties the result and fills `problem`. An
// empty result with `problem` still empty means that no file matched, and main tells the two apart
// in its message.
std::vector<Tree> loadTrees(const QString &directory, const QStringList &only, QString &problem)
{
    QFile expectedFile(QDir(directory).filePath(QStringLiteral("expected.json")));
    if (!expectedFile.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read %1").arg(expectedFile.fileName());
        return {};
    }
    // Text that does not parse gives an empty object, and every tree is then measured without a
    // reference.
    const QJsonObject expected = QJsonDocument::fromJson(expectedFile.readAll()).object();

    std::vector<Tree> trees;
    const QStringList files = QDir(directory).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        Tree tree;
        // Drops the five characters of ".json", which the name filter above guarantees.
        tree.name = file.chopped(5);
        // expected.json lies in the same directory and matches the same pattern, but is no tree.
        // An empty `only` lets every name through.
        if (tree.name == QLatin1String("expected") || (!only.isEmpty() && !only.contains(tree.name)))
            continue;
        tree.path = QDir(directory).filePath(file);
        QFile input(tree.path);
        if (!input.open(QIODevice::ReadOnly)) {
            problem = QStringLiteral("cannot read %1").arg(tree.path);
            return {};
        }
        tree.text = input.readAll();
        tree.reference = readReference(expected.value(tree.name).toObject());
        // The reference lists the tree but has no count of its sets. A tree with no entry at all
        // is not oversized, so an error on it counts as a failure.
        tree.oversized = tree.reference.known && !tree.reference.sets;
        for (const Target &target : kTargets) {
            if (tree.name == QLatin1String(target.tree))
                tree.targetMs = target.ms;
        }
        // Comes after the search through kTargets and so overrides a target found there.
        if (tree.oversized)
            tree.targetMs = kOversizedLimitMs;
        // Must follow readReference: it looks for the top gate by the id in tree.reference.
        readTreeNodes(tree);
        trees.push_back(tree);
    }
    // Targeted trees in the order of the target list, then the rest by name.
    const auto rank = [](const Tree &tree) {
        // A tree outside the list gets the list's length, 12, and sorts after "edfpa15b" at 11.
        // All such trees tie, and stable_sort leaves them in the order of names that entryList
        // gave.
        const auto found = std::find_if(std::begin(kTargets), std::end(kTargets),
                                        [&](const Target &t) { return tree.name == QLatin1String(t.tree); });
        return int(found - std::begin(kTargets));
    };
    std::stable_sort(trees.begin(), trees.end(),
                     [&](const Tree &a, const Tree &b) { return rank(a) < rank(b); });
    return trees;
}

// Drops zeros at the end, so that lists of different length compare equal when they count the
// same: {0, 2, 5, 0, 0} becomes {0, 2, 5}. Zeros between sizes stay, as they are part of the
// result.
std::vector<std::uint64_t> trimmed(std::vector<std::uint64_t> counts)
{
    while (!counts.empty() && counts.back() == 0)
        counts.pop_back();
    return counts;
}

// Empty when the answer is the reference's, or a clean end for a tree too large to answer (the error is
// `clean`, the text of an end the engine marked as one); else what is wrong. httpStatus is 0 for answers
// that did not come over HTTP.
QString verify(const AnswerSummary &answer, const Tree &tree, int httpStatus, const QString &clean)
{
    if (!answer.valid)
        return QStringLiteral("malformed JSON");
    QString error = answer.error;
    // Over HTTP the envelope is checked first. A success needs code 0, status 200 and the message
    // "Success"; a failure needs a status equal to the envelope's code and a message with the
    // known prefix.
    if (httpStatus != 0) {
        if (!answer.envelope)
            return QStringLiteral("no envelope");
        if (answer.code == 0 && (httpStatus != 200 || answer.message != QLatin1String("Success")))
            return QStringLiteral("status %1 with message \"%2\"").arg(httpStatus).arg(answer.message);
        if (answer.code != 0) {
            if (httpStatus != answer.code || !answer.message.startsWith(kEndpointFailed))
                return QStringLiteral("status %1, code %2, message \"%3\"")
                    .arg(httpStatus)
                    .arg(answer.code)
                    .arg(answer.message);
            // Without the prefix the service's error has the form fta-analyze printed, which the
            // comparison with `clean` below depends on.
            error = answer.message.mid(kEndpointFailed.size());
        }
    }
    // Three things must hold for an error to pass: the tree is oversized, a clean end is known,
    // and the texts are equal. In every other case the error itself is returned as the problem.
    if (!error.isEmpty())
        return tree.oversized && !clean.isEmpty() && error == clean ? QString() : error;
    if (!answer.hasResult)
        return QStringLiteral("no result");

    const Reference &reference = tree.reference;
    // From here on mismatches are collected instead of returned at the first, so one line in the
    // report shows all that differs.
    QStringList wrong;
    if (reference.monotonic && answer.monotonic != *reference.monotonic)
        wrong << QStringLiteral("monotonic %1")
                     .arg(answer.monotonic ? QLatin1String("true") : QLatin1String("false"));
    if (reference.sets && answer.sets != *reference.sets)
        wrong << QStringLiteral("%1 sets, expected %2").arg(answer.sets).arg(*reference.sets);
    if (reference.sets && trimmed(answer.setsPerSize) != trimmed(reference.setsPerSize))
        wrong << QStringLiteral("sets per size differ");
    // The tolerance is relative: for an expected 1e-4 the answer may be off by 1e-13. For an
    // expected 0 it is 0, so the answer must be exactly 0.
    if (reference.topProbability) {
        const double expected = *reference.topProbability;
        if (!answer.topFound)
            wrong << QStringLiteral("no probability for the top gate");
        else if (std::abs(answer.topProbability - expected) > 1e-9 * std::abs(expected))
            wrong << QStringLiteral("top probability %1, expected %2")
                         .arg(answer.topProbability, 0, 'g', 17)
                         .arg(expected, 0, 'g', 17);
    }
    return wrong.join(QStringLiteral(", "));
}

// An empty problem means success and adds nothing, so callers can hand over the result of verify
// directly. `path` names the way the answer was obtained, not a file.
void note(Row &row, const QString &path, const QString &problem)
{
    if (!problem.isEmpty())
        row.failures << path + QStringLiteral(": ") + problem;
}

// Judges only how the process ended. Statuses 0, 1 and kExitOutgrown pass, because with these the
// program has printed an answer or an error, and the caller judges that text. A signal, a time-out
// or another status is a failure, whatever was printed.
QString childFailure(const ChildRun &run)
{
    if (const QString end = childEnd(run); !end.isEmpty())
        return end;
    if (run.exitCode != 0 && run.exitCode != 1 && run.exitCode != kExitOutgrown)
        return QStringLiteral("exit code %1").arg(run.exitCode);
    return {};
}

// Built from the port as well as the body, since the Host header names the service; a request made
// for one service is not reused for the baseline's.
QByteArray analysisRequest(quint16 port, const QByteArray &body)
{
    return "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// Asks for the health page and accepts nothing short of a full success: a complete exchange,
// status 200, valid JSON and an envelope with code 0. A process that runs but no longer answers
// fails this, which isRunning() alone would not show.
bool serviceAnswers(ServiceProcess &service)
{
    const QByteArray request
        = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(service.port()) + "\r\n\r\n";
    const HttpExchange health = httpExchange(service.port(), request, kHealthTimeoutMs, true);
    const AnswerSummary answer = inspectAnswer(health.body, {});
    return health.failure.isEmpty() && health.status == 200 && answer.valid && answer.envelope
        && answer.code == 0;
}

// Returns the text of a clean end, empty when the tree was answered.
QString measureCli(const Tree &tree, const Settings &settings, Row &row)
{
    // Filled by the first run. A failing run returns early with row.cliMs unset, and measure takes
    // that as the sign to skip the analyses in process.
    QString clean;
    std::vector<double> times;
    std::vector<double> before;
    for (int i = 0; i < row.runs; ++i) {
        if (settings.baseline()) {
            // Its first run keeps the answer as this build's does, so that both do the same work.
            const ChildRun earlier
                = runChild(settings.self, {settings.baselineAnalyze, QFile::encodeName(tree.path)},
                           settings.timeoutMs, i == 0);
            // A failed baseline run only loses its sample; it neither ends the loop nor counts
            // against this build.
            if (childFailure(earlier).isEmpty())
                before.push_back(earlier.wallMs);
        }
        const ChildRun run = runChild(settings.self, {settings.analyzeProgram, QFile::encodeName(tree.path)},
                                      settings.timeoutMs, i == 0);
        const QString failure = childFailure(run);
        if (!failure.isEmpty()) {
            note(row, QStringLiteral("fta-analyze"), failure);
            row.outcome = failure;
            return clean;
        }
        times.push_back(run.wallMs);
        // The output is kept and checked in the first run only; later runs add nothing but their
        // time. The peak memory and the answer size in the table are therefore those of the first
        // run.
        if (i == 0) {
            row.peakBytes = run.peakBytes;
            row.jsonBytes = run.outputBytes;
            const AnswerSummary answer = inspectAnswer(run.output, tree.topSerial);
            clean = cleanEnd(run, answer);
            note(row, QStringLiteral("fta-analyze"), verify(answer, tree, 0, clean));
            // "answer" or the engine's error without its prefix. measureModelExchange compares the
            // outcome with this exact word, so it must change in both places.
            row.outcome = answer.error.isEmpty()
                ? QStringLiteral("answer")
                : QString(answer.error)
                      .remove(0, answer.error.startsWith(kAnalysisFailed) ? kAnalysisFailed.size() : 0);
        }
    }
    row.cliMs = median(times);
    if (!before.empty())
        row.cliBeforeMs = median(before);
    return clean;
}

// Runs the engine inside the benchmark to get its stage times, which a child's wall time cannot
// show. measure calls it only after fta-analyze got through the same tree in a process of its own.
void measureInProcess(const Tree &tree, FaultTreeAnalyzer &analyzer, Row &row)
{
    const QString text = QString::fromUtf8(tree.text);
    std::vector<AnalysisStats> runs;
    for (int i = 0; i < row.runs; ++i) {
        // Every run is a first request: the stages' figures are those of a fresh analysis.
        analyzer.forgetKeptAnalyses();
        const AnalysisText result = analyzer.analyzeToJson(text, 1);
        // Has to be read before the next analysis, since the analyzer holds the figures of its
        // last one only.
        runs.push_back(analyzer.lastStats());
        if (i == 0) {
            AnswerSummary answer;
            if (result.ok) {
                answer = inspectAnswer(result.json, tree.topSerial);
            } else {
                // An error has no JSON to inspect, so it is put into a summary by hand and takes
                // the same path through verify as the other answers. Here the `outgrown` flag does
                // what exit status 3 does for fta-analyze.
                answer.valid = true;
                answer.error = result.error;
            }
            note(row, QStringLiteral("in process"),
                 verify(answer, tree, 0, result.outgrown ? result.error : QString()));
        }
    }
    row.stages = medianStats(runs);
}

// The tree's document with every event given a lognormal around its probability (error factor 3; a
// median of 1e-6 for events of probability 0) and the options of an uncertainty run of 10,000 samples.
QByteArray uncertaintyDocument(const Tree &tree)
{
    QJsonObject document = QJsonDocument::fromJson(tree.text).object();
    editEventData(document, [](QJsonObject &data) {
        // A missing probability reads as 0 and gets the median of 1e-6, because a lognormal is
        // positive everywhere and cannot have a mean of 0. An event with 0.02 gets the mean 0.02.
        const double p = data.value(QStringLiteral("unavailability")).toDouble();
        data.insert(
            QStringLiteral("distribution"),
            QJsonObject {{QStringLiteral("type"), QStringLiteral("lognormal")},
                         {p > 0 ? QStringLiteral("mean") : QStringLiteral("median"), p > 0 ? p : 1e-6},
                         {QStringLiteral("errorFactor"), 3}});
        return true;
    });
    // Replaces any options the tree's file has. Leaving the cut sets out keeps their listing from
    // being part of the job.
    document.insert(QStringLiteral("options"),
                    QJsonObject {{QStringLiteral("cutSets"), QStringLiteral("none")},
                                 {QStringLiteral("uncertainty"), QJsonObject {}}});
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// The document as a whole fta-analyze job held to two cores, as on the smallest machine the service runs
// on: its wall time, or none, with the reason noted under `path` where the job ended badly.
std::optional<double> twoCoresMs(const QByteArray &document, const Settings &settings, Row &row,
                                 const QString &path)
{
    // The file is deleted when this object goes out of scope, so it must live until the child has
    // ended. The flush is needed because the child opens the file by name and would miss what
    // still sits in the buffer.
    QTemporaryFile file;
    if (!file.open() || file.write(document) != document.size() || !file.flush())
        return std::nullopt;
    // taskset holds the program to CPUs 0 and 1 and then replaces itself with it, so time limit
    // and wall time apply to the analysis. The output is read but not kept.
    const ChildRun run = runChild(
        settings.self,
        {"/usr/bin/taskset", "-c", "0,1", settings.analyzeProgram, QFile::encodeName(file.fileName())},
        settings.timeoutMs, false);
    // Status 0 is asked for on top of childFailure, which lets 1 and 3 through: those runs print
    // an error, and their time would not be that of an uncertainty run.
    if (childFailure(run).isEmpty() && run.exitCode == 0)
        return run.wallMs;
    note(row, path, childFailure(run));
    return std::nullopt;
}

// One run in process for the time of the sampling itself, then the same document as a whole job on
// two cores. The second figure includes start-up, reading and encoding, so the two are not
// comparable one to one.
void measureUncertainty(const Tree &tree, const Settings &settings, FaultTreeAnalyzer &analyzer, Row &row)
{
    const QByteArray document = uncertaintyDocument(tree);
    const AnalysisText result = analyzer.analyzeToJson(document, 1);
    if (!result.ok) {
        // A tree whose diagram cannot be built has nothing to sample.
        if (!(tree.oversized && result.outgrown))
            note(row, QStringLiteral("uncertainty"), result.error);
        return;
    }
    // Taken before anything else uses the analyzer. The job on two cores runs in another process
    // and leaves these figures alone.
    row.uncertaintyMs = analyzer.lastStats().uncertaintyMs;
    row.uncertaintyTwoCoresMs = twoCoresMs(document, settings, row, QStringLiteral("uncertainty, 2 cores"));
}

// The tree's document with every basic event's probability an exponential of one of 20 shared lognormal
// rates (mean 1e-6 per hour, error factor 3), scaled so that its point value at the mission time, 8760 h,
// is its own; with `options`.
QByteArray sharedRatesDocument(const Tree &tree, const QJsonObject &options)
{
    constexpr int kRates = 20;
    constexpr double kMission = 8760;
    constexpr double kMeanRate = 1e-6;
    QJsonObject document = QJsonDocument::fromJson(tree.text).object();
    QJsonArray parameters;
    for (int k = 0; k < kRates; ++k)
        parameters.append(QJsonObject {{QStringLiteral("name"), QStringLiteral("lambda%1").arg(k)},
                                       {QStringLiteral("distribution"),
                                        QJsonObject {{QStringLiteral("type"), QStringLiteral("lognormal")},
                                                     {QStringLiteral("mean"), kMeanRate},
                                                     {QStringLiteral("errorFactor"), 3}}}});
    int events = 0;
    editEventData(document, [&events](QJsonObject &data) {
        // The logarithm below is infinite at a probability of 1, so the value is held just under
        // it: 1 - 1e-12 gives about 27.6. Negative values become 0 and yield a rate of 0.
        const double p
            = std::clamp(data.value(QStringLiteral("unavailability")).toDouble(), 0.0, 1.0 - 1e-12);
        // The factor solves 1 - exp(-factor * mean rate * mission) = p. For p = 0.01,
        // -log1p(-0.01) is 0.01005; divided by 8760 * 1e-6 = 0.00876 it gives a factor of 1.147,
        // and 1 - exp(-0.01005) is 0.01 again. Events take the rates in turn: the first and the
        // twenty-first basic event both use lambda0.
        const QJsonObject rate {
            {QStringLiteral("mul"),
             QJsonArray {-std::log1p(-p) / (kMission * kMeanRate),
                         QJsonObject {{QStringLiteral("parameter"),
                                       QStringLiteral("lambda%1").arg(events++ % kRates)}}}}};
        // The time is the model's mission time rather than a constant, so the probabilities move
        // along when the curve is computed for other times.
        data.insert(
            QStringLiteral("expression"),
            QJsonObject {
                {QStringLiteral("exponential"),
                 QJsonArray {rate, QJsonObject {{QStringLiteral("system-mission-time"), QJsonArray {}}}}}});
        return true;
    });
    // These three replace members of the same name in the tree's file. The expressions refer to
    // the parameters by name, so the names must match those built above.
    document.insert(QStringLiteral("parameters"), parameters);
    document.insert(QStringLiteral("missionTime"), kMission);
    document.insert(QStringLiteral("options"), options);
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// Three analyses of the same model, with the uncertainty run first: if it fails, the curve and the
// SIL figures are not tried. An outgrown diagram on an oversized tree ends it without a failure in
// the row.
void measureModelNumbers(const Tree &tree, const Settings &settings, FaultTreeAnalyzer &analyzer, Row &row)
{
    const QJsonValue none = QStringLiteral("none");
    const QByteArray sampled = sharedRatesDocument(
        tree, {{QStringLiteral("cutSets"), none}, {QStringLiteral("uncertainty"), QJsonObject {}}});
    const AnalysisText result = analyzer.analyzeToJson(sampled, 1);
    if (!result.ok) {
        if (!(tree.oversized && result.outgrown))
            note(row, QStringLiteral("shared rates"), result.error);
        return;
    }
    row.sharedRatesMs = analyzer.lastStats().uncertaintyMs;
    // A hundred points with both ends included: dividing by 99 makes the last one exactly 8760 h,
    // at steps of about 88.5 h.
    QJsonArray times;
    for (int k = 0; k < 100; ++k)
        times.append(8760.0 * k / 99);
    // The time is stored only when the analysis succeeded; otherwise the row's field stays absent.
    // lastStats() refers to the analysis just run, so each figure is read before the next one
    // starts.
    if (analyzer
            .analyzeToJson(
                sharedRatesDocument(
                    tree, {{QStringLiteral("cutSets"), none}, {QStringLiteral("missionTimes"), times}}),
                1)
            .ok)
        row.curveMs = analyzer.lastStats().curveMs;
    if (analyzer
            .analyzeToJson(
                sharedRatesDocument(tree, {{QStringLiteral("cutSets"), none}, {QStringLiteral("sil"), true}}),
                1)
            .ok)
        row.silMs = analyzer.lastStats().silMs;
    // Posts the same bytes as the first analysis here, so both figures are of one document.
    row.sharedRatesTwoCoresMs = twoCoresMs(sampled, settings, row, QStringLiteral("shared rates, 2 cores"));
}

// `clean` is the error text of the clean end fta-analyze took on the tree, if it took one: the service
// must end the same way.
void measureHttp(const Tree &tree, ServiceProcess &service, const Settings &settings, const QString &clean,
                 Row &row)
{
    // The request is the same in every run and is built outside the timed exchange.
    const QByteArray request = analysisRequest(service.port(), tree.text);
    std::vector<double> times;
    for (int i = 0; i < row.runs; ++i) {
        // Each run is to measure a fresh analysis. Without this, the second run would find the
        // tree among the kept ones and the median would be that of repeated requests.
        evictKeptAnalyses(service.port());
        // Comes after the eviction and right before the request, so the peak is that of this one
        // analysis. Where the reset fails, the peak would include earlier trees, so it is left out
        // of the row.
        const bool peakReset = service.resetPeakMemory();
        const HttpExchange exchange = httpExchange(service.port(), request, settings.timeoutMs, i == 0);
        if (!exchange.failure.isEmpty()) {
            note(row, QStringLiteral("HTTP"), exchange.failure);
            // A failure discards the times already taken: httpMs stays absent instead of being a
            // median of the runs before the failure.
            times.clear();
            break;
        }
        times.push_back(exchange.wallMs);
        if (i == 0) {
            if (peakReset)
                row.servicePeakBytes = service.peakMemoryBytes();
            // Passing the error that fta-analyze ended with lets the service end in the same way,
            // and in no other, on an oversized tree.
            note(row, QStringLiteral("HTTP"),
                 verify(inspectAnswer(exchange.body, tree.topSerial), tree, exchange.status, clean));
        }
    }
    if (!times.empty())
        row.httpMs = median(times);
}

// The tree's document with the probability-only options beside its nodes.
QByteArray probabilityOnlyDocument(const Tree &tree)
{
    // Options already in the file are replaced, not merged. The result is written compactly, so
    // its bytes differ from the file's even where the content is the same.
    QJsonObject document = QJsonDocument::fromJson(tree.text).object();
    document.insert(QStringLiteral("options"), QJsonDocument::fromJson(kProbabilityOnlyOptions).object());
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// Empty when a probability-only answer is well formed, lists no set and has the reference's top
// probability (where it has one).
QString verifyProbabilityOnly(const AnswerSummary &answer, const Tree &tree, int httpStatus)
{
    if (!answer.valid)
        return QStringLiteral("malformed JSON");
    // A code of 0 goes with status 200; any other code must be repeated as the HTTP status. An
    // httpStatus of 0 marks output of fta-analyze, which has no envelope to check.
    if (httpStatus != 0 && (!answer.envelope || httpStatus != (answer.code == 0 ? 200 : answer.code)))
        return QStringLiteral("status %1, message \"%2\"").arg(httpStatus).arg(answer.message);
    if (!answer.error.isEmpty())
        return answer.error;
    if (answer.code != 0)
        return answer.message;
    // With "cutSets" set to "none" a listed set means that the options were ignored. The other
    // checks would not notice, since the probability would still be right.
    if (!answer.hasResult || answer.sets != 0)
        return QStringLiteral("no result, or sets listed");
    if (tree.reference.monotonic && answer.monotonic != *tree.reference.monotonic)
        return QStringLiteral("monotonic differs");
    // The same relative tolerance as in verify, so both modes are held to one reference.
    if (tree.reference.topProbability) {
        const double expected = *tree.reference.topProbability;
        if (!answer.topFound)
            return QStringLiteral("no probability for the top gate");
        if (std::abs(answer.topProbability - expected) > 1e-9 * std::abs(expected))
            return QStringLiteral("top probability %1, expected %2")
                .arg(answer.topProbability, 0, 'g', 17)
                .arg(expected, 0, 'g', 17);
    }
    return {};
}

// fta-analyze runs once, for the check, the outcome and the peak memory; the time comes from the
// service, over row.runs requests. Any early return leaves probabilityOnlyMs absent.
void measureProbabilityOnly(const Tree &tree, const Settings &settings, ServiceProcess &service,
                            ServiceProcess *baselineService, Row &row)
{
    const ChildRun run = runChild(
        settings.self,
        {settings.analyzeProgram, "--options", kProbabilityOnlyOptions, QFile::encodeName(tree.path)},
        settings.timeoutMs, true);
    const QString failure = childFailure(run);
    if (!failure.isEmpty()) {
        row.probabilityOnly = failure;
        row.probabilityOnlyFailed = true;
        note(row, QStringLiteral("probability only, fta-analyze"), failure);
        return;
    }
    row.probabilityOnlyPeakBytes = run.peakBytes;
    const AnswerSummary cli = inspectAnswer(run.output, tree.topSerial);
    row.probabilityOnly = cli.error.isEmpty()
        ? QStringLiteral("answer")
        : QString(cli.error).remove(0, cli.error.startsWith(kAnalysisFailed) ? kAnalysisFailed.size() : 0);
    const QString cliProblem = verifyProbabilityOnly(cli, tree, 0);
    const QString clean = cleanEnd(run, cli);
    if (!cliProblem.isEmpty()) {
        // The flag and the failure list are separate on purpose: the flag marks the row as having
        // no good answer, while only a noted failure makes the whole benchmark exit with status 1.
        // A clean end on an oversized tree sets the first without the second.
        row.probabilityOnlyFailed = true;
        // A tree that no order lets the engine encode may end cleanly; it is not a wrong answer.
        if (!(tree.oversized && !clean.isEmpty()))
            note(row, QStringLiteral("probability only, fta-analyze"), cliProblem);
    }
    if (!service.isRunning())
        return;

    const QByteArray request = analysisRequest(service.port(), probabilityOnlyDocument(tree));
    std::vector<double> times;
    std::vector<double> before;
    for (int i = 0; i < row.runs; ++i) {
        // The baseline is asked right before this build in every run, so a change in the machine's
        // load touches both alike. It is checked again each time, as it may have ended in the
        // meantime.
        if (baselineService && baselineService->isRunning()) {
            const quint16 port = baselineService->port();
            evictKeptAnalyses(port);
            const HttpExchange earlier = httpExchange(
                port, analysisRequest(port, probabilityOnlyDocument(tree)), settings.timeoutMs, false);
            if (earlier.failure.isEmpty())
                before.push_back(earlier.wallMs);
        }
        evictKeptAnalyses(service.port());
        const HttpExchange exchange = httpExchange(service.port(), request, settings.timeoutMs, i == 0);
        if (!exchange.failure.isEmpty()) {
            note(row, QStringLiteral("probability only, HTTP"), exchange.failure);
            row.probabilityOnlyFailed = true;
            return;
        }
        times.push_back(exchange.wallMs);
        if (i == 0) {
            const AnswerSummary answer = inspectAnswer(exchange.body, tree.topSerial);
            const QString problem = verifyProbabilityOnly(answer, tree, exchange.status);
            if (!problem.isEmpty()) {
                row.probabilityOnlyFailed = true;
                // The service's message must consist of the prefix and exactly the text
                // fta-analyze gave. Without a clean end there, `clean` is empty and no error of
                // the service is excused.
                const bool sameCleanEnd = !clean.isEmpty() && answer.message.startsWith(kEndpointFailed)
                    && answer.message.mid(kEndpointFailed.size()) == clean;
                if (!(tree.oversized && sameCleanEnd))
                    note(row, QStringLiteral("probability only, HTTP"), problem);
            }
        }
    }
    row.probabilityOnlyMs = median(times);
    if (!before.empty())
        row.probabilityOnlyBeforeMs = median(before);
}

// The tree out as an Open-PSA model and back: the same answer. Cheap, so timed `runs` times even where the
// analysis runs once.
void measureModelExchange(const Tree &tree, int runs, FaultTreeAnalyzer &analyzer, Row &row)
{
    // Writes and reads the tree `runs` times, timing the two apart, then analyses what the last
    // run read. Either step failing ends it before any time is stored.
    std::vector<double> exports;
    std::vector<double> imports;
    MefImport imported;
    // The document's house events are switches of its own: read back as events, the model must give the
    // document's answer.
    MefReadOptions options;
    options.houseEventsAsEvents = true;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        const MefExport written = writeMef(tree.text);
        // Nanoseconds to milliseconds. The clock is started anew below, so the import's time has
        // no part of the export in it.
        exports.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!written.ok) {
            note(row, QStringLiteral("MEF export"), written.error);
            return;
        }
        clock.restart();
        imported = readMef({MefSource {QString(), written.xml}}, options);
        imports.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!imported.ok) {
            note(row, QStringLiteral("MEF import"), imported.error);
            return;
        }
    }
    row.exportMs = median(exports);
    row.importMs = median(imports);
    // The times above are kept for every tree, but there is an answer to compare only where
    // fta-analyze gave one.
    if (row.oversized || row.outcome != QLatin1String("answer"))
        return;
    // `imported` was declared outside the loop for this: it still holds the model of the last run.
    const AnalysisText result = analyzer.analyzeToJson(imported.json(0, false), 1);
    AnswerSummary answer;
    if (result.ok) {
        answer = inspectAnswer(result.json, tree.topSerial);
    } else {
        answer.valid = true;
        answer.error = result.error;
    }
    // No clean end is passed, so any error counts as a failure: the tree was answered before the
    // round trip and has to be answered after it.
    note(row, QStringLiteral("MEF round trip"), verify(answer, tree, 0, QString()));
}

// The prime implicants up to the reference's order, as a whole fta-analyze job: every run timed, the first
// checked against the reference's counts per size.
void measurePrime(const Tree &tree, const Settings &settings, Row &row)
{
    // Uses settings.runs rather than row.runs, so an oversized tree with listed prime implicants
    // is timed in full as well.
    std::vector<double> times;
    for (int i = 0; i < settings.runs; ++i) {
        const ChildRun run
            = runChild(settings.self,
                       {settings.analyzeProgram, "--options", kPrimeOptions, QFile::encodeName(tree.path)},
                       settings.timeoutMs, i == 0);
        const QString failure = childFailure(run);
        if (!failure.isEmpty()) {
            row.prime = failure;
            note(row, QStringLiteral("prime implicants"), failure);
            return;
        }
        times.push_back(run.wallMs);
        // The output was kept for the first run only, so there is nothing to inspect in later
        // ones.
        if (i > 0)
            continue;
        const AnswerSummary answer = inspectAnswer(run.output, tree.topSerial);
        if (!answer.valid || !answer.error.isEmpty() || !answer.hasResult) {
            // An answer that parsed but has neither error nor result gives an empty text here,
            // which note takes as no problem.
            row.prime = answer.valid
                ? QString(answer.error)
                      .remove(0, answer.error.startsWith(kAnalysisFailed) ? kAnalysisFailed.size() : 0)
                : QStringLiteral("malformed JSON");
            note(row, QStringLiteral("prime implicants"), row.prime);
            return;
        }
        row.prime = QStringLiteral("answer");
        row.primeSets = answer.sets;
        // Wrong counts mark the row but do not end the timing. Both lists are trimmed, so it does
        // not matter how far each is padded with zeros.
        if (trimmed(answer.setsPerSize) != trimmed(tree.reference.primePerSize)) {
            row.primeFailed = true;
            note(row, QStringLiteral("prime implicants"), QStringLiteral("sets per size differ"));
        }
    }
    row.primeMs = median(times);
}

// Given as they stand to the engine's onlyOrder and to fta-analyze's --order, and shown in the
// report as the name of the best order.
const char *const kOrders[] = {"shared-first", "light-first", "reversed", "first-reach"};

// The probability-only encoding in process: the portfolio's (median of `runs` where a run takes under a
// second), and the fastest of the orders alone. Absent when the portfolio gives no answer.
std::optional<OrderCost> measureOrders(const QByteArray &document, FaultTreeAnalyzer &analyzer, int runs)
{
    const QString text = QString::fromUtf8(document);
    // The analyzer is shared with the measurements that follow, so its limits are put back on both
    // ways out. Left with an onlyOrder, it would encode every later tree in that one order.
    const AnalysisLimits before = analyzer.limits();
    // An empty name leaves the choice to the portfolio. The kept analyses are dropped before each
    // run, as otherwise there would be no encoding to time. A single failed run gives no figure
    // for the order.
    const auto encodeMs = [&](const std::string &order, QString *taken) -> std::optional<double> {
        AnalysisLimits limits = before;
        limits.onlyOrder = order;
        analyzer.setLimits(limits);
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            analyzer.forgetKeptAnalyses();
            if (!analyzer.analyzeToJson(text, 1).ok)
                return std::nullopt;
            times.push_back(analyzer.lastStats().encodeMs);
            if (taken)
                *taken = QString::fromLatin1(analyzer.lastStats().variableOrder);
            // A run of more than a second stops the repetition, and the median is then taken over
            // the runs so far, usually that one.
            if (analyzer.lastStats().totalMs > 1000)
                break;
        }
        return median(times);
    };
    OrderCost cost;
    const std::optional<double> portfolio = encodeMs(std::string(), &cost.order);
    // Without an answer from the portfolio there is nothing to set the single orders against, so
    // they are not tried.
    if (!portfolio) {
        analyzer.setLimits(before);
        return std::nullopt;
    }
    cost.portfolioMs = *portfolio;
    for (const char *order : kOrders) {
        const std::optional<double> alone = encodeMs(order, nullptr);
        // An order that fails alone is passed over. The strict comparison keeps the earlier name
        // of kOrders on a tie, and bestMs stays absent if none succeeds.
        if (alone && (!cost.bestMs || *alone < *cost.bestMs)) {
            cost.bestMs = alone;
            cost.bestOrder = QString::fromLatin1(order);
        }
    }
    analyzer.setLimits(before);
    return cost;
}

// One probability-only encoding as fta-analyze --stats reports it: the encoding and the whole analysis
// (ms) and the order taken; absent when the run did not answer.
struct StatsEncoding {
    double encodeMs = 0;
    double totalMs = 0;
    QString order;
};

std::optional<StatsEncoding> statsEncoding(const Settings &settings, const QByteArray &program,
                                           const QByteArray &path, const char *order)
{
    // An empty order means the portfolio, so the --order option is left off altogether rather than
    // given an empty value.
    QByteArrayList command {program, "--stats", "--options", kProbabilityOnlyOptions};
    if (*order)
        command << "--order" << order;
    command << path;
    // The figures are read from standard error, so that is kept, while the answer on standard
    // output is only drained.
    const ChildRun run = runChild(settings.self, command, settings.timeoutMs, false, true);
    if (!childFailure(run).isEmpty() || run.exitCode != 0)
        return std::nullopt;
    // Matches a single line such as "encode 12.5 ms, total 40.2 ms; top diagram 310 nodes
    // (reversed order)" and takes 12.5, 40.2 and "reversed" from it. The pattern depends on the
    // wording of --stats: if that changes, every run counts as failed, and the same goes for a
    // baseline build that words it differently.
    static const QRegularExpression line(QStringLiteral(
        R"(encode ([0-9.]+) ms.* total ([0-9.]+) ms; top diagram -?[0-9]+ nodes \((\S+) order\))"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(run.errors));
    if (!match.hasMatch())
        return std::nullopt;
    return StatsEncoding {match.captured(1).toDouble(), match.captured(2).toDouble(), match.captured(3)};
}

// The probability-only encoding of this build and of the baseline build, each from fta-analyze --stats, the
// baseline's run right before this build's: the portfolio's (median of `runs` where a run takes under a
// second) and the fastest of the orders alone, as measureOrders takes them in process.
std::pair<std::optional<OrderCost>, std::optional<OrderCost>>
measureOrdersBeside(const QByteArray &path, const Settings &settings, int runs)
{
    // Both start as present and are emptied when the portfolio fails for that build. From then on
    // `now` or `before` being empty means that the build takes no further part.
    std::optional<OrderCost> now = OrderCost {};
    std::optional<OrderCost> before = OrderCost {};
    // Times one order for both builds, baseline first in each round. The results stay absent for a
    // build that failed in any round, even if earlier rounds succeeded.
    const auto time = [&](const char *order, std::optional<double> &nowMs, std::optional<double> &beforeMs) {
        std::vector<double> nowTimes;
        std::vector<double> beforeTimes;
        // A build whose portfolio gave no answer is not timed alone.
        bool nowFailed = !now;
        bool beforeFailed = !before;
        // Goes on while at least one build still works, so a failing baseline does not cost this
        // build its figure.
        for (int i = 0; i < runs && !(beforeFailed && nowFailed); ++i) {
            const std::optional<StatsEncoding> earlier = beforeFailed
                ? std::nullopt
                : statsEncoding(settings, settings.baselineAnalyze, path, order);
            const std::optional<StatsEncoding> current
                = nowFailed ? std::nullopt : statsEncoding(settings, settings.analyzeProgram, path, order);
            beforeFailed = beforeFailed || !earlier;
            nowFailed = nowFailed || !current;
            if (earlier) {
                beforeTimes.push_back(earlier->encodeMs);
                // Only the portfolio's run has a choice to report. The access through the optional
                // is valid because a run was made only if the build's cost is present.
                if (!*order)
                    before->order = earlier->order;
            }
            if (current) {
                nowTimes.push_back(current->encodeMs);
                if (!*order)
                    now->order = current->order;
            }
            // One slow build ends the rounds for both, so that their medians rest on equally many
            // runs.
            if ((earlier && earlier->totalMs > 1000) || (current && current->totalMs > 1000))
                break;
        }
        if (!nowFailed && !nowTimes.empty())
            nowMs = median(nowTimes);
        if (!beforeFailed && !beforeTimes.empty())
            beforeMs = median(beforeTimes);
    };
    std::optional<double> nowPortfolio;
    std::optional<double> beforePortfolio;
    // Has to come before the single orders: its outcome decides which builds are timed at all
    // below.
    time("", nowPortfolio, beforePortfolio);
    if (nowPortfolio)
        now->portfolioMs = *nowPortfolio;
    else
        now.reset();
    if (beforePortfolio)
        before->portfolioMs = *beforePortfolio;
    else
        before.reset();
    for (const char *order : kOrders) {
        std::optional<double> nowAlone;
        std::optional<double> beforeAlone;
        time(order, nowAlone, beforeAlone);
        // The fastest order is found for each build on its own, so the two may name different
        // ones.
        if (now && nowAlone && (!now->bestMs || *nowAlone < *now->bestMs)) {
            now->bestMs = nowAlone;
            now->bestOrder = QString::fromLatin1(order);
        }
        if (before && beforeAlone && (!before->bestMs || *beforeAlone < *before->bestMs)) {
            before->bestMs = beforeAlone;
            before->bestOrder = QString::fromLatin1(order);
        }
    }
    return {now, before};
}

// Takes one tree through every way of answering it and collects figures and failures in one row.
// The order matters: fta-analyze first, then the engine in process, then the service, and last a
// health check that restores the service for the next tree.
Row measure(const Tree &tree, const Settings &settings, FaultTreeAnalyzer &analyzer, ServiceProcess &service,
            ServiceProcess *baselineService)
{
    Row row;
    row.tree = tree.name;
    row.events = tree.events;
    row.referenceKnown = tree.reference.known;
    row.oversized = tree.oversized;
    row.targetMs = tree.targetMs;
    // Oversized trees run once, since each run may take up to the time limit.
    row.runs = tree.oversized ? 1 : settings.runs;
    // A changed file is still measured, but the row is marked: its differences from the reference
    // then say nothing about the engine.
    if (tree.reference.known && !tree.reference.sha256.isEmpty()
        && QCryptographicHash::hash(tree.text, QCryptographicHash::Sha256).toHex() != tree.reference.sha256)
        row.failures << QStringLiteral("the file differs from the one the reference was computed for");

    // A separate process first: a tree that would wreck a process must not take the benchmark with it.
    const QString clean = measureCli(tree, settings, row);
    // Set only when every run of fta-analyze ended normally. Otherwise no analysis of this tree is
    // done inside the benchmark.
    if (row.cliMs) {
        measureInProcess(tree, analyzer, row);
        measureUncertainty(tree, settings, analyzer, row);
        measureModelNumbers(tree, settings, analyzer, row);
        measureModelExchange(tree, settings.runs, analyzer, row);
    }
    if (!tree.reference.primePerSize.empty()) {
        // The larger of half the reference tool's time and 100 ms.
        row.primeTargetMs = std::max(kPrimeFloorMs, 0.5 * 1000 * tree.reference.primeSeconds.value_or(0));
        measurePrime(tree, settings, row);
    }

    // The prime implicants need no service and are therefore measured before this way out; what
    // comes after it is skipped.
    if (!service.isRunning()) {
        row.after = QStringLiteral("service not running");
        note(row, QStringLiteral("HTTP"), QStringLiteral("no service"));
        return row;
    }
    measureHttp(tree, service, settings, clean, row);
    if (service.isRunning() && serviceAnswers(service))
        measureProbabilityOnly(tree, settings, service, baselineService, row);
    // Needs no service, but is guarded by the same sign as the other analyses in process:
    // fta-analyze has survived the tree.
    if (row.cliMs)
        row.orders = measureOrders(probabilityOnlyDocument(tree), analyzer, row.runs);
    // Needs --baseline, as it runs the two builds' programs side by side. `ordersFresh` is this
    // build measured that way, apart from `orders`, which is taken in process.
    if (row.cliMs && settings.baseline())
        std::tie(row.ordersFresh, row.ordersBefore)
            = measureOrdersBeside(QFile::encodeName(tree.path), settings, row.runs);
    row.bounded = measureBounded(settings.job(), QFile::encodeName(tree.path), kAutoOptions, row.runs,
                                 tree.reference.topProbability);
    // Checks what the tree left behind. A service that still answers is reused as it is.
    if (serviceAnswers(service)) {
        row.after = QStringLiteral("ok");
        return row;
    }
    // Read before the stop below, while it still shows whether the process hung or was gone.
    row.after = service.isRunning() ? QStringLiteral("no answer") : QStringLiteral("service ended");
    note(row, QStringLiteral("service"), row.after);
    // A service that hangs is still running, so it is stopped before a new one starts. If the
    // restart fails, the following trees find no running service and record that as their own
    // failure.
    service.stop(kHealthTimeoutMs);
    const QString restart = service.start(settings.serviceProgram, kServiceStartMs);
    if (!restart.isEmpty())
        note(row, QStringLiteral("service restart"), restart);
    return row;
}

// A generated tree with the figures of its expected.json entry. Unlike Tree it has no oversized
// state, and its top serial and event count come straight from the entry instead of from its
// nodes.
struct TrainingTree {
    QString name;
    QString path;
    QByteArray text;
    QByteArray topSerial;
    int events = 0;
    bool monotonic = true;
    // The other tool's time for the tree, turned from the entry's seconds into milliseconds.
    std::optional<double> otherMs;
    std::optional<double> topProbability;
    std::optional<std::uint64_t> sets;
    // The prime implicants per size (index = set size) and the reference tool's time for them, where the
    // reference lists them.
    std::vector<std::uint64_t> primePerSize;
    std::optional<double> primeSeconds;
};

// Goes by the entries of expected.json, not by the files in the directory: a file without an entry
// is ignored, while an entry without a readable file empties the whole result. keys() is sorted,
// so the rows come out by name.
std::vector<TrainingTree> loadTrainingTrees(const QString &directory, const QStringList &only,
                                            QString &problem)
{
    QFile expectedFile(QDir(directory).filePath(QStringLiteral("expected.json")));
    if (!expectedFile.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read %1").arg(expectedFile.fileName());
        return {};
    }
    const QJsonObject expected = QJsonDocument::fromJson(expectedFile.readAll()).object();
    std::vector<TrainingTree> trees;
    for (const QString &name : expected.keys()) {
        if (!only.isEmpty() && !only.contains(name))
            continue;
        const QJsonObject entry = expected.value(name).toObject();
        TrainingTree tree;
        tree.name = name;
        tree.path = QDir(directory).filePath(name + QStringLiteral(".json"));
        QFile input(tree.path);
        if (!input.open(QIODevice::ReadOnly)) {
            problem = QStringLiteral("cannot read %1").arg(tree.path);
            return {};
        }
        tree.text = input.readAll();
        tree.events = entry.value(QLatin1String("events")).toInt();
        // An entry that does not say is taken as monotonic.
        tree.monotonic = entry.value(QLatin1String("monotonic")).toBool(true);
        tree.topSerial = entry.value(QLatin1String("top")).toString().toUtf8();
        if (entry.value(QLatin1String("otherToolSeconds")).isDouble())
            tree.otherMs = entry.value(QLatin1String("otherToolSeconds")).toDouble() * 1000;
        if (entry.value(QLatin1String("topProbability")).isDouble())
            tree.topProbability = entry.value(QLatin1String("topProbability")).toDouble();
        if (entry.value(QLatin1String("minimalCutSets")).isDouble())
            tree.sets = std::uint64_t(entry.value(QLatin1String("minimalCutSets")).toDouble());
        // Only the prime implicants are taken from here, so that the shift from list position to
        // set size is written in one place.
        const Reference reference = readReference(entry);
        tree.primePerSize = reference.primePerSize;
        tree.primeSeconds = reference.primeSeconds;
        trees.push_back(tree);
    }
    return trees;
}

// Answers of more sets than this are measured without being kept: some run to gigabytes.
constexpr std::uint64_t kMostKeptSets = 200000;

// "Analysis failed: too large" becomes "too large", which keeps the table's cells short; without
// an error the outcome is "answer".
QString outcomeOf(const AnswerSummary &answer)
{
    return answer.error.isEmpty()
        ? QStringLiteral("answer")
        : QString(answer.error)
              .remove(0, answer.error.startsWith(kAnalysisFailed) ? kAnalysisFailed.size() : 0);
}

// The median wall time of fta-analyze with `arguments`, from up to `runs` runs (one where a run takes two
// seconds or more); the first run's output when kept. With a baseline build, its fta-analyze runs right
// before each of this build's, and `before` gets its median.
std::optional<double> timeAnalyze(const Settings &settings, const QByteArrayList &arguments, int runs,
                                  bool keep, ChildRun &first, QString &failure,
                                  std::optional<double> *before = nullptr)
{
    // Returns no value as soon as one run of this build fails, with the reason in `failure`.
    // `first` is set after the first good run; its output is empty unless `keep` was given, but
    // its exit code and peak memory are there.
    std::vector<double> times;
    std::vector<double> beforeTimes;
    // Called on both ways out, so the baseline's median reaches the row even where this build
    // failed. With no good baseline run, `before` is left untouched.
    const auto beforeMedian = [&] {
        if (before && !beforeTimes.empty())
            *before = median(beforeTimes);
    };
    for (int i = 0; i < runs; ++i) {
        if (before && settings.baseline()) {
            QByteArrayList command {settings.baselineAnalyze};
            command += arguments;
            // Its first run keeps the output where this build's does, so that both do the same work.
            const ChildRun earlier = runChild(settings.self, command, settings.timeoutMs, keep && i == 0);
            if (childFailure(earlier).isEmpty())
                beforeTimes.push_back(earlier.wallMs);
        }
        QByteArrayList command {settings.analyzeProgram};
        command += arguments;
        const ChildRun run = runChild(settings.self, command, settings.timeoutMs, keep && i == 0);
        // Overwritten in every run, so it is empty after success and callers can use one variable
        // for several measurements.
        failure = childFailure(run);
        if (!failure.isEmpty()) {
            beforeMedian();
            return std::nullopt;
        }
        if (i == 0)
            first = run;
        times.push_back(run.wallMs);
        // Judged by this build's time alone. The baseline has already run in this round, so both
        // have the same number of rounds.
        if (run.wallMs >= 2000)
            break;
    }
    beforeMedian();
    return median(times);
}

// The prime implicants of a training tree up to the reference's order, as whole jobs beside the baseline's:
// the first run checked against the reference's counts per size.
void measureTrainingPrime(const TrainingTree &tree, const Settings &settings, TrainingRow &row)
{
    row.primeOtherMs = tree.primeSeconds ? std::optional(1000 * *tree.primeSeconds) : std::nullopt;
    // Half the other tool's time, but not below the floor: 3 s gives a target of 1500 ms. Without
    // a listed time the floor is the target.
    row.primeTargetMs = std::max(kPrimeFloorMs, 0.5 * row.primeOtherMs.value_or(0));
    ChildRun first;
    QString failure;
    row.primeMs = timeAnalyze(settings, {"--options", kPrimeOptions, QFile::encodeName(tree.path)},
                              settings.runs, true, first, failure, &row.primeBeforeMs);
    if (!row.primeMs) {
        row.prime = failure;
        row.primeFailed = true;
        row.failures << QStringLiteral("prime implicants: ") + failure;
        return;
    }
    // The runs ended normally, which still leaves an error or unusable text in the output, so
    // primeMs may be set on a row that is marked as failed here.
    const AnswerSummary answer = inspectAnswer(first.output, tree.topSerial);
    if (!answer.valid || !answer.error.isEmpty() || !answer.hasResult) {
        row.prime = answer.valid ? outcomeOf(answer) : QStringLiteral("malformed JSON");
        row.primeFailed = true;
        row.failures << QStringLiteral("prime implicants: ") + row.prime;
        return;
    }
    row.prime = QStringLiteral("answer");
    row.primeSets = answer.sets;
    if (trimmed(answer.setsPerSize) != trimmed(tree.primePerSize)) {
        row.primeFailed = true;
        row.failures << QStringLiteral("prime implicants: sets per size differ");
    }
}

// Measures whole jobs of fta-analyze: the full answer, the prime implicants, the bounded path and
// the probability alone. A failure of the full answer is noted and the rest goes on; a failure of
// the probability-only job ends the row, since the comparison of orders builds on it.
TrainingRow measureTraining(const TrainingTree &tree, const Settings &settings, FaultTreeAnalyzer &analyzer)
{
    TrainingRow row;
    row.tree = tree.name;
    row.events = tree.events;
    row.monotonic = tree.monotonic;
    row.otherMs = tree.otherMs;
    const QByteArray path = QFile::encodeName(tree.path);

    ChildRun full;
    QString failure;
    // Keeps the output when the count is unknown or at most kMostKeptSets. Above that the child's
    // output is drained without being stored, and its contents cannot be checked.
    const bool keep = !tree.sets || *tree.sets <= kMostKeptSets;
    row.fullMs = timeAnalyze(settings, {path}, settings.runs, keep, full, failure, &row.fullBeforeMs);
    if (!row.fullMs) {
        row.fullOutcome = failure;
        row.failures << QStringLiteral("fta-analyze: ") + failure;
    } else if (keep) {
        const AnswerSummary answer = inspectAnswer(full.output, tree.topSerial);
        row.fullOutcome = outcomeOf(answer);
        // Compared only when there is an answer; an error becomes the outcome shown in the table.
        if (answer.error.isEmpty() && tree.sets && answer.sets != *tree.sets)
            row.failures << QStringLiteral("%1 sets, expected %2").arg(answer.sets).arg(*tree.sets);
    } else {
        // With no output kept, the exit status is all there is to tell an answer from an error.
        row.fullOutcome = full.exitCode == 0 ? QStringLiteral("answer") : QStringLiteral("error");
    }

    ChildRun probabilityOnly;
    if (!tree.primePerSize.empty())
        measureTrainingPrime(tree, settings, row);
    row.bounded = measureBounded(settings.job(), path, kAutoOptions, settings.runs, tree.topProbability);
    row.probabilityOnlyMs = timeAnalyze(settings, {"--options", kProbabilityOnlyOptions, path}, settings.runs,
                                        true, probabilityOnly, failure, &row.probabilityOnlyBeforeMs);
    if (!row.probabilityOnlyMs) {
        row.probabilityOnlyOutcome = failure;
        row.failures << QStringLiteral("probability only: ") + failure;
        return row;
    }
    row.probabilityOnlyPeakBytes = probabilityOnly.peakBytes;
    const AnswerSummary answer = inspectAnswer(probabilityOnly.output, tree.topSerial);
    row.probabilityOnlyOutcome = outcomeOf(answer);
    // The same relative tolerance of 1e-9 as for the bench set. With an error there is no
    // probability to look for, so nothing is compared.
    if (answer.error.isEmpty() && tree.topProbability) {
        if (!answer.topFound)
            row.failures << QStringLiteral("no probability for the top gate");
        else if (std::abs(answer.topProbability - *tree.topProbability)
                 > 1e-9 * std::abs(*tree.topProbability))
            row.failures << QStringLiteral("top probability %1, expected %2")
                                .arg(answer.topProbability, 0, 'g', 17)
                                .arg(*tree.topProbability, 0, 'g', 17);
    }
    if (answer.error.isEmpty() && settings.baseline())
        std::tie(row.ordersFresh, row.ordersBefore) = measureOrdersBeside(path, settings, settings.runs);
    // The orders are tried only on trees that the portfolio answered in a process of its own, as
    // the engine runs inside the benchmark here.
    if (answer.error.isEmpty()) {
        QJsonObject document = QJsonDocument::fromJson(tree.text).object();
        document.insert(QStringLiteral("options"), QJsonDocument::fromJson(kProbabilityOnlyOptions).object());
        row.orders
            = measureOrders(QJsonDocument(document).toJson(QJsonDocument::Compact), analyzer, settings.runs);
    }
    return row;
}

// The tree the order-truncated listing is compared on, the one the other tool's figures are for.
constexpr char kTruncatedTree[] = "nus9601";

// For every tree with a full reference, probability only and in full: the editor's loop over HTTP, each
// second answer checked against a fresh analysis in process (`same` is cleared where one differs).
std::vector<EditorLoopRow> runEditorLoop(const std::vector<Tree> &trees, const Settings &settings,
                                         ServiceProcess &service, ServiceProcess *baselineService,
                                         FaultTreeAnalyzer &analyzer, bool &same)
{
    // Captures nothing, because measureEditorLoop takes a plain function pointer; the analyzer
    // reaches it through `context`. The kept analyses are dropped first, or the result would
    // itself come from reuse and could not serve as the standard. An error gives an empty text,
    // which the caller counts as a difference.
    const auto fresh = [](const QByteArray &document, void *context) {
        auto *inProcess = static_cast<FaultTreeAnalyzer *>(context);
        inProcess->forgetKeptAnalyses();
        const AnalysisText answer = inProcess->analyzeToJson(document, 1);
        return answer.ok ? answer.json : QByteArray();
    };
    // A port of 0 tells measureEditorLoop that there is no baseline. It is read once, for all
    // trees.
    const quint16 baselinePort
        = baselineService && baselineService->isRunning() ? baselineService->port() : 0;
    std::vector<EditorLoopRow> loop;
    for (const Tree &tree : trees) {
        // An oversized tree may end in an error, and then there would be no second answer to
        // compare.
        if (tree.oversized)
            continue;
        std::fprintf(stderr, "fta-bench: editor loop %s\n", qPrintable(tree.name));
        // Two rows per tree, in this order; the report finds the size of the full answer from the
        // row whose mode reads "full", so that word must stay as it is.
        for (const bool probabilityOnly : {true, false}) {
            loop.push_back(measureEditorLoop(
                tree.name, probabilityOnly ? QStringLiteral("probability only") : QStringLiteral("full"),
                probabilityOnly ? probabilityOnlyDocument(tree) : tree.text, service.port(), baselinePort,
                settings.runs, settings.timeoutMs, fresh, &analyzer));
            // Only ever cleared, so one failing row decides the exit status whatever follows. The
            // caller passes in its state so far.
            same = same && loop.back().failures.isEmpty();
            for (const QString &failure : loop.back().failures)
                std::fprintf(stderr, "fta-bench: %s\n", qPrintable(failure));
        }
    }
    return loop;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before anything of Qt is set up, so that the launcher stays small: its memory would
    // otherwise count into the child's peak. Three arguments are the least that make sense: the
    // program, the marker and the command to run.
    if (argc >= 3 && qstrcmp(argv[1], kLauncherArgument) == 0)
        return launchMeasured(argv + 2);
    QCoreApplication app(argc, argv);
    // The engine's progress lines would drown the benchmark's own; warnings still show.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs every tree of DIR (default: the shared bench set) in process, through "
                       "fta-analyze and through the "
                       "service's HTTP endpoint, and prints one row per tree as a Markdown table."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DIR"),
                                 QStringLiteral("Directory with the trees and expected.json."),
                                 QStringLiteral("[DIR]"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Timed runs per tree (default 5)."),
                                        QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds before a run is abandoned (default 120)."),
                                           QStringLiteral("S"), QStringLiteral("120"));
    const QCommandLineOption onlyOption(QStringLiteral("only"),
                                        QStringLiteral("Comma-separated tree names to run."),
                                        QStringLiteral("NAMES"));
    const QCommandLineOption csvOption(QStringLiteral("csv"), QStringLiteral("Print the table as CSV."));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Print the table as JSON."));
    const QCommandLineOption trainingOption(
        QStringLiteral("training"),
        QStringLiteral("Also run the generated training trees of DIR (with their expected.json) as whole "
                       "fta-analyze jobs, against the other tool's listed times, in a second table."),
        QStringLiteral("DIR"));
    const QCommandLineOption outputOption(
        QStringLiteral("output"), QStringLiteral("Write the report to FILE instead of standard output."),
        QStringLiteral("FILE"));
    const QCommandLineOption noCancelOption(
        QStringLiteral("no-cancel"),
        QStringLiteral("Skip the cancel measurement (a tree of millions of cut sets, left by its client and "
                       "stopped by SIGTERM)."));
    const QCommandLineOption editorLoopOption(
        QStringLiteral("editor-loop"),
        QStringLiteral("Measure only the editor's loop over HTTP: each tree posted (probability only, and "
                       "in full), then again with one event's probability changed."));
    const QCommandLineOption noEditorLoopOption(
        QStringLiteral("no-editor-loop"),
        QStringLiteral("With --training, leave the editor's loop out of the report."));
    const QCommandLineOption baselineOption(
        QStringLiteral("baseline"),
        QStringLiteral("The build directory of an earlier commit: its fta-analyze and service are timed "
                       "alternately with this build's, in \"before\" columns."),
        QStringLiteral("BUILDDIR"));
    parser.addOptions({runsOption, timeoutOption, onlyOption, csvOption, jsonOption, trainingOption,
                       outputOption, noCancelOption, editorLoopOption, noEditorLoopOption, baselineOption});
    // Ends the process itself on --help or an unknown option, so the code below can rely on parsed
    // values.
    parser.process(app);

    Settings settings;
    // The default directory and the two programs are fixed when the benchmark is built; the
    // directory can be replaced by the positional argument.
    settings.treeDirectory = parser.positionalArguments().value(0, QStringLiteral(FTA_BENCH_TREES));
    settings.self = QFile::encodeName(QCoreApplication::applicationFilePath());
    settings.analyzeProgram = FTA_BENCH_ANALYZE;
    settings.serviceProgram = FTA_BENCH_SERVICE;
    // toInt() gives 0 for text that is no number, and the lower bound turns that into 1. At least
    // one run is needed, as the medians of the stages start from the first.
    settings.runs = std::max(1, parser.value(runsOption).toInt());
    settings.timeoutMs = std::max(1, parser.value(timeoutOption).toInt()) * 1000;
    // Skipping empty parts makes an absent --only an empty list, which the loaders take as every
    // tree; splitting an empty text would otherwise give one empty name that matches nothing.
    const QStringList only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString baselineDirectory = parser.value(baselineOption);
    if (!baselineDirectory.isEmpty()) {
        const QDir build(baselineDirectory);
        settings.baselineAnalyze = QFile::encodeName(build.filePath(QStringLiteral("tools/fta-analyze")));
        settings.baselineService = QFile::encodeName(build.filePath(QStringLiteral("app/MarnockApp")));
        // Checked before any measuring, because a missing program would later show up only as
        // missing figures in the "before" columns.
        for (const QByteArray &program : {settings.baselineAnalyze, settings.baselineService}) {
            if (!QFileInfo(QFile::decodeName(program)).isExecutable()) {
                std::fprintf(stderr, "fta-bench: --baseline: no program %s\n", program.constData());
                return 2;
            }
        }
    }

    QString problem;
    const std::vector<Tree> trees = loadTrees(settings.treeDirectory, only, problem);
    std::vector<TrainingTree> trainingTrees;
    if (parser.isSet(trainingOption)) {
        trainingTrees = loadTrainingTrees(parser.value(trainingOption), only, problem);
        // Asked for by the user, so an empty result ends the program even where the bench set has
        // trees.
        if (trainingTrees.empty()) {
            std::fprintf(stderr, "fta-bench: %s\n",
                         qPrintable(problem.isEmpty() ? QStringLiteral("no training trees") : problem));
            return 2;
        }
    }
    // Either set alone is enough to go on.
    if (trees.empty() && trainingTrees.empty()) {
        std::fprintf(stderr, "fta-bench: %s\n",
                     qPrintable(problem.isEmpty() ? QStringLiteral("no trees") : problem));
        return 2;
    }
    QFile output;
    // Opened, and emptied, before the first measurement, so that a path that cannot be written is
    // found at once and not after the whole run.
    if (parser.isSet(outputOption)) {
        output.setFileName(parser.value(outputOption));
        if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "fta-bench: cannot write %s\n", qPrintable(output.fileName()));
            return 2;
        }
    } else {
        output.open(stdout, QIODevice::WriteOnly);
    }

    // One analyzer serves all analyses in process. It may keep analyses between calls, which is
    // why the timing functions call forgetKeptAnalyses() first.
    FaultTreeAnalyzer analyzer;
    ServiceProcess service;
    const QString started = service.start(settings.serviceProgram, kServiceStartMs);
    // Not the end of the run: fta-analyze and the engine can still be measured. The error makes
    // the exit status 1 through the flags set from `started` below.
    if (!started.isEmpty())
        std::fprintf(stderr, "fta-bench: service: %s\n", qPrintable(started));

    std::optional<ServiceProcess> baselineService;
    // A baseline service that does not start is reported on standard error only; its columns stay
    // empty and the exit status is not touched.
    if (settings.baseline()) {
        baselineService.emplace();
        const QString baselineStarted = baselineService->start(settings.baselineService, kServiceStartMs);
        if (!baselineStarted.isEmpty())
            std::fprintf(stderr, "fta-bench: baseline service: %s\n", qPrintable(baselineStarted));
    }
    // Null without a baseline, which is how the measuring functions learn of it; the object
    // outlives all of them.
    ServiceProcess *baselineServing = baselineService ? &*baselineService : nullptr;

    // A path of its own: the loop alone is measured and written as Markdown, whatever format was
    // asked for, and the services are stopped before the report is put together.
    if (parser.isSet(editorLoopOption)) {
        bool same = started.isEmpty();
        const std::vector<EditorLoopRow> loop
            = runEditorLoop(trees, settings, service, baselineServing, analyzer, same);
        service.stop(kHealthTimeoutMs);
        if (baselineService)
            baselineService->stop(kHealthTimeoutMs);
        output.write(editorLoopReport(loop, settings.baseline()).toUtf8());
        return same ? 0 : 1;
    }

    std::vector<Row> rows;
    bool sound = started.isEmpty();
    for (const Tree &tree : trees) {
        // Progress goes to standard error, so that the report can be piped from standard output.
        std::fprintf(stderr, "fta-bench: %s (%zu of %zu)\n", qPrintable(tree.name), rows.size() + 1,
                     trees.size());
        rows.push_back(measure(tree, settings, analyzer, service, baselineServing));
        sound = sound && rows.back().failures.isEmpty();
    }
    // The editor's loop belongs in the whole report, the one run with the training trees.
    std::vector<EditorLoopRow> loop;
    // Needs rows of the bench set, since the loop runs over those trees and not over the training
    // ones.
    const bool withLoop = parser.isSet(trainingOption) && !parser.isSet(noEditorLoopOption) && !rows.empty();
    if (withLoop && started.isEmpty())
        loop = runEditorLoop(trees, settings, service, baselineServing, analyzer, sound);
    // The editor's loop was the last to use the baseline's service.
    if (baselineService)
        baselineService->stop(kHealthTimeoutMs);
    std::vector<OrderTruncationRow> truncation;
    const auto truncated = std::find_if(trees.begin(), trees.end(), [](const Tree &tree) {
        return tree.name == QLatin1String(kTruncatedTree);
    });
    // Only when that tree was loaded; with --only or another directory the section is simply
    // missing from the report.
    if (truncated != trees.end()) {
        std::fprintf(stderr, "fta-bench: order-truncated listing of %s\n", kTruncatedTree);
        truncation
            = measureOrderTruncation(settings.job(), QFile::encodeName(truncated->path), settings.runs);
    }
    // Training trees are measured through fta-analyze and in process, so the service is not needed
    // from here on and does not run beside them.
    const QString stopped = service.stop(kHealthTimeoutMs);
    std::fprintf(stderr, "fta-bench: service stopped: %s\n", qPrintable(stopped));
    std::vector<TrainingRow> trainingRows;
    for (const TrainingTree &tree : trainingTrees) {
        std::fprintf(stderr, "fta-bench: training %s (%zu of %zu)\n", qPrintable(tree.name),
                     trainingRows.size() + 1, trainingTrees.size());
        trainingRows.push_back(measureTraining(tree, settings, analyzer));
        sound = sound && trainingRows.back().failures.isEmpty();
    }
    std::optional<CancelLatency> cancel;
    if (!parser.isSet(noCancelOption)) {
        std::fprintf(stderr, "fta-bench: cancel latency\n");
        // Comes after the stop above and is given the program and the time limit for starting,
        // since `service` is not running at this point.
        cancel = measureCancelLatency(service, settings.serviceProgram, kServiceStartMs);
        sound = sound && cancel->failures.isEmpty();
    }

    const RunInfo run = describeRun(settings.runs, settings.treeDirectory);
    const bool markdown = !parser.isSet(csvOption) && !parser.isSet(jsonOption);
    // --csv wins when both formats are asked for. Only the Markdown report is told the baseline's
    // directory; the other two learn just whether there was one.
    QString report = parser.isSet(csvOption) ? csvReport(rows, settings.baseline())
        : parser.isSet(jsonOption)           ? jsonReport(rows, run, settings.baseline())
                                             : markdownReport(rows, run, baselineDirectory);
    // The extra sections are Markdown text and would break a CSV or JSON document, so those
    // formats hold the main rows alone.
    if (markdown && !truncation.empty())
        report += orderTruncationReport(QLatin1String(kTruncatedTree), truncation);
    if (markdown && cancel)
        report += cancelReport(*cancel);
    if (markdown && !loop.empty())
        report += editorLoopReport(loop, settings.baseline());
    // Without rows of the bench set the main report is not written, and with it go the sections
    // added to it.
    if (!rows.empty())
        output.write(report.toUtf8());
    // In the other formats the training table is not written, although its failures still count
    // towards the exit status.
    if (!trainingRows.empty() && markdown)
        output.write(
            markdownTrainingReport(trainingRows, parser.value(trainingOption), baselineDirectory).toUtf8());
    // 0 when every row and the cancel measurement came out without a failure and the service
    // started, 1 otherwise; 2 is returned earlier, for arguments or files that make a run
    // impossible.
    return sound ? 0 : 1;
}
