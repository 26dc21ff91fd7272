// GET /api/health: whether the service is there, which version runs, and whether it can analyse.
#pragma once

#include <QJsonObject>
#include <QString>

#include "httphandler.h"

class AnalyzeRoute;

class HealthRoute : public HttpHandler
{
    Q_OBJECT

public:
    // "analyzer_ready" tells whether `analysis` has its analysis service; it must outlive the route.
    explicit HealthRoute(const AnalyzeRoute *analysis, QObject *parent = nullptr);

    std::optional<Http::Reply> handle(quint64 ticket, const HttpRequest &request) override;
    bool answersMayBeLarge() const override { return false; }

    static QJsonObject envelope(bool analyzerReady, const QString &timestamp);

private:
    const AnalyzeRoute *analysis;
};
