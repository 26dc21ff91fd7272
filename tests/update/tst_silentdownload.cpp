// The silent download and hand-off, against a local HTTPS server, with a private temporary directory.
#include <signal.h>
#include <sys/resource.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "silentupdater.h"
#include "testhttpsserver.h"
#include "updatecenter.h"
#include "updateschedule.h"

namespace {

QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedLog.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xff);
    return bytes;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool logHas(const QString &line, qsizetype from = 0)
{
    return capturedLog.indexOf(line, from) >= 0;
}

bool logHasPrefix(const QString &prefix, qsizetype from = 0)
{
    for (qsizetype i = from; i < capturedLog.size(); ++i) {
        if (capturedLog[i].startsWith(prefix))
            return true;
    }
    return false;
}

using Notice = QPair<QString, int>;

} // namespace

class TestSilentDownload : public QObject
{
    Q_OBJECT

public slots:
    void openUrl(const QUrl &url) { m_opened.append(url); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sizedDownloadFromTheSchedule();
    void fileNameForUrl_data();
    void fileNameForUrl();
    void unsizedDownload();
    void notFound();
    void urlEndingInSlash();
    void secondStartWhileRunning();
    void existingFileReplaced();
    void plantedLinkNotFollowed();
    void cannotCreateFile();
    void writeFailure();

private:
    QString tempFile(const QString &name) const { return m_tmp.path() + u'/' + name; }
    QString serve(const QByteArray &path, const QByteArray &body);
    // Proves the downloader is idle: a fresh download must run to its hand-off.
    void verifyIdle();

    QTemporaryDir m_certDir;
    QTemporaryDir m_outside;
    QTemporaryDir m_tmp;
    TestCertificates m_certificates;
    std::unique_ptr<TestHttpsServer> m_server;
    QList<Notice> m_notices;
    QList<QUrl> m_opened;
    NoticeSink m_sink;
    std::unique_ptr<SilentUpdater> m_silent;
};

void TestSilentDownload::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("MarnockDesktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.8"));
    QVERIFY(m_certDir.isValid() && m_outside.isValid() && m_tmp.isValid());
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    QCOMPARE(QDir::tempPath(), m_tmp.path());

    QString error;
    QVERIFY2(m_certificates.generate(m_certDir.path(), &error), qPrintable(error));
    m_certificates.trustCaInThisProcess();
    m_server = std::make_unique<TestHttpsServer>(m_certificates);
    QVERIFY(m_server->listen());

    previousHandler = qInstallMessageHandler(captureMessage);
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
    m_sink = [this](const QString &message, int msecs) { m_notices.append({message, msecs}); };
    m_silent = std::make_unique<SilentUpdater>(m_sink);
}

void TestSilentDownload::cleanupTestCase()
{
    m_silent.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    qInstallMessageHandler(previousHandler);
}

QString TestSilentDownload::serve(const QByteArray &path, const QByteArray &body)
{
    TestHttpsServer::Route route;
    route.body = body;
    m_server->setRoute(path, route);
    return m_server->url(QString::fromLatin1(path));
}

void TestSilentDownload::verifyIdle()
{
    const QString url = serve("/files/probe.bin", "probe");
    const qsizetype opened = m_opened.size();
    const qsizetype logged = capturedLog.size();
    m_silent->startDownload(url, QStringLiteral("0.0.1"));
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 10000);
    QVERIFY(!logHas(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过"), logged));
    QCOMPARE(readFile(tempFile(QStringLiteral("probe.bin"))), QByteArray("probe"));
}

void TestSilentDownload::sizedDownloadFromTheSchedule()
{
    // Runs first: the progress lines below 10 % are suppressed only while nothing was logged before.
    const QByteArray body = patternBytes(2 * 1024 * 1024);
    TestHttpsServer::Route file;
    file.body = body;
    file.pieces = 40;
    m_server->setRoute("/files/app-1.2.0.AppImage", file);
    const QString downloadUrl = m_server->url(QStringLiteral("/files/app-1.2.0.AppImage"));
    const QString feedUrl = serve("/feed/updates.json",
                                  R"({"updates": {"linux": {"latest-version": "1.2.0", "download-url": ")"
                                      + downloadUrl.toUtf8() + "\"}}}");
    const QString path = tempFile(QStringLiteral("app-1.2.0.AppImage"));

    const qsizetype opened = m_opened.size();
    const qsizetype notices = m_notices.size();
    const std::unique_ptr<SilentUpdater> scheduled
        = startUpdateScheduleWithNotices(QCoreApplication::instance(), feedUrl, m_sink, kUpdateCheckInterval);
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 20000);

    QCOMPARE(m_opened.last(), QUrl::fromLocalFile(m_tmp.path()));
    QCOMPARE(readFile(path), body);
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther),
             QFile::Permissions());
    const QList<Notice> expected = {
        {QStringLiteral("检测到新版本 v1.2.0，正在自动更新..."), 3000},
        {QStringLiteral("v1.2.0 已下载，正在安装..."), 3000},
        {QStringLiteral("v1.2.0 已下载到: ") + path, 5000},
    };
    QCOMPARE(m_notices.mid(notices), expected);

    const QStringList lines = {
        QStringLiteral("[Updater] checkingFinished, updateAvailable: true"),
        QStringLiteral("[Updater] 新版本: \"1.2.0\" 下载地址: \"%1\"").arg(downloadUrl),
        QStringLiteral("[SilentUpdater] startDownload, url: \"%1\"").arg(downloadUrl),
        QStringLiteral("[SilentUpdater] 临时文件: \"%1\"").arg(path),
        QStringLiteral("[SilentUpdater] 开始下载..."),
        QStringLiteral("[SilentUpdater] 下载完成: \"%1\"").arg(path),
    };
    for (const QString &line : lines)
        QVERIFY2(logHas(line), qPrintable(line));

    static const QRegularExpression progress(QStringLiteral(R"(^下载进度: (\d+\.\d) / 2\.0 MB \((\d+)%\)$)"));
    QList<int> percents;
    for (const QString &line : std::as_const(capturedLog)) {
        if (!line.startsWith(QStringLiteral("下载进度")))
            continue;
        const QRegularExpressionMatch match = progress.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        percents.append(match.captured(2).toInt());
    }
    QVERIFY(!percents.isEmpty());
    QCOMPARE(percents.last(), 100);
    for (qsizetype i = 0; i < percents.size(); ++i) {
        QVERIFY2(percents[i] >= 10, qPrintable(QString::number(percents[i])));
        if (i > 0)
            QVERIFY2(percents[i] / 10 > percents[i - 1] / 10, "more than one line for one tens digit");
    }

    // The next hourly check still finds the newer version: the file is fetched again from scratch.
    QFile stale(path);
    QVERIFY(stale.open(QIODevice::Append));
    stale.write("left over");
    stale.close();
    auto *timer = QCoreApplication::instance()->findChild<QTimer *>(QStringLiteral("updateTimer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 3'600'000);
    timer->setSingleShot(true);
    timer->start(0);
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 2, 20000);
    delete timer;
    QCOMPARE(readFile(path), body);
    QCOMPARE(m_server->requestCount("/files/app-1.2.0.AppImage"), 2);
    QCOMPARE(m_notices.mid(notices + 3), expected);
}

void TestSilentDownload::fileNameForUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");

    QTest::newRow("last segment") << "https://h/d/app-1.2.0.AppImage"
                                  << "app-1.2.0.AppImage";
    QTest::newRow("fully decoded") << "https://h/d/app%201.2.AppImage"
                                   << "app 1.2.AppImage";
    QTest::newRow("ends in slash") << "https://h/d/"
                                   << "update";
    QTest::newRow("no path") << "https://h"
                             << "update";
    QTest::newRow("dot") << "https://h/d/."
                         << "update";
    QTest::newRow("dot dot") << "https://h/d/.."
                             << "update";
    QTest::newRow("encoded dot dot") << "https://h/d/%2E%2E"
                                     << "update";
    QTest::newRow("encoded slash") << "https://h/d/x%2F..%2Fy"
                                   << "y";
}

void TestSilentDownload::fileNameForUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(SilentUpdater::fileNameForUrl(QUrl(url)), name);
}

void TestSilentDownload::unsizedDownload()
{
    const QByteArray body = patternBytes(300 * 1024);
    TestHttpsServer::Route route;
    route.body = body;
    route.chunked = true;
    route.pieces = 6;
    m_server->setRoute("/files/chunked.bin", route);
    const qsizetype logged = capturedLog.size();
    const qsizetype opened = m_opened.size();

    m_silent->startDownload(m_server->url(QStringLiteral("/files/chunked.bin")), QStringLiteral("1.2.1"));
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 10000);
    QCOMPARE(readFile(tempFile(QStringLiteral("chunked.bin"))), body);
    QVERIFY(!logHasPrefix(QStringLiteral("下载进度"), logged));
}

void TestSilentDownload::notFound()
{
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = m_notices.size();
    const qsizetype opened = m_opened.size();
    const QString url = m_server->url(QStringLiteral("/files/missing.bin"));

    m_silent->startDownload(url, QStringLiteral("1.2.2"));
    QTRY_VERIFY_WITH_TIMEOUT(
        logHas(QStringLiteral("[SilentUpdater] 网络错误: QNetworkReply::ContentNotFoundError"), logged),
        10000);
    QVERIFY(logHasPrefix(QStringLiteral("[SilentUpdater] \"Error transferring %1").arg(url), logged));
    QCoreApplication::processEvents();
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 下载失败:"), logged));
    QCOMPARE(m_notices.size(), notices);
    QCOMPARE(m_opened.size(), opened);
    QVERIFY(QFileInfo::exists(tempFile(QStringLiteral("missing.bin"))));
    verifyIdle();
}

void TestSilentDownload::urlEndingInSlash()
{
    const qsizetype opened = m_opened.size();
    m_silent->startDownload(serve("/files/latest/", "named by default"), QStringLiteral("1.2.3"));
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 10000);
    QCOMPARE(readFile(tempFile(QStringLiteral("update"))), QByteArray("named by default"));
    QCOMPARE(m_notices.last().first,
             QStringLiteral("v1.2.3 已下载到: ") + tempFile(QStringLiteral("update")));
}

void TestSilentDownload::secondStartWhileRunning()
{
    TestHttpsServer::Route held;
    held.body = "first download";
    held.hold = true;
    m_server->setRoute("/files/held.bin", held);
    const QString downloadUrl = m_server->url(QStringLiteral("/files/held.bin"));
    const QString feedUrl = serve("/feed2/updates.json",
                                  R"({"updates": {"linux": {"latest-version": "1.3.0", "download-url": ")"
                                      + downloadUrl.toUtf8() + "\"}}}");
    UpdateCenter *center = UpdateCenter::getInstance();
    center->setNotifyOnUpdate(feedUrl, false);
    QSignalSpy checked(center, &UpdateCenter::checkingFinished);
    center->checkForUpdates(feedUrl);
    QVERIFY(checked.wait(10000));
    QVERIFY(center->getUpdateAvailable(feedUrl));

    const qsizetype logged = capturedLog.size();
    const qsizetype notices = m_notices.size();
    const qsizetype opened = m_opened.size();
    handleCheckingFinished(center, m_silent.get(), m_sink, feedUrl);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
    handleCheckingFinished(center, m_silent.get(), m_sink, feedUrl);
    QCOMPARE(capturedLog.count(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过")), 1);
    QVERIFY(logHas(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过"), logged));
    const Notice found {QStringLiteral("检测到新版本 v1.3.0，正在自动更新..."), 3000};
    QCOMPARE(m_notices.mid(notices), QList<Notice>({found, found}));

    m_server->releaseHeld();
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 10000);
    QCOMPARE(m_server->requestCount("/files/held.bin"), 1);
    QCOMPARE(readFile(tempFile(QStringLiteral("held.bin"))), QByteArray("first download"));
    QCOMPARE(m_notices.size(), notices + 4);
}

void TestSilentDownload::existingFileReplaced()
{
    const QString path = tempFile(QStringLiteral("app-old.bin"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older and much longer download that must not shine through");
    old.close();
    QVERIFY(old.setPermissions(old.permissions() | QFile::ReadOther | QFile::WriteOther));

    const qsizetype opened = m_opened.size();
    m_silent->startDownload(serve("/files/app-old.bin", "new"), QStringLiteral("1.3.1"));
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 10000);
    QCOMPARE(readFile(path), QByteArray("new"));
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
}

void TestSilentDownload::plantedLinkNotFollowed()
{
    const QString victim = m_outside.filePath(QStringLiteral("victim.txt"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("precious");
    file.close();
    const QString path = tempFile(QStringLiteral("linked.bin"));
    QVERIFY(QFile::link(victim, path));

    const qsizetype opened = m_opened.size();
    m_silent->startDownload(serve("/files/linked.bin", "downloaded"), QStringLiteral("1.3.2"));
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), opened + 1, 10000);
    QCOMPARE(readFile(victim), QByteArray("precious"));
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(readFile(path), QByteArray("downloaded"));
}

void TestSilentDownload::cannotCreateFile()
{
    // A directory of the same name can be neither removed nor replaced by the download.
    const QString path = tempFile(QStringLiteral("blocked.bin"));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = m_notices.size();

    m_silent->startDownload(serve("/files/blocked.bin", "never"), QStringLiteral("1.3.3"));
    QVERIFY(logHas(QStringLiteral("[SilentUpdater] 无法创建临时文件: \"%1\"").arg(path), logged));
    QVERIFY(!logHas(QStringLiteral("[SilentUpdater] 开始下载..."), logged));
    QCOMPARE(m_notices.size(), notices);
    QCOMPARE(m_server->requestCount("/files/blocked.bin"), 0);
    verifyIdle();
}

void TestSilentDownload::writeFailure()
{
    // A file size limit makes the real file system refuse writes past 64 KiB of this download.
    TestHttpsServer::Route route;
    route.body = patternBytes(1024 * 1024);
    route.pieces = 16;
    m_server->setRoute("/files/too-big.bin", route);
    const QString path = tempFile(QStringLiteral("too-big.bin"));
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = m_notices.size();
    const qsizetype opened = m_opened.size();

    rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    const auto previousSignal = signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    m_silent->startDownload(m_server->url(QStringLiteral("/files/too-big.bin")), QStringLiteral("1.3.4"));
    const bool failed = QTest::qWaitFor(
        [&] {
            return logHasPrefix(QStringLiteral("[SilentUpdater] 写入临时文件失败: \"%1\"").arg(path), logged);
        },
        10000);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousSignal);
    QVERIFY(failed);

    QVERIFY(!QFileInfo::exists(path));
    QTest::qWait(50);
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 网络错误:"), logged));
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 下载完成:"), logged));
    QCOMPARE(m_notices.size(), notices);
    QCOMPARE(m_opened.size(), opened);
    verifyIdle();
}

QTEST_GUILESS_MAIN(TestSilentDownload)
#include "tst_silentdownload.moc"
