// Request framing and request-head parsing of the local HTTP API, as pure functions over bytes and text.
#pragma once

#include <QByteArray>
#include <QString>

namespace Http {

// The header block, blank line included, must end within this many bytes.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
// Largest body a request may announce with "Content-Length".
constexpr qint64 kMaxBodyBytes = 256 * 1024 * 1024;

struct RequestHead {
    // False when the request line has fewer than three blank-separated parts; such a request gets no answer.
    bool usable = false;
    QString method;
    QString target;
    // The trimmed value of the first Origin header line; empty when there is none.
    QString origin;
    // The trimmed value of the first Content-Type header line; empty when there is none.
    QString contentType;
};

struct FrameResult {
    enum Status { Incomplete, Complete, Bad };

    Status status = Incomplete;
    // Complete: bytes of the buffer that make up the request; anything after them is not part of it.
    // Incomplete once the header block is whole: the bytes the request will take; 0 before.
    qint64 frameSize = 0;
    // Complete: where the announced body begins in the buffer; it runs to frameSize.
    qint64 bodyOffset = 0;
    // Complete, and Bad when the header block was whole: the head, parsed from its UTF-8 text.
    RequestHead head;
    // Bad: the HTTP status and envelope message to answer with before closing.
    int errorStatus = 0;
    QString errorMessage;
};

// Decides whether `buffer`, the bytes received so far on a connection, holds one whole request. The body is
// framed by "Content-Length" alone; a missing or unreadable length means no body. The head is parsed here,
// once; the body stays bytes.
FrameResult frameRequest(const QByteArray &buffer);

// The body bytes of a complete frame of `buffer`. Pass the buffer by move: its bytes are then kept where
// they are instead of copied.
QByteArray takeBody(QByteArray buffer, const FrameResult &frame);

// The fully decoded path of a request target; query and fragment are not part of it.
QString requestPath(const QString &target);

} // namespace Http
