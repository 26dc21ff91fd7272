// The local HTTP API's transport: sockets and timers around the pure framing, parsing and response
// functions, and the routes it hands requests to.
#include "httpapiserver.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <QDebug>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QRandomGenerator64>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "httpbodystream.h"
#include "httpconnection.h"
#include "httphandler.h"

namespace {

constexpr int kFallbackFirstPort = 8100;
constexpr int kFallbackLastPort = 8199;
// Bytes of an answer handed to its socket ahead of what the peer has taken. A megabyte: smaller steps
// take more rounds of the event loop and smaller writes to the socket (a 585 MB answer over loopback took 230
// ms in steps of 256 KB, 165 ms in steps of 1 MB and no less in larger ones).
constexpr qint64 kWriteAhead = 1024 * 1024;
// Requests with the routes whose answers may be large, beyond which further ones wait in the server: an
// answer held for a slow reader is made before anyone knows how slowly it will be taken, so the bound on
// what is held counts the answers that may still come. Analyses run one at a time and conversions on two
// threads, so this keeps every one of them busy.
constexpr int kLargeAnswersUnderway = 8;

} // namespace

// What of an answer is still to be handed to its socket; a child of the socket.
class AnswerFeed : public QObject
{
public:
    // `released` is told each count of the answer's bytes let go, the rest when the feed goes.
    // The body is `pieces`, then what comes through `stream` (when there is one); `length` bytes in all.
    AnswerFeed(QTcpSocket *socket, const QByteArrayList &pieces, std::shared_ptr<Http::BodyStream> stream,
               qint64 length, std::function<void(qint64)> released);
    ~AnswerFeed() override;
    // Hands the socket more while it holds less than the write-ahead, and closes it after the last byte.
    void next();

private:
    // Moves the stream's next piece to the pieces; false when none is there yet, or none will come.
    bool takeFromStream();

    QTcpSocket *socket;
    QByteArrayList pieces;
    std::shared_ptr<Http::BodyStream> stream;
    std::function<void(qint64)> released;
    // The bytes of the pieces not yet let go.
    qint64 holding = 0;
    qsizetype piece = 0;
    qint64 offset = 0;
    bool closing = false;
};

namespace {

// Room in the operating system's queue for peers that connect at once, far beyond the connections served
// together (the system may cap it lower).
constexpr int kListenBacklog = 1024;

} // namespace

HttpApiServer::HttpApiServer(QObject *parent) : QObject(parent), tcpServer(new QTcpServer(this))
{
    // The listener hands over one socket at a time, so at the connection limit at most one accepted peer
    // waits inside it while the others stay in the operating system's listen queue.
    tcpServer->setMaxPendingConnections(1);
    tcpServer->setListenBacklogSize(kListenBacklog);
    connect(tcpServer, &QTcpServer::newConnection, this, &HttpApiServer::onNewConnection);
}

HttpApiServer::~HttpApiServer()
{
    stop();
    // The open connections go with the server, so nobody waits for their answers any more.
    for (auto it = waiting.cbegin(); it != waiting.cend(); ++it)
        it.value()->handler->cancel(it.key());
    waiting.clear();
}

void HttpApiServer::addRoute(const QString &method, const QString &path, HttpHandler *handler,
                             const QString &announcement)
{
    routes.append(Route {method, path, handler, announcement});
    connect(handler, &HttpHandler::answered, this, &HttpApiServer::onAnswered, Qt::UniqueConnection);
    connect(handler, &QObject::destroyed, this, &HttpApiServer::forgetHandler, Qt::UniqueConnection);
}

void HttpApiServer::forgetHandler(QObject *handler)
{
    routes.removeIf([handler](const Route &route) { return route.handler == handler; });
    // Whoever waited for the handler's answer gets none: the connection ends unanswered.
    for (auto it = waiting.begin(); it != waiting.end();) {
        HttpConnection *connection = it.value();
        if (connection->handler != handler) {
            ++it;
            continue;
        }
        it = waiting.erase(it);
        connection->state = HttpConnection::State::Done;
        connection->socket()->close();
    }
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
    updateAccepting();

    running = true;
    setPort(tcpServer->serverPort());
    if (chosen == port) {
        qDebug() << "HTTP API服务器已启动，端口:" << currentPort;
    } else {
        qDebug() << "原端口" << port << "被占用，已自动切换到端口:" << currentPort;
        emit portChangedDueToConflict(currentPort);
    }
    for (const Route &route : std::as_const(routes)) {
        if (!route.announcement.isEmpty())
            qDebug().noquote() << QStringLiteral("%1: %2 http://localhost:")
                                      .arg(route.announcement, route.method.leftJustified(4))
                               << currentPort << route.path;
    }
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
    // Idle or trickling peers cannot keep a new one out: at the limit the idlest without a header goes.
    while (tcpServer->hasPendingConnections()
           && (openConnections < connectionLimit || closeIdlestWithoutHeader()))
        acceptConnection(tcpServer->nextPendingConnection());

    updateAccepting();
}

void HttpApiServer::updateAccepting()
{
    // At the limit, with every connection past its header, new peers wait in the listen queue instead of
    // being turned away; every connection that ends, or could give its place up, comes back here.
    if (!tcpServer->isListening())
        return;
    const bool room
        = openConnections < connectionLimit
        || std::any_of(connections.cbegin(), connections.cend(), [](const HttpConnection *connection) {
               return connection->state == HttpConnection::State::Receiving && !connection->headerComplete;
           });
    if (room)
        tcpServer->resumeAccepting();
    else
        tcpServer->pauseAccepting();
}

bool HttpApiServer::closeIdlestWithoutHeader()
{
    HttpConnection *idlest = nullptr;
    for (HttpConnection *connection : std::as_const(connections)) {
        if (connection->state == HttpConnection::State::Receiving && !connection->headerComplete
            && (!idlest || connection->sinceRead.elapsed() > idlest->sinceRead.elapsed()))
            idlest = connection;
    }
    if (!idlest)
        return false;
    // Its place is free at once; the socket itself goes on the next pass of the event loop.
    connections.removeOne(idlest);
    --openConnections;
    idlest->state = HttpConnection::State::Done;
    idlest->requestTimer.stop();
    idlest->socket()->abort();
    idlest->socket()->deleteLater();
    return true;
}

void HttpApiServer::acceptConnection(QTcpSocket *socket)
{
    ++openConnections;
    auto *connection = new HttpConnection(socket);
    connections.append(connection);
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readRequest(connection); });
    // A peer that leaves before its answer is written cancels its request at once, so an analysis queued
    // behind it starts.
    connect(socket, &QTcpSocket::disconnected, this, [this, connection] { cancelWaiting(connection); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, connection] {
        cancelWaiting(connection);
        if (connections.removeOne(connection))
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
    connection->sinceRead.restart();
    connection->buffer += socket->readAll();

    const Http::FrameResult frame = Http::frameRequest(connection->buffer);
    switch (frame.status) {
    case Http::FrameResult::Incomplete:
        // Once the length is known the buffer takes the whole request in one allocation, instead of
        // doubling (and copying) its way up to it.
        if (frame.frameSize > 0 && !connection->headerComplete) {
            connection->headerComplete = true;
            connection->buffer.reserve(frame.frameSize);
            updateAccepting();
        }
        break;
    case Http::FrameResult::Bad:
        connection->requestTimer.stop();
        connection->buffer = QByteArray();
        sendReply(connection, Http::errorReply(frame.errorStatus, frame.errorMessage, frame.head.origin));
        break;
    case Http::FrameResult::Complete:
        connection->requestTimer.stop();
        connection->headerComplete = true;
        handleRequest(connection, frame.head,
                      Http::takeBody(std::exchange(connection->buffer, QByteArray()), frame));
        break;
    }
    if (connection->state != HttpConnection::State::Receiving)
        updateAccepting();
}

void HttpApiServer::expireConnection(HttpConnection *connection)
{
    if (connection->state != HttpConnection::State::Receiving
        || connection->socket()->state() != QAbstractSocket::ConnectedState)
        return;
    connection->state = HttpConnection::State::Done;
    connection->socket()->close();
}

void HttpApiServer::setAnswerBytesBound(qint64 bytes)
{
    answerBytesBound = bytes;
    releaseHeld();
}

void HttpApiServer::handleRequest(HttpConnection *connection, const Http::RequestHead &head,
                                  const QByteArray &body)
{
    const HttpHandler *handler = handlerFor(head);
    if (handler && handler->answersMayBeLarge() && (!held.isEmpty() || !admitsLargeAnswer())) {
        connection->state = HttpConnection::State::Held;
        connection->heldHead = head;
        connection->heldBody = body;
        held.append(connection);
        return;
    }
    routeRequest(connection, head, body);
}

bool HttpApiServer::admitsLargeAnswer() const
{
    if (heldAnswerBytes >= answerBytesBound)
        return false;
    int underway = 0;
    for (const HttpConnection *connection : std::as_const(waiting))
        underway += connection->handler->answersMayBeLarge() ? 1 : 0;
    return underway < kLargeAnswersUnderway;
}

void HttpApiServer::answerBytesReleased(qint64 count)
{
    heldAnswerBytes -= count;
    releaseHeld();
}

void HttpApiServer::releaseHeld()
{
    // Routing one may answer it at once, and so come back here.
    if (releasing)
        return;
    releasing = true;
    while (!held.isEmpty() && admitsLargeAnswer()) {
        HttpConnection *connection = held.takeFirst();
        connection->state = HttpConnection::State::Receiving;
        routeRequest(connection, std::exchange(connection->heldHead, Http::RequestHead()),
                     std::exchange(connection->heldBody, QByteArray()));
    }
    releasing = false;
}

HttpHandler *HttpApiServer::handlerFor(const Http::RequestHead &head) const
{
    if (!head.usable || head.method == QLatin1String("OPTIONS")
        || (!head.origin.isEmpty() && !Http::isAllowedOrigin(head.origin)))
        return nullptr;
    const QString path = Http::requestPath(head.target);
    for (const Route &candidate : routes) {
        if (candidate.path == path && candidate.method == head.method)
            return candidate.handler;
    }
    return nullptr;
}

void HttpApiServer::routeRequest(HttpConnection *connection, const Http::RequestHead &head,
                                 const QByteArray &body)
{
    const quint64 ticket = ++lastTicket;
    HttpHandler *answersLater = nullptr;
    if (std::optional<Http::Reply> reply = route(head, body, ticket, &answersLater)) {
        sendReply(connection, *reply);
        return;
    }
    connection->state = HttpConnection::State::Waiting;
    connection->ticket = ticket;
    connection->handler = answersLater;
    waiting.insert(ticket, connection);
}

void HttpApiServer::onAnswered(quint64 ticket, const Http::Reply &reply)
{
    const auto found = waiting.constFind(ticket);
    if (found == waiting.constEnd() || found.value()->handler != sender())
        return;
    HttpConnection *connection = found.value();
    waiting.erase(found);
    sendReply(connection, reply);
    releaseHeld();
}

void HttpApiServer::cancelWaiting(HttpConnection *connection)
{
    if (connection->state == HttpConnection::State::Held) {
        connection->state = HttpConnection::State::Done;
        held.removeOne(connection);
        connection->heldBody = QByteArray();
        return;
    }
    if (connection->state != HttpConnection::State::Waiting)
        return;
    connection->state = HttpConnection::State::Done;
    waiting.remove(connection->ticket);
    connection->handler->cancel(connection->ticket);
    releaseHeld();
}

std::optional<Http::Reply> HttpApiServer::dispatch(const Http::RequestHead &head, const QByteArray &body,
                                                   quint64 ticket)
{
    HttpHandler *answersLater = nullptr;
    return route(head, body, ticket, &answersLater);
}

std::optional<Http::Reply> HttpApiServer::route(const Http::RequestHead &head, const QByteArray &body,
                                                quint64 ticket, HttpHandler **answersLater)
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
    for (const Route &candidate : std::as_const(routes)) {
        if (candidate.path != path || candidate.method != head.method)
            continue;
        std::optional<Http::Reply> reply = candidate.handler->handle(
            ticket, HttpRequest {head.method, head.target, path, head.origin, body, head.contentType});
        if (!reply)
            *answersLater = candidate.handler;
        return reply;
    }
    return Http::errorReply(404, QStringLiteral("接口不存在"), head.origin);
}

void HttpApiServer::sendResponse(QTcpSocket *socket, const Http::Reply &reply)
{
    qint64 length = reply.stream ? reply.stream->length() : 0;
    for (const QByteArray &piece : reply.body)
        length += piece.size();
    socket->write(Http::responseHead(reply.status, reply.contentType, length, reply.origin));
    // Handed to the socket a little ahead of what the peer takes: the rest waits in the answer, which is
    // held anyway, instead of in a second whole copy inside the socket for every slow reader. The feed may
    // outlive the server, whose sockets go after it.
    heldAnswerBytes += length;
    const QPointer<HttpApiServer> server(this);
    auto *feed = new AnswerFeed(socket, reply.body, reply.stream, length, [server](qint64 count) {
        if (server)
            server->answerBytesReleased(count);
    });
    connect(socket, &QIODevice::bytesWritten, feed, [feed] { feed->next(); });
    dropWhenStalled(socket);
    feed->next();
    socket->flush();
}

AnswerFeed::AnswerFeed(QTcpSocket *socket, const QByteArrayList &pieces,
                       std::shared_ptr<Http::BodyStream> stream, qint64 length,
                       std::function<void(qint64)> released)
    : QObject(socket), socket(socket), pieces(pieces), stream(std::move(stream)),
      released(std::move(released)), holding(length)
{
    if (this->stream)
        this->stream->setWake([this] {
            QMetaObject::invokeMethod(
                this, [this] { next(); }, Qt::QueuedConnection);
        });
}

AnswerFeed::~AnswerFeed()
{
    if (stream)
        stream->abandon();
    if (holding > 0)
        released(holding);
}

bool AnswerFeed::takeFromStream()
{
    QByteArray next;
    switch (stream->take(next)) {
    case Http::BodyStream::Next::Piece:
        pieces.append(std::move(next));
        return true;
    case Http::BodyStream::Next::Later:
        return false;
    case Http::BodyStream::Next::End:
        break;
    case Http::BodyStream::Next::Failed:
        // The answer cannot be completed: the peer must not take a short body for a whole one.
        socket->abort();
        break;
    }
    stream->abandon();
    stream.reset();
    return false;
}

void AnswerFeed::next()
{
    qint64 freed = 0;
    while (socket->bytesToWrite() < kWriteAhead && (piece < pieces.size() || (stream && takeFromStream()))) {
        const QByteArray &current = pieces.at(piece);
        const qint64 count = qMin(qint64(current.size()) - offset, kWriteAhead);
        if (count > 0)
            socket->write(current.constData() + offset, count);
        offset += count;
        if (offset >= current.size()) {
            freed += current.size();
            pieces[piece] = QByteArray();
            ++piece;
            offset = 0;
        }
    }
    if (freed > 0) {
        holding -= freed;
        released(freed);
    }
    if (piece == pieces.size() && !stream && !closing) {
        closing = true;
        // Queued bytes still go out; disconnected then deletes the socket.
        socket->close();
    }
}

void HttpApiServer::dropWhenStalled(QTcpSocket *socket)
{
    // A peer that stops taking its answer would otherwise hold the socket, and the answer waiting for it,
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
    sendResponse(connection->socket(), reply);
}
