// The HTTP API's analysis service on top of the fault-tree engine.
#include "faulttreeanalysisservice.h"

#include <utility>

#include "faulttreeanalyzer.h"
#include "httpresponse.h"

namespace {

// The answer object sits one level deep in the HTTP envelope.
constexpr int kAnswerDepth = 1;

// A long answer's success envelope: handed to the connection as soon as its length is known, and filled
// while the engine writes the answer.
class StreamedEnvelope : public AnswerSink
{
public:
    using Started = std::function<void(std::shared_ptr<Http::BodyStream>)>;
    explicit StreamedEnvelope(Started started) : started(std::move(started)) { }

    void begin(qint64 length) override
    {
        const QByteArray &before = Http::successEnvelopeBefore();
        stream = std::make_shared<Http::BodyStream>(before.size() + length
                                                    + Http::successEnvelopeAfter().size());
        stream->append(before);
        started(stream);
    }
    void put(QByteArray piece) override { stream->append(std::move(piece)); }
    bool gone() const override { return stream->abandoned(); }

    // Once the engine is done: the envelope's end, or the failure that cuts the answer short. Whether
    // the answer went this way.
    bool finish(bool ok)
    {
        if (!stream)
            return false;
        if (ok)
            stream->append(Http::successEnvelopeAfter());
        else
            stream->fail();
        return true;
    }

private:
    Started started;
    std::shared_ptr<Http::BodyStream> stream;
};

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
    auto sink = std::make_shared<StreamedEnvelope>(
        [this, id, shared = pending](std::shared_ptr<Http::BodyStream> stream) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            if (shared->open)
                QMetaObject::invokeMethod(
                    this, [this, id, stream = std::move(stream)] { deliverStream(id, stream); },
                    Qt::QueuedConnection);
        });
    analyzer->analyzeLater(
        document, kAnswerDepth, flag,
        [this, id, shared = pending, sink](AnalysisText text) {
            const bool streamed = sink->finish(text.ok);
            std::lock_guard<std::mutex> guard(shared->mutex);
            --shared->running;
            // Posted while the lock is held, so this object is still there; an event for an object that goes
            // before it is delivered is dropped with it.
            if (shared->open && !streamed)
                QMetaObject::invokeMethod(
                    this, [this, id, text = std::move(text)] { deliver(id, text); }, Qt::QueuedConnection);
            // An answer sent while written could be stopped by its flag until now.
            if (shared->open && streamed)
                QMetaObject::invokeMethod(
                    this, [this, id] { cancelFlags.remove(id); }, Qt::QueuedConnection);
            shared->idle.notify_all();
        },
        sink);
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

void FaultTreeAnalysisService::deliverStream(quint64 id, const std::shared_ptr<Http::BodyStream> &stream)
{
    // The flag stays until the answer is written, so that quitting stops the writing too.
    if (!cancelFlags.contains(id)) {
        stream->abandon();
        return;
    }
    AnalysisAnswer answer;
    answer.ok = true;
    answer.stream = stream;
    emit finished(id, answer);
}
