// One accepted connection of the local HTTP API: its receive buffer, its request timer and where its one
// request stands.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "httprequest.h"

class HttpHandler;
class QTcpSocket;

// Lives as a child of its socket, so it goes when the socket goes. The server drives it.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    enum class State {
        // Bytes accumulate until the request is complete; the request timer runs.
        Receiving,
        // The request is complete and waits until the answers held for slow readers let it go to its route.
        Held,
        // The request is with a handler that answers later; the answer is written when it comes.
        Waiting,
        // The answer has been written (or the connection closed unanswered); nothing more is read.
        Done,
    };

    explicit HttpConnection(QTcpSocket *socket);

    QTcpSocket *socket() const { return tcpSocket; }

    QByteArray buffer;
    // Counts only until the request is complete: waiting for its answer (an analysis that runs) is not the
    // peer's fault.
    QTimer requestTimer;
    State state = State::Receiving;
    // Whether the whole header block has come; a connection without one gives its place up first.
    bool headerComplete = false;
    // When the peer last sent anything, for choosing the connection that has been idle longest.
    QElapsedTimer sinceRead;
    // While Waiting: the server's ticket for the request and the handler that answers it.
    quint64 ticket = 0;
    HttpHandler *handler = nullptr;
    // While Held: the request.
    Http::RequestHead heldHead;
    QByteArray heldBody;

private:
    QTcpSocket *tcpSocket;
};
