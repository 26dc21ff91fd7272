// The analysis engine's Qt face: one analyzer per process, called synchronously per request.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

class AnalysisSession;
class BddManager;
struct AnalysisResult;
struct AnalysisStats;
struct WalkScratch;

// What an analysis produced, in the form the HTTP answer and the command-line tool write out.
struct AnalysisText {
    bool ok = false;
    // "Analysis failed: ..." (or the unknown-error text) when !ok; "Invalid analysis option: %1" when
    // invalidOption.
    QString error;
    // The request's "options" could not be read (%1 names the key, or "options"); nothing was analysed.
    // The HTTP answer is 400 with the error as its message.
    bool invalidOption = false;
    // When ok: the seven result entries as one JSON object, byte for byte what QJsonDocument::Indented
    // writes for that object when it sits at nesting depth `depth` (0 = the document itself). No trailing
    // newline; a caller writing a whole document adds it.
    QByteArray json;
};

class FaultTreeAnalyzer : public QObject
{
    Q_OBJECT

public:
    explicit FaultTreeAnalyzer(QObject *parent = nullptr);
    ~FaultTreeAnalyzer() override;

    // Runs the same pipeline as analyze() but writes the result straight to JSON text, without building
    // the variant tree: millions of cut sets stay affordable.
    AnalysisText analyzeToJson(const QString &jsonContent, int depth);

    // Bounds the decision-diagram node table below the machine's default (0 restores it), so a test can
    // make an analysis outgrow it.
    void setNodeLimit(qint64 nodes);

    // Bounds the whole cut-set family that an analysis with a truncating option (or "cutSets": "none")
    // builds for its counts (0 restores the default), so a test can make that family too large to count.
    static void setWholeFamilyNodeLimit(qint64 nodes);

    // While `flag` is set, a running analysis stops at its next check point and fails with the text of
    // AnalysisCancelled; nullptr installs none. Set it from any thread; clear it before the next analysis.
    void setCancelFlag(const std::atomic<bool> *flag);

    // The most memory the decision-diagram node table and its caches may take under the current bound.
    static qint64 nodeTableBytesBound();

    // The stage the running analysis is in ("encoding", "cut sets", ...), or null when none runs. Safe to
    // call from any thread, for a progress display.
    const char *currentStage() const;

    // Timings and sizes of the last analysis, for the benchmark.
    const AnalysisStats &lastStats() const;

public slots:
    // Either the seven result entries or a single "error" entry; never throws.
    QVariantMap analyze(const QString &jsonContent);

private:
    // Runs the pipeline on a thread with a large stack (the diagram walks recurse as deep as the tree has
    // events) while the caller waits; returns the error text, empty on success.
    QString run(const QString &jsonContent, const std::function<void(AnalysisResult &)> &render,
                bool &invalidOption);
    void reset();

    std::unique_ptr<BddManager> bddManager;
    std::unique_ptr<WalkScratch> scratch;
    // Tables of the last analysis; kept until the next one begins.
    std::unique_ptr<AnalysisSession> session;
    std::unique_ptr<AnalysisStats> stats;
    std::atomic<const char *> stage {nullptr};
};
