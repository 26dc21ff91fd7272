// Downloads an announced update in the background into the temporary directory and shows the user where.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>

#include "releasecheck.h"

class QFile;
class QNetworkAccessManager;
class QUrl;
class NoticeSink;

class SilentUpdater : public QObject
{
    Q_OBJECT

public:
    // Notices go to notices (not owned; none are posted while it is null). publicKey is the base64 Ed25519
    // key every download must be signed with, empty for none; see setPublicKey.
    explicit SilentUpdater(NoticeSink *notices, const QString &publicKey = QString());

    // A key that cannot be read is reported at once, and every download is refused while it is set.
    void setPublicKey(const QString &publicKey);

    // Fetches url into the temporary directory unless a download is already running, and hands it to the
    // user only after it passed the checks the feed's claims and the public key ask for; the outcome only
    // shows in the log and in the notices.
    void startDownload(const QString &url, const QString &version, const ReleaseClaims &claims = {});

    // The name the download is stored under: the decoded last path segment, or "update" when that is
    // empty or would name something other than a file inside the temporary directory.
    static QString fileNameForUrl(const QUrl &url);

    // While a download runs it is written under its final name with this suffix.
    static constexpr QLatin1String kPartSuffix {".part"};

private slots:
    void onReadyRead();
    void onProgress(qint64 received, qint64 total);
    void onFinished();
    void onError(QNetworkReply::NetworkError code);

private:
    void handOffDownload();
    void resetDownload();
    void abandonAfterWriteFailure();
    // Checks the complete part file and renames it to filePath; on failure removes it and says why.
    bool acceptDownload();

    NoticeSink *notices;
    PublicKeySetting publicKey;
    QNetworkAccessManager *manager;
    QFile *file = nullptr;
    QNetworkReply *reply = nullptr;
    QString url;
    QString filePath;
    QString partPath;
    QString version;
    ReleaseClaims claims;
    bool downloading = false;
    int lastPercent = -1;
};
