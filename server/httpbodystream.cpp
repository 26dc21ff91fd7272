// An answer's body written on one thread and sent on another.
#include "httpbodystream.h"

#include <utility>

namespace Http {

// Passes pieces between the threads in the order appended, with one mutex guarding all the shared
// state. A take() that finds nothing arms a single wake-up, which the next accepted piece or a
// fail() fires.
void BodyStream::append(QByteArray piece)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (gone || failed || piece.isEmpty() || appended + piece.size() > total)
        return;
    appended += piece.size();
    pieces.push_back(std::move(piece));
    wakeReader();
}

void BodyStream::fail()
{
    std::lock_guard<std::mutex> guard(mutex);
    failed = true;
    wakeReader();
}

bool BodyStream::abandoned() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return gone;
}

BodyStream::Next BodyStream::take(QByteArray &piece)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!pieces.empty()) {
        piece = std::move(pieces.front());
        pieces.pop_front();
        return Next::Piece;
    }
    // Tested before the failure, so a fail() after the last byte still gives End; pieces already
    // queued also go out before Failed.
    if (appended == total)
        return Next::End;
    if (failed)
        return Next::Failed;
    wanted = true;
    return Next::Later;
}

void BodyStream::setWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> guard(mutex);
    this->wake = std::move(wake);
}

void BodyStream::abandon()
{
    std::lock_guard<std::mutex> guard(mutex);
    gone = true;
    wake = nullptr;
    pieces.clear();
}

// Runs with the mutex held by append() or fail(), so the callback must not call back into this
// stream: the mutex is not recursive.
void BodyStream::wakeReader()
{
    if (!wanted || !wake)
        return;
    wanted = false;
    wake();
}

} // namespace Http
