// The HTTP API's analysis service on top of the fault-tree engine.
#include "faulttreeanalysisservice.h"

#include <utility>

#include "faulttreeanalyzer.h"

namespace {

// The answer object sits one level deep in the HTTP envelope.
constexpr int kAnswerDepth = 1;

} // namespace

FaultTreeAnalysisService::FaultTreeAnalysisService(FaultTreeAnalyzer *analyzer, QObject *parent)
    : AnalysisService(parent), analyzer(analyzer)
{ }

FaultTreeAnalysisService::~FaultTreeAnalysisService()
{
    for (const std::shared_ptr<std::atomic<bool>> &flag : std::as_const(cancelFlags))
        flag->store(true);
    cancelFlags.clear();
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->open = false;
    pending->idle.wait(lock, [this] { return pending->running == 0; });
}

quint64 FaultTreeAnalysisService::submit(const QByteArray &document)
{
    const quint64 id = ++lastId;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    cancelFlags.insert(id, flag);
    {
        std::lock_guard<std::mutex> guard(pending->mutex);
        ++pending->running;
    }
    analyzer->analyzeLater(document, kAnswerDepth, flag, [this, id, shared = pending](AnalysisText text) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        --shared->running;
        // Posted while the lock is held, so this object is still there; an event for an object that goes
        // before it is delivered is dropped with it.
        if (shared->open)
            QMetaObject::invokeMethod(
                this, [this, id, text = std::move(text)] { deliver(id, text); }, Qt::QueuedConnection);
        shared->idle.notify_all();
    });
    return id;
}

void FaultTreeAnalysisService::cancel(quint64 id)
{
    if (const std::shared_ptr<std::atomic<bool>> flag = cancelFlags.take(id))
        flag->store(true);
}

void FaultTreeAnalysisService::deliver(quint64 id, const AnalysisText &text)
{
    // Cancelled, here or after the engine had finished: nobody wants the answer. Whatever else ends here is
    // answered, so that no connection waits for good, as the interface promises.
    if (!cancelFlags.remove(id))
        return;
    AnalysisAnswer answer;
    answer.ok = text.ok;
    answer.invalidOption = text.invalidOption;
    answer.error = text.error;
    answer.json = text.json;
    emit finished(id, answer);
}
