// The service's routes.
#include "serviceroutes.h"

#include "httpapiserver.h"

ServiceRoutes::ServiceRoutes(AnalysisService *analyzer)
{
    setAnalyzer(analyzer);
}

// Only the analyze route is told; the health route holds a pointer to that route and asks it, so
// both agree.
void ServiceRoutes::setAnalyzer(AnalysisService *analyzer)
{
    analyze.setAnalyzer(analyzer);
}

void ServiceRoutes::install(HttpApiServer *server)
{
    server->addRoute(QStringLiteral("POST"), QStringLiteral("/api/analyze"), &analyze,
                     QStringLiteral("分析接口"));
    server->addRoute(QStringLiteral("GET"), QStringLiteral("/api/health"), &health,
                     QStringLiteral("健康检查"));
    // One handler serves both paths and tells them apart by the request's path.
    server->addRoute(QStringLiteral("POST"), QStringLiteral("/api/import"), &exchange);
    server->addRoute(QStringLiteral("POST"), QStringLiteral("/api/export"), &exchange);
}

QList<HttpHandler *> ServiceRoutes::handlers()
{
    // These point at members, so they are valid only as long as this object.
    return {&analyze, &health, &exchange};
}
