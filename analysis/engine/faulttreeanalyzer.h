// The analysis engine's Qt face: one analyzer per process; requests wait for it or are queued on its worker.
#pragma once

#include "analysislimits.h"

#include "analysisstats.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

class AnalysisSession;
class AnalysisWorker;
class KeptAnalyses;
class BddManager;
struct AnalysisResult;
struct StageTables;

// What an analysis produced, in the form the HTTP answer and the command-line tool write out.
struct AnalysisText {
    bool ok = false;
    // "Analysis failed: ..." (or the unknown-error text) when !ok; "Invalid analysis option: %1" when
    // invalidOption.
    QString error;
    // When !ok: the document asked for an analysis option that is not valid, and nothing was analysed;
    // `error` is then "Invalid analysis option: %1" with the option's name.
    bool invalidOption = false;
    // When !ok: the analysis was cancelled before it began or at one of the engine's check points.
    bool cancelled = false;
    // When !ok: the analysis ended with an OutgrownError, a diagram, a cut-set family or a walk's tables
    // outgrowing its bound ("Too many nodes.", "Out of memory."): the tree is too large for this machine,
    // or for the options it came with.
    bool outgrown = false;
    // When ok: the seven result entries as one JSON object, byte for byte what QJsonDocument::Indented
    // writes for that object when it sits at nesting depth `depth` (0 = the document itself). No trailing
    // newline; a caller writing a whole document adds it. Empty when the text went to an AnswerSink.
    QByteArray json;
};

// Where a long answer goes while it is written, so that its first bytes can leave before its last are
// made. Called on the worker thread.
class AnswerSink
{
public:
    virtual ~AnswerSink() = default;
    // The answer is a success of `length` bytes; called once, before its first piece.
    virtual void begin(qint64 length) = 0;
    // The answer's next bytes.
    virtual void put(QByteArray piece) = 0;
    // Whether nobody wants the rest: the writing then stops as cancelled.
    virtual bool gone() const = 0;
};

class FaultTreeAnalyzer : public QObject
{
    Q_OBJECT

public:
    explicit FaultTreeAnalyzer(QObject *parent = nullptr);
    ~FaultTreeAnalyzer() override;

    // Runs the same pipeline as analyze() but writes the result straight to JSON text, without building
    // the variant tree: millions of cut sets stay affordable. The document is UTF-8 and reads exactly as
    // QString::fromUtf8(document) would (invalid sequences replaced), so bytes and text give one answer.
    AnalysisText analyzeToJson(const QByteArray &document, int depth);
    AnalysisText analyzeToJson(const QString &jsonContent, int depth);

    // Runs the same pipeline and hands the result to `render` instead of writing JSON, on the thread the
    // analysis ran on, for writers of other forms that stream from the result. The answer's `json` stays
    // empty; an exception `render` throws fails the analysis with its text.
    AnalysisText analyzeWith(const QByteArray &document,
                             const std::function<void(const AnalysisResult &)> &render);

    // Queues analyzeToJson(document, depth) on the engine's worker thread, behind every analysis queued or
    // running before it, and returns at once; `done` is called on the worker thread with the answer. Once
    // `cancel` is true, an analysis that has not begun is skipped and a running one stops at the engine's
    // next check point; `done` then gets an answer marked `cancelled`. With a `sink`, a successful answer
    // of more than a few megabytes is written to it instead of to `json`, before `done` is called.
    void analyzeLater(const QByteArray &document, int depth, std::shared_ptr<const std::atomic<bool>> cancel,
                      std::function<void(AnalysisText)> done, std::shared_ptr<AnswerSink> sink = nullptr);

    // The bounds of the analyses that begin after the call; safe to call while one runs.
    void setLimits(const AnalysisLimits &limits);
    AnalysisLimits limits() const;

    // Drops every kept diagram and family, so that the next analysis encodes afresh whatever it is asked:
    // for measuring what a first request costs.
    void forgetKeptAnalyses();
    // From now on nothing is kept for a next request: for a caller that analyses one document and
    // ends, whose last analysis would otherwise copy every gate's diagram out of the package for nothing.
    void keepNoAnalyses();
    // How many documents' analyses are kept at most.
    static int keptDocuments();

    // The most memory the decision-diagram node table and its caches may take under the current bound.
    static qint64 nodeTableBytesBound();

    // The stage the running analysis is in ("encoding", "cut sets", ...), or null when none runs. Safe to
    // call from any thread, for a progress display.
    const char *currentStage() const;
    // Of a running stage that counts its steps, how many it has done and how many it takes; 0 of 0
    // otherwise.
    std::pair<std::uint64_t, std::uint64_t> currentSteps() const;

    // Timings and sizes of the last analysis, for the benchmark.
    const AnalysisStats &lastStats() const;

public slots:
    // Either the seven result entries or a single "error" entry; never throws.
    QVariantMap analyze(const QString &jsonContent);

private:
    // Runs the pipeline on the calling thread; on failure fills the outcome's error and what kind it is.
    void run(const QByteArray &document, const std::atomic<bool> *cancel, AnalysisText &outcome,
             const std::function<void(AnalysisResult &)> &render);
    AnalysisText toJson(const QByteArray &document, int depth, const std::atomic<bool> *cancel,
                        AnswerSink *sink = nullptr);
    // For the entries whose caller waits: a small document on the caller's thread, any other on the
    // worker in its turn.
    void runAndWait(qsizetype documentSize, const std::function<void()> &job);
    void reset();

    // Every queued analysis, and every large one, runs on this one thread with a large stack (the diagram
    // walks recurse as deep as the tree has events), one at a time in the order they came; the manager's
    // lock keeps a small one on its caller's thread from overlapping them. The destructor ends it before
    // anything it uses goes.
    std::unique_ptr<AnalysisWorker> worker;
    std::unique_ptr<BddManager> bddManager;
    std::unique_ptr<StageTables> tables;
    // The diagrams and families of the last few documents, for the next request of the same structure.
    std::unique_ptr<KeptAnalyses> kept;
    // Tables of the last analysis; kept until the next one begins.
    std::unique_ptr<AnalysisSession> session;
    std::unique_ptr<AnalysisStats> stats;
    AnalysisProgress progress;
    // What setLimits() asked for, and the copy the running analysis works with.
    mutable std::mutex limitsMutex;
    AnalysisLimits requestedLimits;
    AnalysisLimits runningLimits;
};
