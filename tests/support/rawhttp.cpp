// The loopback client and the response parser.
#include "rawhttp.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QTest>

namespace {

// Plays a request over loopback and judges the answer byte by byte. A Client gathers bytes through
// its socket's signals, which run while its wait methods spin the event loop. exchange() takes the
// closing of the connection as the end of the answer, so a server that keeps it open makes the
// call time out. splitResponse() then cuts the bytes into head and body and checks the envelope.
bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    [[maybe_unused]] const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

QByteArray analyzeRequest(const QByteArray &body, const QByteArray &extraHeaders)
{
    return "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

Client::Client(quint16 port)
{
    socket.setProxy(QNetworkProxy::NoProxy);
    // Small pieces leave at once, so a test can send a request in parts.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
    // A refused connection was never up and so emits no disconnected(); without this, the waits
    // would run to their full time. Errors that leave the socket in another state don't count as
    // closed.
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [this] {
        if (socket.state() == QAbstractSocket::UnconnectedState)
            closed = true;
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
}

bool Client::waitConnected(int msec)
{
    // The wait also ends on closed, so the state is tested again to tell a connection from a
    // failure.
    return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; },
                           msec)
        && socket.state() == QAbstractSocket::ConnectedState;
}

void Client::send(const QByteArray &bytes)
{
    if (!waitConnected())
        return;
    socket.write(bytes);
    [[maybe_unused]] const bool written
        = QTest::qWaitFor([this] { return socket.bytesToWrite() == 0 || closed; }, 10000);
}

bool Client::waitClosed(int msec)
{
    return QTest::qWaitFor([this] { return closed; }, msec);
}

std::optional<QByteArray> exchange(quint16 port, const QByteArray &request)
{
    Client client(port);
    client.send(request);
    if (!client.waitClosed())
        return std::nullopt;
    return client.received;
}

int responseStatus(const QByteArray &head)
{
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.1 (\\d{3}) "));
    const QRegularExpressionMatch match = statusLine.match(QString::fromLatin1(head));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

Response splitResponse(const QByteArray &raw)
{
    Response response;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return response;
    // The 4 is the length of the blank-line marker, which stays with the head.
    response.head = raw.left(end + 4);
    response.body = raw.mid(end + 4);
    response.status = responseStatus(response.head);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    response.envelope = document.object();
    // keys() comes back sorted, so the order of members in the body doesn't matter. toInt(-1)
    // makes a missing or non-numeric code fail, since neither 0 nor a status equals -1. A 404
    // answer must carry code 404, a 200 answer code 0.
    response.wellFormed = error.error == QJsonParseError::NoError && document.isObject() && isValidUtf8(raw)
        && response.envelope.keys()
            == QStringList({QStringLiteral("code"), QStringLiteral("data"), QStringLiteral("message")})
        && response.envelope.value(QStringLiteral("code")).toInt(-1)
            == (response.status == 200 ? 0 : response.status)
        && response.head.contains("\r\nContent-Length: " + QByteArray::number(response.body.size()) + "\r\n");
    return response;
}

Response exchangeResponse(quint16 port, const QByteArray &request)
{
    // A timeout becomes empty bytes, in which splitResponse() finds no end of head.
    return splitResponse(exchange(port, request).value_or(QByteArray()));
}
