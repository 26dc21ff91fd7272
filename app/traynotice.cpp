/*
 * Shows balloon messages under one title and drops them when the tray pointer is null.
 */
#include "traynotice.h"

#include <QSystemTrayIcon>

QString trayNoticeTitle()
{
    return QStringLiteral("Lirvane计算服务");
}

void postTrayNotice(QSystemTrayIcon *tray, const QString &message, int msecs)
{
    if (tray)
        tray->showMessage(trayNoticeTitle(), message, QSystemTrayIcon::Information, msecs);
}
