// Response pieces of the local HTTP API.
#include "httpresponse.h"

#include <QJsonDocument>
#include <QJsonValue>

#include "buildconfig.h"

namespace Http {

// Builds the header block and JSON bodies of answers. Error bodies go through the JSON writer,
// while success bodies set ready-made JSON between two fixed texts, so both kinds must keep the
// same layout. The origin check here also decides which origin the header block names.
bool isAllowedOrigin(const QString &origin)
{
    return origin == QLatin1String(MARNOCK_WEB_APP_ORIGIN)
        || origin == QLatin1String("http://localhost:8173");
}

QString allowOriginFor(const QString &origin)
{
    // A browser compares this value with the page's own origin, so a page from elsewhere is
    // refused the answer. A wildcard would not do, as browsers reject it for requests with
    // credentials.
    return isAllowedOrigin(origin) ? origin : QStringLiteral(MARNOCK_WEB_APP_ORIGIN);
}

QString reasonPhrase(int statusCode)
{
    switch (statusCode) {
    case 200:
        return QStringLiteral("OK");
    case 400:
        return QStringLiteral("Bad Request");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 413:
        return QStringLiteral("Payload Too Large");
    case 500:
        return QStringLiteral("Internal Server Error");
    default:
        return QStringLiteral("Unknown");
    }
}

// The caller's `contentLength` has to count the whole body, streamed bytes included, since it
// tells the peer where the answer ends.
QByteArray responseHead(int statusCode, const QString &contentType, qint64 contentLength,
                        const QString &origin)
{
    QString head
        = QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(QString::number(statusCode), reasonPhrase(statusCode));
    head += QStringLiteral("Content-Type: %1\r\n").arg(contentType);
    head += QStringLiteral("Content-Length: %1\r\n").arg(contentLength);
    head += QStringLiteral("Access-Control-Allow-Origin: %1\r\n").arg(allowOriginFor(origin));
    head += QStringLiteral("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                           "Access-Control-Allow-Headers: Content-Type\r\n"
                           "Access-Control-Allow-Credentials: true\r\n"
                           "Access-Control-Allow-Private-Network: true\r\n"
                           "\r\n");
    return head.toUtf8();
}

QJsonObject createErrorResponse(int code, const QString &message)
{
    return QJsonObject {
        {QStringLiteral("code"), code},
        {QStringLiteral("message"), message},
        {QStringLiteral("data"), QJsonValue::Null},
    };
}

QByteArray envelopeText(const QJsonObject &envelope)
{
    // Indented output ends with a newline, which successEnvelopeAfter() has to reproduce.
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

Envelope errorEnvelope(int code, const QString &message)
{
    return Envelope {{envelopeText(createErrorResponse(code, message))}};
}

Reply errorReply(int code, const QString &message, const QString &origin)
{
    // `stream` stays null: the body is already whole.
    return Reply {true, code, QStringLiteral("application/json"), errorEnvelope(code, message).pieces,
                  origin};
}

const QByteArray &successEnvelopeBefore()
{
    // Keys in the writer's ascending order: "code", "data", "message".
    static const QByteArray before = QByteArrayLiteral("{\n    \"code\": 0,\n    \"data\": ");
    return before;
}

const QByteArray &successEnvelopeAfter()
{
    static const QByteArray after = QByteArrayLiteral(",\n    \"message\": \"Success\"\n}\n");
    return after;
}

Envelope successEnvelope(const QByteArray &dataJson)
{
    // The data sits one level deep: its keys are indented by eight spaces and its closing brace by
    // four, while the opening brace follows "data": directly. The list shares the bytes of
    // `dataJson` instead of copying them.
    return Envelope {{successEnvelopeBefore(), dataJson, successEnvelopeAfter()}};
}

QByteArray successEnvelopeText(const QByteArray &dataJson)
{
    // Joining copies all three pieces into one new array, a cost that successEnvelope() avoids for
    // large data.
    return successEnvelope(dataJson).text();
}

} // namespace Http
