// One accepted connection of the local HTTP API: its receive buffer, its request timer and where its one
// request stands.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

// Lives as a child of its socket, so it goes when the socket goes. The server drives it.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    enum class State {
        // Bytes accumulate until the request is complete; the request timer runs.
        Receiving,
        // The request is an analysis queued or running; the answer is written when it finishes.
        Analysing,
        // The answer has been written (or the connection closed unanswered); nothing more is read.
        Done,
    };

    explicit HttpConnection(QTcpSocket *socket);

    QTcpSocket *socket() const { return tcpSocket; }

    QByteArray buffer;
    // Counts only until the request is complete: waiting for or running its analysis is not the peer's
    // fault.
    QTimer requestTimer;
    State state = State::Receiving;
    // While Analysing: the analysis' id and the request's origin, which its answer needs.
    quint64 analysis = 0;
    QString origin;

private:
    QTcpSocket *tcpSocket;
};
