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

#include "noticesink.h"
#include "productnames.h"
#include "silentupdater.h"
#include "testhttpsserver.h"
#include "testsigningkey.h"
#include "updatecenter.h"
#include "updateschedule.h"

namespace {

// Runs the update check, the download and the hand-off to the user for real, and judges them by
// their traces: files in the temporary directory, notices in the sink, folders opened and log
// lines. These lists are shared by all tests and keep growing, so a test notes their sizes first
// and looks only at what was added later. One more opened folder marks a finished hand-off, which
// is what most waits look for. Tests of a failed or refused download usually end with
// verifyIdle(), to show that the downloader can be used again.
QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;

// Keeps the bare text without its type, so log checks compare wording only, and then passes the
// message on so that it still reaches the test output.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedLog.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// The i / 977 term shifts the 256-byte cycle, so a lost, repeated or swapped piece shows up in a
// comparison: bytes 0 and 256 are both 0, but byte 1024 is 1. The product is computed in int,
// which limits size to about 16.3 million.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xff);
    return bytes;
}

// The marker text keeps a missing file apart from an empty one; otherwise a test that expects an
// empty download would pass with no file at all.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Matches a whole line, not a part of it. Passing the log size taken before an action as from
// hides older lines with the same text.
bool logHas(const QString &line, qsizetype from = 0)
{
    return capturedLog.indexOf(line, from) >= 0;
}

// The same search for lines whose end varies, such as a path or an error text. When from equals
// the log size, there is nothing to look at and the result is false.
bool logHasPrefix(const QString &prefix, qsizetype from = 0)
{
    for (qsizetype i = from; i < capturedLog.size(); ++i) {
        if (capturedLog[i].startsWith(prefix))
            return true;
    }
    return false;
}

using Notice = QPair<QString, int>;

// Stores each notice with its display time in the order of posting, so a test can compare a slice
// of the list with the exact sequence it expects.
class RecordingSink : public NoticeSink
{
public:
    QList<Notice> notices;
    void postNotice(const QString &message, int msecs) override { notices.append({message, msecs}); }
};

} // namespace

// QtTest runs the private slots in the order of their declaration and on one object, so files, log
// lines and notices of earlier tests are still there in later ones. New tests need their own file
// names and belong after sizedDownloadFromTheSchedule().
class TestSilentDownload : public QObject
{
    Q_OBJECT

public slots:
    // Called by name through the meta-object, so it must stay a slot with this name. As a public
    // slot it is not run as a test.
    void openUrl(const QUrl &url) { openedFolders.append(url); }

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
    void cannotCreateFile_data();
    void cannotCreateFile();
    void writeFailure();
    void verifiedDownload_data();
    void verifiedDownload();
    void signedFeedFromTheSchedule_data();
    void signedFeedFromTheSchedule();
    void malformedKey_data();
    void malformedKey();

private:
    // The path where a download of this name ends up, since initTestCase() makes tmp the temporary
    // directory of the process.
    QString tempFile(const QString &name) const { return tmp.path() + u'/' + name; }
    QString serve(const QByteArray &path, const QByteArray &body);
    // Proves the downloader (the fixture's by default) is idle: a fresh download, signed with the release
    // key, must run to its hand-off.
    void verifyIdle(SilentUpdater *downloader = nullptr);
    // Asserts that nothing of a refused download is left: no file under its name or its part name, no
    // notice since notices, no folder opened since opened, and the warning with the reason and the URL.
    void verifyRefused(const QString &name, const char *reason, const QString &url, qsizetype notices,
                       qsizetype opened, qsizetype logged);

    QTemporaryDir certDir;
    // Separate from tmp, so that a link planted there can point to a file outside the download
    // directory.
    QTemporaryDir outside;
    QTemporaryDir tmp;
    TestCertificates certificates;
    TestSigningKey releaseKey;
    TestSigningKey otherKey;
    // Checksum and signature of the bytes "probe", made once so that verifyIdle() need not run
    // openssl on each call.
    ReleaseClaims signedProbe;
    std::unique_ptr<TestHttpsServer> server;
    QList<QUrl> openedFolders;
    // Declared before silent and therefore destroyed after it, because the downloader is given its
    // address.
    RecordingSink sink;
    std::unique_ptr<SilentUpdater> silent;
};

// The order matters: the temporary directory is redirected and the CA trusted before anything
// connects, and the log and folder hooks are in place before the downloader exists.
void TestSilentDownload::initTestCase()
{
    QCoreApplication::setApplicationName(kApplicationName.toString());
    QCoreApplication::setApplicationVersion(kApplicationVersion.toString());
    QVERIFY(certDir.isValid() && outside.isValid() && tmp.isValid());
    // Qt takes the temporary directory from TMPDIR on Unix. The comparison below proves that
    // downloads will land in tmp and not in the directory shared by the system.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    QCOMPARE(QDir::tempPath(), tmp.path());

    QString error;
    QVERIFY2(certificates.generate(certDir.path(), &error), qPrintable(error));
    certificates.trustCaInThisProcess();
    QVERIFY2(releaseKey.generate(certDir.path(), QStringLiteral("release"), &error), qPrintable(error));
    QVERIFY2(otherKey.generate(certDir.path(), QStringLiteral("other"), &error), qPrintable(error));
    // The rows signed by the other key show something only if the two keys really differ.
    QVERIFY(releaseKey.publicKey() != otherKey.publicKey());
    signedProbe = {sha256sum("probe"), releaseKey.sign("probe")};
    QVERIFY(!signedProbe.signature.isEmpty());
    server = std::make_unique<TestHttpsServer>(certificates);
    QVERIFY(server->listen());

    previousHandler = qInstallMessageHandler(captureMessage);
    // Routes file: URLs to openUrl(), so no file manager starts and each hand-off can be counted.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
    silent = std::make_unique<SilentUpdater>(&sink);
}

void TestSilentDownload::cleanupTestCase()
{
    // The downloader goes first, while the folder hook and the log capture are still installed.
    silent.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    qInstallMessageHandler(previousHandler);
}

QString TestSilentDownload::serve(const QByteArray &path, const QByteArray &body)
{
    // The default route answers 200 with the body in one piece and a Content-Length. Tests that
    // need other behaviour fill in a Route themselves.
    TestHttpsServer::Route route;
    route.body = body;
    server->setRoute(path, route);
    return server->url(QString::fromLatin1(path));
}

// Works for a downloader with or without the release key, since the probe comes with both a valid
// checksum and a valid signature.
void TestSilentDownload::verifyIdle(SilentUpdater *downloader)
{
    const QString url = serve("/files/probe.bin", "probe");
    const qsizetype opened = openedFolders.size();
    const qsizetype logged = capturedLog.size();
    (downloader ? downloader : silent.get())->startDownload(url, QStringLiteral("0.0.1"), signedProbe);
    // A downloader that is still busy skips the start, and the count never rises. The count is the
    // real proof of a new run, as probe.bin may still be there from an earlier call.
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
    QVERIFY(!logHas(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过"), logged));
    QCOMPARE(readFile(tempFile(QStringLiteral("probe.bin"))), QByteArray("probe"));
}

// Follows the whole path from feed to hand-off twice: first through the check that the schedule
// starts by itself, then through its timer.
void TestSilentDownload::sizedDownloadFromTheSchedule()
{
    // Runs first: the progress lines below 10 % are suppressed only while nothing was logged before.
    const QByteArray body = patternBytes(2 * 1024 * 1024);
    TestHttpsServer::Route file;
    file.body = body;
    // 2 MiB in 40 parts is 2.5 % per part, so about four parts fall into one tens digit and give
    // the progress check below repeats to catch.
    file.pieces = 40;
    server->setRoute("/files/app-1.2.0.AppImage", file);
    const QString downloadUrl = server->url(QStringLiteral("/files/app-1.2.0.AppImage"));
    const QString feedUrl = serve("/feed/updates.json",
                                  R"({"updates": {"linux": {"latest-version": "1.2.0", "download-url": ")"
                                      + downloadUrl.toUtf8() + "\"}}}");
    const QString path = tempFile(QStringLiteral("app-1.2.0.AppImage"));

    const qsizetype opened = openedFolders.size();
    const qsizetype notices = sink.notices.size();
    // Keeps the scheduled downloader alive to the end of the test, because the second round
    // started by the timer needs it as well.
    const std::unique_ptr<SilentUpdater> scheduled
        = startUpdateSchedule(QCoreApplication::instance(), feedUrl, QString(), &sink);
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 20000);

    // The folder is opened, not the downloaded file itself.
    QCOMPARE(openedFolders.last(), QUrl::fromLocalFile(tmp.path()));
    QCOMPARE(readFile(path), body);
    QVERIFY(!QFileInfo::exists(path + SilentUpdater::kPartSuffix));
    // The mask leaves just the bits that must be off, so any read right for group or others, or
    // write right for others, makes the result non-empty.
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther),
             QFile::Permissions());
    const QList<Notice> expected = {
        {QStringLiteral("检测到新版本 v1.2.0，正在自动更新..."), 3000},
        {QStringLiteral("v1.2.0 已下载，正在安装..."), 3000},
        {QStringLiteral("v1.2.0 已下载到: ") + path, 5000},
    };
    // Comparing the whole slice also fails on an extra notice or a changed order, not just on a
    // missing one.
    QCOMPARE(sink.notices.mid(notices), expected);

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

    // The total is fixed at 2.0 because the body is exactly 2 MiB; the second group captures the
    // percentage.
    static const QRegularExpression kProgressLine(
        QStringLiteral(R"(^下载进度: (\d+\.\d) / 2\.0 MB \((\d+)%\)$)"));
    QList<int> percents;
    for (const QString &line : std::as_const(capturedLog)) {
        if (!line.startsWith(QStringLiteral("下载进度")))
            continue;
        const QRegularExpressionMatch match = kProgressLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        percents.append(match.captured(2).toInt());
    }
    QVERIFY(!percents.isEmpty());
    QCOMPARE(percents.last(), 100);
    for (qsizetype i = 0; i < percents.size(); ++i) {
        QVERIFY2(percents[i] >= 10, qPrintable(QString::number(percents[i])));
        // Integer division compares the tens digits: 19 followed by 20 gives 1 and 2 and passes,
        // while 12 followed by 17 gives 1 twice and fails.
        if (i > 0)
            QVERIFY2(percents[i] / 10 > percents[i - 1] / 10, "more than one line for one tens digit");
    }

    // The next hourly check still finds the newer version: the file is fetched again from scratch.
    QFile stale(path);
    // The extra bytes make the file wrong on purpose. A second round that resumed, appended or
    // skipped the download would leave them in place.
    QVERIFY(stale.open(QIODevice::Append));
    stale.write("left over");
    stale.close();
    auto *timer = QCoreApplication::instance()->findChild<QTimer *>(QStringLiteral("updateTimer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 3'600'000);
    // Fires the hourly timer at the next turn of the event loop. Without single shot, an interval
    // of 0 would start one check after another.
    timer->setSingleShot(true);
    timer->start(0);
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 2, 20000);
    // The timer belongs to the application object and outlives the downloader, so it has to go
    // before scheduled is destroyed. It would also be found by name in later tests.
    delete timer;
    QCOMPARE(readFile(path), body);
    // One request per round: neither a repeat nor a reuse of the first result.
    QCOMPARE(server->requestCount("/files/app-1.2.0.AppImage"), 2);
    // The first three notices belong to the first round, so the slice from there must hold the
    // same three again.
    QCOMPARE(sink.notices.mid(notices + 3), expected);
}

void TestSilentDownload::fileNameForUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");

    QTest::newRow("last segment") << "https://h/d/app-1.2.0.AppImage"
                                  << "app-1.2.0.AppImage";
    QTest::newRow("fully decoded") << "https://h/d/app%201.2.AppImage"
                                   << "app 1.2.AppImage";
    // With no usable last segment the name falls back to "update", as it also does for the dot
    // names below, which stand for directories.
    QTest::newRow("ends in slash") << "https://h/d/"
                                   << "update";
    QTest::newRow("no path") << "https://h"
                             << "update";
    QTest::newRow("dot") << "https://h/d/."
                         << "update";
    QTest::newRow("dot dot") << "https://h/d/.."
                             << "update";
    // Decodes to "..", so the dot names have to be recognised after decoding and not in the raw
    // URL.
    QTest::newRow("encoded dot dot") << "https://h/d/%2E%2E"
                                     << "update";
    // Decodes to "x/../y". Taking what follows the last slash of the decoded text gives "y", so
    // the name cannot lead out of the temporary directory.
    QTest::newRow("encoded slash") << "https://h/d/x%2F..%2Fy"
                                   << "y";
}

void TestSilentDownload::fileNameForUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(SilentUpdater::fileNameForUrl(QUrl(url)), name);
}

// Without a Content-Length there is no total to work out a percentage from, so the file must
// arrive whole but without a single progress line.
void TestSilentDownload::unsizedDownload()
{
    const QByteArray body = patternBytes(300 * 1024);
    TestHttpsServer::Route route;
    route.body = body;
    route.chunked = true;
    route.pieces = 6;
    server->setRoute("/files/chunked.bin", route);
    const qsizetype logged = capturedLog.size();
    const qsizetype opened = openedFolders.size();

    silent->startDownload(server->url(QStringLiteral("/files/chunked.bin")), QStringLiteral("1.2.1"));
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
    QCOMPARE(readFile(tempFile(QStringLiteral("chunked.bin"))), body);
    QVERIFY(!logHasPrefix(QStringLiteral("下载进度"), logged));
}

// No route is set for this path, so the server's answer ends the download with a not-found error.
void TestSilentDownload::notFound()
{
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = sink.notices.size();
    const qsizetype opened = openedFolders.size();
    const QString url = server->url(QStringLiteral("/files/missing.bin"));

    silent->startDownload(url, QStringLiteral("1.2.2"));
    QTRY_VERIFY_WITH_TIMEOUT(
        logHas(QStringLiteral("[SilentUpdater] 网络错误: QNetworkReply::ContentNotFoundError"), logged),
        10000);
    QVERIFY(logHasPrefix(QStringLiteral("[SilentUpdater] \"Error transferring %1").arg(url), logged));
    // Lets events that are already queued run first, so that a second, late failure message would
    // be seen by the checks below.
    QCoreApplication::processEvents();
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 下载失败:"), logged));
    QCOMPARE(sink.notices.size(), notices);
    QCOMPARE(openedFolders.size(), opened);
    // What arrived stays under the part name only; nothing the user could take for the update.
    QVERIFY(QFileInfo::exists(tempFile(QStringLiteral("missing.bin.part"))));
    QVERIFY(!QFileInfo::exists(tempFile(QStringLiteral("missing.bin"))));
    verifyIdle();
}

// Takes the fallback name through a real download: both the file on disk and the path in the
// notice must use it.
void TestSilentDownload::urlEndingInSlash()
{
    const qsizetype opened = openedFolders.size();
    silent->startDownload(serve("/files/latest/", "named by default"), QStringLiteral("1.2.3"));
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
    QCOMPARE(readFile(tempFile(QStringLiteral("update"))), QByteArray("named by default"));
    QCOMPARE(sink.notices.last().first,
             QStringLiteral("v1.2.3 已下载到: ") + tempFile(QStringLiteral("update")));
}

void TestSilentDownload::secondStartWhileRunning()
{
    TestHttpsServer::Route held;
    held.body = "first download";
    // The held answer keeps the first download running for as long as the second start needs to
    // meet it.
    held.hold = true;
    server->setRoute("/files/held.bin", held);
    const QString downloadUrl = server->url(QStringLiteral("/files/held.bin"));
    const QString feedUrl = serve("/feed2/updates.json",
                                  R"({"updates": {"linux": {"latest-version": "1.3.0", "download-url": ")"
                                      + downloadUrl.toUtf8() + "\"}}}");
    UpdateCenter *center = UpdateCenter::getInstance();
    center->setNotifyOnUpdate(feedUrl, false);
    // Created before the check starts, so the signal cannot be missed.
    QSignalSpy checked(center, &UpdateCenter::checkingFinished);
    center->checkForUpdates(feedUrl);
    QVERIFY(checked.wait(10000));
    QVERIFY(center->getUpdateAvailable(feedUrl));

    const qsizetype logged = capturedLog.size();
    const qsizetype notices = sink.notices.size();
    const qsizetype opened = openedFolders.size();
    // Called directly, in place of the schedule, so that the same check result can be delivered
    // twice at chosen moments.
    handleCheckingFinished(center, silent.get(), &sink, feedUrl);
    // Waits until the request has reached the server; only then is the first download certainly
    // under way.
    QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(), 1, 10000);
    handleCheckingFinished(center, silent.get(), &sink, feedUrl);
    // Counts over the whole log, while the next line looks only at this test's part. Together they
    // show one skip, and that it happened here.
    QCOMPARE(capturedLog.count(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过")), 1);
    QVERIFY(logHas(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过"), logged));
    const Notice found {QStringLiteral("检测到新版本 v1.3.0，正在自动更新..."), 3000};
    QCOMPARE(sink.notices.mid(notices), QList<Notice>({found, found}));

    server->releaseHeld();
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
    QCOMPARE(server->requestCount("/files/held.bin"), 1);
    QCOMPARE(readFile(tempFile(QStringLiteral("held.bin"))), QByteArray("first download"));
    // Two notices for the found version, one per call, plus the two of the single download that
    // finished.
    QCOMPARE(sink.notices.size(), notices + 4);
}

void TestSilentDownload::existingFileReplaced()
{
    const QString path = tempFile(QStringLiteral("app-old.bin"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Much longer than the new body "new", so writing over the file without truncating it would
    // leave a visible tail.
    old.write("an older and much longer download that must not shine through");
    old.close();
    // Opens the old file to others, to show that the new one does not inherit its rights.
    QVERIFY(old.setPermissions(old.permissions() | QFile::ReadOther | QFile::WriteOther));

    const qsizetype opened = openedFolders.size();
    silent->startDownload(serve("/files/app-old.bin", "new"), QStringLiteral("1.3.1"));
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
    QCOMPARE(readFile(path), QByteArray("new"));
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
}

void TestSilentDownload::plantedLinkNotFollowed()
{
    const QString victim = outside.filePath(QStringLiteral("victim.txt"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("precious");
    file.close();
    const QString path = tempFile(QStringLiteral("linked.bin"));
    // The link has the very name the download will use, so opening that path for writing would
    // overwrite the file outside.
    QVERIFY(QFile::link(victim, path));

    const qsizetype opened = openedFolders.size();
    silent->startDownload(serve("/files/linked.bin", "downloaded"), QStringLiteral("1.3.2"));
    QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
    QCOMPARE(readFile(victim), QByteArray("precious"));
    // The link itself must have been replaced by a regular file, and not just left unused.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(readFile(path), QByteArray("downloaded"));
}

void TestSilentDownload::cannotCreateFile_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::newRow("final name") << "blocked.bin";
    QTest::newRow("part name") << "blocked.bin.part";
}

void TestSilentDownload::cannotCreateFile()
{
    // A directory of the same name can be neither removed nor replaced by the download.
    QFETCH(QString, blocked);
    const QString path = tempFile(blocked);
    // The inner directory makes the blocking one non-empty, and neither a plain remove nor a
    // rename can get rid of such a directory.
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = sink.notices.size();
    // Each row has its own route and therefore its own request count: "final name" becomes
    // /files/final%20name/blocked.bin, whose last segment is still blocked.bin.
    const QByteArray route
        = "/files/" + QByteArray(QTest::currentDataTag()).toPercentEncoding() + "/blocked.bin";

    silent->startDownload(serve(route, "never"), QStringLiteral("1.3.3"));
    // Checked without waiting, because the failure is reported before startDownload() returns. No
    // request may go out after it.
    QVERIFY(logHas(QStringLiteral("[SilentUpdater] 无法创建临时文件: \"%1\"").arg(path), logged));
    QVERIFY(!logHas(QStringLiteral("[SilentUpdater] 开始下载..."), logged));
    QCOMPARE(sink.notices.size(), notices);
    QCOMPARE(server->requestCount(route), 0);
    // Clears the way for the next row; a directory left at the final name would block that row at
    // the wrong path.
    QVERIFY(QDir(path).removeRecursively());
    verifyIdle();
}

// Ends differently from notFound(): after a failed write the part file must be gone as well.
void TestSilentDownload::writeFailure()
{
    // A file size limit makes the real file system refuse writes past 64 KiB of this download.
    TestHttpsServer::Route route;
    route.body = patternBytes(1024 * 1024);
    route.pieces = 16;
    server->setRoute("/files/too-big.bin", route);
    const QString path = tempFile(QStringLiteral("too-big.bin"));
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = sink.notices.size();
    const qsizetype opened = openedFolders.size();

    rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Lowers the soft limit only. The hard limit stays as it was, so the saved value can be
    // restored afterwards.
    limited.rlim_cur = 64 * 1024;
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an
    // error that the downloader can handle.
    const auto previousSignal = signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    silent->startDownload(server->url(QStringLiteral("/files/too-big.bin")), QStringLiteral("1.3.4"));
    // The QTRY macros return from the test on a timeout, which would leave the limit on for the
    // whole process. Here the result is kept and checked once the limit and the signal are
    // restored.
    const bool failed = QTest::qWaitFor(
        [&] {
            return logHasPrefix(QStringLiteral("[SilentUpdater] 写入临时文件失败: \"%1.part\"").arg(path),
                                logged);
        },
        10000);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousSignal);
    QVERIFY(failed);

    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!QFileInfo::exists(path + SilentUpdater::kPartSuffix));
    // Gives late network events time to arrive, so that the absence of further messages means
    // something.
    QTest::qWait(50);
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 网络错误:"), logged));
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 下载完成:"), logged));
    QCOMPARE(sink.notices.size(), notices);
    QCOMPARE(openedFolders.size(), opened);
    verifyIdle();
}

void TestSilentDownload::verifyRefused(const QString &name, const char *reason, const QString &url,
                                       qsizetype notices, qsizetype opened, qsizetype logged)
{
    // Does not wait, so the refusal must already have happened. A failed check returns from this
    // helper only, which is why callers with more steps look at currentTestFailed() afterwards.
    const QString warning = QStringLiteral("[SilentUpdater] 更新文件被拒绝: %1 下载地址: \"%2\"")
                                .arg(QString::fromUtf8(reason), url);
    QVERIFY2(logHas(warning, logged), qPrintable(warning));
    QVERIFY(!QFileInfo::exists(tempFile(name)));
    QVERIFY(!QFileInfo::exists(tempFile(name) + SilentUpdater::kPartSuffix));
    QCOMPARE(sink.notices.size(), notices);
    QCOMPARE(openedFolders.size(), opened);
    QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 下载完成:"), logged));
}

void TestSilentDownload::verifiedDownload_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keyed"); // the downloader has the release key
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("refusal"); // empty: handed to the user

    const QByteArray body = patternBytes(200 * 1024);
    QByteArray other = body;
    // Flips one bit and keeps the size, so only a check of the content can tell the two bodies
    // apart.
    other[150 * 1024] = char(other[150 * 1024] ^ 1);
    const QString sum = sha256sum(body);
    const QString signature = releaseKey.sign(body);
    QVERIFY(!signature.isEmpty());

    QTest::newRow("signature and checksum") << body << true << sum << signature << "";
    QTest::newRow("signature alone") << body << true << "" << signature << "";
    QTest::newRow("checksum alone, no key") << body << false << sum << ""
                                            << "";
    // Hex digits have to be compared without regard to case.
    QTest::newRow("checksum in upper case") << body << false << sum.toUpper() << ""
                                            << "";
    // Signed by the wrong key and still accepted, because a downloader without a key does not look
    // at signatures.
    QTest::newRow("signature not asked for without a key")
        << body << false << "" << otherKey.sign(body) << "";
    QTest::newRow("no key and no checksum") << body << false << ""
                                            << ""
                                            << "";
    // No data arrives here at all, yet an empty file must still be created, checked and handed
    // over.
    QTest::newRow("empty file with its checksum") << QByteArray() << false << sha256sum(QByteArray()) << ""
                                                  << "";

    const QString badSignature = QString::fromUtf8(kBadSignature);
    const QString mismatch = QString::fromUtf8(kChecksumMismatch);
    QTest::newRow("wrong signature") << body << true << sum << otherKey.sign(body) << badSignature;
    // The right key but other bytes: a signature must be tied to this very file, not just to the
    // key.
    QTest::newRow("signature over other bytes")
        << body << true << sum << releaseKey.sign(other) << badSignature;
    QTest::newRow("signature not base64") << body << true << ""
                                          << "not base64!" << badSignature;
    // 40 base64 characters decode to 30 bytes, while an Ed25519 signature has 64.
    QTest::newRow("signature cut short") << body << true << "" << signature.left(40) << badSignature;
    QTest::newRow("missing signature") << body << true << sum << "" << QString::fromUtf8(kMissingSignature);
    // The signature is valid for the body, so this row shows that it does not make up for a wrong
    // checksum.
    QTest::newRow("checksum mismatch") << body << true << sha256sum(other) << signature << mismatch;
    QTest::newRow("checksum mismatch, no key") << body << false << sha256sum(other) << "" << mismatch;
    // The first 32 of 64 hex digits are correct, so a comparison of the beginning alone would let
    // it pass.
    QTest::newRow("checksum cut short") << body << false << sum.left(32) << "" << mismatch;
}

void TestSilentDownload::verifiedDownload()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, keyed);
    QFETCH(QString, sha256);
    QFETCH(QString, signature);
    QFETCH(QString, refusal);

    SilentUpdater downloader(&sink, keyed ? releaseKey.publicKey() : QString());
    // Builds a file name of its own for each row, such as "checksum-alone-no-key.bin", so that
    // checks for a missing file cannot trip over an earlier row's download.
    const QString name = QString::fromLatin1(QTest::currentDataTag())
                             .replace(QRegularExpression(QStringLiteral("[^a-z]+")), QStringLiteral("-"))
        + QStringLiteral(".bin");
    TestHttpsServer::Route route;
    route.body = body;
    route.pieces = 4;
    const QByteArray path = "/verified/" + name.toLatin1();
    server->setRoute(path, route);
    const QString url = server->url(QString::fromLatin1(path));
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = sink.notices.size();
    const qsizetype opened = openedFolders.size();

    downloader.startDownload(url, QStringLiteral("2.0.0"), {sha256, signature});
    if (refusal.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 10000);
        QCOMPARE(readFile(tempFile(name)), body);
        QVERIFY(!QFileInfo::exists(tempFile(name) + SilentUpdater::kPartSuffix));
        const QList<Notice> expected = {
            {QStringLiteral("v2.0.0 已下载，正在安装..."), 3000},
            {QStringLiteral("v2.0.0 已下载到: ") + tempFile(name), 5000},
        };
        QCOMPARE(sink.notices.mid(notices), expected);
        QVERIFY(!logHasPrefix(QStringLiteral("[SilentUpdater] 更新文件被拒绝:"), logged));
    } else {
        // Waits for any refusal and leaves the exact reason to verifyRefused(), so a wrong reason
        // fails at once with the expected text instead of running into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(logHasPrefix(QStringLiteral("[SilentUpdater] 更新文件被拒绝:"), logged),
                                 10000);
        verifyRefused(name, qPrintable(refusal), url, notices, opened, logged);
        if (QTest::currentTestFailed())
            return;
        // The file was fetched once and then refused; a refusal must not lead to another try.
        QCOMPARE(server->requestCount(path), 1);
    }
    // Uses the same downloader again, since a refusal must not leave it marked as busy.
    verifyIdle(&downloader);
}

void TestSilentDownload::signedFeedFromTheSchedule_data()
{
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("refusal");

    // Signs the same bytes that the test serves as the file; the two literals have to stay equal.
    QTest::newRow("signed") << releaseKey.sign("release 1.4.0") << "";
    QTest::newRow("signed by another key")
        << otherKey.sign("release 1.4.0") << QString::fromUtf8(kBadSignature);
    QTest::newRow("not signed") << "" << QString::fromUtf8(kMissingSignature);
}

void TestSilentDownload::signedFeedFromTheSchedule()
{
    // The checksum and the signature travel from the feed through the check to the download.
    QFETCH(QString, signature);
    QFETCH(QString, refusal);
    // Gives each row a feed URL of its own, because UpdateCenter is one shared instance that keeps
    // its results by URL.
    static int feedNumber = 0;
    const QByteArray feedPath = "/signed-feed/" + QByteArray::number(++feedNumber) + "/updates.json";
    const QString downloadUrl = serve("/files/app-1.4.0.AppImage", "release 1.4.0");
    QByteArray feed = R"({"updates": {"linux": {"latest-version": "1.4.0", "download-url": ")"
        + downloadUrl.toUtf8() + R"(", "sha256": ")" + sha256sum("release 1.4.0").toLatin1() + '"';
    // An unsigned feed lacks the field altogether instead of carrying an empty string.
    if (!signature.isEmpty())
        feed += R"(, "signature": ")" + signature.toLatin1() + '"';
    const QString feedUrl = serve(feedPath, feed + "}}}");
    // The accepted first row leaves a file under this name, and the refused rows require it to be
    // absent, so a refused download must also clear away an older file.
    const QString path = tempFile(QStringLiteral("app-1.4.0.AppImage"));
    const qsizetype logged = capturedLog.size();
    const qsizetype notices = sink.notices.size();
    const qsizetype opened = openedFolders.size();

    const std::unique_ptr<SilentUpdater> scheduled
        = startUpdateSchedule(QCoreApplication::instance(), feedUrl, releaseKey.publicKey(), &sink);
    // The first check is already on its way without the timer. Deleting it now prevents a later
    // check from using the downloader after this test.
    delete QCoreApplication::instance()->findChild<QTimer *>(QStringLiteral("updateTimer"));
    const Notice found {QStringLiteral("检测到新版本 v1.4.0，正在自动更新..."), 3000};
    if (refusal.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(openedFolders.size(), opened + 1, 20000);
        QCOMPARE(readFile(path), QByteArray("release 1.4.0"));
        QCOMPARE(sink.notices.mid(notices),
                 QList<Notice>({found,
                                {QStringLiteral("v1.4.0 已下载，正在安装..."), 3000},
                                {QStringLiteral("v1.4.0 已下载到: ") + path, 5000}}));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(logHasPrefix(QStringLiteral("[SilentUpdater] 更新文件被拒绝:"), logged),
                                 20000);
        // The update-found notice comes before the download, the way it does for a failed one.
        QCOMPARE(sink.notices.mid(notices), QList<Notice>({found}));
        // The found notice is already counted, hence notices + 1: with 10 notices before the
        // start, exactly 11 are allowed here.
        verifyRefused(QStringLiteral("app-1.4.0.AppImage"), qPrintable(refusal), downloadUrl, notices + 1,
                      opened, logged);
    }
}

void TestSilentDownload::malformedKey_data()
{
    QTest::addColumn<QString>("key");

    const QByteArray raw = QByteArray::fromBase64(releaseKey.publicKey().toLatin1());
    QCOMPARE(raw.size(), 32);
    QTest::newRow("not base64") << "not a key!";
    QTest::newRow("31 bytes") << QString::fromLatin1(raw.left(31).toBase64());
    // One byte too many must be refused, not cut down to 32.
    QTest::newRow("33 bytes") << QString::fromLatin1((raw + 'x').toBase64());
    // The 12 header bytes and the 32 key bytes make 44. The key is in there, but the setting takes
    // the raw form only.
    QTest::newRow("whole DER public key")
        << QString::fromLatin1((QByteArray::fromHex("302a300506032b6570032100") + raw).toBase64());
    // 20 base64 characters decode to just 15 bytes.
    QTest::newRow("base64 cut short") << releaseKey.publicKey().left(20);
}

// An unusable key must not act like an empty one, which would accept files without a signature.
void TestSilentDownload::malformedKey()
{
    QFETCH(QString, key);
    const qsizetype logged = capturedLog.size();
    SilentUpdater downloader(&sink, key);
    QVERIFY(
        logHas(QStringLiteral("[SilentUpdater] 更新公钥无效，所有下载都将被拒绝: \"%1\"").arg(key), logged));

    // Even a file with the checksum and the signature the release key makes is refused, every time.
    const QByteArray body = "signed with the right key";
    const QString url = serve("/files/refused.bin", body);
    // The second attempt shows that the first refusal did not leave the downloader busy. Each
    // attempt must log its own warning, so the search starts at before.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qsizetype before = capturedLog.size();
        downloader.startDownload(url, QStringLiteral("2.1.0"), {sha256sum(body), releaseKey.sign(body)});
        verifyRefused(QStringLiteral("refused.bin"), kUnreadableKey, url, sink.notices.size(),
                      openedFolders.size(), before);
        if (QTest::currentTestFailed())
            return;
    }
    // Leaves time for a stray request to reach the server, so that the count of 0 proves the
    // refusal came before any network access.
    QTest::qWait(50);
    QCOMPARE(server->requestCount("/files/refused.bin"), 0);
    QVERIFY(!logHas(QStringLiteral("[SilentUpdater] 已有下载任务在进行中，跳过"), logged));
}

// Supplies main() with a QCoreApplication, which gives the event loop that network and timers need
// without a display.
QTEST_GUILESS_MAIN(TestSilentDownload)
#include "tst_silentdownload.moc"
