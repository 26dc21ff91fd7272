// The process-wide front of the update check: one Updater per feed URL, settings and signals by URL.
#include "updatecenter.h"

#include <QList>
#include <QStringList>

#include "updater.h"

namespace {

// Entry i of one list belongs to entry i of the other, in order of first use.
QStringList registeredUrls;
// These pointers own the updaters: each is created without passing a parent and released by
// ~UpdateCenter. Being file-scope and not members, both lists can grow inside the const
// getUpdater. Neither is locked, so calls from several threads must not overlap.
QList<Updater *> registeredUpdaters;

} // namespace

UpdateCenter *UpdateCenter::getInstance()
{
    // Built on the first call. When that call comes from main or later, the two lists were
    // initialised earlier and are destroyed later, so the destructor can still walk them.
    static UpdateCenter instance;
    return &instance;
}

UpdateCenter::~UpdateCenter()
{
    registeredUrls.clear();
    // as_const makes the loop use const iterators; the non-const begin() could detach and copy a
    // shared list.
    for (Updater *updater : std::as_const(registeredUpdaters))
        updater->deleteLater();
    registeredUpdaters.clear();
}

Updater *UpdateCenter::getUpdater(const QString &url) const
{
    // Lookup is a linear search, and registration happens once per distinct text. With feeds A and
    // B first used in that order, A sits at index 0 and B at 1 in both lists; asking for B again
    // skips this block and returns entry 1.
    if (!registeredUrls.contains(url)) {
        auto *updater = new Updater;
        updater->setUrl(url);
        // The two appends must stay paired: a URL without its updater would shift later lookups to
        // the wrong entry or run at() out of range.
        registeredUrls.append(url);
        registeredUpdaters.append(updater);
        // Signals are chained to signals, so emissions pass on with their arguments unchanged.
        // Connecting inside this block gives one set of connections per updater; done on each
        // call, listeners would be notified again for every earlier lookup.
        connect(updater, &Updater::checkingFinished, this, &UpdateCenter::checkingFinished);
        connect(updater, &Updater::downloadFinished, this, &UpdateCenter::downloadFinished);
        connect(updater, &Updater::appcastDownloaded, this, &UpdateCenter::appcastDownloaded);
    }
    return registeredUpdaters.at(registeredUrls.indexOf(url));
}

// Asking about an unseen URL does not fail: it registers a fresh Updater and returns whatever that
// holds before any check.
bool UpdateCenter::getUpdateAvailable(const QString &url) const
{
    return getUpdater(url)->updateAvailable();
}

QString UpdateCenter::getLatestVersion(const QString &url) const
{
    return getUpdater(url)->latestVersion();
}

QString UpdateCenter::getDownloadUrl(const QString &url) const
{
    return getUpdater(url)->downloadUrl();
}

QString UpdateCenter::getSha256(const QString &url) const
{
    return getUpdater(url)->sha256();
}

QString UpdateCenter::getSignature(const QString &url) const
{
    return getUpdater(url)->signature();
}

QString UpdateCenter::getChangelog(const QString &url) const
{
    return getUpdater(url)->changelog();
}

QString UpdateCenter::getOpenUrl(const QString &url) const
{
    return getUpdater(url)->openUrl();
}

QString UpdateCenter::getModuleName(const QString &url) const
{
    return getUpdater(url)->moduleName();
}

QString UpdateCenter::getModuleVersion(const QString &url) const
{
    return getUpdater(url)->moduleVersion();
}

QString UpdateCenter::getPlatformKey(const QString &url) const
{
    return getUpdater(url)->platformKey();
}

QString UpdateCenter::getUserAgentString(const QString &url) const
{
    return getUpdater(url)->userAgentString();
}

bool UpdateCenter::getNotifyOnUpdate(const QString &url) const
{
    return getUpdater(url)->notifyOnUpdate();
}

bool UpdateCenter::getNotifyOnFinish(const QString &url) const
{
    return getUpdater(url)->notifyOnFinish();
}

bool UpdateCenter::getDownloaderEnabled(const QString &url) const
{
    return getUpdater(url)->downloaderEnabled();
}

bool UpdateCenter::getUseCustomAppcast(const QString &url) const
{
    return getUpdater(url)->customAppcast();
}

bool UpdateCenter::getUseCustomInstallProcedures(const QString &url) const
{
    return getUpdater(url)->useCustomInstallProcedures();
}

// Runs on the same Updater the setters below configure, provided url is spelled identically;
// settings stored under another spelling do not reach this check.
void UpdateCenter::checkForUpdates(const QString &url)
{
    getUpdater(url)->checkForUpdates();
}

void UpdateCenter::setModuleName(const QString &url, const QString &name)
{
    getUpdater(url)->setModuleName(name);
}

void UpdateCenter::setModuleVersion(const QString &url, const QString &version)
{
    getUpdater(url)->setModuleVersion(version);
}

void UpdateCenter::setNotifyOnUpdate(const QString &url, bool notify)
{
    getUpdater(url)->setNotifyOnUpdate(notify);
}

void UpdateCenter::setNotifyOnFinish(const QString &url, bool notify)
{
    getUpdater(url)->setNotifyOnFinish(notify);
}

void UpdateCenter::setPlatformKey(const QString &url, const QString &platform)
{
    getUpdater(url)->setPlatformKey(platform);
}

void UpdateCenter::setDownloaderEnabled(const QString &url, bool enabled)
{
    getUpdater(url)->setDownloaderEnabled(enabled);
}

void UpdateCenter::setUserAgentString(const QString &url, const QString &agent)
{
    getUpdater(url)->setUserAgentString(agent);
}

void UpdateCenter::setUseCustomAppcast(const QString &url, bool customAppcast)
{
    getUpdater(url)->setUseCustomAppcast(customAppcast);
}

void UpdateCenter::setUseCustomInstallProcedures(const QString &url, bool custom)
{
    getUpdater(url)->setUseCustomInstallProcedures(custom);
}

// No getter of this class reads this back, nor the directory, user name or password set below.
void UpdateCenter::setMandatoryUpdate(const QString &url, bool mandatoryUpdate)
{
    getUpdater(url)->setMandatoryUpdate(mandatoryUpdate);
}

void UpdateCenter::setDownloadDir(const QString &url, const QString &dir)
{
    getUpdater(url)->setDownloadDir(dir);
}

void UpdateCenter::setDownloadUserName(const QString &url, const QString &userName)
{
    getUpdater(url)->setDownloadUserName(userName);
}

void UpdateCenter::setDownloadPassword(const QString &url, const QString &password)
{
    getUpdater(url)->setDownloadPassword(password);
}
