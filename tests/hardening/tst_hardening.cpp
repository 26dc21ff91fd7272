// Faults the service must survive: node limit mid-analysis, peers that vanish or stop reading, crowds
// during an analysis, huge header blocks and invalid UTF-8, against a server on its own thread.
#include <cmath>
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "analyzerlimits.h"
#include "buildconfig.h"
#include "faulttreeanalysisservice.h"
#include "faulttreeanalyzer.h"
#include "httpapiserver.h"
#include "httpresponse.h"
#include "longanalysis.h"
#include "rawhttp.h"
#include "routedserver.h"

namespace {

const QString kWebAppOrigin = QStringLiteral(MARNOCK_WEB_APP_ORIGIN);
const QString kTooManyNodes = QStringLiteral("Analysis failed: Too many nodes.");
// Every basic event of a generated tree gets this value, and isPairsAnswer computes the expected
// top probability from the same constant, so the two stay in step when it changes.
constexpr double kEventUnavailability = 0.01;
// Far more than the small trees need, far less than the interleaved tree of 18 pairs (about 2^19 nodes).
constexpr qint64 kSmallNodeLimit = 200000;

// A negative unavailability, the default, means the node carries none: gates get an empty data
// object. Zero is a real value and is written.
QJsonObject node(const QString &id, const char *type, double unavailability = -1)
{
    QJsonObject data;
    if (unavailability >= 0)
        data.insert(QStringLiteral("unavailability"), unavailability);
    return QJsonObject {{QStringLiteral("id"), id},
                        {QStringLiteral("type"), QLatin1String(type)},
                        {QStringLiteral("data"), data}};
}

QJsonObject edge(const QString &source, const QString &target)
{
    return QJsonObject {{QStringLiteral("source"), source}, {QStringLiteral("target"), target}};
}

// Gives names such as A3 and B3. The A name sorts before its B partner, which isPairsAnswer relies
// on when it builds the expected pairs.
QString eventName(char side, int i)
{
    return QLatin1Char(side) + QString::number(i);
}

// OR of `pairs` two-event ANDs {A_i, B_i}: exactly `pairs` minimal cut sets, a linear diagram. With
// `interleaved`, an absorbed AND of every event comes first, so the variables are created as A_0..A_n-1,
// B_0..B_n-1 and the diagram of the same function needs about 2^(pairs+1) nodes.
QByteArray pairsTree(int pairs, bool interleaved = false)
{
    // For 2 interleaved pairs this builds 8 nodes (TOP, ALL and three for each pair) and 11 edges:
    // TOP to ALL, four from ALL to the events, and three for each pair.
    QJsonArray nodes {node(QStringLiteral("TOP"), "or-gate")};
    QJsonArray edges;
    if (interleaved) {
        nodes.append(node(QStringLiteral("ALL"), "and-gate"));
        // ALL holds every event, so its cut set contains {A_0, B_0} and is not minimal. It changes
        // the order of the variables but not the function, which lets isPairsAnswer check both
        // kinds of tree alike.
        edges.append(edge(QStringLiteral("TOP"), QStringLiteral("ALL")));
        // The side must be the outer loop. The other way round, each A_i would stand next to its
        // B_i, the diagram would stay small and the node limit test would never pass its limit.
        for (char side : {'A', 'B'}) {
            for (int i = 0; i < pairs; ++i)
                edges.append(edge(QStringLiteral("ALL"), eventName(side, i)));
        }
    }
    for (int i = 0; i < pairs; ++i) {
        const QString gate = QStringLiteral("G") + QString::number(i);
        nodes.append(node(gate, "and-gate"));
        edges.append(edge(QStringLiteral("TOP"), gate));
        for (char side : {'A', 'B'}) {
            nodes.append(node(eventName(side, i), "basic-event", kEventUnavailability));
            edges.append(edge(gate, eventName(side, i)));
        }
    }
    return QJsonDocument(QJsonObject {{QStringLiteral("nodes"), nodes}, {QStringLiteral("edges"), edges}})
        .toJson(QJsonDocument::Compact);
}

const QByteArray kHealthRequest = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Pairs in the tree whose answer is several megabytes: far more than the sockets buffer between the ends.
constexpr int kBigAnswerPairs = 5000;

const QByteArray &bigAnswerRequest()
{
    // Built on the first call and kept for the life of the process, so the tests that share this
    // large request pay for it once and can hold the reference.
    static const QByteArray request = analyzeRequest(pairsTree(kBigAnswerPairs));
    return request;
}

// The answer of a pairs tree is right: its cut sets are exactly the pairs and the top event has the
// probability 1 - (1 - p^2)^pairs.
bool isPairsAnswer(const QJsonObject &data, int pairs, QString *why)
{
    // Each pair is one string, such as "A0,B0", so the comparison does not depend on the order in
    // which the cut sets are listed.
    QSet<QString> expected;
    for (int i = 0; i < pairs; ++i)
        expected.insert(eventName('A', i) + QLatin1Char(',') + eventName('B', i));
    QSet<QString> found;
    for (const QJsonValue &set : data.value(QStringLiteral("minimalCutSets")).toArray()) {
        QStringList events;
        for (const QJsonValue &event : set.toArray())
            events.append(event.toString());
        // The events of one cut set may come in either order; sorted, B3 and A3 also join to
        // "A3,B3".
        events.sort();
        found.insert(events.join(QLatin1Char(',')));
    }
    // The set alone would hide a cut set listed twice: for 3 pairs, four entries with one repeated
    // still give three distinct strings. The size of the array catches that.
    if (found != expected || data.value(QStringLiteral("minimalCutSets")).toArray().size() != pairs) {
        *why = QStringLiteral("cut sets differ");
        return false;
    }
    // No two pairs share an event, so they fail independently and the formula is exact. For 3
    // pairs, p^2 is 0.0001 and the result is 1 - 0.9999^3, about 0.00029997.
    const double top = 1 - std::pow(1 - kEventUnavailability * kEventUnavailability, pairs);
    for (const QJsonValue &record : data.value(QStringLiteral("eventProbabilities")).toArray()) {
        const QJsonObject object = record.toObject();
        if (object.value(QStringLiteral("eventSn")).toString() != QLatin1String("TOP"))
            continue;
        const double probability = object.value(QStringLiteral("probability")).toDouble();
        // The tolerance is relative because the values are small: for 3 pairs it allows a
        // difference of about 3e-16. A NaN fails the comparison and is reported as a wrong
        // probability.
        if (std::abs(probability - top) <= 1e-12 * top)
            return true;
        *why = QStringLiteral("top probability %1, expected %2").arg(probability).arg(top);
        return false;
    }
    *why = QStringLiteral("no probability for TOP");
    // An answer that lists no record for TOP is a failure, even when its cut sets were right.
    return false;
}

// A peer that sends its request and then never reads: its receive buffer is kept tiny, so the answer
// backs up into the server.
class SilentPeer
{
public:
    // A plain blocking socket is used because a QTcpSocket reads into its own buffer whenever the
    // event loop runs, which would take the answer off the server's hands.
    explicit SilentPeer(quint16 port) : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // The receive buffer has to be set before connect, since the window is negotiated in the
        // handshake. A larger default would swallow more of the answer before the server stalls.
        const int tiny = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection is only remembered here; send() reports it, so a test needs one
        // check for both.
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~SilentPeer() { ::close(fd); }

    // Blocking; the server reads on its own thread meanwhile.
    bool send(const QByteArray &bytes)
    {
        // The kernel may take only part of the bytes in one call, so the loop goes on from what
        // was sent. With empty input the loop is skipped and the result only tells whether the
        // connection was made.
        for (qsizetype sent = 0; sent < bytes.size();) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test process instead of returning an error.
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return connected;
    }

    // Takes the answer at a trickle, `chunk` bytes at a time with a pause between, until the server closes.
    QByteArray receiveSlowly(qsizetype chunk, int pauseMsec)
    {
        QByteArray received;
        QByteArray buffer(chunk, Qt::Uninitialized);
        // Fills a whole chunk before each pause, because one recv may return far less than asked
        // for. The end of the stream and an error both finish the read with the partial chunk
        // added, so the caller has to check that the answer is complete.
        for (;;) {
            qsizetype got = 0;
            while (got < chunk) {
                const ssize_t n = ::recv(fd, buffer.data() + got, size_t(chunk - got), 0);
                if (n <= 0)
                    return received + buffer.left(got);
                got += n;
            }
            received += buffer;
            QThread::msleep(pauseMsec);
        }
    }

private:
    int fd;
    bool connected = false;
};

// The analyzer and the server on a thread of their own, as a separate process would be: the test's
// clients keep running while a test holds the server's thread at a request, or a blocking peer sends.
class ServiceThread
{
public:
    ServiceThread()
    {
        // The thread's event loop has to run before run() can be used: run() posts to context,
        // which lives on that thread, and waits for the result.
        thread.start();
        context = new QObject;
        context->moveToThread(&thread);
        // The three objects are created on the service thread because Qt objects belong to the
        // thread that makes them, and sockets must be used from theirs. run() blocks, so port is
        // set by the time the constructor returns.
        run([this] {
            analyzer = new FaultTreeAnalyzer;
            analysis = new FaultTreeAnalysisService(analyzer);
            server = new RoutedServer(analysis);
            // Port 0 leaves the choice to the system, so the chosen port is read back. If the
            // start fails, port stays 0, which each test checks first.
            if (server->start(0))
                port = quint16(server->port());
        });
    }

    ~ServiceThread()
    {
        // Deleted on their own thread and in the reverse order of creation, since the server was
        // given the service and the service was given the analyzer.
        run([this] {
            delete server;
            delete analysis;
            delete analyzer;
        });
        // The context belongs to the service thread, so that thread deletes it, at the latest as
        // it finishes. wait() must return before the QThread member is destroyed.
        context->deleteLater();
        thread.quit();
        thread.wait();
    }

    // Runs work on the service thread and waits until it is done, so callers may capture locals by
    // reference. It must not be called from the service thread itself, nor while a LogWatch holds
    // that thread at a line: in both cases it would wait forever.
    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
    }

    void setNodeLimit(qint64 nodes)
    {
        run([&] { limitNodes(*analyzer, nodes); });
    }

    void setRequestTimeout(int msec)
    {
        run([&] { server->setRequestTimeout(msec); });
    }

    void setAnswerBytesBound(qint64 bytes)
    {
        run([&] { server->setAnswerBytesBound(bytes); });
    }

    // Connections the server still holds (accepted and not yet deleted).
    int openSockets()
    {
        // Counted on the server's thread, where sockets are added and deleted, so the list cannot
        // change during the walk. A socket that is closed but still waits for its deletion counts
        // too.
        int count = 0;
        run([&] { count = int(server->findChildren<QTcpSocket *>().size()); });
        return count;
    }

    // A connection whose answer is stuck in the server's buffer, the peer taking none of it.
    bool hasStalledAnswer() { return largestQueuedAnswer() > 0; }

    // The most bytes any connection's socket holds for its peer.
    qint64 largestQueuedAnswer()
    {
        qint64 largest = 0;
        run([&] {
            for (QTcpSocket *socket : server->findChildren<QTcpSocket *>())
                largest = qMax(largest, socket->bytesToWrite());
        });
        return largest;
    }

    // Written once, during construction, and only read afterwards, so the tests use it without
    // going through run().
    quint16 port = 0;

private:
    QThread thread;
    QObject *context = nullptr;
    // After construction, these three are touched only by work passed to run(), which keeps every
    // access on the service thread.
    FaultTreeAnalyzer *analyzer = nullptr;
    FaultTreeAnalysisService *analysis = nullptr;
    RoutedServer *server = nullptr;
};

// Left to run to its end, the analysis of longAnalysisTree() fails with this text instead of
// giving an answer. Tests compare it as a prefix.
const QString kLongAnalysisFails = QStringLiteral("分析失败: Analysis failed: Out of memory.");

// The method is part of the prefix, so health checks and preflights are not counted: the number of
// these lines is the number of POST requests the server has taken.
const QByteArray kPostLine = "HTTP请求: \"POST\"";
// Written by the engine's worker between the cut sets and the measures, which have check points.
const QByteArray kCutSetsFoundLine = "找到 ";
const QByteArray kCancelledLine = "Fault tree analysis failed: Analysis cancelled.";
const QByteArray kAnalysisBeganLine = "检测到";

// Watches the log of every thread while it lives: counts lines by how they begin and, when asked, holds
// the thread that writes a given line until released: the engine's worker in the middle of an analysis,
// or the server's thread as it takes an analysis request ("HTTP请求:" comes right before the submit).
class LogWatch
{
public:
    // The instance is set before the handler is installed, because another thread may log at once
    // and handle() uses the pointer. As it is static, only one LogWatch may live at a time.
    LogWatch()
    {
        instance = this;
        previous = qInstallMessageHandler(handle);
    }
    ~LogWatch()
    {
        // A thread still held has to go on first: it waits on a semaphore that is about to be
        // destroyed. The handler is then removed before the pointer it uses is cleared.
        release();
        qInstallMessageHandler(previous);
        instance = nullptr;
    }

    // The next line that begins with `prefix` holds the thread that writes it.
    void holdAt(const QByteArray &prefix)
    {
        // Arm this before sending the request that causes the line, or the line may pass unseen.
        // Only one prefix is kept: a second call replaces one that has not matched yet.
        QMutexLocker locker(&mutex);
        holdPrefix = QString::fromUtf8(prefix);
    }

    bool waitHeld()
    {
        // Polls with tryAcquire instead of blocking, so the event loop of the test keeps running
        // and its clients can go on sending the request that leads to the held line. held records
        // that a thread now waits for release().
        held = QTest::qWaitFor([this] { return entered.tryAcquire(); }, 30000);
        return held;
    }

    void release()
    {
        // Releases only when waitHeld() has seen a thread stop. A permit given without one would
        // stay in the semaphore and let the next held thread run straight through. A second call
        // does nothing.
        if (held)
            open.release();
        held = false;
    }

    int count(const QByteArray &prefix)
    {
        // The prefixes are UTF-8 bytes while log lines are UTF-16, so the prefix is decoded before
        // the comparison. The lock is needed because other threads append while this counts.
        const QString text = QString::fromUtf8(prefix);
        QMutexLocker locker(&mutex);
        return int(std::count_if(lines.cbegin(), lines.cend(),
                                 [&](const QString &line) { return line.startsWith(text); }));
    }

    bool waitCount(const QByteArray &prefix, int atLeast)
    {
        // The count runs from the construction of the watch, so a test that has sent two POST
        // requests waits for 2, not for one more line.
        return QTest::qWaitFor([&] { return count(prefix) >= atLeast; }, 30000);
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The line goes to the previous handler first, so it appears in the test output before its
        // thread is stopped.
        instance->previous(type, context, message);
        instance->onMessage(message);
    }

    void onMessage(const QString &message)
    {
        // The decision is made under the lock but the wait happens outside it. Waiting with the
        // mutex held would block every other thread that logs, and also count() on the test's
        // thread, so release() would never be reached.
        bool hold = false;
        {
            QMutexLocker locker(&mutex);
            lines.append(message);
            if (!holdPrefix.isEmpty() && message.startsWith(holdPrefix)) {
                // Cleared at the first match, so exactly one line stops a thread. Later analyses
                // write the same line and run on.
                holdPrefix.clear();
                hold = true;
            }
        }
        if (hold) {
            // The first semaphore tells waitHeld() that the thread has arrived; the second keeps
            // it here until release().
            entered.release();
            open.acquire();
        }
    }

    static inline LogWatch *instance = nullptr;
    QtMessageHandler previous = nullptr;
    QMutex mutex;
    QStringList lines;
    QString holdPrefix;
    // Both semaphores start empty: entered goes from the held thread to the test, open from the
    // test to the held thread.
    QSemaphore entered {0};
    QSemaphore open {0};
    bool held = false;
};

// The whole answer a fresh analyzer gives for `tree` over HTTP.
QByteArray freshAnswerBody(const QByteArray &tree)
{
    // A new analyzer has no earlier analysis behind it, so its text, wrapped in the same success
    // envelope, is the reference for a byte by byte comparison with an HTTP body. A failed
    // analysis gives an empty array, which the caller has to check.
    FaultTreeAnalyzer fresh;
    const AnalysisText text = fresh.analyzeToJson(tree, 1);
    return text.ok ? Http::successEnvelopeText(text.json) : QByteArray();
}

// After a fault the server still answers a health check and an analysis correctly.
bool keepsServing(quint16 port, QString *why)
{
    // The health check comes first to tell a stuck server from a broken analysis: the second
    // request also needs the engine. why is set only when the result is false.
    const Response health = exchangeResponse(port, kHealthRequest);
    if (health.status != 200 || !health.wellFormed) {
        *why = QStringLiteral("health check got status %1").arg(health.status);
        return false;
    }
    const Response analysis = exchangeResponse(port, analyzeRequest(pairsTree(3)));
    if (analysis.status != 200 || !analysis.wellFormed) {
        *why = QStringLiteral("analysis got status %1").arg(analysis.status);
        return false;
    }
    return isPairsAnswer(analysis.envelope.value(QStringLiteral("data")).toObject(), 3, why);
}

} // namespace

class TestHardening : public QObject
{
    Q_OBJECT

private slots:
    void nodeLimitMidAnalysis_data();
    void nodeLimitMidAnalysis();
    void peerGoesAway_data();
    void peerGoesAway();
    void peerNeverReads_data();
    void peerNeverReads();
    void answersHeldForSlowReadersAreBounded();
    void crowdDuringAnalysis();
    void hugeHeaderCount_data();
    void hugeHeaderCount();
    void invalidUtf8_data();
    void invalidUtf8();
    void modelsPastTheLimits_data();
    void modelsPastTheLimits();

    void answersDuringAnalysis_data();
    void answersDuringAnalysis();
    void analysesInArrivalOrder();
    void peerLeavesItsAnalysis_data();
    void peerLeavesItsAnalysis();
};

void TestHardening::nodeLimitMidAnalysis_data()
{
    QTest::addColumn<bool>("overHttp");
    QTest::newRow("analyzer") << false;
    QTest::newRow("http") << true;
}

void TestHardening::nodeLimitMidAnalysis()
{
    QFETCH(bool, overHttp);
    constexpr int kPairs = 18;
    const QByteArray big = pairsTree(kPairs, true);
    const QByteArray small = pairsTree(3, true);

    ServiceThread service;
    QVERIFY(service.port != 0);
    std::unique_ptr<FaultTreeAnalyzer> direct;
    if (!overHttp)
        direct = std::make_unique<FaultTreeAnalyzer>();

    // Either way: ok with the data object, or the error text as the analyzer words it.
    const auto analyze = [&](const QByteArray &tree, QJsonObject *data, QString *error) {
        if (direct) {
            const QVariantMap result = direct->analyze(QString::fromUtf8(tree));
            *error = result.value(QStringLiteral("error")).toString();
            *data = QJsonObject::fromVariantMap(result);
            return error->isEmpty();
        }
        const Response response = exchangeResponse(service.port, analyzeRequest(tree));
        if (!response.wellFormed)
            return false;
        *data = response.envelope.value(QStringLiteral("data")).toObject();
        const QString message = response.envelope.value(QStringLiteral("message")).toString();
        *error = response.status == 200 ? QString() : message;
        if (response.status == 500 && message.startsWith(QStringLiteral("分析失败: ")))
            *error = message.mid(6);
        return response.status == 200;
    };

    QJsonObject data;
    QString error;
    QString why;
    // The limit belongs to the analyzer that runs the analysis.
    const auto setNodeLimit = [&](qint64 nodes) {
        if (direct)
            limitNodes(*direct, nodes);
        else
            service.setNodeLimit(nodes);
    };
    setNodeLimit(kSmallNodeLimit);
    QVERIFY2(analyze(small, &data, &error), qPrintable(error));
    QVERIFY2(isPairsAnswer(data, 3, &why), qPrintable(why));

    QVERIFY(!analyze(big, &data, &error));
    QCOMPARE(error, kTooManyNodes);

    // The failed analysis leaves nothing behind: the limit still holds for what fits under it...
    QVERIFY2(analyze(small, &data, &error), qPrintable(error));
    QVERIFY2(isPairsAnswer(data, 3, &why), qPrintable(why));
    QVERIFY(!analyze(big, &data, &error));
    QCOMPARE(error, kTooManyNodes);

    // ...and with the default limit back the same tree is answered in full.
    setNodeLimit(0);
    QVERIFY2(analyze(big, &data, &error), qPrintable(error));
    QVERIFY2(isPairsAnswer(data, kPairs, &why), qPrintable(why));
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));
}

void TestHardening::peerGoesAway_data()
{
    // graceful matters only when the peer leaves during the answer; with beforeAnswer set the test
    // always aborts.
    QTest::addColumn<bool>("beforeAnswer");
    QTest::addColumn<bool>("graceful");
    QTest::newRow("aborts after a few bytes of the answer") << false << false;
    QTest::newRow("closes after a few bytes of the answer") << false << true;
    QTest::newRow("aborts while the analysis runs") << true << false;
}

void TestHardening::peerGoesAway()
{
    QFETCH(bool, beforeAnswer);
    QFETCH(bool, graceful);
    LogWatch log;
    ServiceThread service;
    QVERIFY(service.port != 0);

    {
        Client client(service.port);
        if (beforeAnswer)
            log.holdAt(kPostLine);
        client.send(bigAnswerRequest());
        if (beforeAnswer) {
            // The server's thread is now stopped at the POST line, so the abort happens behind its
            // back and it learns of the lost peer only after release(). Calling openSockets()
            // before that would hang.
            QVERIFY(log.waitHeld());
            client.socket.abort();
            log.release();
        } else {
            QVERIFY(QTest::qWaitFor([&] { return client.received.size() >= 16 || client.closed; }, 30000));
            QVERIFY(client.received.startsWith("HTTP/1.1 200 OK\r\n"));
            // Still open means that the answer is not finished: it is far larger than the socket
            // buffers, so the peer leaves in the middle of the transfer.
            QVERIFY(!client.closed);
            if (graceful)
                client.socket.close();
            else
                client.socket.abort();
        }
    }

    QTRY_COMPARE_WITH_TIMEOUT(service.openSockets(), 0, 30000);
    QString why;
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));
}

void TestHardening::peerNeverReads_data()
{
    QTest::addColumn<bool>("trickles");
    QTest::newRow("never reads") << false;
    QTest::newRow("reads slowly but steadily") << true;
}

void TestHardening::peerNeverReads()
{
    QFETCH(bool, trickles);
    ServiceThread service;
    QVERIFY(service.port != 0);
    service.setRequestTimeout(1000);

    SilentPeer peer(service.port);
    QVERIFY(peer.send(bigAnswerRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(service.hasStalledAnswer(), 30000);
    // The socket holds only a little ahead of the peer (less than two steps of a megabyte), not a second
    // copy of the whole answer.
    QVERIFY(service.largestQueuedAnswer() <= 2 * 1024 * 1024);

    // Others are served meanwhile.
    QString why;
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));

    if (trickles) {
        // Each pause is shorter than the timeout, the whole transfer far longer: progress keeps it alive.
        const Response response = splitResponse(peer.receiveSlowly(1 << 20, 250));
        QCOMPARE(response.status, 200);
        QVERIFY(response.wellFormed);
        QVERIFY2(
            isPairsAnswer(response.envelope.value(QStringLiteral("data")).toObject(), kBigAnswerPairs, &why),
            qPrintable(why));
    }
    // A peer that takes no byte of its answer for the request timeout is dropped, with the answer it held.
    QTRY_COMPARE_WITH_TIMEOUT(service.openSockets(), 0, 30000);
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));
}

void TestHardening::answersHeldForSlowReadersAreBounded()
{
    // Past the bound on the answers held for slow readers, a further analysis waits in the server while
    // health does not; once the reader takes its answer, whole, the analysis that waited is answered.
    ServiceThread service;
    QVERIFY(service.port != 0);
    service.setAnswerBytesBound(1);
    SilentPeer peer(service.port);
    QVERIFY(peer.send(bigAnswerRequest()));
    QTRY_VERIFY_WITH_TIMEOUT(service.hasStalledAnswer(), 30000);

    Client next(service.port);
    next.send(analyzeRequest(pairsTree(3)));
    QCOMPARE(exchangeResponse(service.port, kHealthRequest).status, 200);
    QTest::qWait(300);
    QVERIFY2(next.received.isEmpty(), "an analysis was answered past the bound");

    const Response big = splitResponse(peer.receiveSlowly(1 << 16, 0));
    QCOMPARE(big.status, 200);
    QVERIFY(big.wellFormed);
    QString why;
    QVERIFY2(isPairsAnswer(big.envelope.value(QStringLiteral("data")).toObject(), kBigAnswerPairs, &why),
             qPrintable(why));
    QVERIFY(next.waitClosed());
    const Response small = splitResponse(next.received);
    QCOMPARE(small.status, 200);
    QVERIFY2(isPairsAnswer(small.envelope.value(QStringLiteral("data")).toObject(), 3, &why),
             qPrintable(why));
}

void TestHardening::crowdDuringAnalysis()
{
    constexpr int kCrowd = 50;
    // Interleaved, 17 pairs need about 2^18 = 262,144 nodes, so the analysis ahead of the crowd is
    // real work.
    constexpr int kPairs = 17;
    LogWatch log;
    ServiceThread service;
    QVERIFY(service.port != 0);

    Client slow(service.port);
    log.holdAt(kPostLine);
    slow.send(analyzeRequest(pairsTree(kPairs, true)));
    QVERIFY(log.waitHeld());

    // While the server's thread is held at the analysis request, the crowd connects and sends: the
    // operating system queues the connections, nobody is answered yet.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kCrowd; ++i) {
        clients.push_back(std::make_unique<Client>(service.port));
        // Even clients ask for health, odd ones for trees of 1 to 5 pairs: client 7 sends 1 + 7 %
        // 5 = 3 pairs. The check at the end repeats this formula, so the two have to change
        // together.
        clients.back()->send(i % 2 == 0 ? kHealthRequest : analyzeRequest(pairsTree(1 + i % 5)));
    }
    for (const auto &client : clients) {
        QCOMPARE(client->socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(client->received, QByteArray());
    }
    log.release();

    QVERIFY(slow.waitClosed());
    const Response slowAnswer = splitResponse(slow.received);
    QCOMPARE(slowAnswer.status, 200);
    QString why;
    QVERIFY2(isPairsAnswer(slowAnswer.envelope.value(QStringLiteral("data")).toObject(), kPairs, &why),
             qPrintable(why));
    for (int i = 0; i < kCrowd; ++i) {
        QVERIFY2(clients[i]->waitClosed(), qPrintable(QString::number(i)));
        const Response response = splitResponse(clients[i]->received);
        QCOMPARE(response.status, 200);
        QVERIFY(response.wellFormed);
        if (i % 2 == 1) {
            QVERIFY2(
                isPairsAnswer(response.envelope.value(QStringLiteral("data")).toObject(), 1 + i % 5, &why),
                qPrintable(why));
        }
    }
}

void TestHardening::hugeHeaderCount_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    // 10,000 lines of 6 bytes: 60,000 bytes, inside the 64 KiB header cap.
    QByteArray many;
    for (int i = 0; i < 10000; ++i)
        many += "X: " + QByteArray::number(i % 10) + "\r\n";
    // 12,000 lines of 6 bytes make 72,000 bytes, above the cap of 65,536.
    QByteArray tooMany;
    for (int i = 0; i < 12000; ++i)
        tooMany += "X: " + QByteArray::number(i % 10) + "\r\n";

    const QByteArray get = "GET /api/health HTTP/1.1\r\n";
    QTest::newRow("10000 lines, health") << get + many + "\r\n" << 200 << QStringLiteral("Success");
    QTest::newRow("10000 lines, then the length of an analysis")
        << analyzeRequest(pairsTree(2), many) << 200 << QStringLiteral("Success");
    // The Origin header comes after all the others, so the refusal shows that the last line is
    // still read.
    QTest::newRow("10000 lines, then a foreign origin")
        << get + many + "Origin: https://elsewhere.example\r\n\r\n"
        << 403 << QStringLiteral("请求来源不被允许");
    QTest::newRow("12000 lines, beyond the cap") << get + tooMany + "\r\n"
                                                 << 400 << QStringLiteral("请求头无效");
    // The blank line that ends the headers never arrives, so the server has to refuse by size
    // alone instead of waiting for the rest.
    QTest::newRow("12000 lines, beyond the cap, no terminator")
        << get + tooMany << 400 << QStringLiteral("请求头无效");
}

void TestHardening::hugeHeaderCount()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, message);
    ServiceThread service;
    QVERIFY(service.port != 0);

    const Response response = exchangeResponse(service.port, request);
    QCOMPARE(response.status, status);
    QVERIFY(response.wellFormed);
    QCOMPARE(response.envelope.value(QStringLiteral("message")).toString(), message);
    QString why;
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));
}

void TestHardening::invalidUtf8_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("allowOrigin");

    const QString notFound = QStringLiteral("接口不存在");
    const QString parseFailed = QStringLiteral("分析失败: Analysis failed: JSON parsing failed: ");
    // The marker stands in both the name and the description, and replace() changes both. The
    // offset of its first use is also where the cut in one of the rows is measured.
    const QByteArray oneEvent = R"({"nodes": [{"id": "T", "type": "or-gate"},
        {"id": "E", "type": "basic-event", "data": {"eventSn": "@SN@", "eventDescription": "@SN@",
        "unavailability": 0.5}}], "edges": [{"source": "T", "target": "E"}]})";

    QTest::newRow("raw bytes in the path")
        << QByteArray("GET /api/health\xff\xfe HTTP/1.1\r\n\r\n") << 404 << notFound << kWebAppOrigin;
    // The byte c3 begins a two-byte character, but 28 cannot continue it. The path before the
    // query is intact, so the request is still routed to the health check.
    QTest::newRow("raw bytes in the query") << QByteArray("GET /api/health?x=\xc3\x28 HTTP/1.1\r\n\r\n")
                                            << 200 << QStringLiteral("Success") << kWebAppOrigin;
    QTest::newRow("percent-encoded invalid sequence")
        << QByteArray("GET /api/health%FF HTTP/1.1\r\n\r\n") << 404 << notFound << kWebAppOrigin;
    // C0 AF is an overlong form of a slash. A lenient decoder would turn this into the health path
    // and answer 200; the 404 shows that it is not taken for a slash.
    QTest::newRow("percent-encoded overlong slash")
        << QByteArray("GET /api%C0%AFhealth HTTP/1.1\r\n\r\n") << 404 << notFound << kWebAppOrigin;
    QTest::newRow("raw bytes in the method")
        << QByteArray("G\x80T /api/health HTTP/1.1\r\n\r\n") << 404 << notFound << kWebAppOrigin;
    // The origin begins with the allowed one, so a comparison by prefix would accept it. The
    // refusal still names the web app's own origin in its header.
    QTest::newRow("raw bytes after an allowed origin")
        << QByteArray("GET /api/health HTTP/1.1\r\nOrigin: " + kWebAppOrigin.toUtf8()
                      + "\xed\xa0\x80\r\n\r\n")
        << 403 << QStringLiteral("请求来源不被允许") << kWebAppOrigin;
    QTest::newRow("raw bytes as the body")
        << analyzeRequest("\xff\xfe\xfd") << 500 << parseFailed << kWebAppOrigin;
    QTest::newRow("raw bytes between JSON tokens")
        << analyzeRequest("{\"nodes\": \xc0\x80[]}") << 500 << parseFailed << kWebAppOrigin;
    // The replacement is one character of three bytes, and the cut keeps two of them. The first
    // marker starts at the same offset before and after the replacement, so the index from the
    // template is valid here.
    QTest::newRow("length ends inside a character") << analyzeRequest(
        QByteArray(oneEvent).replace("@SN@", "\xe4\xb8\xad").left(oneEvent.indexOf("@SN@") + 2))
                                                    << 500 << parseFailed << kWebAppOrigin;
    // The name starts with a plain E, the only part that invalidUtf8() checks, since the bytes
    // after it cannot be kept as they are in valid UTF-8.
    QTest::newRow("raw bytes inside event names")
        << analyzeRequest(QByteArray(oneEvent).replace("@SN@", "E\xff\xc3\x28\xed\xa0\x80")) << 200
        << QStringLiteral("Success") << kWebAppOrigin;
    // The doubled backslashes put JSON escapes in the body, so its bytes are pure ASCII and the
    // surrogates appear only when the JSON is parsed. The first two escapes form a pair; the last
    // has no partner.
    QTest::newRow("escaped lone surrogates in event names")
        << analyzeRequest(QByteArray(oneEvent).replace("@SN@", "E\\ud800\\udfff\\udc00")) << 200
        << QStringLiteral("Success") << kWebAppOrigin;
}

void TestHardening::invalidUtf8()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QString, allowOrigin);
    ServiceThread service;
    QVERIFY(service.port != 0);

    const Response response = exchangeResponse(service.port, request);
    QCOMPARE(response.status, status);
    QVERIFY2(response.wellFormed, response.body.left(2000).constData());
    // The line breaks on both sides make this match the complete header line, not a longer value
    // that merely begins with the allowed origin.
    QVERIFY(response.head.contains("\r\nAccess-Control-Allow-Origin: " + allowOrigin.toUtf8() + "\r\n"));
    const QString text = response.envelope.value(QStringLiteral("message")).toString();
    // Compared by prefix because a parse failure goes on with the parser's own detail after the
    // common text.
    QVERIFY2(text.startsWith(message), qPrintable(text));
    if (status == 200 && request.startsWith("POST")) {
        // The one event is listed under a name whatever its bytes were; the answer is still well-formed.
        const QJsonArray sets = response.envelope.value(QStringLiteral("data"))
                                    .toObject()
                                    .value(QStringLiteral("minimalCutSets"))
                                    .toArray();
        // The tree is an OR gate over a single event, so exactly one cut set with one name is
        // expected.
        QCOMPARE(sets.size(), 1);
        QVERIFY(sets.at(0).toArray().at(0).toString().startsWith(QLatin1Char('E')));
    }
    QString why;
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));
}

void TestHardening::modelsPastTheLimits_data()
{
    QTest::addColumn<QByteArray>("model");
    QTest::addColumn<QString>("message");

    QByteArray many = "<opsa-mef>";
    for (int i = 0; i < 1000000; ++i)
        many += "<a/>";
    QTest::newRow("a million elements and one")
        << many + "</opsa-mef>" << QStringLiteral("more than 1000000 elements");
    QTest::newRow("nested 100000 deep") << "<opsa-mef>" + QByteArray(100000 * 3, 'x').replace("xxx", "<a>")
                                        << QStringLiteral("elements nested deeper than 256");
    QByteArray expansion = "<?xml version=\"1.0\"?>\n<!DOCTYPE m [<!ENTITY a \"";
    expansion += QByteArray(1000, 'a') + "\">";
    for (int level = 1; level <= 9; ++level)
        expansion += "<!ENTITY " + QByteArray(1, char('a' + level)) + " \""
            + QByteArray(10, '&').replace("&", "&" + QByteArray(1, char('a' + level - 1)) + ";") + "\">";
    QTest::newRow("entities that expand to terabytes")
        << expansion + "]>\n<opsa-mef>&j;</opsa-mef>"
        << QStringLiteral("a document type declaration (DTD) is not accepted");
    QTest::newRow("a label past its length") << "<opsa-mef><label>" + QByteArray(70000, 'x')
            + "</label></opsa-mef>" << QStringLiteral("text longer than 65536 characters");
    // Refused before the XML reader, which would hold the text whole, two bytes a character.
    QTest::newRow("a label of a hundred megabytes")
        << "<opsa-mef><label>" + QByteArray(100 * 1024 * 1024, 'x') + "</label></opsa-mef>"
        << QStringLiteral("text of more than 1048576 bytes between two tags");
    QTest::newRow("a hundred megabytes of blanks")
        << QByteArray(100 * 1024 * 1024, ' ')
        << QStringLiteral("text of more than 1048576 bytes between two tags");
}

void TestHardening::modelsPastTheLimits()
{
    // Refused with the limit they pass, in bounded memory, and the service goes on serving meanwhile and
    // after.
    QFETCH(QByteArray, model);
    QFETCH(QString, message);
    ServiceThread service;
    QVERIFY(service.port != 0);
    Client import(service.port);
    QVERIFY(import.waitConnected());
    import.send("POST /api/import HTTP/1.1\r\nContent-Length: " + QByteArray::number(model.size())
                + "\r\n\r\n" + model);
    // Sent without waiting for the import to finish, so a server busy with a large model must
    // still answer it.
    const Response health = exchangeResponse(service.port, kHealthRequest);
    QCOMPARE(health.status, 200);
    QVERIFY(import.waitClosed(120000));
    const Response response = splitResponse(import.received);
    QCOMPARE(response.status, 400);
    QVERIFY2(response.wellFormed, response.body.left(2000).constData());
    const QString text = response.envelope.value(QStringLiteral("message")).toString();
    // The line number after the common start differs from model to model and is not compared; only
    // the limit named at the end is.
    QVERIFY2(text.startsWith(QLatin1String("Invalid model: line ")) && text.endsWith(message),
             qPrintable(text));
    QString why;
    QVERIFY2(keepsServing(service.port, &why), qPrintable(why));
}

void TestHardening::answersDuringAnalysis_data()
{
    QTest::addColumn<bool>("held");
    QTest::newRow("engine held at a check point") << true;
    QTest::newRow("analysis of several seconds") << false;
}

void TestHardening::answersDuringAnalysis()
{
    QFETCH(bool, held);
    ServiceThread service;
    QVERIFY(service.port != 0);
    // Declared after the service, so on an early return the watch is destroyed first and frees a
    // held thread before the service's destructor waits for its own.
    LogWatch log;

    // This line is written by the engine's worker, so the server's thread stays free to answer. A
    // hold at kPostLine would stop the server itself and every check below would time out.
    if (held)
        log.holdAt(kCutSetsFoundLine);
    Client analysis(service.port);
    analysis.send(held ? bigAnswerRequest() : analyzeRequest(longAnalysisTree()));
    if (held)
        QVERIFY(log.waitHeld());
    else
        QVERIFY(log.waitCount(kPostLine, 1));

    // Health, a preflight and a refusal are each answered at once, however long the analysis takes.
    const QList<QByteArray> requests {
        kHealthRequest,
        "OPTIONS /api/analyze HTTP/1.1\r\nOrigin: http://localhost:8173\r\n\r\n",
        "GET /api/nothing HTTP/1.1\r\n\r\n",
    };
    for (int round = 0; round < 3; ++round) {
        for (const QByteArray &request : requests) {
            QElapsedTimer timer;
            timer.start();
            Client client(service.port);
            client.send(request);
            QVERIFY(client.waitClosed());
            const qint64 elapsed = timer.elapsed();
            // The time covers connecting, sending and the close, so a request that waited behind
            // the analysis would show here.
            QVERIFY2(elapsed < 100, qPrintable(QStringLiteral("%1 ms for %2").arg(elapsed).arg(request)));
            QVERIFY(client.received.startsWith("HTTP/1.1 "));
        }
    }
    QVERIFY2(!analysis.closed, "the analysis ended before the checks did; it proves nothing");

    // Does nothing in the row without a hold, because no thread was seen to stop.
    log.release();
    QVERIFY(analysis.waitClosed(120000));
    const Response response = splitResponse(analysis.received);
    QVERIFY(response.wellFormed);
    if (!held) {
        QCOMPARE(response.status, 500);
        const QString message = response.envelope.value(QStringLiteral("message")).toString();
        QVERIFY2(message.startsWith(kLongAnalysisFails), qPrintable(message));
        return;
    }
    QCOMPARE(response.status, 200);
    QString why;
    QVERIFY2(isPairsAnswer(response.envelope.value(QStringLiteral("data")).toObject(), kBigAnswerPairs, &why),
             qPrintable(why));
}

void TestHardening::analysesInArrivalOrder()
{
    ServiceThread service;
    QVERIFY(service.port != 0);
    LogWatch log;

    // The first is held inside the engine while the others arrive and queue.
    const QList<int> sizes {40, 3, 7, 1};
    log.holdAt(kCutSetsFoundLine);
    std::vector<std::unique_ptr<Client>> clients;
    QList<int> answered;
    for (int i = 0; i < sizes.size(); ++i) {
        clients.push_back(std::make_unique<Client>(service.port));
        // The end of a connection marks the moment its answer is complete, so the order of these
        // signals is the order of the answers. The index is captured by value because the loop
        // variable changes.
        QObject::connect(&clients.back()->socket, &QTcpSocket::disconnected,
                         [&answered, i] { answered.append(i); });
        clients.back()->send(analyzeRequest(pairsTree(sizes.at(i))));
        // Each request must be seen in the log before the next is sent. Otherwise the server might
        // read two connections in either order and the expected sequence would mean nothing.
        if (i == 0)
            QVERIFY(log.waitHeld());
        else
            QVERIFY(log.waitCount(kPostLine, i + 1));
    }
    for (const auto &client : clients)
        QVERIFY(!client->closed);
    log.release();

    QString why;
    for (int i = 0; i < sizes.size(); ++i) {
        QVERIFY(clients.at(i)->waitClosed());
        const Response response = splitResponse(clients.at(i)->received);
        QCOMPARE(response.status, 200);
        QVERIFY(response.wellFormed);
        QVERIFY2(isPairsAnswer(response.envelope.value(QStringLiteral("data")).toObject(), sizes.at(i), &why),
                 qPrintable(why));
    }
    QCOMPARE(answered, QList<int>({0, 1, 2, 3}));
}

void TestHardening::peerLeavesItsAnalysis_data()
{
    QTest::addColumn<bool>("queued");
    QTest::addColumn<bool>("held");
    QTest::newRow("running, engine held at a check point") << false << true;
    QTest::newRow("running, analysis of several seconds") << false << false;
    QTest::newRow("queued behind another") << true << true;
}

void TestHardening::peerLeavesItsAnalysis()
{
    QFETCH(bool, queued);
    QFETCH(bool, held);
    ServiceThread service;
    QVERIFY(service.port != 0);
    const QByteArray next = pairsTree(3);
    // Computed before the LogWatch exists, because this analysis writes log lines too and would
    // upset the counts at the end of the test.
    const QByteArray expected = freshAnswerBody(next);
    QVERIFY(!expected.isEmpty());
    LogWatch log;

    // Held: the leaving peer's analysis (or, when it queues, the one before it) waits inside the engine.
    if (held)
        log.holdAt(kCutSetsFoundLine);
    std::unique_ptr<Client> first;
    if (queued) {
        first = std::make_unique<Client>(service.port);
        first->send(analyzeRequest(pairsTree(40)));
        QVERIFY(log.waitHeld());
    }
    // Were it analysed to the end, the next request would wait seconds for it.
    auto leaving = std::make_unique<Client>(service.port);
    // The held row needs a tree that reaches the line after the cut sets and has much work left.
    // The other rows use the long tree, whose run to the end would break the time limit below.
    leaving->send(held && !queued ? bigAnswerRequest() : analyzeRequest(longAnalysisTree()));
    if (queued) {
        QVERIFY(log.waitCount(kPostLine, 2));
    } else if (held) {
        QVERIFY(log.waitHeld());
    } else {
        // The POST line comes before the submit, so the extra wait lets the engine get well into
        // the analysis before the peer leaves.
        QVERIFY(log.waitCount(kPostLine, 1));
        QTest::qWait(300);
    }
    leaving->socket.abort();

    // Started after the abort, so it measures how long the next client waits, including the
    // release and, when queued, the rest of the first analysis.
    QElapsedTimer timer;
    timer.start();
    Client client(service.port);
    client.send(analyzeRequest(next));
    if (held) {
        // Let the engine go on only once the server has taken the peer's leave.
        QVERIFY(log.waitCount(kPostLine, queued ? 3 : 2));
        // What remains is the new client and, when queued, the first one; the socket of the
        // leaving peer must be deleted. The query can run because the held thread is the engine's
        // worker, not the server's.
        QTRY_COMPARE(service.openSockets(), queued ? 2 : 1);
        log.release();
    }
    if (queued) {
        QVERIFY(first->waitClosed());
        QString why;
        QVERIFY2(
            isPairsAnswer(splitResponse(first->received).envelope.value(QStringLiteral("data")).toObject(),
                          40, &why),
            qPrintable(why));
    }
    QVERIFY(client.waitClosed());
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < 1000, qPrintable(QStringLiteral("next answer after %1 ms").arg(elapsed)));
    const Response response = splitResponse(client.received);
    QCOMPARE(response.status, 200);
    // Byte for byte the answer of a fresh analyzer, so the cancelled analysis has left no trace in
    // the one that followed.
    QCOMPARE(response.body, expected);

    // A running analysis stopped at a check point; a queued one never began.
    QCOMPARE(log.count(kCancelledLine), queued ? 0 : 1);
    // Two analyses begin in both held rows: the cancelled one and the next, or, when queued, the
    // first and the next. A third would mean that the request of the absent peer was started.
    if (held)
        QCOMPARE(log.count(kAnalysisBeganLine), 2);
    QTRY_COMPARE(service.openSockets(), 0);
}

// Runs without a graphical platform, but still with the event loop that the sockets and the timed
// waits need.
QTEST_GUILESS_MAIN(TestHardening)
#include "tst_hardening.moc"
