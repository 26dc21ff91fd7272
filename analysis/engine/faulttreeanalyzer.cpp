#include "faulttreeanalyzer.h"

#include "analysiscancelled.h"
#include "analysisoptions.h"
#include "analysisresult.h"
#include "analysissession.h"
#include "bddmanager.h"
#include "stagetables.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>

#include <pthread.h>

namespace {

constexpr std::size_t kAnalysisStackBytes = std::size_t(1) << 30;
// A document this short cannot hold enough events for the diagram walks, which recurse once per variable,
// to need more than the caller's stack; a caller that waits for its answer gets it on its own thread then,
// without the hand-over to the worker (and a process that only analyses small trees never starts one).
constexpr qsizetype kSmallDocumentBytes = 64 * 1024;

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

// One thread with a large stack, started with the first job, that runs jobs in the order they were posted.
// When no such thread can be made, jobs run on the thread that posts them.
class AnalysisWorker
{
public:
    AnalysisWorker() = default;

    // Runs what is still queued, then ends the thread.
    ~AnalysisWorker()
    {
        if (!started)
            return;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        wake.notify_all();
        pthread_join(thread, nullptr);
    }

    void post(std::function<void()> job)
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (!tried) {
            tried = true;
            started = start();
        }
        if (!started || onWorker()) {
            guard.unlock();
            job();
            return;
        }
        jobs.push_back(std::move(job));
        guard.unlock();
        wake.notify_all();
    }

    // Runs `job` on the worker in its turn while the caller waits.
    void runAndWait(const std::function<void()> &job)
    {
        std::promise<void> finished;
        post([&] {
            job();
            finished.set_value();
        });
        finished.get_future().wait();
    }

private:
    bool start()
    {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0)
            return false;
        const bool made = pthread_attr_setstacksize(&attributes, kAnalysisStackBytes) == 0
            && pthread_create(
                   &thread, &attributes,
                   [](void *worker) -> void * {
                       static_cast<AnalysisWorker *>(worker)->serve();
                       return nullptr;
                   },
                   this)
                == 0;
        pthread_attr_destroy(&attributes);
        return made;
    }

    bool onWorker() const { return pthread_equal(pthread_self(), thread) != 0; }

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    pthread_t thread {};
    bool tried = false;
    bool started = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

FaultTreeAnalyzer::FaultTreeAnalyzer(QObject *parent)
    : QObject(parent), worker(std::make_unique<AnalysisWorker>()), bddManager(std::make_unique<BddManager>()),
      tables(std::make_unique<StageTables>()), stats(std::make_unique<AnalysisStats>())
{
    session = std::make_unique<AnalysisSession>(*bddManager, *tables, runningLimits);
    qDebug("FaultTreeAnalyzer: BDD Manager initialized.");
}

FaultTreeAnalyzer::~FaultTreeAnalyzer()
{
    worker.reset();
    reset();
    qDebug("FaultTreeAnalyzer: BDD Manager destroyed.");
}

void FaultTreeAnalyzer::reset()
{
    session = std::make_unique<AnalysisSession>(*bddManager, *tables, runningLimits);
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

void FaultTreeAnalyzer::setNodeLimit(qint64 nodes)
{
    AnalysisLimits changed = limits();
    changed.maxNodes = std::max<qint64>(nodes, 0);
    setLimits(changed);
}

void FaultTreeAnalyzer::setWholeFamilyNodeLimit(qint64 nodes)
{
    AnalysisLimits changed = limits();
    changed.wholeFamilyNodes = std::size_t(std::max<qint64>(nodes, 0));
    setLimits(changed);
}

void FaultTreeAnalyzer::setCancelFlag(const std::atomic<bool> *flag)
{
    standingCancelFlag = flag;
    bddManager->setCancelFlag(flag);
}

qint64 FaultTreeAnalyzer::nodeTableBytesBound()
{
    return BddManager::maxNodes() * BddManager::kMostBytesPerNode;
}

const char *FaultTreeAnalyzer::currentStage() const
{
    return stage.load(std::memory_order_relaxed);
}

const AnalysisStats &FaultTreeAnalyzer::lastStats() const
{
    return *stats;
}

QString FaultTreeAnalyzer::run(const QByteArray &document, const std::atomic<bool> *cancel, bool *cancelled,
                               bool *invalidOption, const std::function<void(AnalysisResult &)> &render)
{
    QString error;
    *invalidOption = false;
    bddManager->lock();
    if (cancel)
        bddManager->setCancelFlag(cancel);
    runningLimits = limits();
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
            stage.store("reading", std::memory_order_relaxed);
            QElapsedTimer timer;
            timer.start();
            QJsonParseError parseError;
            const QJsonDocument json = QJsonDocument::fromJson(readableUtf8(document), &parseError);
            if (parseError.error != QJsonParseError::NoError)
                throw std::runtime_error("JSON parsing failed: " + parseError.errorString().toStdString());
            stats->readMs = double(timer.nsecsElapsed()) / 1e6;
            AnalysisResult result = session->run(json, *stats, stage);
            session->releaseDiagrams();
            timer.restart();
            render(result);
            stats->writeMs = double(timer.nsecsElapsed()) / 1e6;
            qDebug("Local analysis finished successfully.");
        } catch (const std::bad_alloc &) {
            throw std::logic_error("Out of memory.");
        }
    } catch (const AnalysisCancelled &e) {
        qCritical() << "Fault tree analysis failed:" << e.what();
        error = QStringLiteral("Analysis failed: %1").arg(QString::fromUtf8(e.what()));
        *cancelled = true;
    } catch (const InvalidOptionError &e) {
        qWarning() << "Invalid analysis option:" << e.key();
        error = e.message();
        *invalidOption = true;
    } catch (const std::exception &e) {
        qCritical() << "Fault tree analysis failed:" << e.what();
        error = QStringLiteral("Analysis failed: %1").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        qCritical("An unknown error occurred during fault tree analysis.");
        error = QStringLiteral("An unknown error occurred during analysis.");
    }
    session->releaseDiagrams();
    if (bddManager->recycleIfNeeded())
        *tables = StageTables();
    stats->totalMs = double(total.nsecsElapsed()) / 1e6;
    stage.store(nullptr, std::memory_order_relaxed);
    if (cancel)
        bddManager->setCancelFlag(standingCancelFlag);
    bddManager->unlock();
    return error;
}

void FaultTreeAnalyzer::runAndWait(qsizetype documentSize, const std::function<void()> &job)
{
    if (documentSize < kSmallDocumentBytes)
        job();
    else
        worker->runAndWait(job);
}

QVariantMap FaultTreeAnalyzer::analyze(const QString &jsonContent)
{
    QVariantMap map;
    QString error;
    runAndWait(jsonContent.size(), [&] {
        bool cancelled = false;
        bool invalidOption = false;
        error = run(jsonContent.toUtf8(), nullptr, &cancelled, &invalidOption,
                    [&](AnalysisResult &result) { map = toVariantMap(result); });
    });
    if (!error.isEmpty())
        return {{QStringLiteral("error"), error}};
    return map;
}

AnalysisText FaultTreeAnalyzer::toJson(const QByteArray &document, int depth, const std::atomic<bool> *cancel)
{
    AnalysisText text;
    text.error = run(document, cancel, &text.cancelled, &text.invalidOption, [&](AnalysisResult &result) {
        text.json = toIndentedJson(result, depth);
        stats->jsonBytes = text.json.size();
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

AnalysisText FaultTreeAnalyzer::analyzeToJson(const QString &jsonContent, int depth)
{
    return analyzeToJson(jsonContent.toUtf8(), depth);
}

void FaultTreeAnalyzer::analyzeLater(const QByteArray &document, int depth,
                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                     std::function<void(AnalysisText)> done)
{
    worker->post([this, document, depth, cancel = std::move(cancel), done = std::move(done)] {
        done(cancel->load() ? cancelledText() : toJson(document, depth, cancel.get()));
    });
}
