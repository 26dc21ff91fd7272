// Request framing and request-head parsing of the local HTTP API.
#include "httprequest.h"

#include <QByteArrayView>
#include <QStringList>
#include <QUrl>

namespace Http {

namespace {

constexpr QByteArrayView HeaderTerminator("\r\n\r\n");

// The first line that begins with "Content-Length:" decides; anything that is not a 32-bit integer reads as
// 0.
int announcedLength(const QStringList &lines)
{
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("Content-Length:"), Qt::CaseInsensitive)) {
            bool ok = false;
            const int value = line.mid(15).trimmed().toInt(&ok, 10);
            return ok ? value : 0;
        }
    }
    return 0;
}

FrameResult bad(int status, const QString &message, const RequestHead &head = RequestHead())
{
    FrameResult result;
    result.status = FrameResult::Bad;
    result.errorStatus = status;
    result.errorMessage = message;
    result.head = head;
    return result;
}

// Method, target, Origin and Content-Type from the lines of the header block; a request line without three
// parts leaves all of them empty.
RequestHead headFromLines(const QStringList &lines)
{
    RequestHead result;
    const QStringList parts = lines.first().split(QLatin1Char(' '));
    if (parts.size() < 3)
        return result;

    result.usable = true;
    result.method = parts.at(0);
    result.target = parts.at(1);
    bool origin = false;
    bool contentType = false;
    for (qsizetype i = 1; i < lines.size() && !(origin && contentType); ++i) {
        const QString &line = lines.at(i);
        if (line.isEmpty())
            break;
        const QString trimmed = line.trimmed();
        if (!origin && trimmed.startsWith(QLatin1String("Origin:"), Qt::CaseInsensitive)) {
            result.origin = trimmed.mid(7).trimmed();
            origin = true;
        } else if (!contentType && trimmed.startsWith(QLatin1String("Content-Type:"), Qt::CaseInsensitive)) {
            result.contentType = trimmed.mid(13).trimmed();
            contentType = true;
        }
    }
    return result;
}

} // namespace

FrameResult frameRequest(const QByteArray &buffer)
{
    // A terminator that does not end within the header limit is as bad as none at all, so the search
    // never looks further; the body may already be in the buffer behind it.
    const QByteArrayView window = QByteArrayView(buffer).first(qMin(buffer.size(), kMaxHeaderBytes));
    const qsizetype headerEnd = window.indexOf(HeaderTerminator);
    if (headerEnd < 0) {
        if (buffer.size() >= kMaxHeaderBytes)
            return bad(400, QStringLiteral("请求头无效"));
        return FrameResult();
    }

    const QStringList lines = QString::fromUtf8(buffer.constData(), headerEnd).split(QStringLiteral("\r\n"));
    const RequestHead head = headFromLines(lines);
    const int length = announcedLength(lines);
    if (length < 0)
        return bad(400, QStringLiteral("请求头无效"), head);
    // Refused before the body is buffered, so a huge announcement costs nothing.
    if (length > kMaxBodyBytes)
        return bad(413, QStringLiteral("请求体过大"), head);

    const qint64 total = qint64(headerEnd) + HeaderTerminator.size() + length;
    if (buffer.size() < total) {
        FrameResult waiting;
        waiting.frameSize = total;
        return waiting;
    }

    FrameResult result;
    result.status = FrameResult::Complete;
    result.frameSize = total;
    result.bodyOffset = headerEnd + HeaderTerminator.size();
    result.head = head;
    return result;
}

QByteArray takeBody(QByteArray buffer, const FrameResult &frame)
{
    // Dropping the front of an unshared array only moves its start; nothing is copied.
    buffer.truncate(frame.frameSize);
    buffer.remove(0, frame.bodyOffset);
    return buffer;
}

QString requestPath(const QString &target)
{
    return QUrl(target, QUrl::TolerantMode).path(QUrl::FullyDecoded);
}

} // namespace Http
