// Downloads an announced update in the background into the temporary directory and shows the user where.
#pragma once

#include <functional>

#include <QNetworkReply>
#include <QObject>
#include <QString>

class QFile;
class QNetworkAccessManager;
class QSystemTrayIcon;
class QUrl;

// Receives every notice meant for the user: the message and how long to show it.
using NoticeSink = std::function<void(const QString &message, int msecs)>;

// Posts to the tray with the service's title and icon; empty without a tray, so notices are skipped.
NoticeSink trayNoticeSink(QSystemTrayIcon *trayIcon);

class SilentUpdater : public QObject
{
    Q_OBJECT

public:
    explicit SilentUpdater(QSystemTrayIcon *trayIcon);
    explicit SilentUpdater(NoticeSink notices);

    // Fetches url into the temporary directory unless a download is already running; the outcome only
    // shows in the log and in the notices.
    void startDownload(const QString &url, const QString &version);

    // The name the download is stored under: the decoded last path segment, or "update" when that is
    // empty or would name something other than a file inside the temporary directory.
    static QString fileNameForUrl(const QUrl &url);

private slots:
    void onReadyRead();
    void onProgress(qint64 received, qint64 total);
    void onFinished();
    void onError(QNetworkReply::NetworkError code);

private:
    void handOffDownload();
    void resetDownload();
    void abandonAfterWriteFailure();

    NoticeSink m_notices;
    QNetworkAccessManager *m_manager;
    QFile *m_file = nullptr;
    QNetworkReply *m_reply = nullptr;
    QString m_filePath;
    QString m_version;
    bool m_downloading = false;
    int m_lastPercent = -1;
};
