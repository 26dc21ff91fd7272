// One run of a command-line program as a child process: wall time, peak memory and its standard output.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <cstdint>
#include <vector>

struct ChildRun {
    bool started = false;
    bool timedOut = false;
    // Exit status when the child exited normally, else -1 and the terminating signal.
    int exitCode = -1;
    int signal = 0;
    // From the child's spawn to its exit; by then all but the last pipe buffer of its output has been read.
    double wallMs = 0;
    std::int64_t peakBytes = 0;
    std::int64_t outputBytes = 0;
    // Standard output, when asked to keep it.
    QByteArray output;
    // Standard error, when asked to keep it (it goes to a file, so a chatty child cannot block on it).
    QByteArray errors;
};

// The benchmark runs itself with this first argument as a small launcher that spawns the measured child.
// Linux folds the address space an exec replaces into ru_maxrss, so a child spawned straight from the
// benchmark, which holds whole answers, would report the benchmark's peak instead of its own.
inline constexpr char kLauncherArgument[] = "--launch-measured";

// The launcher's main: runs command (program path first) and writes "exitCode signal maxRssKiB wallNs" to
// fd 3.
int launchMeasured(char **command);

// Runs command through the launcher with standard input on /dev/null, standard output drained from a pipe
// and standard error on /dev/null unless keepErrors; a child that runs past timeoutMs is killed.
ChildRun runChild(const QByteArray &launcher, const QByteArrayList &command, int timeoutMs, bool keepOutput,
                  bool keepErrors = false);

// How a child ended that did not exit by itself ("not started", "killed after the time limit", "ended by
// signal N"); empty for one that exited, whatever its status.
QString childEnd(const ChildRun &run);

// The median of some runs' figures (the mean of the middle two of an even count); 0 for none.
double median(std::vector<double> values);
