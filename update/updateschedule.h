// The service's update schedule: the feed is checked at start and hourly, and a newer version is fetched.
#pragma once

#include <chrono>
#include <memory>

#include <QString>

#include "silentupdater.h"

class QCoreApplication;
class NoticeSink;
class UpdateCenter;

inline constexpr std::chrono::milliseconds kUpdateCheckInterval {3'600'000};

// Creates the silent downloader with publicKey (the base64 Ed25519 key downloads must be signed with, or
// empty) posting to notices (not owned, may be null), configures the update facade for feedUrl (module
// name, no notifications, no built-in downloader), connects its checkingFinished to the check-finished
// handler, starts the first check at once and a repeating timer named "updateTimer", a child of app, that
// starts one more check every interval without waiting for a check still in flight.
// The caller owns the returned downloader and destroys it at shutdown, which also cuts the handler off.
std::unique_ptr<SilentUpdater> startUpdateSchedule(QCoreApplication *app, const QString &feedUrl,
                                                   const QString &publicKey, NoticeSink *notices,
                                                   std::chrono::milliseconds interval = kUpdateCheckInterval);

// Runs after every check of url: posts the update-found notice and starts the download, with the feed's
// checksum and signature, when the feed announces a newer version with a download URL. Failures are only
// logged.
void handleCheckingFinished(UpdateCenter *center, SilentUpdater *silentUpdater, NoticeSink *notices,
                            const QString &url);
