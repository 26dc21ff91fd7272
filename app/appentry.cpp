// Pure pieces of the process entry: identity, the single-instance lock path, the platform choice.
#include "appentry.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "productnames.h"

// Supplies the helpers a process needs around its start and end. They set the application's
// identity, explain why the lock file could not be taken, force an overdue shutdown and pick a
// display platform.
void applyServiceIdentity()
{
    QCoreApplication::setApplicationName(kApplicationName.toString());
    QCoreApplication::setApplicationVersion(kApplicationVersion.toString());
    QCoreApplication::setOrganizationName(kOrganizationName.toString());
}

QString lockFilePath()
{
    return QStringLiteral("%1/%2.lock")
        .arg(QStandardPaths::writableLocation(QStandardPaths::TempLocation), kExecutableName);
}

QString temporaryFolderProblem(const QString &tmpdir)
{
    // An empty setting stands for /tmp.
    const QFileInfo folder(tmpdir.isEmpty() ? QStringLiteral("/tmp") : tmpdir);
    if (!folder.exists())
        return QStringLiteral("临时目录不存在");
    if (!folder.isDir())
        return QStringLiteral("临时目录不是目录");
    return QString();
}

bool lockHolderMayRun(const QLockFile &lock)
{
    qint64 pid = 0;
    QString host;
    QString application;
    // When the holder cannot be identified, or ran on another host, it is presumed alive. A pid of
    // 0 or less must not reach kill(), where it addresses process groups.
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0 || host != QSysInfo::machineHostName())
        return true;
    // Signal 0 only tests for existence. EPERM means the process exists but belongs to another
    // user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QString lockFailureReason(const QString &lockPath, QLockFile::LockError error, bool holderMayRun)
{
    const QFileInfo lock(lockPath);
    if (lock.exists() && !lock.isFile())
        return QStringLiteral("锁文件路径不是普通文件");
    switch (error) {
    case QLockFile::LockFailedError:
        // An empty string means there is no fault to report: another instance holds the lock.
        return holderMayRun ? QString() : QStringLiteral("旧锁文件无法删除");
    case QLockFile::PermissionError:
        return QStringLiteral("临时目录不可写");
    case QLockFile::NoError:
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("无法创建锁文件");
}

void endProcessAfterGrace(const QString &lockPath, int exitCode)
{
    // The thread is detached, so it captures its own copy of the encoded path. If the process ends
    // in time, the thread ends with it.
    std::thread([path = QFile::encodeName(lockPath), exitCode] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownGraceMs));
        static const char message[] = "[MarnockApp] 退出超时，进程直接结束\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, std::strlen(message));
        ::unlink(path.constData());
        ::_exit(exitCode);
    }).detach();
}

bool needsOffscreenPlatform(const QString &display, const QString &waylandDisplay, const QString &qpaPlatform)
{
    return display.isEmpty() && waylandDisplay.isEmpty() && qpaPlatform.isEmpty();
}

void chooseOffscreenPlatformIfHeadless()
{
    // Qt reads QT_QPA_PLATFORM when the GUI application is constructed, so this must run before
    // that.
    if (needsOffscreenPlatform(qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"),
                               qEnvironmentVariable("QT_QPA_PLATFORM")))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
