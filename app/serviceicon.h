// Finding the service's icon: the embedded resource first, else the file beside the executable.
#pragma once

#include <QIcon>
#include <QString>

// The icon at resourcePath; when that is null, the icon from fallbackDir + "/logo.ico", whether or not that
// one loads (there is no third source).
QIcon loadServiceIcon(const QString &resourcePath, const QString &fallbackDir);

// loadServiceIcon(":/logo.ico", application directory), also set as the application's window icon.
QIcon installServiceIcon();
