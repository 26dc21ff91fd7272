// The local HTTP API server: sockets and timers around the pure framing, parsing and response functions.
#include "httpapiserver.h"

#include <exception>

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QList>
#include <QRandomGenerator64>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "faulttreeanalyzer.h"
#include "httprequest.h"

namespace {

constexpr char BufferProperty[] = "buffer";
constexpr int FallbackFirstPort = 8100;
constexpr int FallbackLastPort = 8199;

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
}

void HttpApiServer::setAnalyzer(FaultTreeAnalyzer *analyzer)
{
    this->analyzer = analyzer;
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

bool HttpApiServer::restart(int port)
{
    stop();
    return start(port);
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
    for (int candidate = FallbackFirstPort; candidate <= FallbackLastPort; ++candidate)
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
    socket->setProperty(BufferProperty, QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, &HttpApiServer::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this] {
        --openConnections;
        onNewConnection();
    });
    QTimer::singleShot(requestTimeoutMsec, socket, [this, socket] { expireConnection(socket); });

    // A peer that waited at the limit may have gone already, or sent its request while it waited: its
    // readyRead came before anyone listened.
    if (socket->state() != QAbstractSocket::ConnectedState)
        socket->deleteLater();
    else if (socket->bytesAvailable() > 0)
        readRequest(socket);
}

void HttpApiServer::onReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    readRequest(socket);
}

void HttpApiServer::readRequest(QTcpSocket *socket)
{
    QByteArray buffer = socket->property(BufferProperty).toByteArray();
    // Drop the property's share first, so that appending does not copy the whole buffer every time.
    socket->setProperty(BufferProperty, QByteArray());
    buffer += socket->readAll();

    const Http::FrameResult frame = Http::frameRequest(buffer);
    switch (frame.status) {
    case Http::FrameResult::Incomplete:
        socket->setProperty(BufferProperty, buffer);
        break;
    case Http::FrameResult::Bad:
        sendReply(socket,
                  Http::errorReply(frame.errorStatus, frame.errorMessage,
                                   Http::parseRequestHead(frame.head).origin));
        break;
    case Http::FrameResult::Complete:
        buffer = QByteArray();
        handleRequest(socket, frame.request);
        break;
    }
}

void HttpApiServer::expireConnection(QTcpSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // An analysis may have held the event loop while the rest of the request arrived; take what is there
    // before giving up on it.
    socket->waitForReadyRead(0);
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->close();
}

void HttpApiServer::handleRequest(QTcpSocket *socket, const QString &request)
{
    sendReply(socket, dispatch(request));
}

Http::Reply HttpApiServer::dispatch(const QString &request)
{
    const Http::RequestHead head = Http::parseRequestHead(request);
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
        const QString body = Http::requestBody(request);
        if (body.isEmpty())
            return Http::errorReply(400, QStringLiteral("请求体为空"), head.origin);
        const Http::Envelope envelope = handleAnalyze(body);
        // The envelope's code is the status of every failure (400 for an invalid option, else 500).
        return Http::Reply {true, envelope.code == 0 ? 200 : envelope.code,
                            QStringLiteral("application/json"), envelope.pieces, head.origin};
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

void HttpApiServer::sendReply(QTcpSocket *socket, const Http::Reply &reply)
{
    if (!reply.answered) {
        socket->close();
        return;
    }
    sendResponse(socket, reply.status, reply.contentType, reply.body, reply.origin);
}

QJsonObject HttpApiServer::handleHealthCheck()
{
    return Http::healthEnvelope(analyzer != nullptr, QDateTime::currentDateTime().toString(Qt::ISODate));
}

Http::Envelope HttpApiServer::handleAnalyze(const QString &body)
{
    if (!analyzer)
        return Http::errorEnvelope(500, QStringLiteral("故障树分析器未初始化"));
    try {
        const AnalysisText result = analyzer->analyzeToJson(body, 1);
        if (result.invalidOption)
            return Http::errorEnvelope(400, result.error);
        if (!result.ok)
            return Http::errorEnvelope(500, QStringLiteral("分析失败: ") + result.error);
        return Http::successEnvelope(result.json);
    } catch (const std::exception &e) {
        return Http::errorEnvelope(500, QStringLiteral("分析异常: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        return Http::errorEnvelope(500, QStringLiteral("未知异常"));
    }
}
