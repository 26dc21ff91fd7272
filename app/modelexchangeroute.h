// POST /api/import and POST /api/export: models in the Open-PSA Model Exchange Format to the fault-tree
// document and back, worked out away from the server's thread.
#pragma once

#include <QHash>
#include <QThreadPool>

#include <atomic>
#include <memory>

#include "httphandler.h"

class ModelExchangeRoute : public HttpHandler
{
    Q_OBJECT

public:
    explicit ModelExchangeRoute(QObject *parent = nullptr);
    // Conversions still running are cancelled and waited for: each stops within a few thousand steps.
    ~ModelExchangeRoute() override;

    // An empty body is refused at once; any other is converted on a worker thread and answered then.
    std::optional<Http::Reply> handle(quint64 ticket, const HttpRequest &request) override;
    void cancel(quint64 ticket) override;

    // The model in the body (or in the parts of a multipart/form-data body, one file each) as the success
    // envelope around {"edges", "nodes", "warnings"}, or 400 with
    // "Invalid model: %1"; the target's query may name the top gate (top=NAME) and the mission time
    // (missionTime=HOURS), and house events may be kept as events (houseEvents=events) instead of folded.
    // Once `cancel` is set the conversion stops soon; what it then returns is for nobody.
    static Http::Reply importReply(const HttpRequest &request, const std::atomic<bool> *cancel = nullptr);
    // The document in the body as the model, "application/xml", or 400 with "Invalid document: %1".
    static Http::Reply exportReply(const HttpRequest &request, const std::atomic<bool> *cancel = nullptr);

private:
    void finish(quint64 ticket, const Http::Reply &reply);

    QThreadPool workers;
    // Conversions that may still answer, with the flag that cancels each (set when the client goes and
    // when this route goes).
    QHash<quint64, std::shared_ptr<std::atomic<bool>>> pending;
};
