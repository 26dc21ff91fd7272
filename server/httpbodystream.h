// An answer's body that another thread is still writing: its length is known before its first byte.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <mutex>

namespace Http {

// The writer appends pieces from its own thread; the connection takes them on its thread as they come
// and sends them, so a long answer starts to leave before it is all written.
class BodyStream
{
public:
    explicit BodyStream(qint64 length) : total(length) { }

    qint64 length() const { return total; }

    // The writer's side, from any thread. Pieces past the length are a fault of the writer and dropped.
    void append(QByteArray piece);
    // The rest will not come: the connection ends without it.
    void fail();
    // Whether the connection has gone, so that the writer can stop.
    bool abandoned() const;

    // The connection's side.
    enum class Next {
        // `piece` holds the next bytes.
        Piece,
        // Nothing has come since; `wake` is called once something does.
        Later,
        // Every byte has been taken.
        End,
        // The writer gave up.
        Failed,
    };
    Next take(QByteArray &piece);
    // Called on the writer's thread when a piece or the failure comes after take() said Later. Cleared
    // (with an empty function) by a connection that goes: no call is under way once that returns.
    void setWake(std::function<void()> wake);
    void abandon();

private:
    void wakeReader();

    mutable std::mutex mutex;
    const qint64 total;
    std::deque<QByteArray> pieces;
    qint64 appended = 0;
    bool failed = false;
    bool gone = false;
    bool wanted = false;
    std::function<void()> wake;
};

} // namespace Http
