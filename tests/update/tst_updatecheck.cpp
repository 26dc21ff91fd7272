// The update check: version comparison, feed reading, and whole checks against a local HTTPS server.
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "appcast.h"
#include "testhttpsserver.h"
#include "updatecenter.h"
#include "updater.h"
#include "updateschedule.h"

namespace {

// Offers 1.1.9 against the application version 1.1.8 that initTestCase sets, so a check that reads
// it must find an update. The first row of check_data repeats its URL, hash and signature word for
// word, so a change here has to be made there too.
const QByteArray kNewerFeed
    = R"({"updates": {"linux": {"latest-version": "1.1.9", )"
      R"("download-url": "https://127.0.0.1/app-1.1.9.AppImage", "changelog": "fixes", )"
      R"("sha256": "5d41402abc4b2a76", "signature": "c2lnbmVk"}}})";

} // namespace

// Qt Test runs the slots in the order they are declared, initTestCase first, and uses a slot
// ending in _data to fill the table for the test of the same name. The tests of whole checks share
// one server and the one UpdateCenter, and both remember what earlier tests did. That is why these
// tests work on paths of their own: a reused URL would bring along old settings, results and
// request counts.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void compareVersions_data();
    void compareVersions();
    void readAppcast_data();
    void readAppcast();
    void check_data();
    void check();
    void redirectIsAdopted();
    void insecureRedirectIsRefused();
    void mandatoryKeptWhenAbsent();
    void twoChecksInFlight();
    void scheduleChecksAtStartAndOnTimer();

private:
    // Checks url with the notifications of this service turned off; answers the URL its signal carried.
    QString checkAndWait(const QString &url);

    // Declared ahead of the certificates and the server, so the directory is removed from disk
    // only after both are gone.
    QTemporaryDir certDir;
    TestCertificates certificates;
    std::unique_ptr<TestHttpsServer> server;
};

void TestUpdateCheck::initTestCase()
{
    // These come before any check because the checks depend on them: 1.1.8 is the version a feed
    // has to beat, and both texts are expected in the User-Agent header that check() compares.
    QCoreApplication::setApplicationName(QStringLiteral("MarnockDesktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.8"));
    QVERIFY(certDir.isValid());
    QString error;
    QVERIFY2(certificates.generate(certDir.path(), &error), qPrintable(error));
    certificates.trustCaInThisProcess();
    server = std::make_unique<TestHttpsServer>(certificates);
    QVERIFY(server->listen());
}

// Returns an empty text when no signal comes within ten seconds, or when more than one has been
// recorded by the time the wait ends. Callers compare the result with a URL, so either case fails
// there.
QString TestUpdateCheck::checkAndWait(const QString &url)
{
    UpdateCenter *center = UpdateCenter::getInstance();
    center->setNotifyOnUpdate(url, false);
    center->setNotifyOnFinish(url, false);
    // Connected before the check starts, so the signal cannot be missed. wait() counts only
    // signals that arrive after it is entered, so the check has to finish from the event loop, not
    // inside checkForUpdates.
    QSignalSpy spy(center, &UpdateCenter::checkingFinished);
    center->checkForUpdates(url);
    return spy.wait(10000) && spy.size() == 1 ? spy.first().at(0).toString() : QString();
}

void TestUpdateCheck::compareVersions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("newer");

    QTest::newRow("patch newer") << "1.1.9"
                                 << "1.1.8" << true;
    QTest::newRow("patch older") << "1.1.8"
                                 << "1.1.9" << false;
    QTest::newRow("equal") << "1.1.8"
                           << "1.1.8" << false;
    // On its own this row would also pass if a leading v made the version unreadable, since that
    // gives false as well. The next row, true for v1.1.9, rules that out.
    QTest::newRow("leading v skipped") << "v1.1.8"
                                       << "1.1.8" << false;
    QTest::newRow("leading v, newer") << "v1.1.9"
                                      << "1.1.8" << true;
    QTest::newRow("fourth number ignored") << "1.1.8.1"
                                           << "1.1.8" << false;
    QTest::newRow("fourth number ignored, other side") << "1.1.8"
                                                       << "1.1.8.1" << false;
    QTest::newRow("missing patch counts as 0") << "1.2"
                                               << "1.1.8" << true;
    QTest::newRow("missing patch, older") << "1.1"
                                          << "1.1.8" << false;
    // The second numbers are compared as 10 and 9. As text, "10" would sort before "9" and the
    // answer would flip.
    QTest::newRow("numbers, not text") << "1.10.0"
                                       << "1.9.9" << true;
    QTest::newRow("numbers, not text, reversed") << "1.9.9"
                                                 << "1.10.0" << false;
    QTest::newRow("release after pre-release") << "1.2.0"
                                               << "1.2.0-beta" << true;
    QTest::newRow("pre-release before release") << "1.2.0-beta"
                                                << "1.2.0" << false;
    QTest::newRow("tags as text: rc after beta") << "1.2.0-rc"
                                                 << "1.2.0-beta" << true;
    QTest::newRow("tags as text: beta before rc") << "1.2.0-beta"
                                                  << "1.2.0-rc" << false;
    // The tags first differ at the fifth character, where '2' sorts after '1', so beta2 counts as
    // newer than beta10. Digits inside a tag have no numeric value.
    QTest::newRow("tags as text: beta2 after beta10") << "1.2.0-beta2"
                                                      << "1.2.0-beta10" << true;
    QTest::newRow("tags as text: beta10 before beta2") << "1.2.0-beta10"
                                                       << "1.2.0-beta2" << false;
    QTest::newRow("equal tags") << "1.2.0-beta"
                                << "1.2.0-beta" << false;
    QTest::newRow("proper prefix sorts first") << "1.2.0-beta"
                                               << "1.2.0-bet" << true;
    QTest::newRow("tags case-sensitive") << "1.2.0-beta"
                                         << "1.2.0-Beta" << true;
    QTest::newRow("leading text skipped") << "version 1.2.0 final"
                                          << "1.1.8" << true;
    QTest::newRow("no digits") << "latest"
                               << "1.1.8" << false;
    QTest::newRow("empty newer side") << ""
                                      << "1.1.8" << false;
    QTest::newRow("empty installed side") << "1.1.9"
                                          << "" << false;
    // 99999999999 does not fit in 32 bits and is read as 0, so this compares 1.0 with 1.5. The
    // next row shows that the version stays readable: 1.0.1 is newer than 1.0.0.
    QTest::newRow("beyond 32 bits counts as 0") << "1.99999999999"
                                                << "1.5" << false;
    QTest::newRow("beyond 32 bits equals 0") << "1.0.1"
                                             << "1.99999999999.0" << true;
    // U+0669 is the Arabic-Indic digit nine. A test for digits in the Unicode sense would read
    // 1.9.0 and answer true.
    QTest::newRow("only ASCII digits") << QStringLiteral("1.\u0669.0") << "1.0.0" << false;
}

void TestUpdateCheck::compareVersions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, newer);
    QCOMPARE(Updater::compareVersions(a, b), newer);
}

// The json column says whether readAppcast returns a value at all. A body that parses but has no
// usable entry still gives one, with empty fields.
void TestUpdateCheck::readAppcast_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("latestVersion");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<int>("mandatory"); // -1 absent, else 0 or 1
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QString>("signature");

    QTest::newRow("full entry") << QByteArray(
        R"({"updates": {"linux": {"latest-version": "1.2.0", "download-url": "https://h/a",
            "changelog": "c", "open-url": "https://h/o", "mandatory-update": true,
            "sha256": "9f86d081884c7d65", "signature": "c2lnbmVk", "other": "ignored"}}})")
                                << true << "1.2.0"
                                << "https://h/a" << 1 << "9f86d081884c7d65"
                                << "c2lnbmVk";
    // The Windows hash and signature must not fill the gaps of the Linux entry: they belong to
    // another platform's download, so both are expected empty.
    QTest::newRow("checks of another platform") << QByteArray(
        R"({"updates": {"linux": {"latest-version": "1.2.0"},
            "windows": {"sha256": "9f86d081884c7d65", "signature": "c2lnbmVk"}}})")
                                                << true << "1.2.0"
                                                << "" << -1 << ""
                                                << "";
    QTest::newRow("other platforms only")
        << QByteArray(R"({"updates": {"windows": {"latest-version": "9.0.0"}}})") << true << ""
        << "" << -1 << ""
        << "";
    QTest::newRow("updates missing") << QByteArray(R"({"linux": {"latest-version": "9.0.0"}})") << true << ""
                                     << "" << -1 << ""
                                     << "";
    QTest::newRow("array at top level") << QByteArray("[1, 2]") << true << ""
                                        << "" << -1 << ""
                                        << "";
    // Values of the wrong type read as empty text. For mandatory-update the key is present but
    // holds no boolean, which gives 0, a stored false, and not the -1 of a missing key.
    QTest::newRow("values of other types")
        << QByteArray(R"({"updates": {"linux": {"latest-version": 2, "download-url": [],
            "mandatory-update": "yes", "sha256": 12, "signature": {"base64": "c2lnbmVk"}}}})")
        << true << ""
        << "" << 0 << ""
        << "";
    QTest::newRow("not JSON") << QByteArray("<html>moved</html>") << false << ""
                              << "" << -1 << ""
                              << "";
}

void TestUpdateCheck::readAppcast()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, json);
    QFETCH(QString, latestVersion);
    QFETCH(QString, downloadUrl);
    QFETCH(int, mandatory);
    QFETCH(QString, sha256);
    QFETCH(QString, signature);

    const std::optional<Appcast> appcast = ::readAppcast(body, QStringLiteral("linux"));
    QCOMPARE(appcast.has_value(), json);
    if (!json)
        return;
    QCOMPARE(appcast->latestVersion, latestVersion);
    QCOMPARE(appcast->downloadUrl, downloadUrl);
    QCOMPARE(appcast->sha256, sha256);
    QCOMPARE(appcast->signature, signature);
    // Presence is compared first: a failed QCOMPARE leaves the function, which guards the
    // dereference below.
    QCOMPARE(appcast->mandatoryUpdate.has_value(), mandatory >= 0);
    if (mandatory >= 0)
        QCOMPARE(*appcast->mandatoryUpdate, mandatory == 1);
}

void TestUpdateCheck::check_data()
{
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QString>("signature");

    QTest::newRow("newer version") << 200 << kNewerFeed << true << "https://127.0.0.1/app-1.1.9.AppImage"
                                   << "5d41402abc4b2a76"
                                   << "c2lnbmVk";
    QTest::newRow("same version")
        << 200 << QByteArray(R"({"updates": {"linux": {"latest-version": "1.1.8", "download-url": "x"}}})")
        << false << "x"
        << ""
        << "";
    QTest::newRow("no linux entry")
        << 200 << QByteArray(R"({"updates": {"windows": {"latest-version": "2.0.0", "download-url": "x"}}})")
        << false << ""
        << ""
        << "";
    QTest::newRow("not JSON") << 200 << QByteArray("not json") << false << ""
                              << ""
                              << "";
    // The body would offer 1.1.9, so this row fails if the body of an error reply is used.
    QTest::newRow("404") << 404 << kNewerFeed << false << ""
                         << ""
                         << "";
    QTest::newRow("server down") << 0 << QByteArray() << false << ""
                                 << ""
                                 << "";
}

void TestUpdateCheck::check()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, available);
    QFETCH(QString, downloadUrl);
    QFETCH(QString, sha256);
    QFETCH(QString, signature);

    // Each row gets a path of its own from its tag, so tags have to stay unique. They hold spaces,
    // which are encoded: "same version" becomes /check/same%20version/updates.json.
    const QByteArray path
        = "/check/" + QByteArray(QTest::currentDataTag()).toPercentEncoding() + "/updates.json";
    QString url = server->url(QString::fromLatin1(path));
    if (status == 0) {
        // Listening for a moment yields a port that was free. The socket closes at the end of this
        // block, before the check runs, so the connection finds nobody there.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url = QStringLiteral("https://127.0.0.1:%1/updates.json").arg(closed.serverPort());
    } else {
        TestHttpsServer::Route route;
        route.status = status;
        route.body = body;
        server->setRoute(path, route);
    }

    QCOMPARE(checkAndWait(url), url);
    UpdateCenter *center = UpdateCenter::getInstance();
    QCOMPARE(center->getUpdateAvailable(url), available);
    QCOMPARE(center->getDownloadUrl(url), downloadUrl);
    QCOMPARE(center->getSha256(url), sha256);
    QCOMPARE(center->getSignature(url), signature);
    if (status != 0) {
        QCOMPARE(server->requestCount(path), 1);
        // The server's list also holds requests of other rows and tests, so only those for this
        // path are compared.
        for (const TestHttpsServer::Request &request : std::as_const(server->requests)) {
            if (request.path == path)
                QCOMPARE(request.headers.value("user-agent"),
                         QByteArray("MarnockDesktop/1.1.8 (Qt; UpdateCenter)"));
        }
    }
}

// A permanent redirect moves the updater: the finishing signal of this very check already carries
// the new address, and the updater's url() follows.
void TestUpdateCheck::redirectIsAdopted()
{
    const QString oldUrl = server->url(QStringLiteral("/moved/updates.json"));
    const QString newUrl = server->url(QStringLiteral("/new-home/updates.json"));
    TestHttpsServer::Route moved;
    moved.status = 301;
    moved.location = newUrl.toUtf8();
    server->setRoute("/moved/updates.json", moved);
    TestHttpsServer::Route feed;
    feed.body = kNewerFeed;
    server->setRoute("/new-home/updates.json", feed);

    QCOMPARE(checkAndWait(oldUrl), newUrl);
    UpdateCenter *center = UpdateCenter::getInstance();
    QVERIFY(center->getUpdateAvailable(oldUrl));
    QCOMPARE(center->getUpdater(oldUrl)->url(), newUrl);
    // The registry still knows the updater by its first URL; the new one is a stranger to it.
    QVERIFY(!center->getUpdateAvailable(newUrl));
    QVERIFY(center->getUpdater(newUrl) != center->getUpdater(oldUrl));
}

// The redirect leads from HTTPS to plain HTTP. The check has to end under its first URL, without
// an update and without touching the target.
void TestUpdateCheck::insecureRedirectIsRefused()
{
    // It answers nothing; it is there so that a followed redirect would leave a pending connection
    // behind.
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    const QString url = server->url(QStringLiteral("/downgrade/updates.json"));
    TestHttpsServer::Route downgrade;
    downgrade.status = 302;
    downgrade.location = QStringLiteral("http://127.0.0.1:%1/updates.json").arg(plain.serverPort()).toUtf8();
    server->setRoute("/downgrade/updates.json", downgrade);

    QCOMPARE(checkAndWait(url), url);
    QVERIFY(!UpdateCenter::getInstance()->getUpdateAvailable(url));
    QCOMPARE(UpdateCenter::getInstance()->getUpdater(url)->url(), url);
    QCoreApplication::processEvents();
    QVERIFY(!plain.hasPendingConnections());
}

void TestUpdateCheck::mandatoryKeptWhenAbsent()
{
    const QString url = server->url(QStringLiteral("/mandatory/updates.json"));
    TestHttpsServer::Route route;
    route.body = R"({"updates": {"linux": {"latest-version": "1.1.9", "mandatory-update": true}}})";
    server->setRoute("/mandatory/updates.json", route);
    QCOMPARE(checkAndWait(url), url);
    Updater *updater = UpdateCenter::getInstance()->getUpdater(url);
    QVERIFY(updater->mandatoryUpdate());

    route.body = R"({"updates": {"linux": {"latest-version": "1.1.10"}}})";
    server->setRoute("/mandatory/updates.json", route);
    QCOMPARE(checkAndWait(url), url);
    // Shows that the second feed was really read. The flag below is therefore still true because
    // the absent key left it alone, not because nothing was updated.
    QCOMPARE(updater->latestVersion(), QStringLiteral("1.1.10"));
    QVERIFY(updater->mandatoryUpdate());
}

// A second check of the same URL while the first is unanswered is neither merged nor dropped: each
// sends its request and each ends with a signal.
void TestUpdateCheck::twoChecksInFlight()
{
    const QString url = server->url(QStringLiteral("/slow/updates.json"));
    TestHttpsServer::Route route;
    route.body = kNewerFeed;
    route.hold = true;
    server->setRoute("/slow/updates.json", route);

    UpdateCenter *center = UpdateCenter::getInstance();
    center->setNotifyOnUpdate(url, false);
    QSignalSpy spy(center, &UpdateCenter::checkingFinished);
    center->checkForUpdates(url);
    center->checkForUpdates(url);
    // Releasing the answers only once both requests are held makes certain that the two checks
    // overlap.
    QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(), 2, 10000);
    QCOMPARE(spy.size(), 0);
    server->releaseHeld();
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 10000);
    QCOMPARE(spy.at(0).at(0).toString(), url);
    QCOMPARE(spy.at(1).at(0).toString(), url);
    QVERIFY(center->getUpdateAvailable(url));
}

void TestUpdateCheck::scheduleChecksAtStartAndOnTimer()
{
    // 3,600,000 ms is one hour. The regular interval is only compared here; the schedule below
    // runs with 300 ms to keep the test short.
    QCOMPARE(kUpdateCheckInterval.count(), 3'600'000);

    const QString url = server->url(QStringLiteral("/scheduled/updates.json"));
    TestHttpsServer::Route route;
    route.body = R"({"updates": {"linux": {"latest-version": "1.1.8", "download-url": "x"}}})";
    route.hold = true; // a check still unanswered must not hold back the next one
    server->setRoute("/scheduled/updates.json", route);

    UpdateCenter *center = UpdateCenter::getInstance();
    QSignalSpy spy(center, &UpdateCenter::checkingFinished);
    const std::unique_ptr<SilentUpdater> silentUpdater = startUpdateSchedule(
        QCoreApplication::instance(), url, QString(), nullptr, std::chrono::milliseconds(300));
    QCOMPARE(center->getModuleName(url), QStringLiteral("Lirvane计算服务"));
    QVERIFY(!center->getNotifyOnUpdate(url));
    QVERIFY(!center->getNotifyOnFinish(url));
    QVERIFY(!center->getDownloaderEnabled(url));
    QCOMPARE(center->getModuleVersion(url), QStringLiteral("1.1.8"));

    auto *timer = QCoreApplication::instance()->findChild<QTimer *>(QStringLiteral("updateTimer"));
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());

    // The first request comes from the start of the schedule. A second one while the first is
    // still held has to come from the timer.
    QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(server->heldCount() >= 2, 10000);
    // The timer is a child of the application and would go on starting checks after this test.
    // Deleting it also takes it out of its parent's children.
    delete timer;
    server->releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 2, 10000);
    for (const QList<QVariant> &emitted : std::as_const(spy))
        QCOMPARE(emitted.at(0).toString(), url);
}

// A QCoreApplication is enough: it gives the event loop that the spies, the timer and the local
// servers need, and no display is required.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
