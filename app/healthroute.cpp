// GET /api/health.
#include "healthroute.h"

#include <QDateTime>

#include "analyzeroute.h"
#include "buildconfig.h"

// The pointer is kept and asked again on each request, so the answer follows a service that is set
// or replaced after construction.
HealthRoute::HealthRoute(const AnalyzeRoute *analysis, QObject *parent)
    : HttpHandler(parent), analysis(analysis)
{ }

// Answers at once, so the ticket is not needed and nothing stays pending that could be cancelled.
std::optional<Http::Reply> HealthRoute::handle(quint64, const HttpRequest &request)
{
    // Local time in ISO form, which Qt writes without a UTC offset.
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
    return Http::Reply {true,
                        200,
                        QStringLiteral("application/json"),
                        {Http::envelopeText(envelope(analysis->hasAnalyzer(), now))},
                        request.origin};
}

// Static and given both varying values, so the body depends on neither a route object nor the
// clock.
QJsonObject HealthRoute::envelope(bool analyzerReady, const QString &timestamp)
{
    // With no analysis service "status" is still "ok" and only "analyzer_ready" turns false.
    const QJsonObject data {
        {QStringLiteral("status"), QStringLiteral("ok")},
        {QStringLiteral("service"), QStringLiteral("Marnock Desktop API")},
        {QStringLiteral("version"), QStringLiteral(MARNOCK_APP_VERSION)},
        {QStringLiteral("timestamp"), timestamp},
        {QStringLiteral("analyzer_ready"), analyzerReady},
    };
    return QJsonObject {
        {QStringLiteral("code"), 0},
        {QStringLiteral("message"), QStringLiteral("Success")},
        {QStringLiteral("data"), data},
    };
}
