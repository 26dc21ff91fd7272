// Response pieces of the local HTTP API: the header block and the JSON envelope of every JSON answer.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QJsonObject>
#include <QString>

#include <memory>

#include "httpbodystream.h"

namespace Http {

// An envelope already written as indented JSON. A success envelope keeps its (possibly huge) data object
// apart: its text is the three pieces in order, never copied into one.
struct Envelope {
    QByteArrayList pieces;

    QByteArray text() const { return pieces.join(); }
};

// What a connection does with one framed request: write this answer and close, or (when not `answered`)
// close without writing anything.
struct Reply {
    bool answered = false;
    int status = 0;
    QString contentType;
    QByteArrayList body;
    // The request's origin; the allow-origin header is derived from it.
    QString origin;
    // The rest of the body, after `body`, while another thread still writes it.
    std::shared_ptr<BodyStream> stream = nullptr;
};

// Exact, case-sensitive match against the web application's origin and the local development origin.
bool isAllowedOrigin(const QString &origin);

// The "Access-Control-Allow-Origin" value: the origin itself when allowed, the web application's otherwise.
QString allowOriginFor(const QString &origin);

QString reasonPhrase(int statusCode);

// Status line, content headers and the CORS block, ending with the blank line; the body follows as it is.
QByteArray responseHead(int statusCode, const QString &contentType, qint64 contentLength,
                        const QString &origin);

// {"code": code, "message": message, "data": null}
QJsonObject createErrorResponse(int code, const QString &message);

QByteArray envelopeText(const QJsonObject &envelope);

Envelope errorEnvelope(int code, const QString &message);

// The error envelope as an "application/json" answer with the envelope's code as the HTTP status.
Reply errorReply(int code, const QString &message, const QString &origin);

// The success envelope around `dataJson`, an object already written the way the indented JSON writer
// writes it one level deep, without a trailing newline. The result is byte for byte what envelopeText()
// writes for {"code": 0, "message": "Success", "data": that object}.
QByteArray successEnvelopeText(const QByteArray &dataJson);
Envelope successEnvelope(const QByteArray &dataJson);
// The success envelope's text before its data object and after it.
const QByteArray &successEnvelopeBefore();
const QByteArray &successEnvelopeAfter();

} // namespace Http
