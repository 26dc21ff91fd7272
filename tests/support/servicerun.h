// One run of the service executable as a child of a test or the benchmark, with its log collected.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// The environment of a service run: this process's own, with TMPDIR at tempDir (so the lock file is
// private) and nothing that leads the service to a display or a session bus, unless display names an X
// display to use. Without a display the service picks the offscreen platform itself.
QProcessEnvironment serviceEnvironment(const QString &tempDir, const QString &display = QString());

// Starts the program at once. Standard output and error go together into a file, which, unlike a pipe
// nobody drains, never stalls a service that logs during a long benchmark. The child gets SIGTERM when its
// parent dies, so an aborted test leaves no service behind.
class ServiceRun
{
public:
    // Runs in the child between fork and exec, after the death signal is set up: system calls only.
    using ChildSetup = std::function<void()>;

    ServiceRun(const QString &program, const QProcessEnvironment &environment,
               const ChildSetup &childSetup = ChildSetup());
    // Kills a process that is still running.
    ~ServiceRun();
    ServiceRun(const ServiceRun &) = delete;
    ServiceRun &operator=(const ServiceRun &) = delete;

    // The port the service logs, on the requested port or after a fallback; 0 if it ended or none came in
    // time.
    int waitForPort(int timeoutMs = 20000);
    // True when the process ended within the time.
    bool waitForEnd(int timeoutMs = 15000);
    // SIGTERM, the way a desktop session ends the service, then waitForEnd.
    bool terminate(int timeoutMs = 15000);
    void sendSignal(int signal);

    // Everything the process has written so far.
    QString log() const;

    QProcess process;

private:
    QTemporaryDir logDir;
};
