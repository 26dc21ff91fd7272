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

// Fetches a release feed asynchronously and keeps what it announces in fields for the getters.
// checkForUpdates sends the request and returns; the manager's finished signal later brings the
// reply to onReply. There a redirect leads to a new request, custom mode passes the raw body on,
// and otherwise the parsed version is compared with the module's own. setUpdateAvailable stores
// the result and may open a message box before checkingFinished is emitted.
Updater::Updater() : manager(new QNetworkAccessManager(this))
{
    // Read once, so the application's name and version must be set before an Updater is built. The
    // user agent below does not follow later setModuleName or setModuleVersion calls either.
    fields.moduleName = QCoreApplication::applicationName();
    fields.moduleVersion = QCoreApplication::applicationVersion();
    fields.platformKey = QStringLiteral("linux");
    setUserAgentString(QStringLiteral("%1/%2 (Qt; UpdateCenter)")
                           .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()));
    connect(manager, &QNetworkAccessManager::finished, this, &Updater::onReply);
}

bool Updater::compareVersions(const QString &a, const QString &b)
{
    // Default options on purpose: \d and \w stay ASCII, so only ASCII digits form version numbers.
    static const QRegularExpression kVersionPattern(
        QStringLiteral(R"(v?(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-(\w+)(?:(\d+))?)?)"));

    const QRegularExpressionMatch ma = kVersionPattern.match(a);
    const QRegularExpressionMatch mb = kVersionPattern.match(b);
    if (!ma.hasMatch() || !mb.hasMatch())
        return false;

    // An absent group or a number beyond 32 bits reads as 0, which is what toInt gives for both.
    for (int group = 1; group <= 3; ++group) {
        // Compared as numbers, not text: 1.10 beats 1.9 because 10 > 9 in group 2, while 1.2 and
        // 1.2.0 tie here.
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
    QNetworkRequest request {QUrl(fields.url)};
    // A redirect from HTTPS down to HTTP is refused and reaches onReply as an error, so the check
    // counts as failed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!fields.userAgentString.isEmpty())
        request.setRawHeader("User-Agent", fields.userAgentString.toUtf8());
    manager->get(request);
}

void Updater::onReply(QNetworkReply *reply)
{
    // Deletion waits for the event loop, so the reply stays readable below and is freed on every
    // return path.
    reply->deleteLater();

    // The network layer follows safe redirects itself and then reports no target, only the address it
    // arrived at; either way the feed's new address is adopted and asked directly. A refused redirect
    // ends in an error and is not adopted.
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty() && reply->error() == QNetworkReply::NoError
        && reply->url() != reply->request().url())
        target = reply->url();
    if (!target.isEmpty()) {
        // A relative target works too: from /v1/feed, /v2/feed keeps scheme and host. The signals
        // carry the new address from now on, and this hop emits none itself.
        fields.url = reply->url().resolved(target).toString();
        checkForUpdates();
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        // Clears a true left by an earlier check, before the signal, so a listener reading
        // updateAvailable sees this result. The other feed values stay as they were.
        setUpdateAvailable(false);
        emit checkingFinished(fields.url);
        return;
    }

    // The body is passed on unparsed here, and updateAvailable keeps its earlier value, so the
    // listener has to judge the data.
    if (fields.customAppcast) {
        emit appcastDownloaded(fields.url, reply->readAll());
        emit checkingFinished(fields.url);
        return;
    }

    const std::optional<Appcast> appcast = readAppcast(reply->readAll(), fields.platformKey);
    if (!appcast) {
        setUpdateAvailable(false);
        emit checkingFinished(fields.url);
        return;
    }
    fields.openUrl = appcast->openUrl;
    fields.changelog = appcast->changelog;
    fields.downloadUrl = appcast->downloadUrl;
    fields.latestVersion = appcast->latestVersion;
    fields.sha256 = appcast->sha256;
    fields.signature = appcast->signature;
    // A feed that does not state this leaves the present value, whether it came from
    // setMandatoryUpdate or an earlier feed.
    if (appcast->mandatoryUpdate)
        fields.mandatoryUpdate = *appcast->mandatoryUpdate;

    // Comes after the fields are filled because the notification reads them. An open message box
    // delays checkingFinished until the user answers.
    setUpdateAvailable(compareVersions(fields.latestVersion, fields.moduleVersion));
    emit checkingFinished(fields.url);
}

void Updater::setUpdateAvailable(bool available)
{
    fields.updateAvailable = available;
    // Either flag is enough to announce an update. With available true, the else branch is reached
    // only when notifyOnFinish is false, so it cannot claim "up to date" then.
    if (available && (fields.notifyOnUpdate || fields.notifyOnFinish))
        showUpdateNotification();
    else if (fields.notifyOnFinish)
        showUpToDateMessage();
}

void Updater::showUpdateNotification()
{
    QString informative = fields.mandatoryUpdate
        ? QStringLiteral("这是一个强制更新, 不更新不能进入程序！<br />现在下载更新吗? ")
        : QStringLiteral("现在下载更新吗?");
    informative += QStringLiteral("<br/><br/>");
    if (!fields.changelog.isEmpty())
        informative += QStringLiteral("<strong>更新日志:</strong><br/>%1").arg(fields.changelog);

    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setTextFormat(Qt::RichText);
    box.setText(QStringLiteral("<h3>")
                + QStringLiteral("%1 %2  版本已经发布!").arg(fields.moduleName, fields.latestVersion)
                + QStringLiteral("</h3>"));
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);

    // Yes opens openUrl, or downloadUrl if that is empty, and the program runs on; declining a
    // mandatory update ends it.
    if (box.exec() == QMessageBox::Yes) {
        // There is no built-in download window, so the desktop's handler fetches the file either way.
        QDesktopServices::openUrl(QUrl(fields.openUrl.isEmpty() ? fields.downloadUrl : fields.openUrl));
    } else if (fields.mandatoryUpdate) {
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
        + QStringLiteral("Congratulations! You are running the latest version of %1").arg(fields.moduleName)
        + QStringLiteral("</h3>"));
    box.exec();
}

void Updater::setUrl(const QString &url)
{
    fields.url = url;
}

void Updater::setModuleName(const QString &name)
{
    fields.moduleName = name;
}

void Updater::setNotifyOnUpdate(bool notify)
{
    fields.notifyOnUpdate = notify;
}

void Updater::setNotifyOnFinish(bool notify)
{
    fields.notifyOnFinish = notify;
}

void Updater::setUserAgentString(const QString &agent)
{
    fields.userAgentString = agent;
}

void Updater::setModuleVersion(const QString &version)
{
    fields.moduleVersion = version;
}

void Updater::setDownloaderEnabled(bool enabled)
{
    fields.downloaderEnabled = enabled;
}

void Updater::setDownloadDir(const QString &dir)
{
    fields.downloadDir = dir;
}

void Updater::setPlatformKey(const QString &platformKey)
{
    fields.platformKey = platformKey;
}

void Updater::setUseCustomAppcast(bool customAppcast)
{
    fields.customAppcast = customAppcast;
}

void Updater::setUseCustomInstallProcedures(bool custom)
{
    fields.useCustomInstallProcedures = custom;
}

// Holds until a feed states its own value, which then replaces this one.
void Updater::setMandatoryUpdate(bool mandatoryUpdate)
{
    fields.mandatoryUpdate = mandatoryUpdate;
}

void Updater::setDownloadUserName(const QString &userName)
{
    fields.downloadUserName = userName;
}

void Updater::setDownloadPassword(const QString &password)
{
    fields.downloadPassword = password;
}
