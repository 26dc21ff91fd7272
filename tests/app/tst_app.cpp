// Tests of the application shell: tray menu and handlers on a real server, the icon, the MarnockApp process.
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QResource>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appentry.h"
#include "buildconfig.h"
#include "httpapiserver.h"
#include "longanalysis.h"
#include "rawhttp.h"
#include "serviceicon.h"
#include "servicerun.h"
#include "skiporfail.h"
#include "testdisplay.h"
#include "traycontroller.h"

namespace {

// QStringLiteral pastes a prefix onto its argument, so each of these build macros has to expand to
// a plain string literal.
const QString kWebOrigin = QStringLiteral(MARNOCK_WEB_APP_ORIGIN);
const QString kLogoPath = QStringLiteral(LOGO_ICO_PATH);
const QString kAppPath = QStringLiteral(MARNOCK_APP_PATH);
// HTTP/1.1 requires the Host header, and the empty line at the end closes a request without a
// body. The service is asked this only to prove that it still answers.
const QByteArray kHealthRequest = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Stands in for the desktop's URL handler, so nothing starts a browser.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Addresses in the order they were opened. One recorder lives for the whole run, so a test
    // clears the list before the action it checks.
    QList<QUrl> urls;

public slots:
    // Has to stay a slot with this name, because QDesktopServices finds it through the meta-object
    // by the string given in initTestCase().
    void openUrl(const QUrl &url) { urls.append(url); }
};

// Records the balloons Qt draws itself when the tray has no notification service, as under Xvfb.
class NoticeRecorder : public QObject
{
public:
    struct Notice {
        QString title;
        QString message;
    };
    QList<Notice> notices;

    // A filter on the application object sees the events of every object in the main thread. The
    // recorder therefore needs no pointer to the balloon, but it must exist before the notice is
    // posted.
    NoticeRecorder() { qApp->installEventFilter(this); }
    ~NoticeRecorder() override { qApp->removeEventFilter(this); }

protected:
    // The balloon class is private to Qt, so it is recognised by its class name instead of a cast.
    // The result is false in every case, which lets the event go on to its receiver.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A balloon may be shown more than once; each notice makes a new one.
        if (event->type() == QEvent::Show && watched->isWidgetType() && watched != lastBalloon
            && qstrcmp(watched->metaObject()->className(), "QBalloonTip") == 0) {
            lastBalloon = watched;
            QStringList texts;
            // The title label is found before the message label, so position tells them apart.
            // Labels without text, such as one holding a picture, are left out so that they cannot
            // shift the two.
            for (const QLabel *label : watched->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    texts.append(label->text());
            // value() gives an empty string for a missing entry, so a balloon with one text is
            // still recorded and the comparison in the test reports it.
            notices.append({texts.value(0), texts.value(1)});
        }
        return false;
    }

private:
    // A QPointer turns null when its balloon is deleted. A plain pointer could match a later
    // balloon allocated at the same address, and that notice would be lost.
    QPointer<QObject> lastBalloon;
};

// The plate of the logo: strongly blue pixels, which neither the tray host's grey nor the black root has.
bool isLogoBlue(QRgb c)
{
    // For example (30, 90, 200) passes with differences of 170 and 110, while any grey fails
    // because its differences are 0. A greenish blue such as (0, 120, 150) fails on the last test,
    // as 30 is not above 40.
    return qBlue(c) > 110 && qBlue(c) - qRed(c) > 70 && qBlue(c) - qGreen(c) > 40;
}

// Where the logo's blue shows inside an area of the screen: how many pixels, and the box around them.
struct LogoSighting {
    int pixels = 0;
    // Stays a null rectangle while no pixel was found, so its centre is a usable click position
    // only after the pixel count has been checked.
    QRect bounds;
};

LogoSighting findLogo(const QImage &image, const QRect &area)
{
    LogoSighting sighting;
    // Clipping keeps pixel() inside the image. An area wholly off the screen gives an empty
    // rectangle whose bottom lies above its top, so the loops do not run and the count stays 0.
    const QRect clipped = area & image.rect();
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            if (isLogoBlue(image.pixel(x, y))) {
                ++sighting.pixels;
                // Uniting with a null rectangle yields the other one, so the first hit starts the
                // box. Hits at (3, 5) and (10, 8) give a box 8 wide and 4 high.
                sighting.bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return sighting;
}

// The menu's light neutral grey, unlike the black root window and the pale yellow balloon.
bool isMenuGrey(QRgb c)
{
    // (239, 239, 239) passes. Black fails on the brightness test, and a pale yellow such as (255,
    // 255, 225) fails because red and blue are 30 apart.
    return qRed(c) > 200 && qAbs(qRed(c) - qBlue(c)) < 12 && qAbs(qRed(c) - qGreen(c)) < 12;
}

// Mouse and keyboard input on the test display, as a person would give it.
bool runXdotool(const QStringList &arguments)
{
    // Blocks until xdotool has ended. A program that cannot be started or that crashes gives a
    // negative code, so that also counts as failure.
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

QImage grabScreen()
{
    // Window 0 means the whole screen, including what other processes have drawn. That is how the
    // tests see the icon and menu of a separately started service.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// QVERIFY2 returns only from this helper. A failed save marks the running test as failed, but the
// caller goes on with its next line.
void saveScreenshot(const QImage &image, const QString &name)
{
    const QString path = QStringLiteral(SCREENSHOT_DIR "/") + name;
    QVERIFY2(image.save(path), qPrintable(path));
    qInfo("screenshot: %s", qPrintable(path));
}

// Waits until the service has logged `text`.
bool waitForLog(ServiceRun &service, const QString &text, int msec)
{
    // waitForFinished() is both the pause between looks and the chance for QProcess to take in new
    // output. It returns true once the service has ended, and then waiting for more text is
    // pointless, so the result is false before the deadline.
    const QDeadlineTimer deadline(msec);
    while (!service.log().contains(text)) {
        if (deadline.hasExpired() || service.process.waitForFinished(50))
            return false;
    }
    return true;
}

} // namespace

class TestApp : public QObject
{
    Q_OBJECT

public:
    // Only a reference is kept, so the display has to outlive this object. main() ensures that by
    // declaring the display first.
    explicit TestApp(const TestDisplay &display) : display(display) { }

private slots:
    void initTestCase();
    void cleanupTestCase();

    // QtTest runs these slots in the order they are declared, and runs a test once for each row of
    // the function with the same name and the suffix _data.
    void iconFile();
    void iconFallback_data();
    void iconFallback();
    void offscreenDecision_data();
    void offscreenDecision();

    void menu_data();
    void menu();
    void menuBuiltAgainstStoppedServer();
    void labelHandlers();
    void activation_data();
    void activation();
    void quitAction();

    void startNotice_data();
    void startNotice();
    void noticesFromTheUpdater();
    void trayOnDisplay();

    void secondInstance();
    void lockFailure_data();
    void lockFailure();
    void terminationSignal_data();
    void terminationSignal();
    void serviceOnDisplay();
    void shutdownDuringAnalysis_data();
    void shutdownDuringAnalysis();

private:
    QString noTrayReason() const;

    const TestDisplay &display;
    // Set once by initTestCase(). Tests that need a real tray look at it first and leave through
    // skipOrFail() when it is false.
    bool trayAvailable = false;
    UrlRecorder urlRecorder;
};

void TestApp::initTestCase()
{
    applyServiceIdentity();
    // Only https addresses are diverted, so the recorder sees the web page's address only while
    // kWebOrigin uses that scheme.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &urlRecorder, "openUrl");
    if (display.hasTrayHost()) {
        // The tray host is a separate program and may register after the tests have started, so it
        // is polled for up to 15 seconds. The assignment inside the condition leaves the last
        // answer in trayAvailable.
        const QDeadlineTimer deadline(15000);
        while (!(trayAvailable = QSystemTrayIcon::isSystemTrayAvailable()) && !deadline.hasExpired())
            QTest::qWait(50);
    }
    qInfo("platform %s, tray %s", qPrintable(QGuiApplication::platformName()),
          trayAvailable ? "available" : qPrintable(noTrayReason()));
}

void TestApp::cleanupTestCase()
{
    // The recorder is a member of this object, so the handler is withdrawn before the recorder
    // goes away.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

QString TestApp::noTrayReason() const
{
    // A host that is there but was not seen by Qt is a different trouble from a display that never
    // came up, and the skip message should say which it was.
    if (display.hasTrayHost())
        return QStringLiteral("the tray host did not register a system tray");
    return display.problem();
}

void TestApp::iconFile()
{
    QFile file(kLogoPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The size follows from the layout: 6 bytes of header, 16 of directory entry, 40 of bitmap
    // header, 32 * 32 * 4 = 4096 of pixels and 32 rows of 4 bytes = 128 of mask, together 4286.
    QCOMPARE(bytes.size(), 4286);
    // One directory entry: 32x32, 32 bits per pixel, the image right after the entry.
    QCOMPARE(bytes.left(6), QByteArray("\0\0\1\0\1\0", 6));
    // The entry starts at byte 6 with width and height. Bytes 12 and 18 are the low bytes of the
    // colour depth and of the image offset, and 22 is the 6 byte header plus the 16 byte entry.
    QCOMPARE(quint8(bytes[6]), quint8(32));
    QCOMPARE(quint8(bytes[7]), quint8(32));
    QCOMPARE(quint8(bytes[12]), quint8(32));
    QCOMPARE(quint8(bytes[18]), quint8(22));

    QImageReader reader(kLogoPath);
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.imageCount(), 1);
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(32, 32));
    QVERIFY(image.hasAlphaChannel());
    // The corner lies outside the plate and must be transparent, while (4, 16) lies on the plate.
    // iconFallback() uses that same point to recognise the logo.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QVERIFY(isLogoBlue(image.pixel(4, 16)));

    // Embedded byte for byte and uncompressed, at the root of the resource tree.
    const QResource resource(QStringLiteral(":/logo.ico"));
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    QCOMPARE(resource.uncompressedData(), bytes);

    const QIcon icon = installServiceIcon();
    QVERIFY(!icon.isNull());
    // Equal cache keys mean the same icon data, so installServiceIcon() must return the very icon
    // it set for the application and not a second one loaded alike.
    QCOMPARE(QApplication::windowIcon().cacheKey(), icon.cacheKey());
    // A pixmap may store its pixels in another format than the file reader delivers, so both sides
    // are converted to ARGB32 before they are compared.
    QCOMPARE(icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32),
             image.convertToFormat(QImage::Format_ARGB32));
}

void TestApp::iconFallback_data()
{
    QTest::addColumn<QString>("resourcePath");
    QTest::addColumn<bool>("fileBeside");
    QTest::addColumn<QString>("expected");

    // Both sources exist in this row, so it proves that the resource wins over the file.
    QTest::newRow("resource") << ":/logo.ico" << true << "resource";
    QTest::newRow("resource missing, file beside the executable") << ":/gone.ico" << true << "file";
    QTest::newRow("resource and file missing") << ":/gone.ico" << false << "null";
}

void TestApp::iconFallback()
{
    QFETCH(QString, resourcePath);
    QFETCH(bool, fileBeside);
    QFETCH(QString, expected);

    // A plain red icon beside the "executable", so its pixels tell which source was used.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (fileBeside) {
        QImage red(32, 32, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(dir.filePath(QStringLiteral("logo.ico")), "ico"));
    }

    const QIcon icon = loadServiceIcon(resourcePath, dir.path());
    // The null case ends here, because an empty icon has no pixmap whose pixels could be checked.
    if (expected == QLatin1String("null")) {
        QVERIFY(icon.isNull());
        return;
    }
    QVERIFY(!icon.isNull());
    const QImage image = icon.pixmap(32, 32).toImage();
    QCOMPARE(image.size(), QSize(32, 32));
    // Pure red can never pass isLogoBlue(), so the two branches cannot mistake one source for the
    // other.
    if (expected == QLatin1String("file"))
        QCOMPARE(image.pixel(16, 16), qRgb(255, 0, 0));
    else
        QVERIFY(isLogoBlue(image.pixel(4, 16)));
}

void TestApp::offscreenDecision_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("waylandDisplay");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("offscreen");

    // Offscreen is expected only when all three values are empty. Each later row fills in exactly
    // one of them, which shows that any one is enough to turn it off.
    QTest::newRow("headless") << ""
                              << ""
                              << "" << true;
    QTest::newRow("X display") << ":0"
                               << ""
                               << "" << false;
    QTest::newRow("Wayland display") << ""
                                     << "wayland-0"
                                     << "" << false;
    QTest::newRow("platform chosen") << ""
                                     << ""
                                     << "xcb" << false;
}

void TestApp::offscreenDecision()
{
    QFETCH(QString, display);
    QFETCH(QString, waylandDisplay);
    QFETCH(QString, platform);
    QFETCH(bool, offscreen);
    QCOMPARE(needsOffscreenPlatform(display, waylandDisplay, platform), offscreen);
}

void TestApp::menu_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("text"); // %1 stands for the server's port
    // For separators this column is not compared, since menu() returns as soon as it has
    // recognised one.
    QTest::addColumn<bool>("enabled");

    QTest::newRow("version") << 0 << "version"
                             << "Lirvane计算服务 v1.1.8" << false;
    QTest::newRow("separator 1") << 1 << "separator"
                                 << "" << true;
    QTest::newRow("status") << 2 << "status"
                            << "计算服务运行中" << false;
    QTest::newRow("port") << 3 << "port"
                          << "端口：%1" << false;
    QTest::newRow("separator 2") << 4 << "separator"
                                 << "" << true;
    QTest::newRow("open web") << 5 << "openWeb"
                              << "打开网页版" << true;
    QTest::newRow("separator 3") << 6 << "separator"
                                 << "" << true;
    QTest::newRow("quit") << 7 << "quit"
                          << "退出" << true;
}

void TestApp::menu()
{
    QFETCH(int, index);
    QFETCH(QString, role);
    QFETCH(QString, text);
    QFETCH(bool, enabled);

    HttpApiServer server;
    // Port 0 lets the system pick a free port, so the test does not depend on what else runs on
    // the machine.
    QVERIFY(server.start(0));
    TrayController tray(&server, kWebOrigin, installServiceIcon());

    QCOMPARE(tray.trayIcon()->toolTip(), QStringLiteral("Lirvane计算服务 v1.1.8"));
    QCOMPARE(tray.trayIcon()->contextMenu(), tray.menu());
    // This tells that the icon was asked to show, not that a host has drawn it, so it also holds
    // on the offscreen platform.
    QVERIFY(tray.trayIcon()->isVisible());
    QVERIFY(!tray.trayIcon()->icon().isNull());

    const QList<QAction *> actions = tray.menu()->actions();
    QCOMPARE(actions.size(), 8);
    QAction *action = actions.at(index);
    QCOMPARE(action->isSeparator(), role == QLatin1String("separator"));
    if (action->isSeparator())
        return;
    // Only the port row has a placeholder. Calling arg() on a text without one would make Qt print
    // a warning.
    QCOMPARE(action->text(), text.contains(QLatin1String("%1")) ? text.arg(server.port()) : text);
    QCOMPARE(action->isEnabled(), enabled);
    // Comparing pointers ties each accessor to the item at its place in the menu. Equal texts
    // alone would not show that the accessor returns the action the user sees.
    const QHash<QString, QAction *> byRole {{QStringLiteral("version"), tray.versionAction()},
                                            {QStringLiteral("status"), tray.statusAction()},
                                            {QStringLiteral("port"), tray.portAction()},
                                            {QStringLiteral("openWeb"), tray.openWebAction()},
                                            {QStringLiteral("quit"), tray.quitAction()}};
    QCOMPARE(action, byRole.value(role));
}

void TestApp::menuBuiltAgainstStoppedServer()
{
    // The status item starts as running whatever the server says; the port is the server's, 0 if never up.
    HttpApiServer server;
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    QCOMPARE(tray.statusAction()->text(), QStringLiteral("计算服务运行中"));
    QCOMPARE(tray.portAction()->text(), QStringLiteral("端口：0"));
}

void TestApp::labelHandlers()
{
    HttpApiServer server;
    QVERIFY(server.start(0));
    // Remembered because the label must still show this port after the stop, whatever the server
    // itself then reports.
    const int firstPort = server.port();
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    tray.connectHandlers();

    server.stop();
    // Checked straight after stop() without running an event loop, so the handler has to be called
    // directly and not through a queued connection.
    QCOMPARE(tray.statusAction()->text(), QStringLiteral("计算服务已停止"));
    QCOMPARE(tray.portAction()->text(), QStringLiteral("端口：%1").arg(firstPort));

    // Keep the old port busy so the next start must land elsewhere.
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::LocalHost, quint16(firstPort)));
    QVERIFY(server.start(0));
    QVERIFY(server.port() != firstPort);
    QCOMPARE(tray.portAction()->text(), QStringLiteral("端口：%1").arg(server.port()));
    QCOMPARE(tray.statusAction()->text(), QStringLiteral("计算服务运行中"));

    // Once disconnected, as at shutdown, the server's last statusChanged() leaves the tray alone.
    QObject::disconnect(&server, nullptr, nullptr, nullptr);
    server.stop();
    QCOMPARE(tray.statusAction()->text(), QStringLiteral("计算服务运行中"));
}

void TestApp::activation_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<bool>("opens");

    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << true;
    QTest::newRow("single click") << QSystemTrayIcon::Trigger << false;
    QTest::newRow("context click") << QSystemTrayIcon::Context << false;
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << false;
    QTest::newRow("unknown") << QSystemTrayIcon::Unknown << false;
}

void TestApp::activation()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(bool, opens);

    HttpApiServer server;
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    tray.connectHandlers();
    urlRecorder.urls.clear();

    // Emitting the signal by hand replaces a real click, so the test needs no tray host. The
    // server is never started, as opening the page must not depend on it.
    emit tray.trayIcon()->activated(reason);
    QCOMPARE(urlRecorder.urls, opens ? QList<QUrl> {QUrl(kWebOrigin)} : QList<QUrl>());

    urlRecorder.urls.clear();
    // The menu item has to open the page in every row, also in those whose click on the icon opens
    // nothing.
    tray.openWebAction()->trigger();
    QCOMPARE(urlRecorder.urls, QList<QUrl> {QUrl(kWebOrigin)});
}

void TestApp::quitAction()
{
    HttpApiServer server;
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    // A zero timer fires only once exec() is running. Triggered earlier, the quit would have no
    // event loop to end. connectHandlers() is not called here, so the action must work without it.
    QTimer::singleShot(0, tray.quitAction(), &QAction::trigger);
    // Ends the loop with code 1 if the action does nothing, which turns an endless wait into a
    // failed comparison.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(QCoreApplication::exec(), 0);
}

void TestApp::startNotice_data()
{
    QTest::addColumn<bool>("preferredTaken");
    QTest::newRow("preferred port free") << false;
    QTest::newRow("preferred port taken") << true;
}

void TestApp::startNotice()
{
    QFETCH(bool, preferredTaken);
    if (!trayAvailable)
        return skipOrFail(noTrayReason());

    QTcpServer preferred;
    // Listening on port 0 finds a port that is free at this moment. It is then either kept busy or
    // released, which decides whether the server can have it.
    QVERIFY(preferred.listen(QHostAddress::LocalHost, 0));
    const int preferredPort = preferred.serverPort();
    if (!preferredTaken)
        preferred.close();

    NoticeRecorder recorder;
    HttpApiServer server;
    QVERIFY(server.start(preferredPort));
    // Compares two truth values: the server must get the preferred port when it was released, and
    // some other port when it is still held.
    QCOMPARE(server.port() == preferredPort, !preferredTaken);
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    tray.connectHandlers();
    tray.showStartNotice();

    QCOMPARE(recorder.notices.size(), 1);
    QCOMPARE(recorder.notices.at(0).title, QStringLiteral("Lirvane计算服务"));
    QCOMPARE(recorder.notices.at(0).message,
             QStringLiteral("本地计算服务已启动，端口：%1").arg(server.port()));
    QCOMPARE(tray.portAction()->text(), QStringLiteral("端口：%1").arg(server.port()));

    // A later change of port updates the item but posts no new notice.
    const int startPort = server.port();
    server.stop();
    QTcpServer blocker;
    // Holding the old port forces the restart onto a different one, so the label really has to
    // change.
    QVERIFY(blocker.listen(QHostAddress::LocalHost, quint16(startPort)));
    QVERIFY(server.start(0));
    // Gives a balloon that was posted late the chance to appear, otherwise the count below could
    // pass too early.
    QCoreApplication::processEvents();
    QCOMPARE(tray.portAction()->text(), QStringLiteral("端口：%1").arg(server.port()));
    QCOMPARE(recorder.notices.size(), 1);
}

void TestApp::noticesFromTheUpdater()
{
    // The update code sees the tray only as its notice sink; what it posts is a balloon with the title.
    if (!trayAvailable)
        return skipOrFail(noTrayReason());
    NoticeRecorder recorder;
    HttpApiServer server;
    QVERIFY(server.start(0));
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    // Going through the base pointer uses nothing but what the update code can reach, and it
    // compiles only while the controller is a NoticeSink.
    NoticeSink *sink = &tray;
    sink->postNotice(QStringLiteral("v1.2.0 已下载，正在安装..."), kShortNoticeMs);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.notices.size(), 1, 5000);
    QCOMPARE(recorder.notices.at(0).title, QStringLiteral("Lirvane计算服务"));
    QCOMPARE(recorder.notices.at(0).message, QStringLiteral("v1.2.0 已下载，正在安装..."));
}

void TestApp::trayOnDisplay()
{
    if (!trayAvailable)
        return skipOrFail(noTrayReason());
    HttpApiServer server;
    QVERIFY(server.start(0));
    TrayController tray(&server, kWebOrigin, installServiceIcon());
    tray.connectHandlers();

    // Embedded by the tray host and painted: the logo's blue fills the icon's place on screen.
    QTRY_VERIFY_WITH_TIMEOUT(tray.trayIcon()->geometry().isValid(), 10000);
    const QRect place = tray.trayIcon()->geometry();
    // Painting follows embedding, so a fresh picture is taken on each try. In a place of 24 by 24
    // pixels, more than 576 / 3 = 192 of them must be blue.
    QTRY_VERIFY_WITH_TIMEOUT(findLogo(grabScreen(), place).pixels > place.width() * place.height() / 3,
                             10000);

    tray.showStartNotice();
    QTest::qWait(300);
    saveScreenshot(grabScreen(), QStringLiteral("tray-notice.png"));

    // popup() returns at once, whereas exec() would block the test until the menu is closed.
    tray.menu()->popup(place.bottomLeft() + QPoint(0, 4));
    QTRY_VERIFY_WITH_TIMEOUT(tray.menu()->isVisible(), 5000);
    QTest::qWait(300);
    saveScreenshot(grabScreen(), QStringLiteral("tray-menu.png"));
    tray.menu()->hide();
}

void TestApp::secondInstance()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Both processes get the same temporary folder and so compete for this one lock file.
    const QString lockPath = tmp.filePath(QStringLiteral("MarnockApp.lock"));

    ServiceRun first(kAppPath, serviceEnvironment(tmp.path()));
    const int port = first.waitForPort();
    QVERIFY2(port > 0, qPrintable(first.log()));
    QVERIFY(QFile::exists(lockPath));

    ServiceRun second(kAppPath, serviceEnvironment(tmp.path()));
    QVERIFY(second.waitForEnd());
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY2(second.log().contains(QStringLiteral("程序已在运行中，退出")), qPrintable(second.log()));
    // No line about the HTTP API means that the second process left before it got as far as the
    // server.
    QVERIFY2(!second.log().contains(QStringLiteral("HTTP API")), qPrintable(second.log()));

    // The first instance is untouched: still serving, lock still held.
    QCOMPARE(first.process.state(), QProcess::Running);
    // value_or() turns a missing answer into an empty one, which then fails the comparison instead
    // of being read as a value.
    QVERIFY(exchange(quint16(port), kHealthRequest).value_or(QByteArray()).startsWith("HTTP/1.1 200"));
    QVERIFY(QFile::exists(lockPath));

    first.sendSignal(SIGTERM);
    QVERIFY(first.waitForEnd());
    QCOMPARE(first.process.exitCode(), 0);
}

namespace {

// Whether the user nobody may run the file at `path`: every folder above it must let others through.
bool executableAsNobody(const QString &path)
{
    // Converted before the fork, so that the child needs only plain system calls and allocates
    // nothing.
    const QByteArray file = path.toLocal8Bit();
    // The rights are dropped in a child process because root cannot get them back after setuid().
    // The test process itself stays as it was.
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once the user id is changed, the process may no longer change its
        // groups. access() judges by the real user id, which setuid() called as root changes too.
        const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
            && ::access(file.constData(), X_OK) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // A failed fork gives -1 and so the answer false. A child that was killed also counts as no,
    // because its exit code would mean nothing.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
        && WEXITSTATUS(status) == 0;
}

} // namespace

void TestApp::lockFailure_data()
{
    // The value chooses the preparation and is also the name of the entry inside the temporary
    // folder. For "missing" nothing is created.
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("reason");
    QTest::newRow("TMPDIR missing") << QStringLiteral("missing") << QStringLiteral("临时目录不存在");
    QTest::newRow("TMPDIR a regular file") << QStringLiteral("file") << QStringLiteral("临时目录不是目录");
    QTest::newRow("TMPDIR read-only") << QStringLiteral("read-only") << QStringLiteral("临时目录不可写");
    QTest::newRow("lock path a directory")
        << QStringLiteral("directory") << QStringLiteral("锁文件路径不是普通文件");
    QTest::newRow("stale lock in a read-only folder")
        << QStringLiteral("stale") << QStringLiteral("旧锁文件无法删除");
}

// Only another running instance is "already running" with exit code 0; every other failure to take the lock
// is reported with its path and ends the process with an error, before anything is written anywhere.
void TestApp::lockFailure()
{
    QFETCH(QString, place);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString tmpdir = tmp.filePath(place);
    // The path expected in the message. It is the folder itself when the folder is the trouble,
    // and is replaced below by the lock file when the trouble lies there.
    QString reported = tmpdir;
    bool readOnly = false;
    if (place == QStringLiteral("file")) {
        QFile file(tmpdir);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (place == QStringLiteral("directory")) {
        reported = tmp.filePath(QStringLiteral("directory/MarnockApp.lock"));
        // Creates a folder with the lock file's name, and on the way the parent that serves as
        // TMPDIR.
        QVERIFY(QDir().mkpath(reported));
    } else if (place == QStringLiteral("read-only") || place == QStringLiteral("stale")) {
        readOnly = true;
        reported = tmpdir + QStringLiteral("/MarnockApp.lock");
        QVERIFY(QDir().mkpath(tmpdir));
        if (place == QStringLiteral("stale")) {
            // The lock of a process of this machine that has ended: Qt finds it stale but may not remove it.
            QFile stale(reported);
            // The lines are process id, application name and host name, as QLockFile writes them.
            // The id is above the largest one Linux hands out, so no running process can match it.
            // The file has to be written before the folder loses its write permission.
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.write(
                QStringLiteral("999999999\nMarnockDesktop\n%1\n").arg(QSysInfo::machineHostName()).toUtf8());
        }
        QVERIFY(QFile::setPermissions(tmpdir,
                                      QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                          | QFile::ReadOther | QFile::ExeOther));
        // QTemporaryDir makes its folder for the owner alone. Without this bit the user nobody
        // could not even pass through to the read-only folder, and another reason would be
        // reported.
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::permissions(tmp.path()) | QFile::ExeOther));
    }
    // Both listings are taken after the preparation and compared at the end, so an entry the
    // service leaves in either folder shows up.
    const QStringList rootBefore = QDir(QStringLiteral("/")).entryList(QDir::AllEntries | QDir::Hidden);
    const QStringList tmpBefore = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden);

    // Root writes into a read-only folder all the same, so the service runs as nobody there; a build kept
    // where nobody cannot reach it (under a private home) cannot show this case.
    const bool asNobody = readOnly && ::geteuid() == 0;
    if (asNobody && !executableAsNobody(kAppPath))
        QSKIP("the service's executable is not reachable for the user nobody");
    // Drops the rights in the same order as executableAsNobody(). Code 127 differs from the
    // expected 1, so a failure to switch user cannot pass for a refused lock.
    ServiceRun service(kAppPath, serviceEnvironment(tmpdir), [asNobody] {
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(127);
    });
    QVERIFY(service.waitForEnd());
    QCOMPARE(service.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(service.process.exitCode() == 1, qPrintable(service.log()));
    QVERIFY2(
        service.log().contains(QStringLiteral("无法获取单实例锁: \"%1\" 原因: %2").arg(reported, reason)),
        qPrintable(service.log()));
    QVERIFY2(!service.log().contains(QStringLiteral("程序已在运行中")), qPrintable(service.log()));
    QVERIFY2(!service.log().contains(QStringLiteral("HTTP API")), qPrintable(service.log()));
    QCOMPARE(QDir(QStringLiteral("/")).entryList(QDir::AllEntries | QDir::Hidden), rootBefore);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden), tmpBefore);
    // The write permission is given back so that the temporary folder can be removed with its
    // contents, also when the tests do not run as root.
    if (readOnly)
        QVERIFY(QFile::setPermissions(tmpdir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestApp::terminationSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestApp::terminationSignal()
{
    QFETCH(int, signal);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());

    ServiceRun service(kAppPath, serviceEnvironment(tmp.path()));
    const int port = service.waitForPort();
    QVERIFY2(port > 0, qPrintable(service.log()));
    // An answer before the signal shows that the service is really up, so the shutdown below
    // starts from normal work.
    QVERIFY(exchange(quint16(port), kHealthRequest).value_or(QByteArray()).startsWith("HTTP/1.1 200"));

    service.sendSignal(signal);
    QVERIFY(service.waitForEnd());
    QCOMPARE(service.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process.exitCode(), 0);
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("MarnockApp.lock"))));

    // The ordered shutdown ran: the server stopped once, before the analyzer went.
    const qsizetype stopped = service.log().indexOf(QStringLiteral("HTTP API服务器已停止"));
    QVERIFY2(stopped >= 0, qPrintable(service.log()));
    QCOMPARE(service.log().count(QStringLiteral("HTTP API服务器已停止")), 1);
    const qsizetype analyzerGone
        = service.log().indexOf(QStringLiteral("FaultTreeAnalyzer: BDD Manager destroyed."));
    // If the analyzer's line is missing, indexOf() gives -1, and that fails here as well because
    // the first position is at least 0.
    QVERIFY2(analyzerGone > stopped, qPrintable(service.log()));

    // A new instance can start at once.
    ServiceRun next(kAppPath, serviceEnvironment(tmp.path()));
    QVERIFY2(next.waitForPort() > 0, qPrintable(next.log()));
    next.sendSignal(SIGTERM);
    QVERIFY(next.waitForEnd());
    QCOMPARE(next.process.exitCode(), 0);
}

void TestApp::serviceOnDisplay()
{
    if (!trayAvailable)
        return skipOrFail(noTrayReason());
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return skipOrFail(QStringLiteral("xdotool is not installed"));
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());

    // Hold 8181 so the service must fall back to another port. If some other program holds it, the service
    // falls back too, unless that program lets go in between; only then is the fallback not checked.
    QTcpServer blocker;
    const bool holding = blocker.listen(QHostAddress::LocalHost, kServerPort);

    // The tray host's icons are looked for in the top 32 pixels, over the full width of the
    // screen.
    const QRect trayStrip(0, 0, QGuiApplication::primaryScreen()->size().width(), 32);
    // Icons of earlier tests may take a moment to vanish. Waiting for none at all ensures that the
    // next logo seen belongs to the service.
    QTRY_COMPARE_WITH_TIMEOUT(findLogo(grabScreen(), trayStrip).pixels, 0, 10000);

    ServiceRun service(kAppPath, serviceEnvironment(tmp.path(), display.display()));
    const int port = service.waitForPort();
    QVERIFY2(port > 0, qPrintable(service.log()));
    // The message about the new port is demanded only when this test holds the usual one, as only
    // then is the fallback certain.
    if (holding)
        QVERIFY2(service.log().contains(QStringLiteral("已自动切换到端口: %1").arg(port)),
                 qPrintable(service.log()));

    QTRY_VERIFY_WITH_TIMEOUT(findLogo(grabScreen(), trayStrip).pixels > 100, 10000);
    QTest::qWait(500);
    saveScreenshot(grabScreen(), QStringLiteral("service-tray.png"));

    // Right click on the icon opens the menu; Up selects its last item, "退出", and Return chooses it.
    const QPoint icon = findLogo(grabScreen(), trayStrip).bounds.center();
    QVERIFY(runXdotool({QStringLiteral("mousemove"), QString::number(icon.x()), QString::number(icon.y()),
                        QStringLiteral("click"), QStringLiteral("3")}));
    // A point well inside the opened menu, right of and below the icon. For an icon centred at
    // (16, 16) it is (116, 96). Its colour tells when the menu has been drawn, and keys sent
    // before that would be lost.
    const QPoint inMenu = icon + QPoint(100, 80);
    QTRY_VERIFY_WITH_TIMEOUT(isMenuGrey(grabScreen().pixel(inMenu)), 10000);
    QTest::qWait(300);
    saveScreenshot(grabScreen(), QStringLiteral("service-menu.png"));
    QVERIFY(runXdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")}));

    QVERIFY(service.waitForEnd());
    QCOMPARE(service.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process.exitCode(), 0);
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("MarnockApp.lock"))));
    QVERIFY2(service.log().contains(QStringLiteral("HTTP API服务器已停止")), qPrintable(service.log()));
    // The icon has to leave the tray together with the process.
    QTRY_COMPARE_WITH_TIMEOUT(findLogo(grabScreen(), trayStrip).pixels, 0, 10000);
}

void TestApp::shutdownDuringAnalysis_data()
{
    QTest::addColumn<bool>("fromTray");
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("退出 in the tray menu") << true;
}

void TestApp::shutdownDuringAnalysis()
{
    QFETCH(bool, fromTray);
    if (fromTray && !trayAvailable)
        return skipOrFail(noTrayReason());
    if (fromTray && QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return skipOrFail(QStringLiteral("xdotool is not installed"));
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QRect trayStrip(0, 0, QGuiApplication::primaryScreen()->size().width(), 32);
    if (fromTray)
        QTRY_COMPARE_WITH_TIMEOUT(findLogo(grabScreen(), trayStrip).pixels, 0, 10000);

    // The signal row passes an empty display, so that case also runs where no tray is available.
    ServiceRun service(kAppPath, serviceEnvironment(tmp.path(), fromTray ? display.display() : QString()));
    const int port = service.waitForPort();
    QVERIFY2(port > 0, qPrintable(service.log()));
    if (fromTray)
        QTRY_VERIFY_WITH_TIMEOUT(findLogo(grabScreen(), trayStrip).pixels > 100, 10000);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(client.waitForConnected(5000));
    // The answer is never read. The request only has to keep the analyzer busy while the service
    // is told to quit.
    client.write(analyzeRequest(longAnalysisTree()));
    QVERIFY(client.waitForBytesWritten(5000));
    // The log line proves that the request has arrived, and the short wait after it lets the
    // analysis get under way.
    QVERIFY2(waitForLog(service, QStringLiteral("HTTP请求: \"POST\""), 10000), qPrintable(service.log()));
    QTest::qWait(300);

    QElapsedTimer sinceQuit;
    if (fromTray) {
        // The menu opens while the analysis runs; "退出" is its last item.
        const QPoint icon = findLogo(grabScreen(), trayStrip).bounds.center();
        QVERIFY(runXdotool({QStringLiteral("mousemove"), QString::number(icon.x()), QString::number(icon.y()),
                            QStringLiteral("click"), QStringLiteral("3")}));
        QTRY_VERIFY_WITH_TIMEOUT(isMenuGrey(grabScreen().pixel(icon + QPoint(100, 80))), 10000);
        // Started only once the menu is open, so the time taken by the click and the drawing does
        // not count against the service.
        sinceQuit.start();
        QVERIFY(runXdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")}));
    } else {
        sinceQuit.start();
        service.sendSignal(SIGTERM);
    }
    // Waits longer than the limit checked below, so that a shutdown of, say, 3 seconds is reported
    // with its measured time and not just as a timeout.
    QVERIFY(service.process.waitForFinished(10000));
    const qint64 elapsed = sinceQuit.elapsed();

    QVERIFY2(elapsed < 2000, qPrintable(QStringLiteral("ended %1 ms after the quit").arg(elapsed)));
    QCOMPARE(service.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process.exitCode(), 0);
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("MarnockApp.lock"))));
    // The analysis was still running, and was stopped rather than waited for.
    QVERIFY2(service.log().contains(QStringLiteral("Fault tree analysis failed: Analysis cancelled.")),
             qPrintable(service.log()));
    QVERIFY2(service.log().contains(QStringLiteral("HTTP API服务器已停止")), qPrintable(service.log()));
}

int main(int argc, char *argv[])
{
    // The display must exist before the application object connects to it.
    const TestDisplay display;
    if (display.display().isEmpty()) {
        // Qt reads the platform name while the application object is built, so it must be set
        // before that.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Without a session bus the tray icon uses the X tray protocol, so it lands in the test's tray host.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    QApplication app(argc, argv);
    // Declared after the display and the application, and therefore destroyed before both of them.
    TestApp test(display);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app.moc"
