// The local HTTP API's transport on 127.0.0.1: listener with port fallback, framing, the origin policy,
// one request per connection handed to the route that takes it.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include "httprequest.h"
#include "httpresponse.h"

class HttpConnection;
class HttpHandler;
class QTcpServer;
class QTcpSocket;

class HttpApiServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpApiServer(QObject *parent = nullptr);
    ~HttpApiServer() override;

    // Hands the requests for `method` on `path` (both exact) to `handler`, which is not owned, serves this
    // server alone, and takes its routes with it when it goes. The first route added for a request wins.
    // A route with an `announcement` is logged at every start: the announcement, method and address.
    // A handler that answers later keeps the server answering other requests meanwhile; a connection that
    // closes first cancels its request.
    void addRoute(const QString &method, const QString &path, HttpHandler *handler,
                  const QString &announcement = QString());

    // Listens on 127.0.0.1 at `port`, or on a random free port from 8100 to 8199 when that one is taken.
    bool start(int port);
    // Stops accepting; connections already accepted are still answered.
    void stop();
    bool isRunning() const;
    int port() const;
    QString statusText() const;

    // A connection whose request is not complete this long after it was accepted is closed unanswered; one
    // whose peer takes no byte of its answer for this long is dropped. Time spent waiting for a handler's
    // answer does not count.
    void setRequestTimeout(int msec);
    // Beyond this many open connections a new peer takes the place of the one that has been idle longest
    // without sending a whole header block (that one is closed unanswered); where every connection has
    // sent its header, new peers wait in the listen queue until one ends.
    void setConnectionLimit(int count);
    // Once the answers not yet handed to their sockets total this many bytes, or this server's routes
    // hold eight requests whose answers may be large, further such requests wait, in the order they came,
    // until the slow readers have taken enough. Answers already made are never cut for it.
    void setAnswerBytesBound(qint64 bytes);

    // The answer to one framed request, worked out without a socket; handleRequest writes exactly this.
    // None when a route's handler answers later, with `ticket`.
    std::optional<Http::Reply> dispatch(const Http::RequestHead &head, const QByteArray &body,
                                        quint64 ticket);

signals:
    void statusChanged();
    void portChanged();
    void portChangedDueToConflict(int newPort);

private slots:
    void onNewConnection();

private:
    void setPort(int port);
    int findAvailablePort(int preferredPort);
    bool isPortAvailable(int port);
    void acceptConnection(QTcpSocket *socket);
    void readRequest(HttpConnection *connection);
    void expireConnection(HttpConnection *connection);
    void handleRequest(HttpConnection *connection, const Http::RequestHead &head, const QByteArray &body);
    void routeRequest(HttpConnection *connection, const Http::RequestHead &head, const QByteArray &body);
    // The handler that would take the request, or none where the server answers it itself.
    HttpHandler *handlerFor(const Http::RequestHead &head) const;
    bool admitsLargeAnswer() const;
    void answerBytesReleased(qint64 count);
    void releaseHeld();
    std::optional<Http::Reply> route(const Http::RequestHead &head, const QByteArray &body, quint64 ticket,
                                     HttpHandler **answersLater);
    void onAnswered(quint64 ticket, const Http::Reply &reply);
    void cancelWaiting(HttpConnection *connection);
    void forgetHandler(QObject *handler);
    void sendResponse(QTcpSocket *socket, const Http::Reply &reply);
    void sendReply(HttpConnection *connection, const Http::Reply &reply);
    void dropWhenStalled(QTcpSocket *socket);
    bool closeIdlestWithoutHeader();
    void updateAccepting();

    struct Route {
        QString method;
        QString path;
        HttpHandler *handler = nullptr;
        QString announcement;
    };

    QTcpServer *tcpServer;
    QList<Route> routes;
    // Connections whose request is with a handler that answers later, by ticket.
    QHash<quint64, HttpConnection *> waiting;
    quint64 lastTicket = 0;
    int currentPort = 0;
    bool running = false;
    int requestTimeoutMsec = 30000;
    int connectionLimit = 256;
    int openConnections = 0;
    // Every open connection, in the order accepted.
    QList<HttpConnection *> connections;
    qint64 answerBytesBound = qint64(256) << 20;
    // Bytes of answers that their feeds hold, not yet handed to the sockets.
    qint64 heldAnswerBytes = 0;
    // Requests that wait for the answers held to drain, first come first.
    QList<HttpConnection *> held;
    bool releasing = false;
};
