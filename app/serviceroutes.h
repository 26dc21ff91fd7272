// The service's routes, and the one place that tells the server which there are.
#pragma once

#include <QList>

#include "analyzeroute.h"
#include "healthroute.h"
#include "modelexchangeroute.h"

class AnalysisService;
class HttpApiServer;

class ServiceRoutes
{
public:
    // The analysis service is not owned and must outlive the routes; it may also come later.
    explicit ServiceRoutes(AnalysisService *analyzer = nullptr);

    void setAnalyzer(AnalysisService *analyzer);
    // POST /api/analyze and GET /api/health, announced in the server's log at start, then POST /api/import
    // and POST /api/export. The routes must outlive the server.
    void install(HttpApiServer *server);
    QList<HttpHandler *> handlers();

private:
    AnalyzeRoute analyze;
    HealthRoute health {&analyze};
    ModelExchangeRoute exchange;
};
