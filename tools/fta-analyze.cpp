// Command-line companion of the service: analyses one document and prints the result map as JSON.
#include "faulttreeanalyzer.h"

#include "analysisstats.h"
#include "mefreader.h"
#include "mefwriter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr int kProgressAfterMs = 1000;
constexpr int kProgressEveryMs = 100;

// The analysis ended because the tree outgrew the node table or its cut-set family did: a clean end that
// scripts (the benchmark among them) tell apart from a failure without reading the text.
constexpr int kExitOutgrown = 3;

void printJson(const QJsonObject &object)
{
    const QByteArray out = QJsonDocument(object).toJson(QJsonDocument::Indented);
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fflush(stdout);
}

// Puts `options` into the object that holds the document's nodes and edges, inside the "data" text when
// the document comes in that envelope. A document that cannot be read is left as it is: the analysis then
// reports why.
QString withOptions(const QString &document, const QJsonValue &options)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(document.toUtf8());
    if (!parsed.isObject())
        return document;
    QJsonObject top = parsed.object();
    const QJsonValue data = top.value(QStringLiteral("data"));
    if (data.isString()) {
        QJsonParseError error;
        const QJsonDocument inner = QJsonDocument::fromJson(data.toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !inner.isObject())
            return document;
        QJsonObject object = inner.object();
        object.insert(QStringLiteral("options"), options);
        top.insert(QStringLiteral("data"),
                   QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    } else if (top.contains(QStringLiteral("nodes"))) {
        top.insert(QStringLiteral("options"), options);
    } else {
        return document;
    }
    return QString::fromUtf8(QJsonDocument(top).toJson(QJsonDocument::Compact));
}

// Shows the running stage and the time so far on the terminal, once the analysis has run a second, and
// clears the line before any log line and at the end.
class ProgressLine
{
public:
    explicit ProgressLine(const FaultTreeAnalyzer &analyzer) : analyzer(analyzer)
    {
        active = this;
        previousHandler = qInstallMessageHandler(onMessage);
        thread = std::thread([this] { show(); });
    }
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
    void show()
    {
        QElapsedTimer elapsed;
        elapsed.start();
        std::unique_lock<std::mutex> lock(mutex);
        while (
            !wake.wait_for(lock, std::chrono::milliseconds(kProgressEveryMs), [this] { return finished; })) {
            const char *stage = analyzer.currentStage();
            if (elapsed.elapsed() < kProgressAfterMs || !stage)
                continue;
            const auto [done, steps] = analyzer.currentSteps();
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
    void clear()
    {
        if (!shown)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
    }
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
    static ProgressLine *active;
};

ProgressLine *ProgressLine::active = nullptr;

// A model file, not a document: JSON never begins with markup.
bool isModel(const QByteArray &bytes)
{
    const QByteArray start = bytes.left(64).trimmed();
    return start.startsWith('<') || start.startsWith("\xef\xbb\xbf<");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reads a fault-tree document from FILE or standard input, or a model in the Open-PSA Model Exchange\n"
        "Format from one or more files, and prints the analysis as JSON.\n"
        "On a terminal, an analysis that runs longer than a second shows its stage and time there.\n"
        "Exit status: 0 for an answer, 1 for an error, 2 for a usage error, 3 when the tree is too large\n"
        "for this machine or for its options (\"Too many nodes.\", \"Out of memory.\")."));
    const QCommandLineOption optionsOption(
        QStringLiteral("options"),
        QStringLiteral("Analysis options, as the request's \"options\" object (it replaces one the document "
                       "holds), e.g. '{\"cutSets\": \"none\"}'."),
        QStringLiteral("JSON"));
    const QCommandLineOption statsOption(
        QStringLiteral("stats"),
        QStringLiteral("Adds timings on standard error, and each try at encoding the top event."));
    const QCommandLineOption orderOption(
        QStringLiteral("order"),
        QStringLiteral("Where the variable order may be chosen, encodes in this one alone (first-reach, "
                       "shared-first, reversed, light-first), for measurements."),
        QStringLiteral("NAME"));
    const QCommandLineOption topOption(
        QStringLiteral("top"), QStringLiteral("The model's top gate, where several gates have no parent."),
        QStringLiteral("NAME"));
    const QCommandLineOption missionTimeOption(
        QStringLiteral("mission-time"),
        QStringLiteral("The time at which the model's probabilities are evaluated (default 8760)."),
        QStringLiteral("T"));
    const QCommandLineOption toMefOption(
        QStringLiteral("to-mef"), QStringLiteral("Prints the document as a model instead of analysing it."));
    const QCommandLineOption toJsonOption(
        QStringLiteral("to-json"), QStringLiteral("Prints the model as a document instead of analysing it."));
    parser.addOptions(
        {optionsOption, statsOption, orderOption, topOption, missionTimeOption, toMefOption, toJsonOption});
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("The document, or the model's files; standard input without one."),
        QStringLiteral("[FILE...]"));
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "fta-analyze: %s\n\n%s", qPrintable(parser.errorText()),
                     qPrintable(parser.helpText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    const auto usage = [&parser] {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    };
    const QStringList files = parser.positionalArguments();
    const bool printStats = parser.isSet(statsOption);
    const bool hasOptions = parser.isSet(optionsOption);
    const QString optionsText = parser.value(optionsOption);
    const bool toMef = parser.isSet(toMefOption);
    const bool toJson = parser.isSet(toJsonOption);
    MefReadOptions modelOptions;
    if (parser.isSet(topOption))
        modelOptions.top = parser.value(topOption);
    if (parser.isSet(missionTimeOption)) {
        bool ok = false;
        modelOptions.missionTime = parser.value(missionTimeOption).toDouble(&ok);
        if (!ok || !(modelOptions.missionTime >= 0) || !std::isfinite(modelOptions.missionTime))
            return usage();
    }
    // Several files make one model.
    QList<MefSource> sources;
    if (files.size() > 1 || (toJson && !files.isEmpty())) {
        for (const QString &name : files) {
            QFile file(name);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "fta-analyze: cannot read %s\n", qPrintable(name));
                return 2;
            }
            sources.append(MefSource {name, file.readAll()});
        }
        if (sources.isEmpty() || toMef || !isModel(sources.first().bytes))
            return usage();
    }
    QFile input;
    bool opened;
    if (files.size() == 1) {
        input.setFileName(files.at(0));
        opened = input.open(QIODevice::ReadOnly);
    } else {
        opened = input.open(stdin, QIODevice::ReadOnly);
    }
    if (sources.isEmpty() && !opened) {
        std::fprintf(stderr, "fta-analyze: cannot read %s\n", qPrintable(input.fileName()));
        return 2;
    }
    const QByteArray bytes = sources.isEmpty() ? input.readAll() : QByteArray();
    if (toMef) {
        const MefExport model = writeMef(bytes);
        if (!model.ok) {
            printJson({{QStringLiteral("error"), model.error}});
            return 1;
        }
        std::fwrite(model.xml.constData(), 1, std::size_t(model.xml.size()), stdout);
        return 0;
    }
    if (sources.isEmpty() && isModel(bytes))
        sources.append(MefSource {files.value(0), bytes});
    if (toJson && sources.isEmpty())
        return usage();
    QString document;
    if (!sources.isEmpty()) {
        const MefImport model = readMef(sources, modelOptions);
        if (!model.ok) {
            printJson({{QStringLiteral("error"), model.error}});
            return 1;
        }
        for (const MefWarning &warning : model.warnings)
            std::fprintf(stderr, "fta-analyze: %s%s%d: %s\n", qPrintable(warning.file),
                         warning.file.isEmpty() ? "line " : ":", warning.line, qPrintable(warning.message));
        if (toJson) {
            const QByteArray out = model.json(0, false) + '\n';
            std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
            return 0;
        }
        document = QString::fromUtf8(model.json(0, false));
    } else {
        document = QString::fromUtf8(bytes);
    }
    if (hasOptions) {
        // Any JSON value: the engine says what is wrong with one that is not an options object.
        QJsonParseError error;
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + optionsText.toUtf8() + ']', &error);
        if (error.error != QJsonParseError::NoError || wrapped.array().size() != 1) {
            printJson({{QStringLiteral("error"), QStringLiteral("Invalid analysis option: options")}});
            return 1;
        }
        document = withOptions(document, wrapped.array().at(0));
    }

    FaultTreeAnalyzer analyzer;
    if (parser.isSet(orderOption)) {
        AnalysisLimits limits = analyzer.limits();
        limits.onlyOrder = parser.value(orderOption).toStdString();
        analyzer.setLimits(limits);
    }
    AnalysisText text;
    if (isatty(STDERR_FILENO)) {
        ProgressLine progress(analyzer);
        text = analyzer.analyzeToJson(document, 0);
    } else {
        text = analyzer.analyzeToJson(document, 0);
    }
    if (text.ok) {
        const QByteArray out = text.json + '\n';
        std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
        std::fflush(stdout);
    } else {
        printJson({{QStringLiteral("error"), text.error}});
    }
    if (text.ok && analyzer.lastStats().bounded) {
        const AnalysisStats &s = analyzer.lastStats();
        std::fprintf(stderr,
                     "bounded answer: the top probability lies in [%.17g, %.17g]; cut-offs maxOrder %s, "
                     "minProbability %.17g\n",
                     s.lowerBound, s.upperBound, s.maxOrder > 0 ? std::to_string(s.maxOrder).c_str() : "none",
                     s.minProbability);
    }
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
            static const char *const outcomes[] = {"finished", "over budget", "too many nodes"};
            if (std::strcmp(a.order, "modules") == 0) {
                std::fprintf(stderr, "  modules: %d ordered, work %llu, %.1f ms\n", a.modules,
                             (unsigned long long)a.work, a.ms);
                continue;
            }
            std::fprintf(stderr, "  order %s, round %d, budget %llu: work %llu, %s", a.order, a.round,
                         (unsigned long long)a.budget, (unsigned long long)a.work, outcomes[a.outcome]);
            if (a.outcome == EncodingAttempt::Finished)
                std::fprintf(stderr, ", %lld nodes", (long long)a.nodes);
            std::fprintf(stderr, ", %.1f ms%s\n", a.ms, a.taken ? ", taken" : "");
        }
    }
    if (text.ok)
        return 0;
    return text.outgrown ? kExitOutgrown : 1;
}
