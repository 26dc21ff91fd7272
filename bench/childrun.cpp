// Spawns children without copying the spawner's address space and reads their exit, peak memory and output.
#include "childrun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a command through a small launcher process and brings back its exit, peak memory, wall time
// and output. runChild spawns the launcher with standard output on one pipe and descriptor 3 on
// another; launchMeasured, on the launcher's side, spawns the real command, waits for it and
// writes one line of figures to descriptor 3. runChild drains the output first, then that line,
// both under one deadline, and parses it. The line's format is shared by the two functions and has
// to change in both together.
extern char **environ;

namespace {

constexpr int kResultFd = 3;

std::int64_t monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Reads fd until end of file or the deadline; false when the deadline passed first.
bool drain(int fd, const QElapsedTimer &clock, int timeoutMs, QByteArray *keep, std::int64_t &bytes)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        // The clock is the caller's and keeps running between calls, so two drains in a row share
        // one time limit.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd readable {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, int(left));
        // Neither a poll timeout nor an interruption decides anything here; the loop recomputes
        // the time left and ends there if it is used up.
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        const ssize_t count = ready < 0 ? -1 : read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        // End of file and a read error both count as finished; only the deadline gives false.
        if (count <= 0)
            return true;
        bytes += count;
        if (keep)
            keep->append(buffer.data(), count);
    }
}

} // namespace

int launchMeasured(char **command)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The measured command must not inherit the result pipe: it could write into the figures, or
    // hold the pipe open after the launcher has gone.
    posix_spawn_file_actions_addclose(&actions, kResultFd);
    const std::int64_t start = monotonicNs();
    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Nothing is written to descriptor 3 in this case, and runChild takes the missing line as a
    // command that did not start.
    if (spawnError != 0)
        return 127;
    int status = 0;
    rusage usage {};
    // wait4 reaps the child and returns its own resource usage in one step.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) { }
    const std::int64_t wallNs = monotonicNs() - start;
    // Exit code, signal, peak KiB, nanoseconds: "0 0 51200 1500000000" is a clean exit with a 50
    // MiB peak after 1500 ms. A command ended by a signal has exit code -1.
    dprintf(kResultFd, "%d %d %ld %lld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            WIFSIGNALED(status) ? WTERMSIG(status) : 0, usage.ru_maxrss, (long long)wallNs);
    return 0;
}

ChildRun runChild(const QByteArray &launcher, const QByteArrayList &command, int timeoutMs, bool keepOutput,
                  bool keepErrors)
{
    ChildRun run;
    QByteArrayList arguments {launcher, kLauncherArgument};
    arguments += command;
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    QTemporaryFile errorFile;
    // The file must be open before its name is used, because QTemporaryFile creates it and settles
    // the name on opening.
    if (keepErrors && !errorFile.open())
        return run;
    const QByteArray errorPath = keepErrors ? QFile::encodeName(errorFile.fileName()) : "/dev/null";

    int output[2];
    int result[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return run;
    if (pipe2(result, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return run;
    }
    // A large pipe lets a big answer stream with few wake-ups; what is left unread at exit stays small.
    fcntl(output[0], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.constData(), O_WRONLY | O_TRUNC, 0);
    // Comes after the standard output dup2, as file actions run in order: if output[1] happened to
    // be descriptor 3, doing this first would overwrite it.
    posix_spawn_file_actions_adddup2(&actions, result[1], kResultFd);
    // Its own process group, so a timeout takes the launcher and the child together.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent has to drop its write ends, or the reads below would never see end of file.
    close(output[1]);
    close(result[1]);
    if (spawnError != 0) {
        close(output[0]);
        close(result[0]);
        return run;
    }

    QByteArray report;
    std::int64_t reportBytes = 0;
    const bool finished
        = drain(output[0], clock, timeoutMs, keepOutput ? &run.output : nullptr, run.outputBytes)
        && drain(result[0], clock, timeoutMs, &report, reportBytes);
    if (!finished) {
        run.timedOut = true;
        // The negative pid addresses the process group, whose id is the launcher's pid because of
        // the setpgroup above.
        kill(-pid, SIGKILL);
    }
    close(output[0]);
    close(result[0]);
    int status = 0;
    // Reaps the launcher on both paths, so no zombie is left behind; the command's own status
    // comes from the report line.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }

    int exitCode = -1;
    int signal = 0;
    long maxRssKiB = 0;
    long long wallNs = 0;
    // All four fields must parse. An empty report, as after a failed spawn in the launcher, leaves
    // the run marked as not started.
    if (finished
        && std::sscanf(report.constData(), "%d %d %ld %lld", &exitCode, &signal, &maxRssKiB, &wallNs) == 4) {
        run.started = true;
        run.exitCode = exitCode;
        run.signal = signal;
        run.peakBytes = std::int64_t(maxRssKiB) * 1024;
        run.wallMs = double(wallNs) / 1e6;
    }
    // A timed-out run has no report but did start; without this, childEnd would call it "not
    // started".
    run.started = run.started || run.timedOut;
    if (keepErrors)
        run.errors = errorFile.readAll();
    return run;
}

// Empty means the command ended by itself, whatever its exit code; callers check that separately.
QString childEnd(const ChildRun &run)
{
    if (!run.started)
        return QStringLiteral("not started");
    if (run.timedOut)
        return QStringLiteral("killed after the time limit");
    if (run.signal != 0)
        return QStringLiteral("ended by signal %1").arg(run.signal);
    return {};
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and an empty list
// gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
