// A private X server with a system-tray host for the tests that need a real tray.
#pragma once

#include <QString>

#include <sys/types.h>

// Starts Xvfb on a display number it picks itself and a tray host on it, before the application object
// exists. Either may be missing on a machine; the tests that need them then skip.
class TestDisplay
{
public:
    TestDisplay();
    ~TestDisplay();
    TestDisplay(const TestDisplay &) = delete;
    TestDisplay &operator=(const TestDisplay &) = delete;

    // ":N" when the X server runs, else empty.
    QString display() const { return displayName; }
    bool hasTrayHost() const { return trayPid > 0; }
    // Why there is no display or no tray host, for the skip message.
    QString problem() const { return whyNot; }

private:
    bool startServer();
    void startTrayHost();

    QString displayName;
    QString whyNot;
    pid_t serverPid = -1;
    pid_t trayPid = -1;
};
