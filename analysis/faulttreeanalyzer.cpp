/*
 * Analyses one document per call while the caller waits. analyze() and analyzeToJson() differ
 * mainly in the callback they give run(), which parses the text, has the session analyse it and
 * passes the result on. run() holds the manager's lock from start to end, since the manager,
 * scratch and statistics are reused from call to call. Long documents run on a fresh thread with a
 * large stack; errors come back as text, empty on success.
 */
#include "faulttreeanalyzer.h"

#include "analysisresult.h"
#include "analysissession.h"
#include "bddmanager.h"
#include "measurestage.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>

#include <exception>
#include <new>
#include <stdexcept>

#include <pthread.h>

namespace {

constexpr std::size_t kAnalysisStackBytes = std::size_t(1) << 30;
// A document this short cannot hold enough events for the diagram walks, which recurse once per
// variable, to need more than the caller's stack; it spares small analyses a thread.
constexpr qsizetype kSmallDocumentChars = 64 * 1024;

// Calls `work` on a fresh thread with a large stack and waits for it; falls back to the calling thread
// when no such thread can be made.
void runWithLargeStack(const std::function<void()> &work)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_t thread;
        // If the stack size is refused, no thread is created; either failure leads to the fallback
        // below.
        const bool made = pthread_attr_setstacksize(&attributes, kAnalysisStackBytes) == 0
            && pthread_create(
                   &thread, &attributes,
                   [](void *argument) -> void * {
                       (*static_cast<const std::function<void()> *>(argument))();
                       return nullptr;
                   },
                   const_cast<std::function<void()> *>(&work))
                == 0;
        pthread_attr_destroy(&attributes);
        if (made) {
            // Joining before the return keeps `work`, and what it captured by reference, alive for
            // as long as the thread uses them.
            pthread_join(thread, nullptr);
            return;
        }
    }
    work();
}

} // namespace

FaultTreeAnalyzer::FaultTreeAnalyzer(QObject *parent)
    : QObject(parent), bddManager(std::make_unique<BddManager>()), scratch(std::make_unique<WalkScratch>()),
      stats(std::make_unique<AnalysisStats>())
{
    session = std::make_unique<AnalysisSession>(*bddManager, *scratch);
    qDebug("FaultTreeAnalyzer: BDD Manager initialized.");
}

FaultTreeAnalyzer::~FaultTreeAnalyzer()
{
    reset();
    qDebug("FaultTreeAnalyzer: BDD Manager destroyed.");
}

void FaultTreeAnalyzer::reset()
{
    session = std::make_unique<AnalysisSession>(*bddManager, *scratch);
}

void FaultTreeAnalyzer::setNodeLimit(qint64 nodes)
{
    // Waits for a running analysis, so the bound and the scratch do not change under it. The bound
    // is set on the BddManager class, not on this manager alone.
    bddManager->lock();
    BddManager::setMaxNodes(nodes);
    *scratch = WalkScratch();
    bddManager->unlock();
}

void FaultTreeAnalyzer::setCancelFlag(const std::atomic<bool> *flag)
{
    // Takes no lock, so that the flag can be installed while an analysis holds it.
    bddManager->setCancelFlag(flag);
}

qint64 FaultTreeAnalyzer::nodeTableBytesBound()
{
    return BddManager::maxNodes() * BddManager::kMostBytesPerNode;
}

const AnalysisStats &FaultTreeAnalyzer::lastStats() const
{
    return *stats;
}

QString FaultTreeAnalyzer::run(const QString &jsonContent,
                               const std::function<void(AnalysisResult &)> &render)
{
    QString error;
    // Locked and unlocked on the calling thread, even when the work runs on another one; the work
    // itself therefore leaves the lock alone.
    bddManager->lock();
    const std::function<void()> work = [&] {
        QElapsedTimer total;
        total.start();
        *stats = AnalysisStats();
        // No exception may leave the work, as on a thread of its own that would end the process;
        // hence the last handler for whatever is not a std::exception.
        try {
            try {
                reset();
                QElapsedTimer timer;
                timer.start();
                QJsonParseError parseError;
                const QJsonDocument document = QJsonDocument::fromJson(jsonContent.toUtf8(), &parseError);
                if (parseError.error != QJsonParseError::NoError)
                    throw std::runtime_error("JSON parsing failed: "
                                             + parseError.errorString().toStdString());
                stats->readMs = double(timer.nsecsElapsed()) / 1e6;
                AnalysisResult result = session->run(document, *stats);
                session->releaseDiagrams();
                timer.restart();
                render(result);
                stats->writeMs = double(timer.nsecsElapsed()) / 1e6;
                qDebug("Local analysis finished successfully.");
            } catch (const std::bad_alloc &) {
                // Replaces the library's own text: the outer handler turns this into "Analysis
                // failed: Out of memory."
                throw std::logic_error("Out of memory.");
            }
        } catch (const std::exception &e) {
            qCritical() << "Fault tree analysis failed:" << e.what();
            error = QStringLiteral("Analysis failed: %1").arg(QString::fromUtf8(e.what()));
        } catch (...) {
            qCritical("An unknown error occurred during fault tree analysis.");
            error = QStringLiteral("An unknown error occurred during analysis.");
        }
        // Also reached after a failure, where the call before rendering may have been skipped.
        session->releaseDiagrams();
        if (bddManager->recycleIfNeeded())
            *scratch = WalkScratch();
        stats->totalMs = double(total.nsecsElapsed()) / 1e6;
    };
    // 65,535 characters run on the caller's thread; 65,536 get a thread of their own.
    if (jsonContent.size() < kSmallDocumentChars)
        work();
    else
        runWithLargeStack(work);
    bddManager->unlock();
    return error;
}

QVariantMap FaultTreeAnalyzer::analyze(const QString &jsonContent)
{
    QVariantMap map;
    const QString error = run(jsonContent, [&](AnalysisResult &result) { map = toVariantMap(result); });
    if (!error.isEmpty())
        return {{QStringLiteral("error"), error}};
    return map;
}

AnalysisText FaultTreeAnalyzer::analyzeToJson(const QString &jsonContent, int depth)
{
    AnalysisText text;
    text.error = run(jsonContent, [&](AnalysisResult &result) {
        text.json = toIndentedJson(result, depth);
        // Set inside the callback, because run() clears the statistics at its start.
        stats->jsonBytes = text.json.size();
    });
    text.ok = text.error.isEmpty();
    if (!text.ok)
        text.json.clear();
    return text;
}
