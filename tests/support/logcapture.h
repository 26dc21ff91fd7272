// Catching what the code under test logs, for tests that check log lines exactly.
#pragma once

#include <QStringList>
#include <QtMessageHandler>

// Collects log lines as "level text" while it lives, from any thread (a server under test may log on its
// own). One at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The lines so far, which are then forgotten.
    QStringList take();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QStringList lines;
    QtMessageHandler previous = nullptr;
};
