// How soon the service lets go of an analysis of millions of cut sets: after its client leaves, and after
// SIGTERM.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class ServiceProcess;

// Targets: the next analysis starts within this long of a client closing its connection, and the service
// exits within this long of SIGTERM.
inline constexpr double kCloseToNextLimitMs = 500;
inline constexpr double kSigtermToExitLimitMs = 1000;

struct CancelLatency {
    // The tree: an AND of ORs whose minimal cut sets number in the millions.
    qint64 sets = 0;
    int points = 0;
    // The longest, over the points in the analysis where the cancel came.
    std::optional<double> closeToNextMs;
    std::optional<double> sigtermToExitMs;
    QStringList failures;
};

// Runs the service (`program`) anew for each SIGTERM; `service` is left stopped.
CancelLatency measureCancelLatency(ServiceProcess &service, const QByteArray &program, int startTimeoutMs);

// The section of the Markdown report.
QString cancelReport(const CancelLatency &latency);
