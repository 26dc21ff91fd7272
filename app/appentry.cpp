// Pure pieces of the process entry: identity, the single-instance lock path, the platform choice.
#include "appentry.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "productnames.h"

// Gives the application its name, version and organisation, builds the lock file's path, and falls
// back to Qt's offscreen platform when the environment names neither a display nor a platform.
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

bool needsOffscreenPlatform(const QString &display, const QString &waylandDisplay, const QString &qpaPlatform)
{
    return display.isEmpty() && waylandDisplay.isEmpty() && qpaPlatform.isEmpty();
}

void chooseOffscreenPlatformIfHeadless()
{
    // An unset variable reads as an empty string, so unset and empty count alike; one non-empty
    // value, such as DISPLAY=:0, leaves the environment unchanged.
    if (needsOffscreenPlatform(qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"),
                               qEnvironmentVariable("QT_QPA_PLATFORM")))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
