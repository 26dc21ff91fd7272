// The local HTTP API on 127.0.0.1: listener with port fallback, one request per connection, health and
// analysis.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

#include "httprequest.h"
#include "httpresponse.h"

class AnalysisService;
class HttpConnection;
struct AnalysisAnswer;
class QTcpServer;
class QTcpSocket;

class HttpApiServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpApiServer(QObject *parent = nullptr);
    ~HttpApiServer() override;

    // The analysis service is not owned; it must outlive the server. Analyses run away from the server's
    // thread, so the server keeps answering while they run; a connection that closes cancels its own.
    void setAnalyzer(AnalysisService *analyzer);

    // Listens on 127.0.0.1 at `port`, or on a random free port from 8100 to 8199 when that one is taken.
    bool start(int port);
    // Stops accepting; connections already accepted are still answered.
    void stop();
    bool isRunning() const;
    int port() const;
    QString statusText() const;

    // A connection whose request is not complete this long after it was accepted is closed unanswered; one
    // whose peer takes no byte of its answer for this long is dropped. Time spent waiting for an analysis
    // does not count.
    void setRequestTimeout(int msec);
    // Beyond this many open connections new peers wait in the listen queue until one ends.
    void setConnectionLimit(int count);

    // The answer to one framed request, worked out without a socket; handleRequest writes exactly this.
    // None for an analysis request: its answer is Http::analysisReply() of the analysis of `body`.
    std::optional<Http::Reply> dispatch(const Http::RequestHead &head, const QByteArray &body);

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
    void onAnalysisFinished(quint64 id, const AnalysisAnswer &answer);
    void cancelAnalysis(HttpConnection *connection);
    void sendResponse(QTcpSocket *socket, int statusCode, const QString &contentType,
                      const QByteArrayList &body, const QString &origin);
    void sendReply(HttpConnection *connection, const Http::Reply &reply);
    void dropWhenStalled(QTcpSocket *socket);
    QJsonObject handleHealthCheck();

    QTcpServer *tcpServer;
    AnalysisService *analyzer = nullptr;
    // Connections whose analysis is queued or running, by analysis id.
    QHash<quint64, HttpConnection *> analyses;
    int currentPort = 0;
    bool running = false;
    int requestTimeoutMsec = 30000;
    int connectionLimit = 256;
    int openConnections = 0;
};
