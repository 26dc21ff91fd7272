// Checks one update feed over HTTPS and reports whether it announces a version newer than ours.
#include "updater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include "appcast.h"

Updater::Updater()
    : m_moduleName(QCoreApplication::applicationName()),
      m_moduleVersion(QCoreApplication::applicationVersion()), m_manager(new QNetworkAccessManager(this))
{
    m_platformKey = QStringLiteral("linux");
    setUserAgentString(QStringLiteral("%1/%2 (Qt; UpdateCenter)")
                           .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()));
    connect(m_manager, &QNetworkAccessManager::finished, this, &Updater::onReply);
}

bool Updater::compareVersions(const QString &a, const QString &b)
{
    // Default options on purpose: \d and \w stay ASCII, so only ASCII digits form version numbers.
    static const QRegularExpression pattern(
        QStringLiteral(R"(v?(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-(\w+)(?:(\d+))?)?)"));

    const QRegularExpressionMatch ma = pattern.match(a);
    const QRegularExpressionMatch mb = pattern.match(b);
    if (!ma.hasMatch() || !mb.hasMatch())
        return false;

    // An absent group or a number beyond 32 bits reads as 0, which is what toInt gives for both.
    for (int group = 1; group <= 3; ++group) {
        const int na = ma.captured(group).toInt();
        const int nb = mb.captured(group).toInt();
        if (na != nb)
            return na > nb;
    }

    const QString tagA = ma.captured(4);
    const QString tagB = mb.captured(4);
    if (tagA.isEmpty() != tagB.isEmpty())
        return tagA.isEmpty(); // a release is newer than a pre-release of the same numbers
    if (tagA == tagB)
        return ma.captured(5).toInt() > mb.captured(5).toInt();
    return QString::compare(tagA, tagB, Qt::CaseSensitive) > 0;
}

void Updater::checkForUpdates()
{
    QNetworkRequest request {QUrl(m_url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!m_userAgentString.isEmpty())
        request.setRawHeader("User-Agent", m_userAgentString.toUtf8());
    m_manager->get(request);
}

void Updater::onReply(QNetworkReply *reply)
{
    reply->deleteLater();

    // The network layer follows safe redirects itself and then reports no target, only the address it
    // arrived at; either way the feed's new address is adopted and asked directly. A refused redirect
    // ends in an error and is not adopted.
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty() && reply->error() == QNetworkReply::NoError
        && reply->url() != reply->request().url())
        target = reply->url();
    if (!target.isEmpty()) {
        m_url = reply->url().resolved(target).toString();
        checkForUpdates();
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        setUpdateAvailable(false);
        emit checkingFinished(m_url);
        return;
    }

    if (m_customAppcast) {
        emit appcastDownloaded(m_url, reply->readAll());
        emit checkingFinished(m_url);
        return;
    }

    const std::optional<Appcast> appcast = readAppcast(reply->readAll(), m_platformKey);
    if (!appcast) {
        setUpdateAvailable(false);
        emit checkingFinished(m_url);
        return;
    }
    m_openUrl = appcast->openUrl;
    m_changelog = appcast->changelog;
    m_downloadUrl = appcast->downloadUrl;
    m_latestVersion = appcast->latestVersion;
    if (appcast->mandatoryUpdate)
        m_mandatoryUpdate = *appcast->mandatoryUpdate;

    setUpdateAvailable(compareVersions(m_latestVersion, m_moduleVersion));
    emit checkingFinished(m_url);
}

void Updater::setUpdateAvailable(bool available)
{
    m_updateAvailable = available;
    if (available && (m_notifyOnUpdate || m_notifyOnFinish))
        showUpdateNotification();
    else if (m_notifyOnFinish)
        showUpToDateMessage();
}

void Updater::showUpdateNotification()
{
    QString informative = m_mandatoryUpdate
        ? QStringLiteral("这是一个强制更新, 不更新不能进入程序！<br />现在下载更新吗? ")
        : QStringLiteral("现在下载更新吗?");
    informative += QStringLiteral("<br/><br/>");
    if (!m_changelog.isEmpty())
        informative += QStringLiteral("<strong>更新日志:</strong><br/>%1").arg(m_changelog);

    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setTextFormat(Qt::RichText);
    box.setText(QStringLiteral("<h3>")
                + QStringLiteral("%1 %2  版本已经发布!").arg(m_moduleName, m_latestVersion)
                + QStringLiteral("</h3>"));
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);

    if (box.exec() == QMessageBox::Yes) {
        // There is no built-in download window, so the desktop's handler fetches the file either way.
        QDesktopServices::openUrl(QUrl(m_openUrl.isEmpty() ? m_downloadUrl : m_openUrl));
    } else if (m_mandatoryUpdate) {
        QCoreApplication::quit();
    }
}

void Updater::showUpToDateMessage()
{
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Close);
    box.setInformativeText(QStringLiteral("No updates are available for the moment"));
    box.setText(
        QStringLiteral("<h3>")
        + QStringLiteral("Congratulations! You are running the latest version of %1").arg(m_moduleName)
        + QStringLiteral("</h3>"));
    box.exec();
}

void Updater::setUrl(const QString &url)
{
    m_url = url;
}

void Updater::setModuleName(const QString &name)
{
    m_moduleName = name;
}

void Updater::setNotifyOnUpdate(bool notify)
{
    m_notifyOnUpdate = notify;
}

void Updater::setNotifyOnFinish(bool notify)
{
    m_notifyOnFinish = notify;
}

void Updater::setUserAgentString(const QString &agent)
{
    m_userAgentString = agent;
}

void Updater::setModuleVersion(const QString &version)
{
    m_moduleVersion = version;
}

void Updater::setDownloaderEnabled(bool enabled)
{
    m_downloaderEnabled = enabled;
}

void Updater::setDownloadDir(const QString &dir)
{
    m_downloadDir = dir;
}

void Updater::setPlatformKey(const QString &platformKey)
{
    m_platformKey = platformKey;
}

void Updater::setUseCustomAppcast(bool customAppcast)
{
    m_customAppcast = customAppcast;
}

void Updater::setUseCustomInstallProcedures(bool custom)
{
    m_useCustomInstallProcedures = custom;
}

void Updater::setMandatoryUpdate(bool mandatory_update)
{
    m_mandatoryUpdate = mandatory_update;
}

void Updater::setDownloadUserName(const QString &user_name)
{
    m_downloadUserName = user_name;
}

void Updater::setDownloadPassword(const QString &password)
{
    m_downloadPassword = password;
}
