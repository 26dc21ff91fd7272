// Checks one update feed over HTTPS and reports whether it announces a version newer than ours.
#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

class Updater : public QObject
{
    Q_OBJECT

public:
    Updater();

    // True when version text a is newer than b; texts without a number are never newer.
    static bool compareVersions(const QString &a, const QString &b);

    QString url() const { return fields.url; }
    QString openUrl() const { return fields.openUrl; }
    QString changelog() const { return fields.changelog; }
    QString moduleName() const { return fields.moduleName; }
    QString downloadUrl() const { return fields.downloadUrl; }
    QString platformKey() const { return fields.platformKey; }
    QString moduleVersion() const { return fields.moduleVersion; }
    QString latestVersion() const { return fields.latestVersion; }
    QString sha256() const { return fields.sha256; }
    QString signature() const { return fields.signature; }
    QString userAgentString() const { return fields.userAgentString; }
    QString downloadUserName() const { return fields.downloadUserName; }
    QString downloadPassword() const { return fields.downloadPassword; }
    QString downloadDir() const { return fields.downloadDir; }
    bool customAppcast() const { return fields.customAppcast; }
    bool notifyOnUpdate() const { return fields.notifyOnUpdate; }
    bool notifyOnFinish() const { return fields.notifyOnFinish; }
    bool updateAvailable() const { return fields.updateAvailable; }
    bool downloaderEnabled() const { return fields.downloaderEnabled; }
    bool mandatoryUpdate() const { return fields.mandatoryUpdate; }
    bool useCustomInstallProcedures() const { return fields.useCustomInstallProcedures; }

signals:
    void checkingFinished(const QString &url);
    void downloadFinished(const QString &url, const QString &filepath);
    void appcastDownloaded(const QString &url, const QByteArray &data);

public slots:
    // Sends a new request every time; a check still in flight is neither cancelled nor awaited.
    void checkForUpdates();
    void setUrl(const QString &url);
    void setModuleName(const QString &name);
    void setNotifyOnUpdate(bool notify);
    void setNotifyOnFinish(bool notify);
    void setUserAgentString(const QString &agent);
    void setModuleVersion(const QString &version);
    void setDownloaderEnabled(bool enabled);
    void setDownloadDir(const QString &dir);
    void setPlatformKey(const QString &platformKey);
    void setUseCustomAppcast(bool customAppcast);
    void setUseCustomInstallProcedures(bool custom);
    void setMandatoryUpdate(bool mandatoryUpdate);
    void setDownloadUserName(const QString &userName);
    void setDownloadPassword(const QString &password);

private slots:
    void onReply(QNetworkReply *reply);
    void setUpdateAvailable(bool available);

private:
    void showUpdateNotification();
    void showUpToDateMessage();

    // What the getters above return, one field per getter.
    struct Fields {
        QString url;
        QString userAgentString;
        bool customAppcast = false;
        bool notifyOnUpdate = true;
        bool notifyOnFinish = false;
        bool updateAvailable = false;
        bool downloaderEnabled = true;
        bool mandatoryUpdate = false;
        QString openUrl;
        QString platformKey;
        QString changelog;
        QString moduleName;
        QString downloadUrl;
        QString moduleVersion;
        QString latestVersion;
        QString sha256;
        QString signature;
        QString downloadUserName;
        QString downloadPassword;
        // Settings of the built-in download window; kept so they read back, though no window is built.
        QString downloadDir;
        bool useCustomInstallProcedures = false;
    };
    Fields fields;
    QNetworkAccessManager *manager;
};
