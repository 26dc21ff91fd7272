// The service's update schedule: the feed is checked at start and hourly, and a newer version is fetched.
#pragma once

#include <chrono>
#include <memory>

#include <QString>

#include "silentupdater.h"

class QCoreApplication;
class QSystemTrayIcon;
class UpdateCenter;

inline constexpr std::chrono::milliseconds kUpdateCheckInterval {3'600'000};

// Creates the silent downloader for trayIcon, configures the update facade for feedUrl (module name,
// no notifications, no built-in downloader), connects its checkingFinished to the check-finished
// handler, starts the first check at once and a repeating timer named "updateTimer", a child of app,
// that starts one more check every interval without waiting for a check still in flight.
// The caller owns the returned downloader and destroys it at shutdown, which also cuts the handler off.
std::unique_ptr<SilentUpdater> startUpdateSchedule(QCoreApplication *app, const QString &feedUrl,
                                                   QSystemTrayIcon *trayIcon,
                                                   std::chrono::milliseconds interval = kUpdateCheckInterval);

// The same with the notices going to a sink of the caller's choice instead of the tray.
std::unique_ptr<SilentUpdater> startUpdateScheduleWithNotices(QCoreApplication *app, const QString &feedUrl,
                                                              const NoticeSink &notices,
                                                              std::chrono::milliseconds interval);

// Runs after every check of url: posts the update-found notice and starts the download when the feed
// announces a newer version with a download URL. Failures are only logged.
void handleCheckingFinished(UpdateCenter *center, SilentUpdater *silentUpdater, const NoticeSink &notices,
                            const QString &url);
