// The service's update schedule: the feed is checked at start and hourly, and a newer version is fetched.
#include "updateschedule.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "noticesink.h"
#include "productnames.h"
#include "updatecenter.h"

// Ties a repeating feed check to a silent download. The start function configures the update
// facade and connects its result signal before it launches the first check and the timer. When a
// check finishes, the handler reads the result back by address and, for a newer version with a
// download address, posts a notice and hands the release to the downloader.
std::unique_ptr<SilentUpdater> startUpdateSchedule(QCoreApplication *app, const QString &feedUrl,
                                                   const QString &publicKey, NoticeSink *notices,
                                                   std::chrono::milliseconds interval)
{
    auto silentUpdater = std::make_unique<SilentUpdater>(notices, publicKey);

    UpdateCenter *center = UpdateCenter::getInstance();
    center->setModuleName(feedUrl, kServiceTitle.toString());
    center->setNotifyOnUpdate(feedUrl, false);
    center->setNotifyOnFinish(feedUrl, false);
    center->setDownloaderEnabled(feedUrl, false);

    SilentUpdater *downloader = silentUpdater.get();
    // The downloader is the context object, so destroying it drops the connection and the captured
    // raw pointer is not used afterwards. A direct connection runs the handler before the emit
    // returns, while the finished check's values are current.
    QObject::connect(
        center, &UpdateCenter::checkingFinished, downloader,
        [center, downloader, notices](const QString &url) {
            handleCheckingFinished(center, downloader, notices, url);
        },
        Qt::DirectConnection);

    center->checkForUpdates(feedUrl);

    // Owned by app, not by the returned downloader, so checks go on after the downloader is
    // destroyed.
    auto *updateTimer = new QTimer(app);
    updateTimer->setObjectName(QStringLiteral("updateTimer"));
    QObject::connect(updateTimer, &QTimer::timeout, updateTimer,
                     [center, url = feedUrl] { center->checkForUpdates(url); });
    // The first timeout comes after one full interval, hence the separate check above.
    updateTimer->start(interval);
    return silentUpdater;
}

void handleCheckingFinished(UpdateCenter *center, SilentUpdater *silentUpdater, NoticeSink *notices,
                            const QString &url)
{
    // A failed check also reads as false here and ends quietly; the timer brings the next attempt.
    const bool available = center->getUpdateAvailable(url);
    qDebug() << "[Updater] checkingFinished, updateAvailable:" << available;
    if (!available)
        return;

    const QString version = center->getLatestVersion(url);
    const QString downloadUrl = center->getDownloadUrl(url);
    qDebug() << "[Updater] 新版本:" << version << "下载地址:" << downloadUrl;
    if (downloadUrl.isEmpty()) {
        qWarning() << "[Updater] 下载地址为空，跳过更新";
        return;
    }

    // Shown before the downloader decides, so it also appears while a download is already running.
    if (notices)
        notices->postNotice(QStringLiteral("检测到新版本 v%1，正在自动更新...").arg(version), kShortNoticeMs);
    silentUpdater->startDownload(downloadUrl, version,
                                 ReleaseClaims {center->getSha256(url), center->getSignature(url)});
}
