// The MarnockApp process: identity, single-instance lock, the long-lived objects, event loop, shutdown.
#include <QApplication>
#include <QDebug>
#include <QLockFile>

#include "appentry.h"
#include "buildconfig.h"
#include "faulttreeanalysisservice.h"
#include "faulttreeanalyzer.h"
#include "httpapiserver.h"
#include "serviceicon.h"
#include "serviceroutes.h"
#include "signalquitter.h"
#include "traycontroller.h"
#include "updateschedule.h"

int main(int argc, char *argv[])
{
    chooseOffscreenPlatformIfHeadless();
    // Checked before the application object exists: starting, Qt makes its runtime folder in the temporary
    // one, or in "/" when that is missing.
    const QString tmpdir = qEnvironmentVariable("TMPDIR");
    if (const QString problem = temporaryFolderProblem(tmpdir); !problem.isEmpty()) {
        qCritical() << "无法获取单实例锁:" << tmpdir << "原因:" << qPrintable(problem);
        return 1;
    }
    QApplication app(argc, argv);
    applyServiceIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    QLockFile lock(lockFilePath());
    if (!lock.tryLock(kLockWaitMs)) {
        const QString reason = lockFailureReason(lockFilePath(), lock.error(), lockHolderMayRun(lock));
        if (reason.isEmpty()) {
            qDebug("程序已在运行中，退出");
            return 0;
        }
        qCritical() << "无法获取单实例锁:" << lockFilePath() << "原因:" << qPrintable(reason);
        return 1;
    }
    SignalQuitter signalQuitter;

    // Locals die in reverse order of creation, and that is the shutdown order: the update objects, the
    // tray (menu, tray icon, icon), the server (its open connections cancel their requests), the routes
    // (model conversions still running are waited for), the analysis service (it waits until the engine
    // has dropped its analyses), the analyzer, then the lock, and the application last.
    FaultTreeAnalyzer analyzer;
    FaultTreeAnalysisService analysis(&analyzer);
    ServiceRoutes routes(&analysis);
    HttpApiServer server;
    routes.install(&server);
    server.start(kServerPort);

    TrayController tray(&server, QStringLiteral(MARNOCK_WEB_APP_ORIGIN), installServiceIcon());

    // The silent downloader, the update facade with its first check and the hourly timer (a child of app);
    // the notices go to the tray.
    std::unique_ptr<SilentUpdater> silentUpdater = startUpdateSchedule(
        &app, QStringLiteral(MARNOCK_UPDATE_FEED_URL), QStringLiteral(MARNOCK_UPDATE_PUBLIC_KEY), &tray);

    tray.connectHandlers();
    tray.showStartNotice();

    const int exitCode = app.exec();
    endProcessAfterGrace(lockFilePath(), exitCode);

    // Nothing connected above may run while the server winds down.
    QObject::disconnect(&server, nullptr, nullptr, nullptr);
    server.stop();
    // A download still running is abandoned with the downloader; its partial file stays.
    silentUpdater.reset();
    return exitCode;
}
