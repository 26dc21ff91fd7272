// Raw HTTP over loopback for the tests: a client that sends bytes exactly as given, and the parser of what
// comes back.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QTcpSocket>

#include <optional>

// Sends bytes as given and collects everything until the server closes. It waits by running the event
// loop, so the server may live on the same thread as the test.
class Client
{
public:
    explicit Client(quint16 port);

    bool waitConnected(int msec = 10000);
    // Once connected, writes the bytes and waits until the kernel has taken them (or the server closed).
    void send(const QByteArray &bytes);
    bool waitClosed(int msec = 30000);

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
};

// A POST of body to /api/analyze with a Host line, extraHeaders (whole lines) and its Content-Length.
QByteArray analyzeRequest(const QByteArray &body, const QByteArray &extraHeaders = QByteArray());

// One request on a fresh connection: everything the server sent, or nothing when it did not close in time.
std::optional<QByteArray> exchange(quint16 port, const QByteArray &request);

struct Response {
    int status = 0;
    // The status line and the header lines, with the empty line that ends them.
    QByteArray head;
    QByteArray body;
    QJsonObject envelope;
    // Strict JSON (so valid UTF-8) with exactly "code", "data" and "message", a "code" of 0 for 200 and
    // the status otherwise, and a Content-Length that counts the body.
    bool wellFormed = false;
};

// The status of a response head ("HTTP/1.1 200 OK"); 0 if it has no such status line.
int responseStatus(const QByteArray &head);
// Splits a raw answer at the end of its head and checks its envelope; an empty Response when there is no
// whole head.
Response splitResponse(const QByteArray &raw);
// exchange() and splitResponse() in one; an empty Response when the server did not close in time.
Response exchangeResponse(quint16 port, const QByteArray &request);
