// Tests of the application image: packed from this build's executables, unpacked, run without the host's Qt.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "buildconfig.h"
#include "rawhttp.h"
#include "servicerun.h"
#include "skiporfail.h"
#include "testdisplay.h"

namespace {

// Held by a QTcpServer of the test in behavesLikeBuiltExecutables, so that the built and the
// packaged service both find it taken. Other tests learn the port from ServiceRun::waitForPort and
// do not rely on this number.
constexpr quint16 kServerPort = 8181;
const QString kPackagingDir = QStringLiteral(PACKAGING_DIR);
// Where the committed desktop entry expects the image: the archive unpacked in /opt.
const QString kInstalledImage = QStringLiteral("/opt/MarnockApp");

// An exit code of -1 stands for every run without a normal exit: the program did not start, ran
// out of time or was ended by a signal. Callers compare with 0, so these cases fail just as an
// ordinary non-zero exit does.
struct ToolResult {
    int exitCode = -1;
    QString output;
};

// Runs a program to its end and collects standard output and standard error as one text, so a
// failed check can print whatever the tool said. A program that cannot be started takes the same
// path as one still running after 120000 ms: output then holds the QProcess error instead of the
// tool's own text.
ToolResult runTool(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolResult result;
    if (!process.waitForFinished(120000)) {
        // Wait again after the kill, so that the child is gone before its QProcess is destroyed.
        process.kill();
        process.waitForFinished();
        result.output = program + QStringLiteral(" did not finish: ") + process.errorString();
        return result;
    }
    result.output = QString::fromUtf8(process.readAll());
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// What a desktop session without any of this build's settings gives a program: no library or plug-in
// paths, no Qt variables, private home, temporary and runtime directories (hence a private lock file).
QProcessEnvironment cleanEnvironment(const QString &root, const QString &display = QString())
{
    for (const char *dir : {"home", "tmp", "run"})
        QDir(root).mkpath(QString::fromLatin1(dir));
    // Owner-only access is what the XDG base directory specification demands of a runtime
    // directory; Qt checks for it too.
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Starts empty and not from the system environment, so a variable reaches the child only if it
    // is inserted here or by the caller. Without a display argument DISPLAY stays unset, not
    // empty.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    // A sanitizer build's settings (its leak suppressions in particular) reach the service as they reach
    // every other child of the tests.
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(name))
            env.insert(QLatin1String(name), qEnvironmentVariable(name));
    }
    return env;
}

// The fault tree posted to both services and, by path, given to both analyzers. A file that cannot
// be opened yields an empty array, which shows up later in the answers and not here.
QByteArray treeDocument()
{
    QFile file(QStringLiteral(TREE_PATH));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray getRequest(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The tree as an analysis request sent from a page of the given origin. The header block passed on
// ends each line with CRLF, the last one included.
QByteArray analyzeRequestFrom(const QByteArray &origin)
{
    return analyzeRequest(treeDocument(), "Origin: " + origin + "\r\nContent-Type: application/json\r\n");
}

// What a browser sends ahead of a cross-origin POST. It has no body, so the blank line ends the
// request.
QByteArray preflightRequest()
{
    return "OPTIONS /api/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8173\r\n"
           "Access-Control-Request-Method: POST\r\n\r\n";
}

// Makes the host's copies of everything the image ships, its whole Qt and its Qt plug-ins unreadable for one
// child process: in a private mount namespace, entered between fork and exec, an empty file is mounted over
// each of them and an empty directory over the plug-ins. The system calls are made directly, since the
// host's mount tool itself may need a library that is hidden.
class HostHiding
{
public:
    // Does all the work that allocates, in the parent: the paths, the id maps and the list of
    // mount targets are finished strings before any fork. The ids are also read here because
    // getuid() and getgid() no longer give the real values in a new user namespace that has no map
    // yet. For uid 1000 the map text is "1000 1000 1": one id, mapped to itself.
    HostHiding(const QString &workDir, const QString &imageLib)
        : emptyFile(QDir(workDir).filePath(QStringLiteral("empty-file")).toStdString()),
          emptyDir(QDir(workDir).filePath(QStringLiteral("empty-dir")).toStdString()),
          pluginDir(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()),
          uidMap(QStringLiteral("%1 %1 1").arg(::getuid()).toStdString()),
          gidMap(QStringLiteral("%1 %1 1").arg(::getgid()).toStdString())
    {
        // Failing to create either shows up as a refused mount.
        QFile(QString::fromStdString(emptyFile)).open(QIODevice::WriteOnly);
        // A bind mount needs a source of the target's kind: a directory for the plug-in directory,
        // a file for each library.
        QDir().mkpath(QString::fromStdString(emptyDir));
        const QStringList shipped = QDir(imageLib).entryList(QDir::Files);
        const QDir hostLib(QLibraryInfo::path(QLibraryInfo::LibrariesPath));
        // A set, because several names in the library directory can be links to one file. Each is
        // stored by its canonical path, so one file gets one mount however many names lead to it.
        QSet<QString> files;
        for (const QFileInfo &entry : hostLib.entryInfoList(QDir::Files)) {
            const QString name = entry.fileName();
            // Everything of Qt is hidden, even modules the image does not ship, so that a missing
            // one cannot be made up for by the host. Other libraries are hidden by soname: a
            // shipped libbdd.so.0 covers libbdd.so.0 itself and libbdd.so.0.1, but not
            // libbdd.so.01, since the prefix compared ends in a dot.
            bool hide = name.startsWith(QLatin1String("libQt6"));
            for (const QString &soname : shipped)
                hide = hide || name == soname || name.startsWith(soname + QLatin1Char('.'));
            if (hide)
                files.insert(entry.canonicalFilePath());
        }
        for (const QString &file : std::as_const(files))
            targets.push_back(file.toStdString());
    }

    // Exit codes of a child that could not hide them: no namespace granted here, or a mount refused in it.
    static constexpr int kNoNamespace = 125;
    // Kept apart from kNoNamespace because packagedService skips on 125 but fails on 124: a
    // namespace that was granted and then refuses a mount is not taken for a limit of the machine.
    static constexpr int kMountFailed = 124;

    // Runs in the child, so nothing here may allocate. Returns 0 once everything is hidden, else the exit
    // code.
    int enter() const
    {
        // Enough for a privileged process. If it fails, a user namespace is created together with
        // the mount namespace. The order of the writes after that matters: the kernel lets an
        // unprivileged process write gid_map only once setgroups is set to "deny".
        if (::unshare(CLONE_NEWNS) != 0) {
            // Without privileges a user namespace of one's own grants them, for the mounts below only.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeFile("/proc/self/setgroups", "deny")
                || !writeFile("/proc/self/uid_map", uidMap.c_str())
                || !writeFile("/proc/self/gid_map", gidMap.c_str()))
                return kNoNamespace;
        }
        // Private first, so that none of the mounts below reaches the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNoNamespace;
        // Bind mounts change no file on disk. They exist in this namespace alone and vanish with
        // the last process in it, so there is nothing to undo.
        if (::mount(emptyDir.c_str(), pluginDir.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return kMountFailed;
        // Iterating and c_str() only read memory the parent prepared, which keeps to the rule
        // against allocating between fork and exec.
        for (const std::string &target : targets) {
            if (::mount(emptyFile.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return kMountFailed;
        }
        return 0;
    }

private:
    // Plain system calls for use between fork and exec. The text must go out in one write, since
    // the kernel accepts an id map only once; a short write therefore counts as failure and is not
    // continued.
    static bool writeFile(const char *path, const char *text)
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t length = ssize_t(::strlen(text));
        const bool written = ::write(fd, text, size_t(length)) == length;
        ::close(fd);
        return written;
    }

    // Held as std::string and not QString so that the child can pass them to system calls without
    // a conversion, which would allocate.
    std::string emptyFile;
    std::string emptyDir;
    std::string pluginDir;
    std::string uidMap;
    std::string gidMap;
    // Canonical paths of the host files to be covered, without duplicates. The plug-in directory
    // is not among them; enter() mounts over it separately.
    std::vector<std::string> targets;
};

// Every shared object mapped into a process, by the path the process sees.
QSet<QString> mappedLibraries(qint64 pid)
{
    // Matches names such as libssl.so.3 or libqxcb.so. The anchor at the end leaves out files that
    // merely contain ".so", such as ld.so.cache.
    static const QRegularExpression sharedObject(QStringLiteral("\\.so(\\.[0-9]+)*$"));
    QSet<QString> paths;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return paths;
    // The path is the last column of a line and the only one that can hold a slash, so it runs
    // from the first slash to the end. Anonymous memory and entries such as [heap] have none and
    // are passed over. A library is mapped in several segments, one line each; the set reduces
    // them to one path.
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromUtf8(line.mid(slash));
        if (sharedObject.match(path).hasMatch())
            paths.insert(path);
    }
    // Also empty when the process has ended or its maps cannot be read, so callers looking for a
    // certain library see it as not loaded.
    return paths;
}

// A service run whose child first hides the host's copies, when asked to.
ServiceRun::ChildSetup hidingSetup(const HostHiding *hiding)
{
    if (!hiding)
        return {};
    return [hiding] {
        // On failure the child ends here and never reaches exec, so the parent sees the code from
        // enter() as the exit code. _exit runs none of the exit handlers inherited from the test
        // process.
        if (const int failure = hiding->enter())
            ::_exit(failure);
    };
}

// The answers and the log of one run through the API, with what differs between any two runs masked:
// the fallback port, the health time stamp, and the update check, whose timing follows the network.
struct Transcript {
    QList<QByteArray> answers;
    QString log;
    // Empty after a complete run. Otherwise it says what went wrong, and the answers and the log
    // may be missing or partial, so it has to be checked before the other two.
    QString problem;
};

// Starts a service, sends it four requests in a fixed order, stops it and returns what it said.
// The answers are recorded and not judged here; behavesLikeBuiltExecutables compares two
// transcripts by position, so both runs must send the same requests in the same order.
Transcript exercise(const QString &program, const QProcessEnvironment &env)
{
    Transcript transcript;
    ServiceRun run(program, env);
    const int port = run.waitForPort();
    if (port == 0) {
        transcript.problem = QStringLiteral("no port from ") + program + QLatin1Char('\n') + run.log();
        return transcript;
    }
    // An answer that never ended shows as an empty one.
    const auto answer = [port](const QByteArray &request) {
        return exchange(quint16(port), request).value_or(QByteArray());
    };
    // The value between the quotes is replaced by "-" while the key stays, so a timestamp missing
    // from one of the two answers still shows as a difference.
    static const QRegularExpression timestamp(QStringLiteral("\"timestamp\": \"[^\"]*\""));
    transcript.answers << QString::fromUtf8(answer(getRequest("/api/health")))
                              .replace(timestamp, QStringLiteral("\"timestamp\": \"-\""))
                              .toUtf8();
    transcript.answers << answer(analyzeRequestFrom("http://localhost:8173"));
    // The same analysis from a second origin, so that any difference in how the two executables
    // treat origins shows in the answers.
    transcript.answers << answer(analyzeRequestFrom("https://elsewhere.example"));
    transcript.answers << answer(preflightRequest());
    // Ending the process comes before the log is filtered, so that the lines written during
    // shutdown are compared as well.
    if (!run.terminate() || run.process.exitStatus() != QProcess::NormalExit || run.process.exitCode() != 0) {
        transcript.problem = program + QStringLiteral(" did not end cleanly on SIGTERM\n") + run.log();
        return transcript;
    }
    // The word boundaries keep the port from being replaced inside a longer number: with port
    // 40001, "140001" is left as it is.
    const QRegularExpression portNumber(QStringLiteral("\\b%1\\b").arg(port));
    QStringList lines;
    // The updater's lines are dropped whole and not masked, since their number and their place
    // among the other lines can differ between runs.
    for (const QString &line : run.log().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("[Updater]"))
            && !line.startsWith(QLatin1String("[SilentUpdater]")))
            lines << QString(line).replace(portNumber, QStringLiteral("<port>"));
    }
    transcript.log = lines.join(QLatin1Char('\n'));
    return transcript;
}

// The Desktop Entry group of a desktop file, key by key.
QHash<QString, QString> readDesktopEntry(const QString &path)
{
    QHash<QString, QString> entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    bool inGroup = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        // Each group header switches reading on or off, so keys of later groups, such as actions
        // with an Exec of their own, do not overwrite those of the main one.
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QLatin1String("[Desktop Entry]");
        // Only the first equals sign separates, so a value may contain more of them. Requiring a
        // position above 0 drops lines without the sign (-1) and lines with an empty key (0).
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inGroup && equals > 0 && !line.startsWith(QLatin1Char('#')))
            entry.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return entry;
}

} // namespace

// initTestCase packs, unpacks and installs one image, and every test then inspects that same copy,
// so none may alter it. The tests go from static to running: the files present, the libraries they
// name, the icon and desktop entries, then the service alone and side by side with the built one.
// Qt Test runs none of them if initTestCase fails, and calls the _data functions after it, so
// these can use the paths it sets.
class TestPackaging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void imageContents_data();
    void imageContents();
    void noBaseLibraryShipped();
    void everyNeededLibraryShipped();
    void iconMatchesLogo();
    void desktopEntry_data();
    void desktopEntry();
    void packagedService_data();
    void packagedService();
    void behavesLikeBuiltExecutables();

private:
    bool isBaseLibrary(const QString &fileName) const;
    QSet<QString> behindBaseLibraries(const QSet<QString> &hostLibraries) const;

    // Gives the address of an X display for the xcb row of packagedService. An empty address means
    // there is none, with the reason in problem().
    TestDisplay display;
    // Holds everything derived from the build: the archive, the unpacked image, the installed
    // entry and the empty mount sources. It is removed with the test object.
    QTemporaryDir work;
    // Absolute path of the unpacked image, without a trailing slash; the tests append "/lib/..."
    // and the like to it.
    QString image;
    QString installedEntry;
    // One anchored expression for each pattern in base-libraries.txt, the list of libraries that
    // are left to the host.
    QList<QRegularExpression> basePatterns;
};

void TestPackaging::initTestCase()
{
    QVERIFY(work.isValid());
    QFile list(kPackagingDir + QStringLiteral("/base-libraries.txt"));
    QVERIFY(list.open(QIODevice::ReadOnly | QIODevice::Text));
    // A line is a comment only if the # is its very first character. Each other line is a wildcard
    // for a whole file name: libfoo.so.* accepts libfoo.so.6 but not mylibfoo.so.6, since the
    // converted expression is anchored at both ends.
    for (const QString &line : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty() && !line.startsWith(QLatin1Char('#')))
            basePatterns << QRegularExpression(
                QRegularExpression::wildcardToRegularExpression(line.trimmed()));
    }
    // With no patterns no name would count as a base library, and noBaseLibraryShipped would pass
    // without having checked anything.
    QVERIFY(!basePatterns.isEmpty());

    // The image of this build's executables, packed and unpacked again as a user would.
    const QString out = work.filePath(QStringLiteral("out"));
    const ToolResult assembled = runTool(
        QStringLiteral("bash"),
        {kPackagingDir + QStringLiteral("/assemble-image.sh"), QStringLiteral("--app"),
         QStringLiteral(MARNOCK_APP_PATH), QStringLiteral("--analyzer"), QStringLiteral(FTA_ANALYZE_PATH),
         QStringLiteral("--version"), QStringLiteral(MARNOCK_APP_VERSION), QStringLiteral("--out"), out});
    QVERIFY2(assembled.exitCode == 0, qPrintable(assembled.output));
    // The part of the name after the version is left open. Exactly one match is required, so that
    // first() below cannot pick one of several.
    const QStringList archives = QDir(out).entryList(
        {QStringLiteral("MarnockApp-%1-*.tar.gz").arg(QStringLiteral(MARNOCK_APP_VERSION))}, QDir::Files);
    QCOMPARE(archives.size(), 1);

    const QString unpacked = work.filePath(QStringLiteral("unpacked"));
    QVERIFY(QDir().mkpath(unpacked));
    const ToolResult untar = runTool(
        QStringLiteral("tar"),
        {QStringLiteral("-xzf"), out + QLatin1Char('/') + archives.first(), QStringLiteral("-C"), unpacked});
    QVERIFY2(untar.exitCode == 0, qPrintable(untar.output));
    image = unpacked + QStringLiteral("/MarnockApp");
    QVERIFY(QFileInfo(image).isDir());

    // The installer runs with a private home and data directory, which keeps the entry out of the
    // desktop of whoever runs the tests. Whether the file really appeared at installedEntry is
    // found out in desktopEntry.
    QProcessEnvironment env = cleanEnvironment(work.filePath(QStringLiteral("installer")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), work.filePath(QStringLiteral("xdg")));
    const ToolResult installed = runTool(image + QStringLiteral("/install-desktop-entry.sh"), {}, env);
    QVERIFY2(installed.exitCode == 0, qPrintable(installed.output));
    installedEntry = work.filePath(QStringLiteral("xdg/applications/MarnockApp.desktop"));
}

// Paths are relative to the image. The second column is the expected state of the executable bit,
// not a minimum: a library that has it set fails like a program that lacks it.
void TestPackaging::imageContents_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");

    QTest::newRow("service") << "MarnockApp" << true;
    QTest::newRow("command-line analyzer") << "fta-analyze" << true;
    QTest::newRow("entry installer") << "install-desktop-entry.sh" << true;
    QTest::newRow("qt.conf") << "qt.conf" << false;
    QTest::newRow("desktop entry") << "MarnockApp.desktop" << false;
    QTest::newRow("icon") << "MarnockApp.png" << false;
    for (const char *library : {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6",
                                "libQt6Network.so.6", "libQt6DBus.so.6", "libQt6XcbQpa.so.6", "libbdd.so.0"})
        QTest::newRow(library) << QStringLiteral("lib/") + QString::fromLatin1(library) << false;
    for (const char *plugin : {"platforms/libqxcb.so", "platforms/libqoffscreen.so",
                               "imageformats/libqico.so", "tls/libqopensslbackend.so",
                               "tls/libqcertonlybackend.so", "xcbglintegrations/libqxcb-glx-integration.so",
                               "platforminputcontexts/libcomposeplatforminputcontextplugin.so"})
        QTest::newRow(plugin) << QStringLiteral("plugins/") + QString::fromLatin1(plugin) << false;
}

void TestPackaging::imageContents()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(image + QLatin1Char('/') + path);
    QVERIFY2(file.isFile(), qPrintable(file.filePath()));
    QCOMPARE(file.isExecutable(), executable);
}

void TestPackaging::noBaseLibraryShipped()
{
    // The host's own copies of these must be the ones loaded, so a bundled one would only get in the way.
    const QStringList shipped = QDir(image + QStringLiteral("/lib")).entryList(QDir::Files);
    // A missing or empty lib directory would let the loop below pass without a single check.
    QVERIFY(!shipped.isEmpty());
    for (const QString &name : shipped)
        QVERIFY2(!isBaseLibrary(name), qPrintable(name));
}

// Looks at direct dependencies only, which is enough: each shipped library is in the list itself,
// so whatever it needs in turn is checked when its own entry comes up. A chain stops at a base
// library, whose dependencies are left to the host.
void TestPackaging::everyNeededLibraryShipped()
{
    // Covers the plug-ins a run on this machine never loads (GL integrations, other platforms) too.
    QStringList objects = {image + QStringLiteral("/MarnockApp"), image + QStringLiteral("/fta-analyze")};
    for (const QString &name : QDir(image + QStringLiteral("/lib")).entryList(QDir::Files))
        objects << image + QStringLiteral("/lib/") + name;
    // The plug-ins lie one level down, in directories such as platforms and tls, hence the search
    // through subdirectories.
    QDirIterator plugins(image + QStringLiteral("/plugins"), {QStringLiteral("*.so")}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (plugins.hasNext())
        objects << plugins.next();

    for (const QString &object : std::as_const(objects)) {
        const ToolResult needed
            = runTool(QStringLiteral("patchelf"), {QStringLiteral("--print-needed"), object});
        // A missing patchelf gives -1 and fails the test; it is not skipped.
        QVERIFY2(needed.exitCode == 0, qPrintable(object + QLatin1Char(' ') + needed.output));
        for (const QString &name : needed.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QVERIFY2(isBaseLibrary(name) || QFile::exists(image + QStringLiteral("/lib/") + name),
                     qPrintable(object + QStringLiteral(" needs ") + name));
        }
    }
}

void TestPackaging::iconMatchesLogo()
{
    const QImage icon(image + QStringLiteral("/MarnockApp.png"));
    const QImage logo(QStringLiteral(LOGO_ICO_PATH));
    // Two images that failed to load are both null and would compare equal, so each is checked
    // first.
    QVERIFY(!icon.isNull());
    QVERIFY(!logo.isNull());
    // QImage's comparison takes the pixel format into account, and the PNG and ICO readers may
    // choose different ones. One common format leaves the picture itself to be compared.
    QCOMPARE(icon.convertToFormat(QImage::Format_ARGB32), logo.convertToFormat(QImage::Format_ARGB32));
}

// imageDir is the directory the entry's Exec and Icon must point into. For the first two rows it
// need not exist on this machine; the installed entry must have been rewritten to the place where
// the image was unpacked.
void TestPackaging::desktopEntry_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("imageDir");

    QTest::newRow("source tree") << kPackagingDir + QStringLiteral("/MarnockApp.desktop") << kInstalledImage;
    QTest::newRow("image") << image + QStringLiteral("/MarnockApp.desktop") << kInstalledImage;
    QTest::newRow("installed for the user") << installedEntry << image;
}

void TestPackaging::desktopEntry()
{
    QFETCH(QString, file);
    QFETCH(QString, imageDir);

    if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
        return skipOrFail(
            QStringLiteral("desktop-file-validate (Debian: desktop-file-utils) is not installed"));
    const ToolResult validated = runTool(QStringLiteral("desktop-file-validate"), {file});
    // The validator can print warnings and still exit with 0, so its output has to be empty as
    // well.
    QVERIFY2(validated.exitCode == 0 && validated.output.isEmpty(), qPrintable(validated.output));

    const QHash<QString, QString> entry = readDesktopEntry(file);
    QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
    QCOMPARE(entry.value(QStringLiteral("Name")), QStringLiteral("MarnockApp"));
    QCOMPARE(entry.value(QStringLiteral("Categories")), QStringLiteral("Development;"));
    QString exec = entry.value(QStringLiteral("Exec"));
    // The desktop entry format allows a quoted program path, so one surrounding pair of quotes is
    // removed before comparing: from the six characters of "/a/b" with its quotes, mid(1, 4)
    // leaves /a/b.
    if (exec.startsWith(QLatin1Char('"')) && exec.endsWith(QLatin1Char('"')))
        exec = exec.mid(1, exec.size() - 2);
    QCOMPARE(exec, imageDir + QStringLiteral("/MarnockApp"));
    QCOMPARE(entry.value(QStringLiteral("Icon")), imageDir + QStringLiteral("/MarnockApp.png"));
    // Both name files of the image, wherever it is.
    QVERIFY(QFileInfo(image + exec.mid(imageDir.size())).isExecutable());
    // Swaps the expected directory for the real one: /opt/MarnockApp/MarnockApp.png loses the 15
    // characters of /opt/MarnockApp, and the remaining /MarnockApp.png is looked up in the
    // unpacked image.
    QVERIFY(QFileInfo::exists(image + entry.value(QStringLiteral("Icon")).mid(imageDir.size())));
}

void TestPackaging::packagedService_data()
{
    QTest::addColumn<QString>("platformPlugin");
    QTest::addColumn<bool>("onDisplay");
    QTest::addColumn<bool>("hostCopiesHidden");
    QTest::addColumn<bool>("libraryPathAtHost");

    // The rows vary where a library could wrongly come from. Pointing LD_LIBRARY_PATH at the
    // host's Qt tests the order of the search, while mounting it away tests that nothing depends
    // on it being there.
    QTest::newRow("offscreen") << "libqoffscreen.so" << false << false << false;
    QTest::newRow("offscreen, LD_LIBRARY_PATH at the host's Qt")
        << "libqoffscreen.so" << false << false << true;
    QTest::newRow("offscreen, host's Qt mounted away") << "libqoffscreen.so" << false << true << false;
    QTest::newRow("xcb on Xvfb") << "libqxcb.so" << true << false << false;
}

// Starts the packaged service, has it answer two requests, then reads from /proc which libraries
// it really loaded and where from, and finally stops it. The answers show that it works; the
// mappings show that it does not work merely thanks to the host's Qt.
void TestPackaging::packagedService()
{
    QFETCH(QString, platformPlugin);
    QFETCH(bool, onDisplay);
    QFETCH(bool, hostCopiesHidden);
    QFETCH(bool, libraryPathAtHost);

    if (onDisplay && display.display().isEmpty())
        return skipOrFail(display.problem());
    const QString hostLibDir = QLibraryInfo::path(QLibraryInfo::LibrariesPath);
    const QString hostPluginDir = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    // Declared before the service run, as hiding is too, so that both are destroyed after it: the
    // directories and the mount list stay valid as long as the child may use them.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QProcessEnvironment env = cleanEnvironment(root.path(), onDisplay ? display.display() : QString());
    if (libraryPathAtHost)
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), hostLibDir);

    const QString program = image + QStringLiteral("/MarnockApp");
    std::unique_ptr<HostHiding> hiding;
    if (hostCopiesHidden) {
        hiding = std::make_unique<HostHiding>(work.path(), image + QStringLiteral("/lib"));
        // Mount namespaces need privileges a container may withhold; the other rows still run there.
        ServiceRun probe(QStringLiteral("/bin/true"), env, hidingSetup(hiding.get()));
        // The probe goes through the same setup as the service but then runs /bin/true, so its
        // exit code is either 0 or the one from enter(). That separates a machine without
        // namespaces from a service that fails to start.
        QVERIFY(probe.process.waitForFinished(10000));
        if (probe.process.exitCode() == HostHiding::kNoNamespace)
            QSKIP("this machine grants no private mount namespace");
        QCOMPARE(probe.process.exitCode(), 0);
    }

    ServiceRun run(program, env, hidingSetup(hiding.get()));
    const int port = run.waitForPort();
    QVERIFY2(port > 0, qPrintable(run.log()));

    const QByteArray health = exchange(quint16(port), getRequest("/api/health")).value_or(QByteArray());
    QVERIFY2(health.startsWith("HTTP/1.1 200"), health.constData());
    QCOMPARE(splitResponse(health).envelope[QStringLiteral("data")][QStringLiteral("version")].toString(),
             QStringLiteral(MARNOCK_APP_VERSION));
    const QByteArray analysis
        = exchange(quint16(port), analyzeRequestFrom("http://localhost:8173")).value_or(QByteArray());
    QVERIFY2(analysis.startsWith("HTTP/1.1 200"), analysis.constData());
    // The tree at TREE_PATH has two minimal cut sets; if that file is changed, this number has to
    // follow.
    QCOMPARE(splitResponse(analysis)
                 .envelope[QStringLiteral("data")][QStringLiteral("minimalCutSets")]
                 .toArray()
                 .size(),
             2);

    // The update check at start-up loads the TLS back end, possibly only after the first answers.
    const QString tlsBackend = image + QStringLiteral("/plugins/tls/libqopensslbackend.so");
    QTRY_VERIFY_WITH_TIMEOUT(mappedLibraries(run.process.processId()).contains(tlsBackend), 10000);

    // Taken anew after the wait, so that it includes the TLS back end. The kernel reports the
    // mapped file itself and not a link to it, so the names expected below must be real files in
    // the image under exactly these names.
    const QSet<QString> mapped = mappedLibraries(run.process.processId());
    for (const QString &expected :
         {QStringLiteral("/plugins/platforms/") + platformPlugin,
          QStringLiteral("/plugins/imageformats/libqico.so"), QStringLiteral("/lib/libQt6Core.so.6"),
          QStringLiteral("/lib/libbdd.so.0")})
        QVERIFY2(mapped.contains(image + expected), qPrintable(expected));
    QSet<QString> fromHost;
    for (const QString &path : mapped) {
        // The slash at the end keeps a neighbouring directory whose name merely begins with the
        // image's from counting as the image.
        if (!path.startsWith(image + QLatin1Char('/')))
            fromHost.insert(path);
    }
    const QSet<QString> allowed = behindBaseLibraries(fromHost);
    bool openSsl = false;
    // A host library is accepted for one of two reasons: its name is on the base list, or a base
    // library in use pulls it in. Qt is ruled out before that, so neither reason can let the
    // host's Qt through.
    for (const QString &path : std::as_const(fromHost)) {
        const QString name = QFileInfo(path).fileName();
        QVERIFY2(!name.startsWith(QLatin1String("libQt6")) && !path.startsWith(hostPluginDir),
                 qPrintable(path + QStringLiteral(" came from the host's Qt")));
        QVERIFY2(isBaseLibrary(name) || allowed.contains(path),
                 qPrintable(path + QStringLiteral(" came from the host instead of the image")));
        // Looked for among the host's libraries only, so an OpenSSL bundled in the image would not
        // satisfy the check below.
        openSsl = openSsl || name.startsWith(QLatin1String("libssl.so"));
    }
    QVERIFY2(openSsl, "the TLS back end found no OpenSSL");

    // The shutdown must be orderly and not just quick: exit code 0, the closing line in the log
    // and the lock file gone. The lock is looked for under tmp because cleanEnvironment points
    // TMPDIR there.
    QVERIFY(run.terminate());
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 0);
    QVERIFY2(run.log().contains(QStringLiteral("HTTP API服务器已停止")), qPrintable(run.log()));
    QVERIFY(!QFile::exists(root.filePath(QStringLiteral("tmp/MarnockApp.lock"))));
}

void TestPackaging::behavesLikeBuiltExecutables()
{
    // Hold 8181 so both runs take the same fallback path. If some other program holds it, they fall back
    // too, unless that program lets go in between.
    QTcpServer blocker;
    // The result is not checked, as a port that is already taken serves the purpose too. The
    // server listens until the end of this function and so spans both runs.
    blocker.listen(QHostAddress::LocalHost, kServerPort);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QProcessEnvironment env = cleanEnvironment(root.path());
    // The runs follow one another: exercise() returns after the first service was told to stop, so
    // the second can use the same private directories and lock file.
    const Transcript built = exercise(QStringLiteral(MARNOCK_APP_PATH), env);
    QVERIFY2(built.problem.isEmpty(), qPrintable(built.problem));
    const Transcript packaged = exercise(image + QStringLiteral("/MarnockApp"), env);
    QVERIFY2(packaged.problem.isEmpty(), qPrintable(packaged.problem));

    // Sizes first, so that the loop cannot index past the end of the packaged answers.
    QCOMPARE(packaged.answers.size(), built.answers.size());
    for (qsizetype i = 0; i < built.answers.size(); ++i)
        QCOMPARE(packaged.answers.at(i), built.answers.at(i));
    QCOMPARE(packaged.log, built.log);

    const QStringList tree = {QStringLiteral(TREE_PATH)};
    const ToolResult builtAnalyzer = runTool(QStringLiteral(FTA_ANALYZE_PATH), tree, env);
    const ToolResult packagedAnalyzer = runTool(image + QStringLiteral("/fta-analyze"), tree, env);
    QCOMPARE(builtAnalyzer.exitCode, 0);
    QCOMPARE(packagedAnalyzer.exitCode, 0);
    // The output holds both streams, so a loader or Qt warning printed by just one of the two
    // analyzers is a difference as well.
    QCOMPARE(packagedAnalyzer.output, builtAnalyzer.output);
}

// Expects a bare file name; with a directory in front the anchored patterns would not match.
bool TestPackaging::isBaseLibrary(const QString &fileName) const
{
    for (const QRegularExpression &pattern : basePatterns) {
        if (pattern.match(fileName).hasMatch())
            return true;
    }
    return false;
}

// What the host's base libraries among these pull in themselves: the host's business, not the image's.
QSet<QString> TestPackaging::behindBaseLibraries(const QSet<QString> &hostLibraries) const
{
    // Takes the path from a line such as "libfoo.so.1 => /usr/lib/libfoo.so.1 (0x...)", up to the
    // next space. Entries reported as "not found" have no slash after the arrow and are left out.
    static const QRegularExpression resolved(QStringLiteral("=> (/\\S+)"));
    QSet<QString> behind;
    for (const QString &library : hostLibraries) {
        if (!isBaseLibrary(QFileInfo(library).fileName()))
            continue;
        const ToolResult ldd = runTool(QStringLiteral("ldd"), {library});
        QRegularExpressionMatchIterator matches = resolved.globalMatch(ldd.output);
        while (matches.hasNext())
            behind.insert(QFileInfo(matches.next().captured(1)).canonicalFilePath());
    }
    return behind;
}

// The test process itself needs no display: QImage works without a GUI application, and only the
// services it starts load a platform plug-in.
QTEST_GUILESS_MAIN(TestPackaging)
#include "tst_packaging.moc"
