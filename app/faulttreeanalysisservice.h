// The HTTP API's analysis service on top of the fault-tree engine: queue, answers and cancel.
#pragma once

#include <QHash>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "analysisservice.h"

class FaultTreeAnalyzer;
struct AnalysisText;

// Submitted documents queue on the engine's worker thread; each answer is handed back on this object's
// thread through the event loop. Lives on the thread of the server that uses it.
class FaultTreeAnalysisService : public AnalysisService
{
    Q_OBJECT

public:
    // The analyzer is not owned and must outlive this object.
    explicit FaultTreeAnalysisService(FaultTreeAnalyzer *analyzer, QObject *parent = nullptr);
    // Cancels every analysis still queued or running and waits until the engine has let go of them; a
    // running one stops at its next check point.
    ~FaultTreeAnalysisService() override;

    quint64 submit(const QByteArray &document) override;
    void cancel(quint64 id) override;

private:
    // What the worker's callbacks share with this object; they may outlive it by a moment.
    struct Pending {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        bool open = true;
    };

    void deliver(quint64 id, const AnalysisText &text);
    // A long answer, while the engine still writes it.
    void deliverStream(quint64 id, const std::shared_ptr<Http::BodyStream> &stream);

    FaultTreeAnalyzer *analyzer;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    // Analyses that may still answer, or still write an answer already begun, with the flag that stops each.
    QHash<quint64, std::shared_ptr<std::atomic<bool>>> cancelFlags;
    quint64 lastId = 0;
};
