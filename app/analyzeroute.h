// POST /api/analyze: the request body to the analysis service, and its answer back as the envelope.
#pragma once

#include <QHash>
#include <QString>

#include "analysisservice.h"
#include "httphandler.h"

class AnalyzeRoute : public HttpHandler
{
    Q_OBJECT

public:
    using HttpHandler::HttpHandler;
    ~AnalyzeRoute() override;

    // The service is not owned and must outlive the route; until one is set, analyses are refused with
    // 500 "故障树分析器未初始化".
    void setAnalyzer(AnalysisService *analyzer);
    bool hasAnalyzer() const { return analyzer != nullptr; }

    // An empty body is refused at once; any other is queued and answered when its analysis finishes.
    std::optional<Http::Reply> handle(quint64 ticket, const HttpRequest &request) override;
    void cancel(quint64 ticket) override;

    // The success envelope around the result, 400 for an invalid analysis option, 500 with "分析失败: " and
    // the engine's text for any other failure.
    static Http::Reply reply(const AnalysisAnswer &answer, const QString &origin);

private:
    void onFinished(quint64 id, const AnalysisAnswer &answer);

    struct Pending {
        quint64 ticket = 0;
        QString origin;
    };

    AnalysisService *analyzer = nullptr;
    // Analyses queued or running, by the service's id; and the ids by the server's tickets.
    QHash<quint64, Pending> pending;
    QHash<quint64, quint64> analysisOf;
};
