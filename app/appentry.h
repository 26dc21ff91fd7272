// Pure pieces of the process entry: identity, the single-instance lock path, the platform choice.
#pragma once

#include <QLockFile>
#include <QString>

inline constexpr int kServerPort = 8181;
inline constexpr int kLockWaitMs = 100;

// Application name, version and organisation name, in that order, from the build settings.
void applyServiceIdentity();

// The writable temporary location followed by "/MarnockApp.lock": one instance per temporary directory.
QString lockFilePath();

// Why the lock cannot be placed in the temporary folder `tmpdir` (the value of TMPDIR; empty means /tmp), or
// an empty text when it can. A folder that is missing or not a directory must be caught before Qt starts:
// Qt resolves it to an empty path, which would put the lock, and Qt's runtime folder, in "/".
QString temporaryFolderProblem(const QString &tmpdir);

// Whether the process the lock file names may still run: false only for a process of this machine that
// has ended, whose lock Qt found stale but could not remove.
bool lockHolderMayRun(const QLockFile &lock);

// Why taking the lock at lockPath failed with `error`, or an empty text when another instance holds it:
// only a regular lock file of a process that may run is another instance; a directory in its place, a stale
// lock that cannot be removed, a folder that cannot be written, or any other failure is a fault to report,
// not a running service.
QString lockFailureReason(const QString &lockPath, QLockFile::LockError error, bool holderMayRun);

// True when Qt would find no display to connect to and nobody chose a platform: the service then runs on
// the offscreen platform, so its HTTP API still serves on a headless machine (without a tray icon).
bool needsOffscreenPlatform(const QString &display, const QString &waylandDisplay,
                            const QString &qpaPlatform);

// From the quit on, the process ends within kShutdownGraceMs whatever still runs: an analysis in a step
// that no check point reaches (the JSON parse of a huge document, one long diagram operation) or the
// freeing of its gigabytes would otherwise hold the exit. After that time the lock file at lockPath is
// removed and the process ends with exitCode, without running what is left of the shutdown.
inline constexpr int kShutdownGraceMs = 800;
void endProcessAfterGrace(const QString &lockPath, int exitCode);

// Applies needsOffscreenPlatform() to the process environment; call before the application object exists.
void chooseOffscreenPlatformIfHeadless();
