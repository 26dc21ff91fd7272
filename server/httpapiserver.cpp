// The local HTTP API server: sockets and timers around the pure framing, parsing and response functions.
#include "httpapiserver.h"

#include <utility>

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QList>
#include <QRandomGenerator64>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "analysisservice.h"
#include "httpconnection.h"

namespace {

constexpr int kFallbackFirstPort = 8100;
constexpr int kFallbackLastPort = 8199;

} // namespace

HttpApiServer::HttpApiServer(QObject *parent) : QObject(parent), tcpServer(new QTcpServer(this))
{
    // The listener hands over one socket at a time, so at the connection limit at most one accepted peer
    // waits inside it while the others stay in the operating system's listen queue.
    tcpServer->setMaxPendingConnections(1);
    connect(tcpServer, &QTcpServer::newConnection, this, &HttpApiServer::onNewConnection);
}

HttpApiServer::~HttpApiServer()
{
    stop();
    // The open connections go with the server, so nobody waits for their analyses any more.
    for (auto it = analyses.cbegin(); it != analyses.cend(); ++it)
        analyzer->cancel(it.key());
    analyses.clear();
}

void HttpApiServer::setAnalyzer(AnalysisService *analyzer)
{
    if (this->analyzer)
        disconnect(this->analyzer, nullptr, this, nullptr);
    this->analyzer = analyzer;
    if (analyzer)
        connect(analyzer, &AnalysisService::finished, this, &HttpApiServer::onAnalysisFinished);
}

bool HttpApiServer::start(int port)
{
    if (running) {
        qWarning() << "HTTP服务器已经在运行中";
        return false;
    }

    const int chosen = findAvailablePort(port);
    if (chosen == -1) {
        qCritical() << "无法找到可用端口";
        emit statusChanged();
        return false;
    }
    if (!tcpServer->listen(QHostAddress::LocalHost, quint16(chosen))) {
        qCritical() << "无法启动HTTP服务器，端口:" << chosen << "错误:" << tcpServer->errorString();
        emit statusChanged();
        return false;
    }
    // Connections accepted before a stop may still fill every place.
    if (openConnections >= connectionLimit)
        tcpServer->pauseAccepting();

    running = true;
    setPort(tcpServer->serverPort());
    if (chosen == port) {
        qDebug() << "HTTP API服务器已启动，端口:" << currentPort;
    } else {
        qDebug() << "原端口" << port << "被占用，已自动切换到端口:" << currentPort;
        emit portChangedDueToConflict(currentPort);
    }
    qDebug() << "分析接口: POST http://localhost:" << currentPort << "/api/analyze";
    qDebug() << "健康检查: GET  http://localhost:" << currentPort << "/api/health";
    emit statusChanged();
    return true;
}

void HttpApiServer::stop()
{
    if (!running)
        return;
    tcpServer->close();
    running = false;
    qDebug() << "HTTP API服务器已停止";
    emit statusChanged();
}

bool HttpApiServer::isRunning() const
{
    return running;
}

int HttpApiServer::port() const
{
    return currentPort;
}

QString HttpApiServer::statusText() const
{
    if (running)
        return QStringLiteral("运行中");
    return currentPort != 0 ? QStringLiteral("已停止") : QStringLiteral("未启动");
}

void HttpApiServer::setRequestTimeout(int msec)
{
    requestTimeoutMsec = msec;
}

void HttpApiServer::setConnectionLimit(int count)
{
    connectionLimit = qMax(1, count);
    onNewConnection();
}

void HttpApiServer::setPort(int port)
{
    if (port == currentPort)
        return;
    currentPort = port;
    emit portChanged();
}

int HttpApiServer::findAvailablePort(int preferredPort)
{
    if (isPortAvailable(preferredPort))
        return preferredPort;
    qDebug() << "端口" << preferredPort << "被占用，查找备用端口...";

    QList<int> candidates;
    for (int candidate = kFallbackFirstPort; candidate <= kFallbackLastPort; ++candidate)
        candidates.append(candidate);
    QRandomGenerator64 *random = QRandomGenerator64::global();
    for (qsizetype i = candidates.size() - 1; i > 0; --i)
        candidates.swapItemsAt(i, random->bounded(int(i + 1)));

    for (int candidate : std::as_const(candidates)) {
        if (isPortAvailable(candidate)) {
            qDebug() << "找到可用端口:" << candidate;
            return candidate;
        }
    }
    return -1;
}

bool HttpApiServer::isPortAvailable(int port)
{
    // Free means bindable on every IPv4 interface and on the loopback interface.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::AnyIPv4, quint16(port)))
        return false;
    probe.close();
    if (!probe.listen(QHostAddress::LocalHost, quint16(port)))
        return false;
    probe.close();
    return true;
}

void HttpApiServer::onNewConnection()
{
    while (openConnections < connectionLimit && tcpServer->hasPendingConnections())
        acceptConnection(tcpServer->nextPendingConnection());

    // At the limit new peers wait in the listen queue instead of being turned away; every connection that
    // ends comes back here and lets the next one in.
    if (tcpServer->isListening()) {
        if (openConnections < connectionLimit)
            tcpServer->resumeAccepting();
        else
            tcpServer->pauseAccepting();
    }
}

void HttpApiServer::acceptConnection(QTcpSocket *socket)
{
    ++openConnections;
    auto *connection = new HttpConnection(socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readRequest(connection); });
    // A peer that leaves before its answer is written loses its analysis at once, so the next one starts.
    connect(socket, &QTcpSocket::disconnected, this, [this, connection] { cancelAnalysis(connection); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, connection] {
        cancelAnalysis(connection);
        --openConnections;
        onNewConnection();
    });
    connect(&connection->requestTimer, &QTimer::timeout, this,
            [this, connection] { expireConnection(connection); });
    connection->requestTimer.start(requestTimeoutMsec);

    // A peer that waited at the limit may have gone already, or sent its request while it waited: its
    // readyRead came before anyone listened.
    if (socket->state() != QAbstractSocket::ConnectedState)
        socket->deleteLater();
    else if (socket->bytesAvailable() > 0)
        readRequest(connection);
}

void HttpApiServer::readRequest(HttpConnection *connection)
{
    QTcpSocket *socket = connection->socket();
    if (connection->state != HttpConnection::State::Receiving) {
        // One request per connection: what follows it is never read as another.
        socket->skip(socket->bytesAvailable());
        return;
    }
    connection->buffer += socket->readAll();

    const Http::FrameResult frame = Http::frameRequest(connection->buffer);
    switch (frame.status) {
    case Http::FrameResult::Incomplete:
        break;
    case Http::FrameResult::Bad:
        connection->requestTimer.stop();
        connection->buffer = QByteArray();
        sendReply(connection, Http::errorReply(frame.errorStatus, frame.errorMessage, frame.head.origin));
        break;
    case Http::FrameResult::Complete:
        connection->requestTimer.stop();
        handleRequest(connection, frame.head,
                      Http::takeBody(std::exchange(connection->buffer, QByteArray()), frame));
        break;
    }
}

void HttpApiServer::expireConnection(HttpConnection *connection)
{
    if (connection->state != HttpConnection::State::Receiving
        || connection->socket()->state() != QAbstractSocket::ConnectedState)
        return;
    connection->state = HttpConnection::State::Done;
    connection->socket()->close();
}

void HttpApiServer::handleRequest(HttpConnection *connection, const Http::RequestHead &head,
                                  const QByteArray &body)
{
    if (std::optional<Http::Reply> reply = dispatch(head, body)) {
        sendReply(connection, *reply);
        return;
    }
    connection->state = HttpConnection::State::Analysing;
    connection->origin = head.origin;
    connection->analysis = analyzer->submit(body);
    analyses.insert(connection->analysis, connection);
}

void HttpApiServer::onAnalysisFinished(quint64 id, const AnalysisAnswer &answer)
{
    HttpConnection *connection = analyses.take(id);
    if (connection)
        sendReply(connection, Http::analysisReply(answer, connection->origin));
}

void HttpApiServer::cancelAnalysis(HttpConnection *connection)
{
    if (connection->state != HttpConnection::State::Analysing)
        return;
    connection->state = HttpConnection::State::Done;
    analyses.remove(connection->analysis);
    analyzer->cancel(connection->analysis);
}

std::optional<Http::Reply> HttpApiServer::dispatch(const Http::RequestHead &head, const QByteArray &body)
{
    if (!head.usable)
        return Http::Reply();
    qDebug() << "HTTP请求:" << head.method << head.target;

    // Preflights are answered whatever the path and origin; the CORS block tells the browser the rest.
    if (head.method == QLatin1String("OPTIONS"))
        return Http::Reply {true, 200, QStringLiteral("text/plain"), {}, head.origin};
    if (!head.origin.isEmpty() && !Http::isAllowedOrigin(head.origin))
        return Http::errorReply(403, QStringLiteral("请求来源不被允许"), head.origin);

    const QString path = Http::requestPath(head.target);
    if (path == QLatin1String("/api/analyze") && head.method == QLatin1String("POST")) {
        if (body.isEmpty())
            return Http::errorReply(400, QStringLiteral("请求体为空"), head.origin);
        if (!analyzer)
            return Http::errorReply(500, QStringLiteral("故障树分析器未初始化"), head.origin);
        return std::nullopt;
    }
    if (path == QLatin1String("/api/health") && head.method == QLatin1String("GET"))
        return Http::Reply {true,
                            200,
                            QStringLiteral("application/json"),
                            {Http::envelopeText(handleHealthCheck())},
                            head.origin};
    return Http::errorReply(404, QStringLiteral("接口不存在"), head.origin);
}

void HttpApiServer::sendResponse(QTcpSocket *socket, int statusCode, const QString &contentType,
                                 const QByteArrayList &body, const QString &origin)
{
    qint64 length = 0;
    for (const QByteArray &piece : body)
        length += piece.size();
    socket->write(Http::responseHead(statusCode, contentType, length, origin));
    // Written piece by piece: an answer of hundreds of megabytes is not joined into one more copy.
    for (const QByteArray &piece : body) {
        if (!piece.isEmpty())
            socket->write(piece);
    }
    socket->flush();
    // Queued bytes still go out; disconnected then deletes the socket.
    socket->close();
    if (socket->state() == QAbstractSocket::ClosingState)
        dropWhenStalled(socket);
}

void HttpApiServer::dropWhenStalled(QTcpSocket *socket)
{
    // A peer that stops taking its answer would otherwise hold the socket, and the answer queued in it,
    // for good: a closing socket never ends while bytes wait to be sent.
    auto *stall = new QTimer(socket);
    stall->setSingleShot(true);
    stall->setInterval(requestTimeoutMsec);
    connect(socket, &QIODevice::bytesWritten, stall, qOverload<>(&QTimer::start));
    connect(stall, &QTimer::timeout, socket, &QAbstractSocket::abort);
    stall->start();
}

void HttpApiServer::sendReply(HttpConnection *connection, const Http::Reply &reply)
{
    connection->state = HttpConnection::State::Done;
    if (!reply.answered) {
        connection->socket()->close();
        return;
    }
    sendResponse(connection->socket(), reply.status, reply.contentType, reply.body, reply.origin);
}

QJsonObject HttpApiServer::handleHealthCheck()
{
    return Http::healthEnvelope(analyzer != nullptr, QDateTime::currentDateTime().toString(Qt::ISODate));
}
