// Ends the event loop on SIGINT and SIGTERM, so a terminated service shuts down like one that was quit.
#include "signalquitter.h"

#include <cerrno>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// At file level because a signal handler receives no object pointer. The handler writes to the
// first end and the event loop reads from the second; -1 means not set up.
int signalFds[2] = {-1, -1};

void writeSignalByte(int)
{
    // The handler may interrupt code that is about to look at errno, so write() must not leave its
    // own value there.
    const int savedErrno = errno;
    const char byte = 1;
    // A full buffer already holds a pending quit; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalFds[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalQuitter::SignalQuitter(QObject *parent) : QObject(parent)
{
    // Non-blocking on both ends: the handler must never stall in write(), and the draining loop
    // must stop once the buffer is empty. The pair exists before the handlers do, so the first
    // signal already has somewhere to go.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalFds) != 0) {
        qWarning("SignalQuitter: socketpair failed");
        return;
    }

    struct sigaction action = {};
    action.sa_handler = writeSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &previousInt) != 0
        || ::sigaction(SIGTERM, &action, &previousTerm) != 0) {
        qWarning("SignalQuitter: sigaction failed");
        ::sigaction(SIGINT, &previousInt, nullptr);
        ::close(signalFds[0]);
        ::close(signalFds[1]);
        signalFds[0] = signalFds[1] = -1;
        return;
    }

    // Created last, so a non-null notifier means that everything is set up. A signal that came
    // earlier waits as a byte in the socket.
    notifier = new QSocketNotifier(signalFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalQuitter::onSignalByte);
}

SignalQuitter::~SignalQuitter()
{
    // Without a notifier the constructor has already undone its work.
    if (!notifier)
        return;
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    // The notifier goes before its descriptor is closed, so it never watches a closed one.
    delete notifier;
    ::close(signalFds[0]);
    ::close(signalFds[1]);
    signalFds[0] = signalFds[1] = -1;
}

void SignalQuitter::onSignalByte()
{
    char buffer[64];
    // Drains everything, so several signals end in one quit and leftover bytes do not wake the
    // notifier again.
    while (::read(signalFds[1], buffer, sizeof buffer) > 0) { }
    QCoreApplication::quit();
}
