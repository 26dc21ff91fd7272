// The server with the service's routes, wired as the application wires them, for tests and the HTTP fuzzer.
#pragma once

#include "httpapiserver.h"
#include "serviceroutes.h"

// The routes come first among the bases, so they are there before the server and still there while its
// destructor cancels what waits for them.
struct RoutesHolder {
    explicit RoutesHolder(AnalysisService *analyzer) : serviceRoutes(analyzer) { }
    ServiceRoutes serviceRoutes;
};

class RoutedServer : public RoutesHolder, public HttpApiServer
{
public:
    explicit RoutedServer(AnalysisService *analyzer = nullptr) : RoutesHolder(analyzer)
    {
        serviceRoutes.install(this);
    }

    void setAnalyzer(AnalysisService *analyzer) { serviceRoutes.setAnalyzer(analyzer); }
};
