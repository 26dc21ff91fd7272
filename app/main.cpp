// The MarnockApp process: identity, single-instance lock, the long-lived objects, event loop, shutdown.
#include <QApplication>
#include <QDebug>
#include <QLockFile>

#include "appentry.h"
#include "buildconfig.h"
#include "faulttreeanalyzer.h"
#include "httpapiserver.h"
#include "serviceicon.h"
#include "signalquitter.h"
#include "traycontroller.h"

int main(int argc, char *argv[])
{
    chooseOffscreenPlatformIfHeadless();
    QApplication app(argc, argv);
    applyServiceIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    QLockFile lock(lockFilePath());
    if (!lock.tryLock(kLockWaitMs)) {
        qDebug("程序已在运行中，退出");
        return 0;
    }
    SignalQuitter signalQuitter;

    // Locals die in reverse order of creation, and that is the shutdown order: the update objects, the
    // tray (menu, tray icon, icon), the server, the analyzer, then the lock, and the application last.
    FaultTreeAnalyzer analyzer;
    HttpApiServer server;
    server.setAnalyzer(&analyzer);
    server.start(kServerPort);

    TrayController tray(&server, QStringLiteral(MARNOCK_WEB_APP_ORIGIN), installServiceIcon());

    // UPDATES: the silent downloader (given tray.trayIcon()), the update facade with its first check and the
    // hourly timer are created here; declared after the tray, they are destroyed before it.

    tray.connectHandlers();
    tray.showStartNotice();

    const int exitCode = app.exec();

    // Nothing connected above may run while the server winds down.
    QObject::disconnect(&server, nullptr, nullptr, nullptr);
    server.stop();
    return exitCode;
}
