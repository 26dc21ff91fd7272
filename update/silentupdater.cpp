// Downloads an announced update in the background into the temporary directory and shows the user where.
#include "silentupdater.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include "noticesink.h"

namespace {

// The temporary directory is shared with every user of the machine: the file is created anew, never
// through a link someone planted and never by reusing a file that is already there. It is opened for
// reading too, so that the checks read the very file that was written.
QFile *createPrivateFile(const QString &path, QObject *parent)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    auto *file = new QFile(path, parent);
    // Unbuffered, so that a failing write is seen at the write and not later at close.
    if (!file->open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        return nullptr;
    }
    return file;
}

constexpr char kUnreadableDownload[] = "无法读取下载的文件";
constexpr char kNotRenamed[] = "无法改为最终文件名";

} // namespace

SilentUpdater::SilentUpdater(NoticeSink *notices, const QString &publicKey)
    : notices(notices), manager(new QNetworkAccessManager(this))
{
    setPublicKey(publicKey);
}

void SilentUpdater::setPublicKey(const QString &publicKey)
{
    this->publicKey = readPublicKey(publicKey);
    if (this->publicKey.state == PublicKeySetting::Malformed)
        qWarning() << "[SilentUpdater] 更新公钥无效，所有下载都将被拒绝:" << publicKey;
}

QString SilentUpdater::fileNameForUrl(const QUrl &url)
{
    const QString name = url.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(u'/'))
        return QStringLiteral("update");
    return name;
}

void SilentUpdater::startDownload(const QString &url, const QString &version, const ReleaseClaims &claims)
{
    if (downloading) {
        qDebug() << "[SilentUpdater] 已有下载任务在进行中，跳过";
        return;
    }
    downloading = true;
    this->url = url;
    this->version = version;
    this->claims = claims;
    qDebug() << "[SilentUpdater] startDownload, url:" << url;

    // Nothing could pass the checks, so nothing is fetched.
    if (publicKey.state == PublicKeySetting::Malformed) {
        qWarning() << "[SilentUpdater] 更新文件被拒绝:" << kUnreadableKey << "下载地址:" << url;
        resetDownload();
        return;
    }

    const QUrl source(url);
    filePath = QDir::tempPath() + u'/' + fileNameForUrl(source);
    partPath = filePath + kPartSuffix;
    qDebug() << "[SilentUpdater] 临时文件:" << filePath;

    // Whatever holds the final name and cannot be removed (a directory) would refuse the finished file.
    QFile::remove(filePath);
    QFile::remove(partPath);
    if (QFileInfo::exists(filePath)) {
        qWarning() << "[SilentUpdater] 无法创建临时文件:" << filePath;
        resetDownload();
        return;
    }
    file = createPrivateFile(partPath, this);
    if (!file) {
        qWarning() << "[SilentUpdater] 无法创建临时文件:" << partPath;
        resetDownload();
        return;
    }

    reply = manager->get(QNetworkRequest(source));
    connect(reply, &QNetworkReply::readyRead, this, &SilentUpdater::onReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &SilentUpdater::onProgress);
    connect(reply, &QNetworkReply::finished, this, &SilentUpdater::onFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &SilentUpdater::onError);
    qDebug() << "[SilentUpdater] 开始下载...";
}

void SilentUpdater::onReadyRead()
{
    if (!file || !reply)
        return;
    const QByteArray data = reply->readAll();
    if (file->write(data) != data.size())
        abandonAfterWriteFailure();
}

void SilentUpdater::onProgress(qint64 received, qint64 total)
{
    // Without an announced size the network layer still reports the received bytes as the total at the
    // end; that is no percentage either.
    if (total <= 0 || !reply || !reply->header(QNetworkRequest::ContentLengthHeader).isValid())
        return;
    const int percent = int(received * 100 / total);
    if (percent / 10 == lastPercent / 10)
        return;
    qDebug().noquote() << QStringLiteral("下载进度: %1 / %2 MB (%3%)")
                              .arg(double(received) / 1048576.0, 0, 'f', 1)
                              .arg(double(total) / 1048576.0, 0, 'f', 1)
                              .arg(percent);
    lastPercent = percent;
}

void SilentUpdater::onFinished()
{
    if (!reply || !file)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "[SilentUpdater] 下载失败:" << reply->errorString();
        file->close();
        QFile::remove(partPath);
        resetDownload();
        return;
    }
    if (acceptDownload()) {
        qDebug() << "[SilentUpdater] 下载完成:" << filePath;
        handOffDownload();
    }
    resetDownload();
}

bool SilentUpdater::acceptDownload()
{
    const qint64 size = file->size();
    const uchar *mapped = size > 0 ? file->map(0, size) : nullptr;
    const char *reason = size > 0 && !mapped ? kUnreadableDownload
                                             : checkRelease(QByteArrayView(mapped, size), claims, publicKey);
    if (mapped)
        file->unmap(const_cast<uchar *>(mapped));
    file->close();
    // rename(2) replaces whatever took the final name meanwhile, a link included, and never follows it.
    if (!reason
        && std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(filePath).constData()))
        reason = kNotRenamed;
    if (!reason)
        return true;
    qWarning() << "[SilentUpdater] 更新文件被拒绝:" << reason << "下载地址:" << url;
    QFile::remove(partPath);
    return false;
}

void SilentUpdater::onError(QNetworkReply::NetworkError code)
{
    qWarning() << "[SilentUpdater] 网络错误:" << code;
    if (reply)
        qWarning() << "[SilentUpdater]" << reply->errorString();
    // The partial file stays under its part name; the next download under the same name removes it first.
    resetDownload();
}

void SilentUpdater::handOffDownload()
{
    if (notices) {
        notices->postNotice(QStringLiteral("v%1 已下载，正在安装...").arg(version), kShortNoticeMs);
        notices->postNotice(QStringLiteral("v%1 已下载到: %2").arg(version, filePath), kLongNoticeMs);
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absolutePath()));
}

void SilentUpdater::abandonAfterWriteFailure()
{
    qWarning() << "[SilentUpdater] 写入临时文件失败:" << partPath << file->errorString();
    // Cut the reply loose first, so that aborting it reports nothing back here.
    reply->disconnect(this);
    reply->abort();
    file->close();
    QFile::remove(partPath);
    resetDownload();
}

void SilentUpdater::resetDownload()
{
    delete file;
    file = nullptr;
    if (reply) {
        // A reply that ended here must not reach a later download through its remaining signals.
        reply->disconnect(this);
        reply->deleteLater();
    }
    reply = nullptr;
    downloading = false;
}
