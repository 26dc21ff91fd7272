// The tray icon with its menu: the service's only user interface.
#pragma once

#include <memory>

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "noticesink.h"

class QAction;
class QMenu;
class HttpApiServer;

// Also the service's notice sink: every notice is a balloon of the tray icon, with the service's title and
// the Information icon.
class TrayController : public QObject, public NoticeSink
{
    Q_OBJECT

public:
    // Builds the tray icon with the icon and tooltip, the menu with its five items, and shows the icon. The
    // port item reads the server's current port; the status item starts as "running" whatever the server's
    // state, until its next statusChanged(). The server is not owned and must outlive the controller.
    TrayController(HttpApiServer *server, const QString &webAppOrigin, const QIcon &icon,
                   QObject *parent = nullptr);
    ~TrayController() override;

    // Connects the server's portChanged()/statusChanged() and the tray icon's activation to the handlers.
    // Kept apart from the build so signals the server emitted while starting never reach the tray.
    void connectHandlers();

    // "本地计算服务已启动，端口：N" with the server's current port.
    void showStartNotice();

    void postNotice(const QString &message, int msecs) override;

    QSystemTrayIcon *trayIcon() const { return tray.get(); }
    QMenu *menu() const { return trayMenu.get(); }
    QAction *versionAction() const { return versionItem; }
    QAction *statusAction() const { return statusItem; }
    QAction *portAction() const { return portItem; }
    QAction *openWebAction() const { return openWebItem; }
    QAction *quitAction() const { return quitItem; }

public slots:
    void updatePortAction();
    void updateStatusAction();
    void handleActivation(QSystemTrayIcon::ActivationReason reason);
    void openWebApp();

private:
    HttpApiServer *server;
    QString webAppOrigin;
    // Declared so that destruction runs menu, tray icon, icon: the menu goes before the icon that shows it.
    QIcon icon;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> trayMenu;
    QAction *versionItem = nullptr;
    QAction *statusItem = nullptr;
    QAction *portItem = nullptr;
    QAction *openWebItem = nullptr;
    QAction *quitItem = nullptr;
};
