// The process-wide front of the update check: one Updater per feed URL, settings and signals by URL.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class Updater;

// Has no data members of its own: calls go through getUpdater to the Updater for the given URL,
// and the signals connected there come back out as the ones below. The Updaters stay owned here; a
// caller deleting one would leave a dangling pointer in the list.
class UpdateCenter : public QObject
{
    Q_OBJECT

public:
    static UpdateCenter *getInstance();

    // Registers an Updater for url on first use; URLs match by exact, case-sensitive text.
    Updater *getUpdater(const QString &url) const;

    // const covers this object only: like the other getters, this one may create and register an
    // Updater for a new url.
    bool getUpdateAvailable(const QString &url) const;
    QString getLatestVersion(const QString &url) const;
    QString getDownloadUrl(const QString &url) const;
    QString getSha256(const QString &url) const;
    QString getSignature(const QString &url) const;
    QString getChangelog(const QString &url) const;
    QString getOpenUrl(const QString &url) const;
    QString getModuleName(const QString &url) const;
    QString getModuleVersion(const QString &url) const;
    QString getPlatformKey(const QString &url) const;
    QString getUserAgentString(const QString &url) const;
    bool getNotifyOnUpdate(const QString &url) const;
    bool getNotifyOnFinish(const QString &url) const;
    bool getDownloaderEnabled(const QString &url) const;
    bool getUseCustomAppcast(const QString &url) const;
    bool getUseCustomInstallProcedures(const QString &url) const;

signals:
    // Listeners hear all registered feeds through the same signal, so one interested in a single
    // feed has to compare url.
    void checkingFinished(const QString &url);
    void appcastDownloaded(const QString &url, const QByteArray &data);
    void downloadFinished(const QString &url, const QString &filepath);

public slots:
    // Any of these slots may be the first use of a url, so a feed can be configured before its
    // first check.
    void checkForUpdates(const QString &url);
    void setModuleName(const QString &url, const QString &name);
    void setModuleVersion(const QString &url, const QString &version);
    void setNotifyOnUpdate(const QString &url, bool notify);
    void setNotifyOnFinish(const QString &url, bool notify);
    void setPlatformKey(const QString &url, const QString &platform);
    void setDownloaderEnabled(const QString &url, bool enabled);
    void setUserAgentString(const QString &url, const QString &agent);
    void setUseCustomAppcast(const QString &url, bool customAppcast);
    void setUseCustomInstallProcedures(const QString &url, bool custom);
    void setMandatoryUpdate(const QString &url, bool mandatoryUpdate);
    void setDownloadDir(const QString &url, const QString &dir);
    void setDownloadUserName(const QString &url, const QString &userName);
    void setDownloadPassword(const QString &url, const QString &password);

private:
    UpdateCenter() = default;
    // Private like the constructor, so the static in getInstance stays the one instance and
    // outside code cannot delete it.
    ~UpdateCenter() override;
};
