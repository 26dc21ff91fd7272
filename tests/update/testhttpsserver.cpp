// A small HTTPS/1.1 server on 127.0.0.1 for the update tests, with a CA and certificate made by openssl.
#include "testhttpsserver.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

// Makes a throwaway certificate chain with openssl and serves canned routes over TLS with it.
// generate() must succeed before a TestHttpsServer is built from the certificates, and a client in
// this process accepts them after trustCaInThisProcess(). Each connection carries one request:
// onReadyRead() gathers and records it, then respond() answers at once, or releaseHeld() does so
// later for a held route. The per-connection state lives in the socket's "buffer" and "path"
// properties.
bool runOpenssl(const QString &dir, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when openssl could not be started, so a missing tool ends
    // here too.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2 %3")
                     .arg(arguments.join(u' '), process.errorString(),
                          QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

bool TestCertificates::generate(const QString &dir, QString *error)
{
    // Shared by the CA and the server request, each of which gets its own new key. -nodes leaves
    // the key files unencrypted, so they load below without a passphrase.
    const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile ext(QDir(dir).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        *error = ext.errorString();
        return false;
    }
    // Clients compare the host in the URL with these names; url() uses the IP address, so the IP
    // entry is the one it needs.
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();

    // The order matters: the self-signed CA comes first, then the server's key and signing
    // request, and last the CA signs that request. The first failure stops the chain, with the
    // error already set by runOpenssl().
    if (!runOpenssl(dir,
                    QStringList {QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                        + QStringList {QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                       QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                       QStringLiteral("/CN=Update Test CA"), QStringLiteral("-addext"),
                                       QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                       QStringLiteral("-addext"),
                                       QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                    error)
        || !runOpenssl(dir,
                       QStringList {QStringLiteral("req")} + ecKey
                           + QStringList {QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                          QStringLiteral("-out"), QStringLiteral("server.csr"),
                                          QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                       error)
        || !runOpenssl(dir,
                       {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                        QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                        QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                        QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                       error))
        return false;

    const QDir d(dir);
    ca = QSslCertificate(readFile(d.filePath(QStringLiteral("ca.pem"))));
    server = QSslCertificate(readFile(d.filePath(QStringLiteral("server.pem"))));
    key = QSslKey(readFile(d.filePath(QStringLiteral("server.key"))), QSsl::Ec);
    // readFile() gives empty bytes for a file it can't open, which parse to null objects, so this
    // covers both missing and unreadable files.
    if (ca.isNull() || server.isNull() || key.isNull()) {
        *error = QStringLiteral("the generated certificate files could not be read");
        return false;
    }
    return true;
}

void TestCertificates::trustCaInThisProcess() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(ca);
    // Connections already set up keep their old configuration, so this belongs before the client
    // connects.
    QSslConfiguration::setDefaultConfiguration(configuration);
}

TestHttpsServer::TestHttpsServer(const TestCertificates &certificates, QObject *parent) : QObject(parent)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificates.server);
    configuration.setPrivateKey(certificates.key);
    // The server asks its clients for no certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(configuration);
    // The TLS server offers a socket only after its handshake, so newConnection comes too early.
    connect(&server, &QSslServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket *plain = server.nextPendingConnection()) {
            auto *socket = static_cast<QSslSocket *>(plain);
            socket->setParent(this);
            connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            // Data that arrived before readyRead was connected may bring no further signal, so it
            // is handled right away.
            if (socket->bytesAvailable() > 0)
                onReadyRead(socket);
        }
    });
}

bool TestHttpsServer::listen()
{
    // Port 0 lets the system pick a free port, so port() and url() are useful only after this
    // succeeds.
    return server.listen(QHostAddress::LocalHost, 0);
}

quint16 TestHttpsServer::port() const
{
    return server.serverPort();
}

QString TestHttpsServer::url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

void TestHttpsServer::setRoute(const QByteArray &path, const Route &route)
{
    routes.insert(path, route);
}

int TestHttpsServer::requestCount(const QByteArray &path) const
{
    // Held and unknown paths count too, since onReadyRead() records a request before it looks for
    // a route.
    int count = 0;
    for (const Request &request : requests)
        count += request.path == path ? 1 : 0;
    return count;
}

void TestHttpsServer::releaseHeld()
{
    // held is emptied before any answer goes out, so the loop works on a list that can't change
    // under it.
    const QList<QPointer<QSslSocket>> released = std::exchange(held, {});
    for (const QPointer<QSslSocket> &socket : released) {
        // The pointer is null when the client hung up while it was held and the socket was
        // deleted.
        if (!socket)
            continue;
        // The route is looked up again, so a setRoute() made during the hold decides the answer.
        Route route = routes.value(socket->property("path").toByteArray());
        route.hold = false;
        respond(socket, route);
    }
}

void TestHttpsServer::onReadyRead(QSslSocket *socket)
{
    // A request may arrive in several pieces, so the bytes so far are kept on the socket until the
    // blank line shows up.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // A set "path" means that this connection's request was already taken; whatever follows it is
    // ignored.
    if (end < 0 || socket->property("path").isValid())
        return;

    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // trimmed() drops the carriage return left by splitting at the newline. "GET /a HTTP/1.1"
    // gives method GET and path /a; value() yields empty bytes where a part is missing.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    socket->setProperty("path", request.path);
    requests.append(request);
    // Emitted before the lookup below, so a directly connected slot can still set the route for
    // this very request.
    emit requestReceived(request.path);

    const auto route = routes.constFind(request.path);
    if (route == routes.constEnd()) {
        Route missing;
        missing.status = 404;
        missing.body = "no such file";
        respond(socket, missing);
    } else if (route->hold) {
        held.append(socket);
    } else {
        respond(socket, *route);
    }
}

void TestHttpsServer::respond(QSslSocket *socket, const Route &route)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reasonPhrase(route.status)
        + "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n";
    if (!route.location.isEmpty())
        head += "Location: " + route.location + "\r\n";
    head += route.chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                          : "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    socket->write(head + "\r\n");

    QList<QByteArray> parts;
    const qsizetype pieces = qMax(1, route.pieces);
    // Rounded up, so there are never more parts than pieces: 10 bytes in 3 pieces give a step of 4
    // and parts of 4, 4 and 2. An empty body gives no parts.
    const qsizetype step = (route.body.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < route.body.size(); at += qMax<qsizetype>(step, 1))
        parts.append(route.body.mid(at, step));
    const bool chunked = route.chunked;
    auto sendPart = [socket, chunked](const QByteArray &part) {
        // Chunk sizes are hexadecimal: a part of 26 bytes is announced as 1a.
        if (chunked)
            socket->write(QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
        else
            socket->write(part);
    };
    auto finish = [socket, chunked] {
        // The chunk of size zero tells the client that the body is complete.
        if (chunked)
            socket->write("0\r\n\r\n");
        // The socket closes only after the bytes still waiting have been written.
        socket->disconnectFromHost();
    };
    if (parts.size() <= 1) {
        for (const QByteArray &part : parts)
            sendPart(part);
        finish();
        return;
    }
    // Paced parts give the client several progress reports within one download.
    auto *timer = new QTimer(socket);
    timer->setInterval(5);
    // The position must outlive this call and advance from tick to tick, so it sits on the heap,
    // owned by the lambda below.
    auto next = std::make_shared<qsizetype>(0);
    // The timer belongs to the socket, so no tick comes after the socket is deleted. Three parts
    // take three ticks, and a fourth ends the answer.
    connect(timer, &QTimer::timeout, socket, [timer, parts, next, sendPart, finish] {
        if (*next < parts.size()) {
            sendPart(parts[(*next)++]);
            return;
        }
        timer->stop();
        finish();
    });
    timer->start();
}
