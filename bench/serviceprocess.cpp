// Starting, watching and stopping the service child; the exchanges use bare sockets so no client library sits
// between the clock and the wire.
#include "serviceprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

QString exitDescription(int status)
{
    if (WIFEXITED(status))
        return QStringLiteral("exit code %1").arg(WEXITSTATUS(status));
    return QStringLiteral("signal %1").arg(WTERMSIG(status));
}

int parseStatus(const QByteArray &head)
{
    // "HTTP/1.1 200 OK"
    const QList<QByteArray> words = head.left(head.indexOf('\r')).split(' ');
    return words.size() >= 2 ? words.at(1).toInt() : 0;
}

} // namespace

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
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            exchange.failure = QStringLiteral("timed out");
            break;
        }
        pollfd readable {fd, POLLIN, 0};
        const int ready = poll(&readable, 1, int(left));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        const ssize_t count = ready < 0 ? -1 : recv(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            exchange.failure = QStringLiteral("connection reset");
        if (count <= 0)
            break;
        exchange.responseBytes += count;
        if (keepBody || headEnd < 0)
            response.append(buffer.data(), count);
        if (headEnd < 0)
            headEnd = response.indexOf("\r\n\r\n");
    }
    exchange.wallMs = double(clock.nsecsElapsed()) / 1e6;
    close(fd);

    if (headEnd < 0) {
        if (exchange.failure.isEmpty())
            exchange.failure = QStringLiteral("no response head");
        return exchange;
    }
    exchange.status = parseStatus(response);
    const qint64 bodyBytes = exchange.responseBytes - (headEnd + 4);
    static const QRegularExpression contentLength(QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
                                                  QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = contentLength.match(QString::fromLatin1(response.left(headEnd)));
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

QString ServiceProcess::start(const QByteArray &program, int timeoutMs)
{
    directory = std::make_unique<QTemporaryDir>();
    if (!directory->isValid())
        return QStringLiteral("no temporary directory");
    const QByteArray logPath = QFile::encodeName(directory->filePath(QStringLiteral("service.log")));

    QByteArrayList environment {"QT_QPA_PLATFORM=offscreen",
                                "TMPDIR=" + QFile::encodeName(directory->path())};
    for (char **entry = environ; *entry; ++entry) {
        if (qstrncmp(*entry, "QT_QPA_PLATFORM=", 16) != 0 && qstrncmp(*entry, "TMPDIR=", 7) != 0)
            environment.append(*entry);
    }
    std::vector<char *> envp;
    for (const QByteArray &entry : environment)
        envp.push_back(const_cast<char *>(entry.constData()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program.constData()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The log goes to a file: a pipe nobody drains during a long analysis would stall the service.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        pid = -1;
        return QStringLiteral("cannot start %1").arg(QString::fromLocal8Bit(program));
    }

    static const QRegularExpression portLine(
        QStringLiteral("(?:HTTP API服务器已启动，端口|原端口 \\d+ 被占用，已自动切换到端口): (\\d+)"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QFile log(QFile::decodeName(logPath));
        if (log.open(QIODevice::ReadOnly)) {
            const QRegularExpressionMatch match = portLine.match(QString::fromUtf8(log.readAll()));
            if (match.hasMatch()) {
                listenPort = quint16(match.captured(1).toUInt());
                return {};
            }
        }
        if (!isRunning())
            return QStringLiteral("the service ended before it listened");
        QThread::msleep(20);
    }
    return QStringLiteral("no port logged within %1 ms").arg(timeoutMs);
}

QString ServiceProcess::stop(int timeoutMs)
{
    if (pid <= 0)
        return QStringLiteral("not running");
    kill(pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    QString ending;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ending = exitDescription(status);
            break;
        }
        if (done < 0 && errno != EINTR) {
            ending = QStringLiteral("lost");
            break;
        }
        if (clock.elapsed() > timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ending = QStringLiteral("killed after %1 ms").arg(timeoutMs);
            break;
        }
        QThread::msleep(10);
    }
    pid = -1;
    listenPort = 0;
    return ending;
}

bool ServiceProcess::isRunning()
{
    if (pid <= 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

bool ServiceProcess::resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

std::int64_t ServiceProcess::peakMemoryBytes() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // "VmHWM:     123456 kB"
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}
