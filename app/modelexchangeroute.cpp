// POST /api/import and POST /api/export.
#include "modelexchangeroute.h"

#include <cmath>

#include <QUrl>
#include <QUrlQuery>

#include "mefreader.h"
#include "mefwriter.h"
#include "multipartform.h"

namespace {

// Runs each import or export as a job on a small thread pool and hands the reply back through the
// event loop. A ticket's entry in `pending` is its right to an answer: handle() adds it, and
// cancel() or finish(), whichever comes first, takes it out. The jobs never touch that map; they
// share only the ticket's atomic flag with it, which stops a conversion early.
constexpr int kWorkers = 2;
// The reader nests no deeper than its element limit lets a model, far within this.
constexpr uint kWorkerStackBytes = 8 * 1024 * 1024;

} // namespace

ModelExchangeRoute::ModelExchangeRoute(QObject *parent) : HttpHandler(parent)
{
    workers.setMaxThreadCount(kWorkers);
    // Only threads created later get this stack size, so it is set before the first job starts
    // one.
    workers.setStackSize(kWorkerStackBytes);
}

ModelExchangeRoute::~ModelExchangeRoute()
{
    // Flags first, then the wait: jobs still queued then return at their first check instead of
    // converting in full.
    for (const std::shared_ptr<std::atomic<bool>> &flag : std::as_const(pending))
        flag->store(true);
    workers.waitForDone();
}

std::optional<Http::Reply> ModelExchangeRoute::handle(quint64 ticket, const HttpRequest &request)
{
    if (request.body.isEmpty())
        return Http::errorReply(400, QStringLiteral("请求体为空"), request.origin);
    // Shared by the map and the job, so the job can still read it after cancel() has dropped the
    // entry.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    pending.insert(ticket, flag);
    const bool isImport = request.path == QLatin1String("/api/import");
    // `request` is copied into the job, which runs on after this call has returned.
    workers.start([this, ticket, request, flag, isImport] {
        if (flag->load())
            return;
        const Http::Reply reply
            = isImport ? importReply(request, flag.get()) : exportReply(request, flag.get());
        // A cancel that comes after this check is caught by finish(), which no longer finds the
        // ticket.
        if (flag->load())
            return;
        // Posted to this object, which waits for its workers before it goes.
        QMetaObject::invokeMethod(
            this, [this, ticket, reply] { finish(ticket, reply); }, Qt::QueuedConnection);
    });
    return std::nullopt;
}

void ModelExchangeRoute::cancel(quint64 ticket)
{
    // take() yields null for a ticket already answered or unknown, so a late cancel does nothing.
    if (const std::shared_ptr<std::atomic<bool>> flag = pending.take(ticket))
        flag->store(true);
}

void ModelExchangeRoute::finish(quint64 ticket, const Http::Reply &reply)
{
    if (pending.remove(ticket))
        emit answered(ticket, reply);
}

Http::Reply ModelExchangeRoute::importReply(const HttpRequest &request, const std::atomic<bool> *cancel)
{
    MefReadOptions options;
    options.cancel = cancel;
    const QUrlQuery query(QUrl(request.target, QUrl::TolerantMode).query());
    // Fully decoded, so that a name sent as `A%25B` is looked up as `A%B`; without the item the
    // name is empty.
    options.top = query.queryItemValue(QStringLiteral("top"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("missionTime"))) {
        bool ok = false;
        options.missionTime = query.queryItemValue(QStringLiteral("missionTime")).toDouble(&ok);
        if (!ok || !std::isfinite(options.missionTime) || options.missionTime < 0)
            return Http::errorReply(400, QStringLiteral("Invalid import option: missionTime"),
                                    request.origin);
    }
    if (query.hasQueryItem(QStringLiteral("houseEvents"))) {
        const QString how = query.queryItemValue(QStringLiteral("houseEvents"));
        if (how != QLatin1String("events") && how != QLatin1String("constants"))
            return Http::errorReply(400, QStringLiteral("Invalid import option: houseEvents"),
                                    request.origin);
        options.houseEventsAsEvents = how == QLatin1String("events");
    }
    // A form's parts are the model's files, each named by its file name (or field name) in errors.
    QList<MefSource> sources;
    if (isFormData(request.contentType)) {
        const FormData form = readFormData(request.contentType, request.body);
        if (!form.ok)
            return Http::errorReply(400, QStringLiteral("Invalid model: %1").arg(form.error), request.origin);
        for (const FormPart &part : form.parts)
            sources.append(MefSource {part.fileName.isEmpty() ? part.name : part.fileName, part.bytes});
    } else {
        sources.append(MefSource {QString(), request.body});
    }
    const MefImport result = readMef(sources, options);
    // Through handle() this reply reaches nobody: the flag that caused it is tested again before
    // posting.
    if (result.cancelled)
        return Http::errorReply(500, QStringLiteral("Conversion cancelled"), request.origin);
    if (!result.ok)
        return Http::errorReply(400, result.error, request.origin);
    return Http::Reply {true, 200, QStringLiteral("application/json"),
                        Http::successEnvelope(result.json(1, true, cancel)).pieces, request.origin};
}

Http::Reply ModelExchangeRoute::exportReply(const HttpRequest &request, const std::atomic<bool> *cancel)
{
    const MefExport result = writeMef(request.body, cancel);
    if (result.cancelled)
        return Http::errorReply(500, QStringLiteral("Conversion cancelled"), request.origin);
    if (!result.ok)
        return Http::errorReply(400, result.error, request.origin);
    // Sent as bare XML, without the JSON envelope an import gets.
    return Http::Reply {true, 200, QStringLiteral("application/xml"), {result.xml}, request.origin};
}
