// The tray icon with its menu and the service's notices: the service's only user interface.
#include "traycontroller.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QUrl>

#include "httpapiserver.h"
#include "productnames.h"

namespace {

// Reads the application version when called, so the version must be set before the controller is
// built. Version 1.2 gives the title followed by " v1.2".
QString titleWithVersion()
{
    return QStringLiteral("%1 v%2").arg(kServiceTitle, QCoreApplication::applicationVersion());
}

QString portText(int port)
{
    return QStringLiteral("端口：%1").arg(port);
}

// A disabled entry serves as a line of information: it shows text but cannot be triggered.
QAction *addDisabledAction(QMenu *menu, const QString &text)
{
    QAction *action = menu->addAction(text);
    action->setEnabled(false);
    return action;
}

} // namespace

TrayController::TrayController(HttpApiServer *server, const QString &webAppOrigin, const QIcon &icon,
                               QObject *parent)
    : QObject(parent), server(server), webAppOrigin(webAppOrigin), icon(icon)
{
    // Tray icon and menu get no QObject parent, because the unique_ptr members own them and fix
    // the order of their destruction.
    tray = std::make_unique<QSystemTrayIcon>();
    tray->setIcon(this->icon);
    tray->setToolTip(titleWithVersion());

    trayMenu = std::make_unique<QMenu>();
    versionItem = addDisabledAction(trayMenu.get(), titleWithVersion());
    trayMenu->addSeparator();
    statusItem = addDisabledAction(trayMenu.get(), QStringLiteral("计算服务运行中"));
    // Read once here; later changes arrive through updatePortAction() after connectHandlers().
    portItem = addDisabledAction(trayMenu.get(), portText(server->port()));
    trayMenu->addSeparator();
    openWebItem = trayMenu->addAction(QStringLiteral("打开网页版"));
    trayMenu->addSeparator();
    quitItem = trayMenu->addAction(QStringLiteral("退出"));

    connect(openWebItem, &QAction::triggered, this, &TrayController::openWebApp);
    // Quitting only ends the event loop; the shutdown itself follows in main() after exec()
    // returns.
    connect(quitItem, &QAction::triggered, qApp, &QCoreApplication::quit);

    // setContextMenu() does not take ownership, so trayMenu must keep the menu alive while the
    // icon can show it.
    tray->setContextMenu(trayMenu.get());
    tray->show();
}

// Defined here, where QMenu is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
TrayController::~TrayController() = default;

// Meant to be called once: a second call would connect everything again and run each handler twice
// per signal.
void TrayController::connectHandlers()
{
    connect(server, &HttpApiServer::portChanged, this, &TrayController::updatePortAction);
    connect(server, &HttpApiServer::statusChanged, this, &TrayController::updateStatusAction);
    connect(tray.get(), &QSystemTrayIcon::activated, this, &TrayController::handleActivation);
}

void TrayController::showStartNotice()
{
    postNotice(QStringLiteral("本地计算服务已启动，端口：%1").arg(server->port()), kShortNoticeMs);
}

void TrayController::postNotice(const QString &message, int msecs)
{
    // The duration is a hint that the desktop may ignore.
    tray->showMessage(kServiceTitle.toString(), message, QSystemTrayIcon::Information, msecs);
}

void TrayController::updatePortAction()
{
    // Asks the server for the port instead of relying on the signal, so the text shows the value
    // current at this moment.
    portItem->setText(portText(server->port()));
}

void TrayController::updateStatusAction()
{
    statusItem->setText(server->isRunning() ? QStringLiteral("计算服务运行中")
                                            : QStringLiteral("计算服务已停止"));
}

void TrayController::handleActivation(QSystemTrayIcon::ActivationReason reason)
{
    // A context click is answered by the tray icon itself with the menu; single and middle clicks do nothing.
    if (reason == QSystemTrayIcon::DoubleClick)
        openWebApp();
}

void TrayController::openWebApp()
{
    // Shared by the menu entry and the double click; the address opens in the desktop's default
    // browser.
    QDesktopServices::openUrl(QUrl(webAppOrigin));
}
