// Pure pieces of the process entry: identity, the single-instance lock path, the platform choice.
#pragma once

#include <QString>

inline constexpr int kServerPort = 8181;
inline constexpr int kLockWaitMs = 100;

// Application name, version and organisation name, in that order, from the build settings.
void applyServiceIdentity();

// The writable temporary location followed by "/MarnockApp.lock": one instance per temporary directory.
QString lockFilePath();

// True when Qt would find no display to connect to and nobody chose a platform: the service then runs on
// the offscreen platform, so its HTTP API still serves on a headless machine (without a tray icon).
bool needsOffscreenPlatform(const QString &display, const QString &waylandDisplay,
                            const QString &qpaPlatform);

// Applies needsOffscreenPlatform() to the process environment; call before the application object exists.
void chooseOffscreenPlatformIfHeadless();
