// The analyzer's entry points: the lock, limits and cancel flags around one run, and its errors as answers.
#include "faulttreeanalyzer.h"

#include "analysiscancelled.h"
#include "analysiserror.h"
#include "analysisoptions.h"
#include "analysisresult.h"
#include "analysissession.h"
#include "analysisworker.h"
#include "bddmanager.h"
#include "keptanalyses.h"
#include "stagetables.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>

#include <exception>
#include <new>
#include <stdexcept>

namespace {

// A document this short cannot hold enough events for the diagram walks, which recurse once per variable,
// to need more than the caller's stack; a caller that waits for its answer gets it on its own thread then,
// without the hand-over to the worker (and a process that only analyses small trees never starts one).
constexpr qsizetype kSmallDocumentBytes = 64 * 1024;

// An answer this long goes to its sink piece by piece, so that sending it overlaps writing it; a shorter
// one is sent in one piece once written. Pieces of a megabyte: the second request of edfpa15b (585 MB)
// took 205 ms over loopback in pieces of 256 KiB and 160 ms in pieces of 1 MiB; pieces of 4 MiB gave the
// same, but its first bytes later.
constexpr std::size_t kSinkAnswerBytes = std::size_t(4) << 20;
constexpr std::size_t kSinkPieceBytes = std::size_t(1) << 20;

// The document as the engine reads it: exactly the bytes of the document handed over as text. Valid UTF-8
// without a byte-order mark, the usual case, is that already; otherwise the text decoder's rules apply (it
// replaces every invalid sequence and drops a leading byte-order mark).
QByteArray readableUtf8(const QByteArray &document)
{
    if (document.isValidUtf8() && !document.startsWith("\xef\xbb\xbf"))
        return document;
    return QString::fromUtf8(document).toUtf8();
}

AnalysisText cancelledText()
{
    AnalysisText text;
    text.cancelled = true;
    text.error = QStringLiteral("Analysis failed: %1").arg(QString::fromUtf8(AnalysisCancelled().what()));
    return text;
}

} // namespace

FaultTreeAnalyzer::FaultTreeAnalyzer(QObject *parent)
    : QObject(parent), worker(std::make_unique<AnalysisWorker>()), bddManager(std::make_unique<BddManager>()),
      tables(std::make_unique<StageTables>()), kept(std::make_unique<KeptAnalyses>()),
      stats(std::make_unique<AnalysisStats>())
{
    session = std::make_unique<AnalysisSession>(*bddManager, *tables, runningLimits, kept.get());
    qDebug("FaultTreeAnalyzer: BDD Manager initialized.");
}

FaultTreeAnalyzer::~FaultTreeAnalyzer()
{
    worker.reset();
    reset();
    // Retained diagrams go back to the package, which other analyzers may be using meanwhile.
    bddManager->lock();
    kept.reset();
    bddManager->unlock();
    qDebug("FaultTreeAnalyzer: BDD Manager destroyed.");
}

void FaultTreeAnalyzer::reset()
{
    session = std::make_unique<AnalysisSession>(*bddManager, *tables, runningLimits, kept.get());
}

void FaultTreeAnalyzer::setLimits(const AnalysisLimits &limits)
{
    std::lock_guard<std::mutex> guard(limitsMutex);
    requestedLimits = limits;
}

AnalysisLimits FaultTreeAnalyzer::limits() const
{
    std::lock_guard<std::mutex> guard(limitsMutex);
    return requestedLimits;
}

void FaultTreeAnalyzer::forgetKeptAnalyses()
{
    bddManager->lock();
    if (kept)
        kept->clear();
    bddManager->unlock();
}

void FaultTreeAnalyzer::keepNoAnalyses()
{
    bddManager->lock();
    session.reset();
    kept.reset();
    reset();
    bddManager->unlock();
}

int FaultTreeAnalyzer::keptDocuments()
{
    return int(KeptAnalyses::kMostEntries);
}

qint64 FaultTreeAnalyzer::nodeTableBytesBound()
{
    return BddManager::maxNodes() * BddManager::kMostBytesPerNode;
}

const char *FaultTreeAnalyzer::currentStage() const
{
    return progress.stage.load(std::memory_order_relaxed);
}

std::pair<std::uint64_t, std::uint64_t> FaultTreeAnalyzer::currentSteps() const
{
    const std::uint64_t steps = progress.steps.load(std::memory_order_relaxed);
    // run() clears only the total when it ends, so a total of 0 has to hide the old count of steps
    // done.
    return {steps == 0 ? 0 : progress.stepsDone.load(std::memory_order_relaxed), steps};
}

const AnalysisStats &FaultTreeAnalyzer::lastStats() const
{
    return *stats;
}

void FaultTreeAnalyzer::run(const QByteArray &document, const std::atomic<bool> *cancel,
                            AnalysisText &outcome, const std::function<void(AnalysisResult &)> &render)
{
    QString &error = outcome.error;
    bddManager->lock();
    runningLimits = limits();
    // An analysis queued with a flag of its own stops on that one, any other on the limits' flag.
    bddManager->setCancelFlag(cancel ? cancel : runningLimits.cancelFlag);
    if (bddManager->useNodeLimit(runningLimits.maxNodes))
        *tables = StageTables();
    QElapsedTimer total;
    total.start();
    *stats = AnalysisStats();
    try {
        try {
            reset();
            if (cancel && cancel->load())
                throw AnalysisCancelled();
            progress.stage.store("reading", std::memory_order_relaxed);
            QElapsedTimer timer;
            timer.start();
            QJsonParseError parseError;
            const QJsonDocument json = QJsonDocument::fromJson(readableUtf8(document), &parseError);
            if (parseError.error != QJsonParseError::NoError)
                throw AnalysisError("JSON parsing failed: " + parseError.errorString().toStdString());
            // The parse cannot be stopped inside, a second for a hundred megabytes.
            if (cancel && cancel->load())
                throw AnalysisCancelled();
            stats->readMs = double(timer.nsecsElapsed()) / 1e6;
            AnalysisResult result = session->run(json, *stats, progress);
            session->releaseDiagrams();
            timer.restart();
            render(result);
            stats->writeMs = double(timer.nsecsElapsed()) / 1e6;
            session->keepListing(result);
            qDebug("Local analysis finished successfully.");
        } catch (const std::bad_alloc &) {
            throw PackageError(PackageError::OutOfMemory);
        }
    } catch (const AnalysisCancelled &e) {
        qCritical() << "Fault tree analysis failed:" << e.what();
        error = QStringLiteral("Analysis failed: %1").arg(QString::fromUtf8(e.what()));
        outcome.cancelled = true;
    } catch (const InvalidOptionError &e) {
        qWarning() << "Invalid analysis option:" << e.key();
        error = e.message();
        outcome.invalidOption = true;
    } catch (const std::exception &e) {
        qCritical() << "Fault tree analysis failed:" << e.what();
        error = QStringLiteral("Analysis failed: %1").arg(QString::fromUtf8(e.what()));
        // The tree is too large for this machine or for its options: told by the error's type alone.
        outcome.outgrown = dynamic_cast<const OutgrownError *>(&e) != nullptr;
    } catch (...) {
        qCritical("An unknown error occurred during fault tree analysis.");
        error = QStringLiteral("An unknown error occurred during analysis.");
    }
    session->releaseDiagrams();
    if (bddManager->recycleIfNeeded())
        *tables = StageTables();
    stats->totalMs = double(total.nsecsElapsed()) / 1e6;
    progress.stage.store(nullptr, std::memory_order_relaxed);
    progress.steps.store(0, std::memory_order_relaxed);
    bddManager->setCancelFlag(nullptr);
    bddManager->unlock();
}

void FaultTreeAnalyzer::runAndWait(qsizetype documentSize, const std::function<void()> &job)
{
    // A size of 65,535 stays on the caller's thread and 65,536 goes to the worker. A small
    // document can still have to wait, since run() takes the manager's lock on either thread.
    if (documentSize < kSmallDocumentBytes)
        job();
    else
        worker->runAndWait(job);
}

QVariantMap FaultTreeAnalyzer::analyze(const QString &jsonContent)
{
    QVariantMap map;
    AnalysisText outcome;
    // The size here counts UTF-16 units, not bytes, but it only picks the thread. Capturing by
    // reference holds because the call returns after the job is done.
    runAndWait(jsonContent.size(), [&] {
        run(jsonContent.toUtf8(), nullptr, outcome,
            [&](AnalysisResult &result) { map = toVariantMap(result); });
    });
    if (!outcome.error.isEmpty())
        return {{QStringLiteral("error"), outcome.error}};
    return map;
}

AnalysisText FaultTreeAnalyzer::toJson(const QByteArray &document, int depth, const std::atomic<bool> *cancel,
                                       AnswerSink *sink)
{
    AnalysisText text;
    run(document, cancel, text, [&](AnalysisResult &result) {
        const IndentedAnswer answer(result, depth);
        stats->jsonBytes = qint64(answer.size());
        if (!sink || answer.size() < kSinkAnswerBytes) {
            text.json = answer.text([this] { bddManager->checkpoint(); });
            return;
        }
        const auto pace = [this, sink] {
            bddManager->checkpoint();
            if (sink->gone())
                throw AnalysisCancelled();
        };
        sink->begin(qint64(answer.size()));
        sink->put(answer.head());
        answer.writeSetsInPieces(
            kSinkPieceBytes, [sink](QByteArray piece) { sink->put(std::move(piece)); }, pace);
        sink->put(answer.tail());
    });
    if (text.cancelled)
        return cancelledText();
    text.ok = text.error.isEmpty();
    if (!text.ok)
        text.json.clear();
    return text;
}

AnalysisText FaultTreeAnalyzer::analyzeToJson(const QByteArray &document, int depth)
{
    AnalysisText text;
    runAndWait(document.size(), [&] { text = toJson(document, depth, nullptr); });
    return text;
}

AnalysisText FaultTreeAnalyzer::analyzeWith(const QByteArray &document,
                                            const std::function<void(const AnalysisResult &)> &render)
{
    AnalysisText text;
    runAndWait(document.size(),
               [&] { run(document, nullptr, text, [&](AnalysisResult &result) { render(result); }); });
    text.ok = text.error.isEmpty();
    return text;
}

AnalysisText FaultTreeAnalyzer::analyzeToJson(const QString &jsonContent, int depth)
{
    return analyzeToJson(jsonContent.toUtf8(), depth);
}

void FaultTreeAnalyzer::analyzeLater(const QByteArray &document, int depth,
                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                     std::function<void(AnalysisText)> done, std::shared_ptr<AnswerSink> sink)
{
    worker->post(
        [this, document, depth, cancel = std::move(cancel), done = std::move(done), sink = std::move(sink)] {
            done(cancel->load() ? cancelledText() : toJson(document, depth, cancel.get(), sink.get()));
        });
}
