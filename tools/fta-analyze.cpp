// Command-line companion of the service: analyses a document or a model and writes the answer as JSON, a
// report, CSV or an HTML page.
#include "faulttreeanalyzer.h"

#include "analysiserror.h"
#include "analysisreport.h"
#include "analysisresult.h"
#include "analysisstats.h"
#include "buildconfig.h"
#include "exitstatus.h"
#include "faulttreedocument.h"
#include "mefreader.h"
#include "mefwriter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr int kProgressAfterMs = 1000;
// At most this many of the document's warnings go to standard error; the report lists more.
constexpr std::size_t kWarningsOnStderr = 20;

// The option --order accepts just these, and the name goes on to the engine as a string. The help
// text and the usage message spell the list out again, so a change here has to be made there too.
const char *const kOrderNames[] = {"first-reach", "shared-first", "reversed", "light-first"};
// How long the progress thread sleeps between two looks at the analyzer. The end of an analysis
// does not wait for it, since the destructor wakes the thread.
constexpr int kProgressEveryMs = 100;

// Serves the error envelopes of fail() alone; answers go through outFile in main. Both may end up
// on the same stdout, so neither may leave text unflushed when the other writes.
void printJson(const QJsonObject &object)
{
    const QByteArray out = QJsonDocument(object).toJson(QJsonDocument::Indented);
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fflush(stdout);
}

// Shows the running stage and the time so far on the terminal, once the analysis has run a second, and
// clears the line before any log line and at the end.
class ProgressLine
{
public:
    // The active pointer is set before the handler is installed, because onMessage uses it without
    // a test. The handler replaced here is the one main installed, so messages passed on still go
    // through the --verbose filter. The thread starts in the body, when the mutex, the condition
    // and the flags it uses already exist.
    explicit ProgressLine(const FaultTreeAnalyzer &analyzer) : analyzer(analyzer)
    {
        active = this;
        previousHandler = qInstallMessageHandler(onMessage);
        thread = std::thread([this] { show(); });
    }
    // The order matters. The flag is set under the mutex, or the thread could test it and fall
    // asleep just before the notification. After join() the thread has cleared its line and no
    // longer touches the members. The active pointer is reset last, since onMessage needs it for
    // as long as it is installed.
    ~ProgressLine()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            finished = true;
        }
        wake.notify_all();
        thread.join();
        qInstallMessageHandler(previousHandler);
        active = nullptr;
    }

private:
    // Runs on its own thread beside the analysis. wait_for gives up the mutex while it sleeps,
    // which is when onMessage can get in; drawing happens with the mutex held, so a log line and
    // the progress text do not mix. A timeout returns false and draws, the finished flag returns
    // true and ends the loop.
    void show()
    {
        QElapsedTimer elapsed;
        elapsed.start();
        std::unique_lock<std::mutex> lock(mutex);
        while (
            !wake.wait_for(lock, std::chrono::milliseconds(kProgressEveryMs), [this] { return finished; })) {
            // The analyzer is asked from this thread while the analysis runs in another, so
            // currentStage() and currentSteps() must allow that. Without a stage nothing is drawn.
            const char *stage = analyzer.currentStage();
            if (elapsed.elapsed() < kProgressAfterMs || !stage)
                continue;
            const auto [done, steps] = analyzer.currentSteps();
            // A step total of 0 means the stage has nothing to count, and the time alone is shown.
            // The carriage return goes back to the first column and the escape sequence erases to
            // the end of the line, so a shorter text leaves no rest of a longer one.
            if (steps > 0)
                std::fprintf(stderr, "\r\033[K%s, %llu of %llu samples, %.1f s", stage,
                             (unsigned long long)done, (unsigned long long)steps,
                             double(elapsed.elapsed()) / 1000.0);
            else
                std::fprintf(stderr, "\r\033[K%s, %.1f s", stage, double(elapsed.elapsed()) / 1000.0);
            std::fflush(stderr);
            shown = true;
        }
        clear();
    }
    // Both callers, show() and onMessage(), hold the mutex, which guards `shown`. The test keeps
    // escape sequences off the terminal when no progress was ever drawn.
    void clear()
    {
        if (!shown)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
    }
    // Qt takes a plain function as handler, so the object is found through `active`. A message may
    // come from whichever thread logs. The progress text is erased first so that the message
    // starts on a clean line, and the next tick draws it again. Code that runs with the mutex held
    // must not log through Qt, as it would wait here for itself.
    static void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        std::lock_guard<std::mutex> guard(active->mutex);
        active->clear();
        active->previousHandler(type, context, message);
    }

    const FaultTreeAnalyzer &analyzer;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    bool shown = false;
    std::thread thread;
    QtMessageHandler previousHandler = nullptr;
    // One object at a time: a second would take over the pointer, and its destructor would reset
    // it while the first still handles messages.
    static ProgressLine *active;
};

ProgressLine *ProgressLine::active = nullptr;

// A model file, not a document: JSON never begins with markup.
bool isModel(const QByteArray &bytes)
{
    // White space at the start is skipped as far as the first 64 bytes reach. trimmed() does not
    // remove a UTF-8 byte order mark, so the mark with "<" directly after it is tested separately.
    // Empty input is no model and takes the path of a document.
    const QByteArray start = bytes.left(64).trimmed();
    return start.startsWith('<') || start.startsWith("\xef\xbb\xbf<");
}

// Without --verbose the engine's log lines are not the engineer's business.
bool verboseLog = false;
// Set when main installs onLogMessage, which passes messages to it without a test for null.
QtMessageHandler defaultHandler = nullptr;

void onLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A fatal message passes even without --verbose: Qt ends the program after it, and the reason
    // would be lost.
    if (verboseLog || type == QtFatalMsg)
        defaultHandler(type, context, message);
}

// Where an answer or a failure goes: the format, and whether standard output holds the answer.
struct Output {
    // Both are set from the options in main and read by fail(): with --output or another format,
    // standard output carries no JSON after a failure.
    QString format = QStringLiteral("json");
    bool toStdout = true;
};

void say(const QString &message)
{
    std::fprintf(stderr, "fta-analyze: %s\n", qPrintable(message));
}

// A failure told on standard error with its reason and, where a script reads the JSON answer on standard
// output, as the error envelope there too.
int fail(const Output &output, int status, const QString &message, const QString &envelope = QString())
{
    // A usage error gets no envelope, as no analysis was begun. `envelope` lets the JSON text
    // differ from the message, which may name the file or a position; left empty, the message
    // serves for both. The status is returned so that main can end with "return fail(...)".
    say(message);
    if (status != kExitUsage && output.format == QLatin1String("json") && output.toStdout)
        printJson({{QStringLiteral("error"), envelope.isEmpty() ? message : envelope}});
    return status;
}

// Line and column (from 1) of a byte offset.
QString linePosition(const QByteArray &bytes, int offset)
{
    const QByteArray before = bytes.left(offset);
    const int line = int(before.count('\n')) + 1;
    const int column = int(before.size() - (before.lastIndexOf('\n') + 1)) + 1;
    return QStringLiteral("%1:%2").arg(line).arg(column);
}

// Shown by --help and read by nothing else, so the ranges and defaults in it have to be kept in
// step with the engine by hand. main converts it with fromLatin1, so a UTF-8 character beyond
// ASCII would come out as several.
const char *const kOptionKeys = R"(

Keys of --options (all optional; the request's "options" object):
  cutSets         "all" (default), "none" (probabilities and importance only), "prime" (prime implicants)
  maxOrder        integer >= 1: list only sets of at most this many events
  minProbability  number in [0, 1]: list only sets at least this probable
  maxSets         integer >= 1: list at most this many sets, the heaviest
  measures        "standard" (default) or "all" (adds risk achievement and risk reduction worth)
  uncertainty     {"samples": N, "seed": S, "quantiles": [q, ...], "bins": B}, each key optional
                  (defaults 10000, 1, [0.05, 0.5, 0.95], 20): samples the events' distributions
  strict          true: refuse a document that lenient reading would have to repair
)";

} // namespace

// Works in stages, each of which can end the run: options checked, inputs read, outputs opened, a
// model turned into a document, the document checked, analysed and answered, then timings and
// failures told. Apart from the text of --options, the options are checked before any output is
// opened, so a mistyped command does not empty an existing file.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fta-analyze"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MARNOCK_APP_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Reads a fault-tree document from FILE or standard input, or a model in the Open-PSA Model "
            "Exchange\n"
            "Format from one or more files, and writes the analysis: as JSON (the service's answer), as a\n"
            "report, or one list as CSV; --report adds an HTML page with charts.\n"
            "Errors and the warnings of lenient reading go to standard error. On a terminal, an analysis "
            "that\n"
            "runs longer than a second shows its stage and time there.\n"
            "Exit status: 0 for an answer, 1 for an error, 2 for a usage error, 3 when the tree is too "
            "large\n"
            "for this machine or for its options (\"Too many nodes.\", \"Out of memory.\").")
        + QString::fromLatin1(kOptionKeys));
    const QCommandLineOption optionsOption(
        QStringLiteral("options"),
        QStringLiteral("Analysis options, as the request's \"options\" object (it replaces one the document "
                       "holds), e.g. '{\"cutSets\": \"none\"}'; the keys are listed above."),
        QStringLiteral("JSON"));
    const QCommandLineOption outputOption(
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("Writes the answer to FILE instead of standard output."), QStringLiteral("FILE"));
    const QCommandLineOption formatOption(
        QStringLiteral("format"),
        QStringLiteral("json (default: the service's answer), text (a report to read) or csv (one list, "
                       "see --list)."),
        QStringLiteral("FORMAT"));
    const QCommandLineOption listOption(
        QStringLiteral("list"),
        QStringLiteral("With --format csv: cutsets, importance, probabilities or uncertainty."),
        QStringLiteral("LIST"));
    const QCommandLineOption reportOption(
        QStringLiteral("report"),
        QStringLiteral("Also writes the report with its charts as one self-contained HTML page."),
        QStringLiteral("FILE"));
    const QCommandLineOption rowsOption(
        QStringLiteral("rows"),
        QStringLiteral("The most cut sets and events each table of a report shows (default 20)."),
        QStringLiteral("N"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Shows the engine's log lines on standard error."));
    const QCommandLineOption statsOption(
        QStringLiteral("stats"),
        QStringLiteral("Adds timings on standard error, and each try at encoding the top event."));
    const QCommandLineOption orderOption(
        QStringLiteral("order"),
        QStringLiteral("Where the variable order may be chosen, encodes in this one alone (first-reach, "
                       "shared-first, reversed, light-first), for measurements."),
        QStringLiteral("NAME"));
    const QCommandLineOption topOption(
        QStringLiteral("top"),
        QStringLiteral("The model's top gate, where several gates have no parent (models only)."),
        QStringLiteral("NAME"));
    const QCommandLineOption missionTimeOption(
        QStringLiteral("mission-time"),
        QStringLiteral(
            "The time at which the model's probabilities are evaluated (default 8760; models only)."),
        QStringLiteral("T"));
    const QCommandLineOption houseEventsOption(
        QStringLiteral("house-events"),
        QStringLiteral("How a model's house events are read: \"constants\" (default), folded into the gates, "
                       "or \"events\", kept as events of probability 1 or 0."),
        QStringLiteral("HOW"));
    const QCommandLineOption toMefOption(
        QStringLiteral("to-mef"), QStringLiteral("Prints the document as a model instead of analysing it."));
    const QCommandLineOption toJsonOption(
        QStringLiteral("to-json"), QStringLiteral("Prints the model as a document instead of analysing it."));
    parser.addOptions({outputOption, formatOption, listOption, reportOption, rowsOption, optionsOption,
                       verboseOption, statsOption, orderOption, topOption, missionTimeOption,
                       houseEventsOption, toMefOption, toJsonOption});
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("The document, or the model's files; standard input without one."),
        QStringLiteral("[FILE...]"));
    Output output;
    const auto usage = [&output](const QString &message) { return fail(output, kExitUsage, message); };
    // parse() only reports an error, where process() would end the program itself with status 1,
    // the status of a failed analysis here. In return --help and --version have to be handled by
    // hand below.
    if (!parser.parse(app.arguments()))
        return usage(parser.errorText() + QStringLiteral(" (see fta-analyze --help)"));
    // Comes before the checks of the option values, so help is shown even beside a wrong --format
    // or --rows.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("fta-analyze %s\n", MARNOCK_APP_VERSION);
        return 0;
    }
    // The flag is set before the handler is installed, so the first message is already judged by
    // it.
    verboseLog = parser.isSet(verboseOption);
    defaultHandler = qInstallMessageHandler(onLogMessage);

    const QStringList files = parser.positionalArguments();
    const bool printStats = parser.isSet(statsOption);
    const bool toMef = parser.isSet(toMefOption);
    const bool toJson = parser.isSet(toJsonOption);
    output.toStdout = !parser.isSet(outputOption);
    if (parser.isSet(formatOption))
        output.format = parser.value(formatOption);
    if (output.format != QLatin1String("json") && output.format != QLatin1String("text")
        && output.format != QLatin1String("csv"))
        return usage(QStringLiteral("--format: no format \"%1\"; one of json, text, csv").arg(output.format));
    std::optional<CsvList> csvList;
    // --list and --format csv require each other. After these checks csvList holds a value exactly
    // when the format is csv, and the render step below relies on that when it dereferences it.
    if (parser.isSet(listOption)) {
        csvList = csvListNamed(parser.value(listOption));
        if (!csvList)
            return usage(QStringLiteral("--list: no list \"%1\"; one of cutsets, importance, probabilities, "
                                        "uncertainty")
                             .arg(parser.value(listOption)));
        if (output.format != QLatin1String("csv"))
            return usage(QStringLiteral("--list: only with --format csv"));
    } else if (output.format == QLatin1String("csv")) {
        return usage(QStringLiteral("--format csv: --list names the list to write"));
    }
    ReportLimits limits;
    if (parser.isSet(rowsOption)) {
        bool ok = false;
        limits.rows = parser.value(rowsOption).toInt(&ok);
        // 0 is allowed: a report then keeps its counts and sums but leaves out the tables of sets
        // and events.
        if (!ok || limits.rows < 0)
            return usage(
                QStringLiteral("--rows: \"%1\" is not a whole number >= 0").arg(parser.value(rowsOption)));
    }
    if (parser.isSet(orderOption)) {
        const QString order = parser.value(orderOption);
        // Checked here so that a misspelt name ends as a usage error before any input is read.
        if (std::none_of(std::begin(kOrderNames), std::end(kOrderNames),
                         [&order](const char *name) { return order == QLatin1String(name); }))
            return usage(
                QStringLiteral("--order: no order \"%1\"; one of first-reach, shared-first, reversed, "
                               "light-first")
                    .arg(order));
    }
    if (toMef && toJson)
        return usage(QStringLiteral("--to-mef and --to-json: one conversion at a time"));
    if ((toMef || toJson)
        && (parser.isSet(reportOption) || parser.isSet(formatOption) || parser.isSet(optionsOption)))
        return usage(QStringLiteral("--%1 converts; --format, --report and --options are for an analysis")
                         .arg(toMef ? QStringLiteral("to-mef") : QStringLiteral("to-json")));
    MefReadOptions modelOptions;
    if (parser.isSet(topOption))
        modelOptions.top = parser.value(topOption);
    if (parser.isSet(missionTimeOption)) {
        bool ok = false;
        modelOptions.missionTime = parser.value(missionTimeOption).toDouble(&ok);
        if (!ok || !(modelOptions.missionTime >= 0) || !std::isfinite(modelOptions.missionTime))
            return usage(QStringLiteral("--mission-time: \"%1\" is not a time >= 0")
                             .arg(parser.value(missionTimeOption)));
    }
    if (parser.isSet(houseEventsOption)) {
        const QString how = parser.value(houseEventsOption);
        if (how != QLatin1String("events") && how != QLatin1String("constants"))
            return usage(
                QStringLiteral("--house-events: no reading \"%1\"; one of constants, events").arg(how));
        modelOptions.houseEventsAsEvents = how == QLatin1String("events");
    }

    // Every file is read before anything is analysed; several files make one model.
    QList<MefSource> sources;
    for (const QString &name : files) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            return usage(QStringLiteral("cannot read %1: %2").arg(name, file.errorString()));
        sources.append(MefSource {name, file.readAll()});
        // readAll returns what it got and reports no failure of its own, so the error is asked for
        // afterwards; otherwise a file read in part would be analysed as a whole one.
        if (file.error() != QFileDevice::NoError)
            return usage(QStringLiteral("cannot read %1: %2").arg(name, file.errorString()));
    }
    if (files.isEmpty()) {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return usage(QStringLiteral("cannot read standard input: %1").arg(input.errorString()));
        sources.append(MefSource {QString(), input.readAll()});
    }
    const QString source
        = files.isEmpty() ? QStringLiteral("standard input") : files.join(QStringLiteral(", "));
    const QString firstName = files.isEmpty() ? QStringLiteral("standard input") : files.first();
    // The list is not empty here, since standard input was added when no file was named. The first
    // source decides between model and document, and with several files the loop below requires
    // every one to be a model.
    const bool model = isModel(sources.first().bytes);
    if (sources.size() > 1) {
        for (const MefSource &file : sources) {
            if (!isModel(file.bytes))
                return usage(QStringLiteral("%1 is not a model in the Open-PSA format; only a model comes in "
                                            "several files")
                                 .arg(file.name));
        }
    }
    if (toJson && !model)
        return usage(QStringLiteral("--to-json: %1 is a document already, not a model").arg(firstName));
    if (!model) {
        if (parser.isSet(topOption))
            return usage(
                QStringLiteral("--top: %1 is a document, whose top is the one gate without a parent; "
                               "only a model's top gate is named")
                    .arg(firstName));
        if (parser.isSet(missionTimeOption))
            return usage(
                QStringLiteral("--mission-time: %1 is a document, whose probabilities are given; only "
                               "a model's are evaluated at a time")
                    .arg(firstName));
    }

    // Opened after all inputs are read, so that --output or --report may name an input file
    // without emptying it first, and before the analysis, so that a path that cannot be written is
    // reported before the long work.
    QFile outFile;
    if (!output.toStdout) {
        outFile.setFileName(parser.value(outputOption));
        if (!outFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return usage(
                QStringLiteral("cannot write %1: %2").arg(outFile.fileName(), outFile.errorString()));
    } else if (!outFile.open(stdout, QIODevice::WriteOnly)) {
        return usage(QStringLiteral("cannot write standard output: %1").arg(outFile.errorString()));
    }
    QFile reportFile;
    if (parser.isSet(reportOption)) {
        reportFile.setFileName(parser.value(reportOption));
        if (!reportFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return usage(
                QStringLiteral("cannot write %1: %2").arg(reportFile.fileName(), reportFile.errorString()));
    }

    if (toMef) {
        const MefExport exported = writeMef(sources.first().bytes);
        if (!exported.ok)
            return fail(output, kExitError, QStringLiteral("%1: %2").arg(firstName, exported.error),
                        exported.error);
        outFile.write(exported.xml);
        return 0;
    }
    QByteArray document;
    std::optional<double> missionTime;
    if (model) {
        const MefImport imported = readMef(sources, modelOptions);
        if (!imported.ok)
            return fail(output, kExitError, imported.error);
        for (const MefWarning &warning : imported.warnings)
            say(QStringLiteral("%1%2%3: %4")
                    .arg(warning.file, warning.file.isEmpty() ? QStringLiteral("line ") : QStringLiteral(":"))
                    .arg(warning.line)
                    .arg(warning.message));
        if (toJson) {
            outFile.write(imported.json(0, false) + '\n');
            return 0;
        }
        // From here on a model is a document as well: the checks, the description and the analysis
        // below work on these bytes whichever way they came. The mission time stays unset for a
        // document, and the text report then leaves out its line.
        document = imported.json(0, false);
        missionTime = modelOptions.missionTime;
    } else {
        document = sources.first().bytes;
    }

    // The document as the engine will read it, for the reasons an analysis could only state without place.
    QJsonParseError parseError;
    // A JSON parser refuses invalid UTF-8. The way through QString puts replacement characters in
    // place of bad bytes, the same change documentText gets below, so this check and the analysis
    // see the same text.
    const QJsonDocument parsed = QJsonDocument::fromJson(
        document.isValidUtf8() ? document : QString::fromUtf8(document).toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(output, kExitError,
                    QStringLiteral("%1:%2: not JSON: %3")
                        .arg(firstName, linePosition(document, parseError.offset), parseError.errorString()),
                    QStringLiteral("Analysis failed: JSON parsing failed: ") + parseError.errorString());
    const DocumentArrays arrays = documentArrays(parsed);
    if (arrays.nodes.isEmpty()) {
        // Picks between two reasons: a "nodes" key or a \"data\" text is there but yields no
        // nodes, or neither is there at all.
        const bool wrapped = parsed.object().value(QStringLiteral("data")).isString();
        return fail(output, kExitError,
                    QStringLiteral("%1: not a fault-tree document: %2")
                        .arg(firstName,
                             parsed.object().contains(QStringLiteral("nodes")) || wrapped
                                 ? QStringLiteral("it holds no nodes")
                                 : QStringLiteral("no \"nodes\" array (nor a \"data\" text holding one)")),
                    QStringLiteral("Analysis failed: Fault tree contains no nodes."));
    }
    FaultTreeDocument tree;
    tree.parse(arrays);
    const FaultTreeNode *top = nullptr;
    // When the search throws, `top` stays null. The description is then made without the check for
    // nodes outside the top's tree, and the run goes on to the analysis, whose error is reported
    // at the end.
    try {
        top = tree.findTopEvent();
    } catch (const AnalysisError &) {
        // The analysis says so.
    }
    ReportModel description = describeModel(tree, top, source);
    description.missionTime = missionTime;
    // The remainder comes from warningCount: of 27 warnings 20 are printed, followed by "and 7
    // more".
    for (std::size_t i = 0; i < description.warnings.size() && i < kWarningsOnStderr; ++i)
        say(QStringLiteral("warning: %1").arg(description.warnings[i]));
    if (description.warningCount > kWarningsOnStderr)
        say(QStringLiteral("warning: ... and %1 more").arg(description.warningCount - kWarningsOnStderr));

    QString documentText = QString::fromUtf8(document);
    if (parser.isSet(optionsOption)) {
        // Any JSON value: the engine says what is wrong with one that is not an options object.
        const QByteArray optionsText = parser.value(optionsOption).toUtf8();
        QJsonParseError error;
        // The brackets make any JSON value, a bare number or string included, the single element
        // of an array, and show up two values such as "1, 2" by the array's size. They also shift
        // error offsets by one, which the message takes back; the clamp keeps the position between
        // 1 and one past the end, so 1 to 5 for a text of four bytes.
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + optionsText + ']', &error);
        if (error.error != QJsonParseError::NoError || wrapped.array().size() != 1) {
            const QString reason = error.error != QJsonParseError::NoError
                ? QStringLiteral("%1 at character %2")
                      .arg(error.errorString())
                      .arg(std::clamp(error.offset - 1, 1, int(optionsText.size()) + 1))
                : QStringLiteral("more than one value");
            return fail(output, kExitError, QStringLiteral("--options: not JSON: %1").arg(reason),
                        QStringLiteral("Invalid analysis option: options: not JSON: %1").arg(reason));
        }
        // The options are put into the document's own text, so both ways of calling the analyzer
        // below receive them without a further argument.
        documentText = QString::fromUtf8(documentWithOptions(documentText.toUtf8(), wrapped.array().at(0)));
    }

    FaultTreeAnalyzer analyzer;
    analyzer.keepNoAnalyses();
    if (parser.isSet(orderOption)) {
        // The current limits are read, changed in one field and set again, so the others keep
        // their values.
        AnalysisLimits analysisLimits = analyzer.limits();
        analysisLimits.onlyOrder = parser.value(orderOption).toStdString();
        analyzer.setLimits(analysisLimits);
    }
    // The render step returns nothing, so a list the result does not hold is carried out through
    // this flag and reported after the analysis.
    bool listMissing = false;
    // Handed to analyzeWith, which calls it with the result. The answer and the HTML page are
    // written from the same result in one call, so --report costs no second analysis. It captures
    // by reference and must not outlive main's locals.
    const auto render = [&](const AnalysisResult &result) {
        const AnalysisStats &stats = analyzer.lastStats();
        if (output.format == QLatin1String("text"))
            writeTextReport(outFile, result, description, &stats, limits);
        else if (output.format == QLatin1String("csv"))
            listMissing = !writeCsv(outFile, result, *csvList);
        else
            outFile.write(toIndentedJson(result, 0) + '\n');
        if (reportFile.isOpen())
            writeHtmlReport(reportFile, result, description, &stats, limits);
    };
    // The plain JSON answer is written as the service writes it; every other form streams from the result.
    const bool plainJson = output.format == QLatin1String("json") && !reportFile.isOpen();
    // Both branches have to return the same type, AnalysisText, as the lambda's return type is
    // deduced. Asking for --report moves even the JSON answer to the first branch, because the
    // page needs the result itself and not its text. A failure in the second branch writes
    // nothing; its reason is told at the end of main.
    const auto analyze = [&] {
        if (!plainJson)
            return analyzer.analyzeWith(documentText.toUtf8(), render);
        AnalysisText text = analyzer.analyzeToJson(documentText, 0);
        if (text.ok)
            outFile.write(text.json + '\n');
        return text;
    };
    AnalysisText text;
    // The inner scope ends the progress thread and erases its line before anything below writes to
    // standard error. When standard error is redirected, no thread is started and no escape
    // sequences reach the file.
    if (isatty(STDERR_FILENO)) {
        ProgressLine progress(analyzer);
        text = analyze();
    } else {
        text = analyze();
    }
    // Closing flushes the answer before fail() may print to the same standard output. A QFile
    // opened on an existing FILE handle leaves that handle open, so printJson can still write to
    // it.
    outFile.close();
    reportFile.close();
    // The note goes to standard error, which keeps the answer readable by a script. 17 significant
    // digits identify a double exactly. A maxOrder of 0 is shown as "none"; the temporary string
    // behind c_str() lives until fprintf returns.
    if (text.ok && analyzer.lastStats().bounded) {
        const AnalysisStats &s = analyzer.lastStats();
        std::fprintf(stderr,
                     "bounded answer: the top probability lies in [%.17g, %.17g]; cut-offs maxOrder %s, "
                     "minProbability %.17g\n",
                     s.lowerBound, s.upperBound, s.maxOrder > 0 ? std::to_string(s.maxOrder).c_str() : "none",
                     s.minProbability);
    }
    // Printed before a failure is reported, so a run that ended early still shows its times and
    // its tries at encoding.
    if (printStats) {
        const AnalysisStats &s = analyzer.lastStats();
        std::fprintf(
            stderr,
            "read %.1f ms, encode %.1f ms, cut sets %.1f ms, structural %.1f ms, event probabilities "
            "%.1f ms, probability %.1f ms, criticality %.1f ms, fussell-vesely %.1f ms, risk worth "
            "%.1f ms, uncertainty %.1f ms, json %.1f ms, total %.1f ms; top diagram %lld nodes (%s order), "
            "node table %lld, "
            "%llu sets, %lld bytes\n",
            s.readMs, s.encodeMs, s.cutSetsMs, s.structuralMs, s.eventProbabilitiesMs, s.probabilityMs,
            s.criticalityMs, s.fussellVeselyMs, s.riskWorthMs, s.uncertaintyMs, s.writeMs, s.totalMs,
            (long long)s.topBddNodes, *s.variableOrder ? s.variableOrder : "no", (long long)s.nodeTable,
            (unsigned long long)s.sets, (long long)s.jsonBytes);
        if (s.documentGates > 0)
            std::fprintf(stderr,
                         "  graph: %d gates of the document, %d equal to another, %d joined to a parent, %d "
                         "pairs factored, %d modules; %d nodes\n",
                         s.documentGates, s.mergedGates, s.coalescedGates, s.factoredPairs, s.modules,
                         s.graphNodes);
        for (const EncodingAttempt &a : s.attempts) {
            // Indexed by a.outcome, so the texts must stay in the order of that enum's values, and
            // a new outcome needs a text here. An entry for modules has a line of its own form and
            // skips the rest of the loop.
            static const char *const outcomes[] = {"finished", "over budget", "too many nodes"};
            if (a.kind == EncodingAttempt::Modules) {
                std::fprintf(stderr, "  modules: %d ordered, work %llu, %.1f ms\n", a.modules,
                             (unsigned long long)a.work, a.ms);
                continue;
            }
            std::fprintf(stderr, "  order %s, round %d, budget %llu: work %llu, %s", a.name(), a.round,
                         (unsigned long long)a.budget, (unsigned long long)a.work, outcomes[a.outcome]);
            // A finished try tells the size of its diagram; one that was stopped tells how many
            // gates it got through, if any.
            if (a.outcome == EncodingAttempt::Finished)
                std::fprintf(stderr, ", %lld nodes", (long long)a.nodes);
            else if (a.gates > 0)
                std::fprintf(stderr, ", %d gates finished", a.gates);
            std::fprintf(stderr, ", %.1f ms%s\n", a.ms, a.taken ? ", taken" : "");
        }
    }
    // Reported only now, with the outputs closed and the timings printed. The status is 3 when the
    // tree outgrew its tables and 1 otherwise, whatever the message says.
    if (!text.ok)
        return fail(output, failedAnalysisStatus(text), text.error);
    // The analysis itself succeeded, but no list was written. This can happen with --format csv
    // alone, so fail() prints no JSON envelope and the message goes to standard error only.
    if (listMissing)
        return fail(output, kExitError,
                    QStringLiteral("--list uncertainty: the analysis sampled no uncertainty; ask for it with "
                                   "--options '{\"uncertainty\": {}}'"));
    return 0;
}
