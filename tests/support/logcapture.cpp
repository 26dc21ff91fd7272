// The message handler behind LogCapture.
#include "logcapture.h"

#include <QHash>
#include <QMutex>

#include <utility>

namespace {

// Guards current and its lines: a message may come from another thread while a capture begins or ends.
QMutex captureMutex;
// The capture that handle() writes to, null when none is alive. handle() is static, so this
// pointer is its only way to the object.
LogCapture *current = nullptr;

} // namespace

LogCapture::LogCapture()
{
    {
        const QMutexLocker locker(&captureMutex);
        Q_ASSERT(!current);
        current = this;
    }
    // current is already set, so the first message handed to handle() finds its capture.
    previous = qInstallMessageHandler(handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    // A message already inside handle() on another thread either gets its line in before this lock
    // is taken, or finds null afterwards and is dropped.
    const QMutexLocker locker(&captureMutex);
    current = nullptr;
}

QStringList LogCapture::take()
{
    const QMutexLocker locker(&captureMutex);
    return std::exchange(lines, QStringList());
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    static const QHash<QtMsgType, QString> levels {{QtDebugMsg, QStringLiteral("debug")},
                                                   {QtInfoMsg, QStringLiteral("info")},
                                                   {QtWarningMsg, QStringLiteral("warning")},
                                                   {QtCriticalMsg, QStringLiteral("critical")},
                                                   {QtFatalMsg, QStringLiteral("fatal")}};
    const QMutexLocker locker(&captureMutex);
    // A warning "disk full" is stored as "warning disk full".
    if (current)
        current->lines.append(levels.value(type) + QLatin1Char(' ') + message);
}
