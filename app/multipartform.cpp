// The parts of a multipart/form-data body.
#include "multipartform.h"

#include <QStringList>

namespace {

// Splits a form body into its parts by searching for the boundary named in the Content-Type. One
// cursor moves from delimiter to delimiter, and the bytes right after each delimiter decide
// whether another part follows or the body ends. The first fault ends the reading through
// refused(), whose result carries only the error and none of the parts read before.
FormData refused(const QString &what)
{
    FormData result;
    result.error = what;
    return result;
}

// The value of parameter `key` in a header value such as `form-data; name="files"; filename="a.xml"`, or
// in a Content-Type; quotes are taken off.
QString parameter(const QString &header, const QString &key)
{
    const QStringList pieces = header.split(QLatin1Char(';'));
    // Starts at 1 because piece 0 is the value itself, such as `form-data`, not a parameter.
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString piece = pieces.at(i).trimmed();
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (equals < 0 || piece.left(equals).trimmed().compare(key, Qt::CaseInsensitive) != 0)
            continue;
        QString value = piece.mid(equals + 1).trimmed();
        // The size test keeps a lone quote, which both starts and ends the value, from being cut.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QString();
}

} // namespace

bool isFormData(const QString &contentType)
{
    return contentType.section(QLatin1Char(';'), 0, 0)
               .trimmed()
               .compare(QLatin1String("multipart/form-data"), Qt::CaseInsensitive)
        == 0;
}

FormData readFormData(const QString &contentType, const QByteArray &body, int maxParts)
{
    const QString boundary = parameter(contentType, QStringLiteral("boundary"));
    if (boundary.isEmpty() || boundary.size() > 70)
        return refused(QStringLiteral("multipart/form-data without a boundary of 1 to 70 characters"));
    const QByteArray delimiter = "--" + boundary.toLatin1();
    // Everything before the first delimiter is a preamble; each later one follows a line end.
    qsizetype at = body.startsWith(delimiter) ? 0 : body.indexOf("\r\n" + delimiter);
    if (at < 0)
        return refused(QStringLiteral("multipart/form-data without its boundary"));
    // Moves past the delimiter and, unless it opens the body, the line end before it. With
    // boundary `X1`, a body starting `--X1` continues at 4; one starting with a line end and then
    // `--X1` continues at 6.
    at += body.startsWith(delimiter) && at == 0 ? delimiter.size() : delimiter.size() + 2;
    FormData result;
    const QByteArray next = "\r\n" + delimiter;
    while (true) {
        // Closing delimiter: what follows it is ignored. A body of just `--X1--` is accepted with
        // no parts.
        if (body.mid(at, 2) == "--")
            break;
        if (body.mid(at, 2) != "\r\n")
            return refused(QStringLiteral("a boundary of the multipart body is not followed by a line end"));
        at += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", at);
        const qsizetype end = body.indexOf(next, at);
        if (end < 0)
            return refused(QStringLiteral("the multipart body ends without its closing boundary"));
        // A blank line found beyond `end` belongs to a later part, not to this one.
        if (headEnd < 0 || headEnd > end)
            return refused(QStringLiteral("a part of the multipart body has no header block"));
        // Tested before the part is added, so exactly `maxParts` parts still pass.
        if (result.parts.size() >= maxParts)
            return refused(QStringLiteral("more than %1 parts").arg(maxParts));
        FormPart part;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes
        // off.
        for (const QByteArray &line : body.mid(at, headEnd - at).split('\n')) {
            const QString header = QString::fromUtf8(line).trimmed();
            if (header.startsWith(QLatin1String("Content-Disposition:"), Qt::CaseInsensitive)) {
                part.name = parameter(header, QStringLiteral("name"));
                part.fileName = parameter(header, QStringLiteral("filename"));
            }
        }
        part.bytes = body.mid(headEnd + 4, end - headEnd - 4);
        result.parts.append(part);
        at = end + next.size();
    }
    result.ok = true;
    return result;
}
