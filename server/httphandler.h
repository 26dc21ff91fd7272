// A route of the local HTTP API as the transport sees it: one framed request in, one reply out, at once or
// later.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

#include "httpresponse.h"

// One framed request that the origin policy has admitted, as a handler receives it.
struct HttpRequest {
    QString method;
    // As on the request line: the path and any query.
    QString target;
    // The target's fully decoded path.
    QString path;
    // The trimmed Origin value, empty without one; the reply passes it on.
    QString origin;
    QByteArray body;
    // The trimmed Content-Type value, empty without one.
    QString contentType;
};

class HttpHandler : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Answers `request` with the returned reply, or returns none and later emits exactly one
    // answered(ticket, ...) on this object's thread, unless cancel(ticket) comes first. The ticket is the
    // server's name for the request.
    virtual std::optional<Http::Reply> handle(quint64 ticket, const HttpRequest &request) = 0;
    // The peer has gone: no answer is wanted for `ticket` any more. Unknown tickets are ignored.
    virtual void cancel(quint64 ticket) { Q_UNUSED(ticket) }
    // Whether an answer may be large (grow with the request): such requests wait in the server while the
    // answers it holds for slow readers pass its bound. Small answers are never held back.
    virtual bool answersMayBeLarge() const { return true; }

signals:
    void answered(quint64 ticket, const Http::Reply &reply);
};
