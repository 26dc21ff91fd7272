// Starting, watching and stopping the service child (a ServiceRun); the exchanges use bare sockets so no
// client library sits between the clock and the wire.
#include "serviceprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rawhttp.h"
#include "servicerun.h"

// Performs one request over a fresh loopback connection and reads until the peer closes it, so the
// request has to make the server close; on a connection kept open the loop runs until the timeout.
// Problems are reported in failure, and whatever was received before one is still counted and
// parsed if a complete head arrived.
HttpExchange httpExchange(quint16 port, const QByteArray &request, int timeoutMs, bool keepBody)
{
    HttpExchange exchange;
    QElapsedTimer clock;
    clock.start();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        exchange.failure = QStringLiteral("no socket");
        return exchange;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        exchange.failure = QStringLiteral("connection refused");
        close(fd);
        return exchange;
    }

    // A server that answers before it has read everything (an error) is still heard out below.
    for (qint64 sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole process. A send error only ends the sending, and
        // the read loop decides the outcome.
        const ssize_t count
            = send(fd, request.constData() + sent, std::size_t(request.size() - sent), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        sent += count;
    }

    QByteArray response;
    std::vector<char> buffer(1 << 20);
    qsizetype headEnd = -1;
    for (;;) {
        // The budget runs from before the connect, so each pass waits only for what remains: with
        // 1000 ms allowed and 300 used, poll gets 700.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            exchange.failure = QStringLiteral("timed out");
            break;
        }
        pollfd readable {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, int(left));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        // A failed poll is treated like a failed recv, while a count of 0 is the peer's orderly
        // close and ends the loop without a failure.
        const ssize_t count = ready < 0 ? -1 : recv(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            exchange.failure = QStringLiteral("connection reset");
        if (count <= 0)
            break;
        exchange.responseBytes += count;
        // Without keepBody, storing stops once the head is complete; later body bytes are only
        // counted, which keeps large responses out of memory.
        if (keepBody || headEnd < 0)
            response.append(buffer.data(), count);
        // Searching everything stored so far finds the blank line even when it is split between
        // two reads.
        if (headEnd < 0)
            headEnd = response.indexOf("\r\n\r\n");
    }
    // Read before any parsing, so that work stays out of the measured time.
    exchange.wallMs = double(clock.nsecsElapsed()) / 1e6;
    close(fd);

    if (headEnd < 0) {
        if (exchange.failure.isEmpty())
            exchange.failure = QStringLiteral("no response head");
        return exchange;
    }
    exchange.status = responseStatus(response.left(headEnd + 4));
    // Computed from the byte count because response may lack most of the body: headEnd 100 and
    // 1104 bytes received give 1000.
    const qint64 bodyBytes = exchange.responseBytes - (headEnd + 4);
    static const QRegularExpression contentLength(QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
                                                  QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = contentLength.match(QString::fromLatin1(response.left(headEnd)));
    // An earlier failure is kept rather than overwritten, and a response without a Content-Length
    // is not checked.
    if (exchange.failure.isEmpty() && match.hasMatch() && match.captured(1).toLongLong() != bodyBytes)
        exchange.failure
            = QStringLiteral("body of %1 bytes, announced %2").arg(bodyBytes).arg(match.captured(1));
    if (keepBody)
        exchange.body = response.mid(headEnd + 4);
    return exchange;
}

ServiceProcess::ServiceProcess() = default;

ServiceProcess::~ServiceProcess()
{
    stop(10000);
}

// Returns an empty string once the port is known, otherwise the reason. After a failed wait run
// stays set, so stop() or the destructor still has to end the child.
QString ServiceProcess::start(const QByteArray &program, int timeoutMs)
{
    directory = std::make_unique<QTemporaryDir>();
    if (!directory->isValid())
        return QStringLiteral("no temporary directory");
    run = std::make_unique<ServiceRun>(QFile::decodeName(program), serviceEnvironment(directory->path()));
    const int port = run->waitForPort(timeoutMs);
    if (port > 0) {
        listenPort = quint16(port);
        return {};
    }
    // Tested before isRunning(), which is false for a program that never started as well.
    if (run->process.error() == QProcess::FailedToStart)
        return QStringLiteral("cannot start %1").arg(QString::fromLocal8Bit(program));
    if (!isRunning())
        return QStringLiteral("the service ended before it listened");
    return QStringLiteral("no port logged within %1 ms").arg(timeoutMs);
}

// Ends the child and describes how it ended. Every path past the first check drops run and zeroes
// the port, so a second call returns "not running".
QString ServiceProcess::stop(int timeoutMs)
{
    if (!run)
        return QStringLiteral("not running");
    QString ending;
    if (run->process.state() == QProcess::NotRunning && run->process.error() == QProcess::FailedToStart) {
        ending = QStringLiteral("not running");
    } else if (run->terminate(timeoutMs)) {
        ending = run->process.exitStatus() == QProcess::NormalExit
            ? QStringLiteral("exit code %1").arg(run->process.exitCode())
            : QStringLiteral("crashed");
    } else {
        run->process.kill();
        // Waits without limit, so the killed child is gone before run is destroyed.
        run->process.waitForFinished(-1);
        ending = QStringLiteral("killed after %1 ms").arg(timeoutMs);
    }
    run.reset();
    listenPort = 0;
    return ending;
}

bool ServiceProcess::isRunning()
{
    // Without an event loop the process's end is noticed only while waiting for it.
    return run && (run->process.state() != QProcess::NotRunning && !run->process.waitForFinished(0));
}

bool ServiceProcess::resetPeakMemory()
{
    // With no run the path names process 0, which has no /proc entry, so the open fails and the
    // result is false.
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(run ? run->process.processId() : 0));
    // Writing 5 lowers the kernel's peak resident size to the current one, so peakMemoryBytes()
    // afterwards covers only what follows.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

std::int64_t ServiceProcess::peakMemoryBytes() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(run ? run->process.processId() : 0));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // "VmHWM:     123456 kB"
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The kernel reports kB in units of 1024 bytes: 123456 becomes 126418944.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}
