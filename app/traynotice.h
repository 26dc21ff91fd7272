// Every notice of the service goes through here, so its title and icon live in one place.
#pragma once

#include <QString>

class QSystemTrayIcon;

inline constexpr int kShortNoticeMs = 3000;
inline constexpr int kLongNoticeMs = 5000;

QString trayNoticeTitle();

// Shows a balloon message with the service's title and the Information icon; does nothing without a tray.
void postTrayNotice(QSystemTrayIcon *tray, const QString &message, int msecs);
