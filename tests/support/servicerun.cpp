// Starting the service child, reading its log for the port, ending it.
#include "servicerun.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>

#include <signal.h>
#include <sys/prctl.h>

#include "serviceportline.h"

namespace {

// Runs a program as a child and follows it through its log file rather than a pipe. The
// constructor points the child's output at a file in a temporary directory, and log() reads that
// file afresh on each call. waitForPort() polls it for the port line, while the other methods
// signal the process or wait for its end.
QString logPath(const QTemporaryDir &dir)
{
    return dir.filePath(QStringLiteral("service.log"));
}

} // namespace

QProcessEnvironment serviceEnvironment(const QString &tempDir, const QString &display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (display.isEmpty())
        environment.remove(QStringLiteral("DISPLAY"));
    else
        environment.insert(QStringLiteral("DISPLAY"), display);
    return environment;
}

ServiceRun::ServiceRun(const QString &program, const QProcessEnvironment &environment,
                       const ChildSetup &childSetup)
{
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(logPath(logDir));
    // childSetup is captured by copy because process keeps this function after the constructor's
    // reference is gone.
    process.setChildProcessModifier([childSetup] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (childSetup)
            childSetup();
    });
    process.start(program, QStringList());
}

ServiceRun::~ServiceRun()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Waiting here means the child has normally gone before logDir, destroyed after this body,
        // removes the log.
        process.waitForFinished(5000);
    }
}

int ServiceRun::waitForPort(int timeoutMs)
{
    static const QRegularExpression portLine(QString::fromUtf8(MARNOCK_SERVICE_PORT_LINE));
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The whole log is searched each time, so a line caught half written can match on a later
        // pass. The match comes before the state check, so a port logged just before the process
        // ended is still found.
        const QRegularExpressionMatch match = portLine.match(log());
        if (match.hasMatch())
            return match.captured(1).toInt();
        if (process.state() == QProcess::NotRunning || deadline.hasExpired())
            return 0;
        // Also notices the end of the process.
        process.waitForFinished(20);
    }
}

bool ServiceRun::waitForEnd(int timeoutMs)
{
    // waitForFinished() returns false for a process that is not running, so an earlier end is
    // answered here. A program that never started doesn't count as ended.
    if (process.state() == QProcess::NotRunning)
        return process.error() != QProcess::FailedToStart;
    return process.waitForFinished(timeoutMs);
}

bool ServiceRun::terminate(int timeoutMs)
{
    process.terminate();
    return waitForEnd(timeoutMs);
}

void ServiceRun::sendSignal(int signal)
{
    // Once the process is gone its id is 0, which kill() would take for the whole process group.
    if (process.processId() > 0)
        ::kill(pid_t(process.processId()), signal);
}

QString ServiceRun::log() const
{
    QFile file(logPath(logDir));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
