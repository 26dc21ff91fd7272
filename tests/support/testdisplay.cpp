// Xvfb and the tray host as children of the test process, started before its application object.
#include "testdisplay.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The display number arrives on this descriptor in the server process.
constexpr int kDisplayFd = 3;

// Runs a program with no terminal I/O. The child gets SIGTERM when the test process dies, so an aborted or
// killed test leaves no X server behind. Returns -1 when the program is not installed.
pid_t spawn(const std::vector<const char *> &argv, int displayPipe = -1)
{
    if (QStandardPaths::findExecutable(QString::fromLatin1(argv.front())).isEmpty())
        return -1;
    std::vector<char *> args;
    for (const char *arg : argv)
        args.push_back(const_cast<char *>(arg));
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;

    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::_exit(1);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (displayPipe == kDisplayFd)
        ::fcntl(kDisplayFd, F_SETFD, 0);
    else if (displayPipe >= 0)
        ::dup2(displayPipe, kDisplayFd);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace

TestDisplay::TestDisplay()
{
    if (startServer())
        startTrayHost();
}

TestDisplay::~TestDisplay()
{
    stop(trayPid);
    stop(serverPid);
}

bool TestDisplay::startServer()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        whyNot = QStringLiteral("pipe failed");
        return false;
    }
    const QByteArray fdText = QByteArray::number(kDisplayFd);
    serverPid = spawn({"Xvfb", "-displayfd", fdText.constData(), "-screen", "0", "640x360x24", "-nolisten",
                       "tcp", "-noreset"},
                      fds[1]);
    ::close(fds[1]);
    if (serverPid < 0) {
        ::close(fds[0]);
        whyNot = QStringLiteral("Xvfb is not installed");
        return false;
    }

    // Xvfb writes the display number and a newline once it accepts connections.
    QByteArray number;
    pollfd pfd {fds[0], POLLIN, 0};
    while (!number.endsWith('\n') && ::poll(&pfd, 1, 15000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1)
            break;
        number.append(c);
    }
    ::close(fds[0]);
    if (!number.endsWith('\n')) {
        stop(serverPid);
        serverPid = -1;
        whyNot = QStringLiteral("Xvfb did not start");
        return false;
    }
    displayName = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

void TestDisplay::startTrayHost()
{
    // The tray host must see the same display as the tests; they connect to it after this returns.
    ::setenv("DISPLAY", displayName.toLocal8Bit().constData(), 1);
    // A strip at the top left as wide as its icons, so icons and balloon notices land in known places.
    trayPid = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                     "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false"});
    if (trayPid < 0)
        whyNot = QStringLiteral("the tray host trayer is not installed");
}
