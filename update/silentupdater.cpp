// Downloads an announced update in the background into the temporary directory and shows the user where.
#include "silentupdater.h"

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

#include "traynotice.h"

namespace {

// The temporary directory is shared with every user of the machine: the file is created anew, never
// through a link someone planted and never by reusing a file that is already there.
QFile *createPrivateFile(const QString &path, QObject *parent)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    auto *file = new QFile(path, parent);
    // Unbuffered, so that a failing write is seen at the write and not later at close.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        return nullptr;
    }
    return file;
}

} // namespace

NoticeSink trayNoticeSink(QSystemTrayIcon *trayIcon)
{
    if (!trayIcon)
        return {};
    return [trayIcon](const QString &message, int msecs) { postTrayNotice(trayIcon, message, msecs); };
}

SilentUpdater::SilentUpdater(QSystemTrayIcon *trayIcon) : SilentUpdater(trayNoticeSink(trayIcon)) { }

SilentUpdater::SilentUpdater(NoticeSink notices)
    : m_notices(std::move(notices)), m_manager(new QNetworkAccessManager(this))
{ }

QString SilentUpdater::fileNameForUrl(const QUrl &url)
{
    const QString name = url.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(u'/'))
        return QStringLiteral("update");
    return name;
}

void SilentUpdater::startDownload(const QString &url, const QString &version)
{
    if (m_downloading) {
        qDebug() << "[SilentUpdater] 已有下载任务在进行中，跳过";
        return;
    }
    m_downloading = true;
    m_version = version;
    qDebug() << "[SilentUpdater] startDownload, url:" << url;

    const QUrl source(url);
    m_filePath = QDir::tempPath() + u'/' + fileNameForUrl(source);
    qDebug() << "[SilentUpdater] 临时文件:" << m_filePath;

    QFile::remove(m_filePath);
    m_file = createPrivateFile(m_filePath, this);
    if (!m_file) {
        qWarning() << "[SilentUpdater] 无法创建临时文件:" << m_filePath;
        resetDownload();
        return;
    }

    m_reply = m_manager->get(QNetworkRequest(source));
    connect(m_reply, &QNetworkReply::readyRead, this, &SilentUpdater::onReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &SilentUpdater::onProgress);
    connect(m_reply, &QNetworkReply::finished, this, &SilentUpdater::onFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &SilentUpdater::onError);
    qDebug() << "[SilentUpdater] 开始下载...";
}

void SilentUpdater::onReadyRead()
{
    if (!m_file || !m_reply)
        return;
    const QByteArray data = m_reply->readAll();
    if (m_file->write(data) != data.size())
        abandonAfterWriteFailure();
}

void SilentUpdater::onProgress(qint64 received, qint64 total)
{
    // Without an announced size the network layer still reports the received bytes as the total at the
    // end; that is no percentage either.
    if (total <= 0 || !m_reply || !m_reply->header(QNetworkRequest::ContentLengthHeader).isValid())
        return;
    const int percent = int(received * 100 / total);
    if (percent / 10 == m_lastPercent / 10)
        return;
    qDebug().noquote() << QStringLiteral("下载进度: %1 / %2 MB (%3%)")
                              .arg(double(received) / 1048576.0, 0, 'f', 1)
                              .arg(double(total) / 1048576.0, 0, 'f', 1)
                              .arg(percent);
    m_lastPercent = percent;
}

void SilentUpdater::onFinished()
{
    if (!m_reply || !m_file)
        return;
    m_file->close();
    if (m_reply->error() != QNetworkReply::NoError) {
        qWarning() << "[SilentUpdater] 下载失败:" << m_reply->errorString();
        QFile::remove(m_filePath);
        resetDownload();
        return;
    }
    qDebug() << "[SilentUpdater] 下载完成:" << m_filePath;
    handOffDownload();
    resetDownload();
}

void SilentUpdater::onError(QNetworkReply::NetworkError code)
{
    qWarning() << "[SilentUpdater] 网络错误:" << code;
    if (m_reply)
        qWarning() << "[SilentUpdater]" << m_reply->errorString();
    // The partial file stays; the next download under the same name removes it first.
    resetDownload();
}

void SilentUpdater::handOffDownload()
{
    if (m_notices) {
        m_notices(QStringLiteral("v%1 已下载，正在安装...").arg(m_version), kShortNoticeMs);
        m_notices(QStringLiteral("v%1 已下载到: %2").arg(m_version, m_filePath), kLongNoticeMs);
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(m_filePath).absolutePath()));
}

void SilentUpdater::abandonAfterWriteFailure()
{
    qWarning() << "[SilentUpdater] 写入临时文件失败:" << m_filePath << m_file->errorString();
    // Cut the reply loose first, so that aborting it reports nothing back here.
    m_reply->disconnect(this);
    m_reply->abort();
    m_file->close();
    QFile::remove(m_filePath);
    resetDownload();
}

void SilentUpdater::resetDownload()
{
    delete m_file;
    m_file = nullptr;
    if (m_reply) {
        // A reply that ended here must not reach a later download through its remaining signals.
        m_reply->disconnect(this);
        m_reply->deleteLater();
    }
    m_reply = nullptr;
    m_downloading = false;
}
