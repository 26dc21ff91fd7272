// POST /api/analyze.
#include "analyzeroute.h"

// Passes request bodies to the analysis service and turns each outcome into an HTTP reply. Two
// maps tie the server's ticket to the service's id, one for each direction, and entries are added
// and removed in pairs. Destruction cancels whatever is still pending.
AnalyzeRoute::~AnalyzeRoute()
{
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        analyzer->cancel(it.key());
}

void AnalyzeRoute::setAnalyzer(AnalysisService *analyzer)
{
    // Without this, the previous service would still deliver its results here.
    if (this->analyzer)
        disconnect(this->analyzer, nullptr, this, nullptr);
    this->analyzer = analyzer;
    if (analyzer)
        connect(analyzer, &AnalysisService::finished, this, &AnalyzeRoute::onFinished);
}

std::optional<Http::Reply> AnalyzeRoute::handle(quint64 ticket, const HttpRequest &request)
{
    if (request.body.isEmpty())
        return Http::errorReply(400, QStringLiteral("请求体为空"), request.origin);
    if (!analyzer)
        return Http::errorReply(500, QStringLiteral("故障树分析器未初始化"), request.origin);
    const quint64 id = analyzer->submit(request.body);
    pending.insert(id, Pending {ticket, request.origin});
    analysisOf.insert(ticket, id);
    return std::nullopt;
}

void AnalyzeRoute::cancel(quint64 ticket)
{
    const auto found = analysisOf.constFind(ticket);
    if (found == analysisOf.constEnd())
        return;
    const quint64 id = *found;
    analysisOf.erase(found);
    pending.remove(id);
    analyzer->cancel(id);
}

void AnalyzeRoute::onFinished(quint64 id, const AnalysisAnswer &answer)
{
    // An id that is not pending was cancelled or not submitted here, so its answer is dropped.
    const auto found = pending.constFind(id);
    if (found == pending.constEnd())
        return;
    // Copied because erasing the entry invalidates the iterator.
    const Pending request = *found;
    pending.erase(found);
    analysisOf.remove(request.ticket);
    // Emitted after both maps are cleaned up, so a receiver that cancels this ticket finds
    // nothing.
    emit answered(request.ticket, reply(answer, request.origin));
}

Http::Reply AnalyzeRoute::reply(const AnalysisAnswer &answer, const QString &origin)
{
    if (answer.ok && answer.stream)
        return Http::Reply {true, 200, QStringLiteral("application/json"), {}, origin, answer.stream};
    if (answer.ok)
        return Http::Reply {true, 200, QStringLiteral("application/json"),
                            Http::successEnvelope(answer.json).pieces, origin};
    if (answer.invalidOption)
        return Http::errorReply(400, answer.error, origin);
    return Http::errorReply(500, QStringLiteral("分析失败: ") + answer.error, origin);
}
