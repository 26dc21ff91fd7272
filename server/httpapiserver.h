// The local HTTP API on 127.0.0.1: listener with port fallback, one request per connection, health and
// analysis.
#pragma once

#include <QObject>
#include <QString>

#include "httpresponse.h"

class FaultTreeAnalyzer;
class QTcpServer;
class QTcpSocket;

class HttpApiServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpApiServer(QObject *parent = nullptr);
    ~HttpApiServer() override;

    // The analyzer is not owned; it must outlive the server.
    void setAnalyzer(FaultTreeAnalyzer *analyzer);

    // Listens on 127.0.0.1 at `port`, or on a random free port from 8100 to 8199 when that one is taken.
    bool start(int port);
    // Stops accepting; connections already accepted are still answered.
    void stop();
    bool restart(int port);
    bool isRunning() const;
    int port() const;
    QString statusText() const;

    // A connection whose request is not complete this long after it was accepted is closed unanswered; one
    // whose peer takes no byte of its answer for this long is dropped.
    void setRequestTimeout(int msec);
    // Beyond this many open connections new peers wait in the listen queue until one ends.
    void setConnectionLimit(int count);

    // The answer to one framed request, worked out without a socket; handleRequest writes exactly this.
    Http::Reply dispatch(const QString &request);

signals:
    void statusChanged();
    void portChanged();
    void portChangedDueToConflict(int newPort);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    void setPort(int port);
    int findAvailablePort(int preferredPort);
    bool isPortAvailable(int port);
    void acceptConnection(QTcpSocket *socket);
    void readRequest(QTcpSocket *socket);
    void expireConnection(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const QString &request);
    void sendResponse(QTcpSocket *socket, int statusCode, const QString &contentType,
                      const QByteArrayList &body, const QString &origin);
    void sendReply(QTcpSocket *socket, const Http::Reply &reply);
    void dropWhenStalled(QTcpSocket *socket);
    QJsonObject handleHealthCheck();
    Http::Envelope handleAnalyze(const QString &body);

    QTcpServer *tcpServer;
    FaultTreeAnalyzer *analyzer = nullptr;
    int currentPort = 0;
    bool running = false;
    int requestTimeoutMsec = 30000;
    int connectionLimit = 256;
    int openConnections = 0;
};
