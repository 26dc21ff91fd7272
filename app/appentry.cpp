#include "appentry.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "buildconfig.h"

void applyServiceIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral(MARNOCK_APP_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(MARNOCK_APP_VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral(MARNOCK_ORG_NAME));
}

QString lockFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation)
        + QStringLiteral("/MarnockApp.lock");
}

bool needsOffscreenPlatform(const QString &display, const QString &waylandDisplay, const QString &qpaPlatform)
{
    return display.isEmpty() && waylandDisplay.isEmpty() && qpaPlatform.isEmpty();
}

void chooseOffscreenPlatformIfHeadless()
{
    if (needsOffscreenPlatform(qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"),
                               qEnvironmentVariable("QT_QPA_PLATFORM")))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
