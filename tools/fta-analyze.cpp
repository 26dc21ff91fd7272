// Command-line companion of the service: analyses one document and prints the result map as JSON.
#include "faulttreeanalyzer.h"

#include "analysisstats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

constexpr int kProgressAfterMs = 1000;
constexpr int kProgressEveryMs = 100;

const char kUsage[]
    = "usage: fta-analyze [--stats] [--options JSON] [--order NAME] [FILE]\n"
      "Reads a fault-tree document from FILE or standard input and prints the analysis as JSON.\n"
      "  --options JSON  analysis options, as the request's \"options\" object (it replaces one the\n"
      "                  document holds), e.g. '{\"cutSets\": \"none\"}'\n"
      "  --stats         adds timings on standard error, and each try at encoding the top event\n"
      "  --order NAME    where the variable order may be chosen, encodes in this one alone\n"
      "                  (first-reach, shared-first, reversed, light-first), for measurements\n"
      "On a terminal, an analysis that runs longer than a second shows its stage and time there.\n";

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    bool printStats = false;
    bool hasOptions = false;
    QString optionsText;
    QString onlyOrder;
    QStringList files;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--stats")) {
            printStats = true;
        } else if (argument == QLatin1String("--options") && i + 1 < arguments.size()) {
            hasOptions = true;
            optionsText = arguments.at(++i);
        } else if (argument == QLatin1String("--order") && i + 1 < arguments.size()) {
            onlyOrder = arguments.at(++i);
        } else if (argument.startsWith(QLatin1String("--options="))) {
            hasOptions = true;
            optionsText = argument.mid(10);
        } else if (argument.startsWith(QLatin1String("--"))) {
            files = QStringList {argument, argument};
            break;
        } else {
            files.append(argument);
        }
    }
    if (files.size() > 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    QFile input;
    bool opened;
    if (files.size() == 1) {
        input.setFileName(files.at(0));
        opened = input.open(QIODevice::ReadOnly);
    } else {
        opened = input.open(stdin, QIODevice::ReadOnly);
    }
    if (!opened) {
        std::fprintf(stderr, "fta-analyze: cannot read %s\n", qPrintable(input.fileName()));
        return 2;
    }
    QString document = QString::fromUtf8(input.readAll());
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
    if (!onlyOrder.isEmpty()) {
        AnalysisLimits limits = analyzer.limits();
        limits.onlyOrder = onlyOrder.toStdString();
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
    if (printStats) {
        const AnalysisStats &s = analyzer.lastStats();
        std::fprintf(
            stderr,
            "read %.1f ms, encode %.1f ms, cut sets %.1f ms, structural %.1f ms, event probabilities "
            "%.1f ms, probability %.1f ms, criticality %.1f ms, fussell-vesely %.1f ms, risk worth "
            "%.1f ms, json %.1f ms, total %.1f ms; top diagram %lld nodes (%s order), node table %lld, "
            "%llu sets, %lld bytes\n",
            s.readMs, s.encodeMs, s.cutSetsMs, s.structuralMs, s.eventProbabilitiesMs, s.probabilityMs,
            s.criticalityMs, s.fussellVeselyMs, s.riskWorthMs, s.writeMs, s.totalMs, (long long)s.topBddNodes,
            *s.variableOrder ? s.variableOrder : "no", (long long)s.nodeTable, (unsigned long long)s.sets,
            (long long)s.jsonBytes);
        if (s.documentGates > 0)
            std::fprintf(stderr,
                         "  graph: %d gates of the document, %d equal to another, %d joined to a parent, %d "
                         "pairs factored, %d modules; %d nodes\n",
                         s.documentGates, s.mergedGates, s.coalescedGates, s.factoredPairs, s.modules,
                         s.graphNodes);
        for (const EncodingAttempt &a : s.attempts) {
            static const char *const outcomes[] = {"finished", "over budget", "too many nodes"};
            std::fprintf(stderr, "  order %s, round %d, budget %llu: work %llu, %s", a.order, a.round,
                         (unsigned long long)a.budget, (unsigned long long)a.work, outcomes[a.outcome]);
            if (a.outcome == EncodingAttempt::Finished)
                std::fprintf(stderr, ", %lld nodes", (long long)a.nodes);
            std::fprintf(stderr, ", %.1f ms%s\n", a.ms, a.taken ? ", taken" : "");
        }
    }
    return text.ok ? 0 : 1;
}
