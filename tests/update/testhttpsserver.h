// A small HTTPS/1.1 server on 127.0.0.1 for the update tests, with a CA and certificate made by openssl.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>
#include <QStringList>

class QSslSocket;

// Runs openssl with arguments in dir; returns false with a reason in error when it is missing or fails.
bool runOpenssl(const QString &dir, const QStringList &arguments, QString *error);

// A throw-away CA and a server certificate for 127.0.0.1 signed by it, generated with openssl.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey key;

    // Writes the files into dir; returns false with a reason in error when openssl is missing or fails.
    bool generate(const QString &dir, QString *error);
    // Makes every later TLS connection of this process trust the CA, and nothing else changes.
    void trustCaInThisProcess() const;
};

class TestHttpsServer : public QObject
{
    Q_OBJECT

public:
    struct Route {
        int status = 200;
        QByteArray body;
        QByteArray location; // sent as Location when not empty
        bool chunked = false; // no Content-Length, Transfer-Encoding: chunked
        int pieces = 1; // the body goes out in this many parts, paced by a short timer
        bool hold = false; // requests wait until releaseHeld()
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit TestHttpsServer(const TestCertificates &certificates, QObject *parent = nullptr);

    bool listen();
    quint16 port() const;
    QString url(const QString &path) const;
    void setRoute(const QByteArray &path, const Route &route);
    void releaseHeld();
    int heldCount() const { return int(held.size()); }
    int requestCount(const QByteArray &path) const;

    QList<Request> requests;

signals:
    void requestReceived(const QByteArray &path);

private:
    void onReadyRead(QSslSocket *socket);
    void respond(QSslSocket *socket, const Route &route);

    QSslServer server;
    QHash<QByteArray, Route> routes;
    QList<QPointer<QSslSocket>> held;
};
