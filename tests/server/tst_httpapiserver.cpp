// Tests of the local HTTP API: framing and envelopes as plain functions, the server over loopback sockets.
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include "buildconfig.h"
#include "faulttreeanalysisservice.h"
#include "faulttreeanalyzer.h"
#include "httpapiserver.h"
#include "httprequest.h"
#include "httpresponse.h"
#include "logcapture.h"
#include "mefreader.h"
#include "mefwriter.h"
#include "multipartform.h"
#include "rawhttp.h"
#include "routedserver.h"
#include "scriptedanalysis.h"

namespace {

// Both build settings and messages appear here once, so the rows below compare with exactly one
// text. The origin is a string macro from the build configuration, which lets the tests follow
// whatever web app origin the build is made for.
const QString kWebAppOrigin = QStringLiteral(MARNOCK_WEB_APP_ORIGIN);
// The analyzer's answer to a JSON object without nodes. Many rows post "{}" and expect this text
// with a 500, because it proves that the body got through framing, routing and the origin check as
// far as the analyzer.
const QString kNoNodesMessage = QStringLiteral("分析失败: Analysis failed: Fault tree contains no nodes.");
// Just the beginning of the message. What follows comes from the JSON parser and depends on the
// document, so tests using this compare with startsWith.
const QString kParseFailedPrefix = QStringLiteral("分析失败: Analysis failed: JSON parsing failed: ");

// Keeps the expected reason phrases apart from the server's own table, so a changed phrase there
// makes the head comparison fail. A status not listed yields "Unknown"; a test that expects a new
// status needs its phrase added here first.
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    }
    return "Unknown";
}

// The exact header block every answer must carry.
QByteArray expectedHead(int status, const QByteArray &contentType, qsizetype length,
                        const QString &allowOrigin)
{
    // The order of the headers and each blank count, since callers compare the whole block byte
    // for byte. An added, dropped or reordered header in the server fails nearly every HTTP test
    // here, and this function is the one place to change with it.
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonFor(status) + "\r\n"
        + "Content-Type: " + contentType + "\r\n" + "Content-Length: " + QByteArray::number(length) + "\r\n"
        + "Access-Control-Allow-Origin: " + allowOrigin.toUtf8() + "\r\n"
        + "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
          "Access-Control-Allow-Headers: Content-Type\r\n"
          "Access-Control-Allow-Credentials: true\r\n"
          "Access-Control-Allow-Private-Network: true\r\n"
          "\r\n";
}

// A GET whose header block, terminator included, is `total` bytes long; without the terminator when asked.
QByteArray paddedRequest(qsizetype total, bool terminated = true)
{
    // The fixed start is 33 bytes and the terminator 4, so a total of 65536 gets 65499 letters of
    // padding, or 65503 when no terminator is wanted. The total must be at least the size of the
    // two fixed parts.
    const QByteArray start = "GET /api/health HTTP/1.1\r\nX-Pad: ";
    const QByteArray end = terminated ? "\r\n\r\n" : "";
    return start + QByteArray(total - start.size() - end.size(), 'a') + end;
}

// Records the server's signals in the order they come.
void recordSignals(HttpApiServer *server, QStringList *events)
{
    // The connections have no receiver object, so they last as long as the server does and write
    // through the bare pointer. The list must therefore outlive the server; callers declare it
    // first.
    QObject::connect(server, &HttpApiServer::statusChanged, [events] { events->append("statusChanged"); });
    QObject::connect(server, &HttpApiServer::portChanged, [events] { events->append("portChanged"); });
    QObject::connect(server, &HttpApiServer::portChangedDueToConflict, [events](int port) {
        events->append(QStringLiteral("portChangedDueToConflict(%1)").arg(port));
    });
}

} // namespace

// Each private slot is a test that Qt Test runs in declaration order, and a slot ending in _data
// supplies the rows for the slot named before it. Nearly every test starts a server of its own on
// a free port, so no connection, limit or timeout carries over. What they share is the analyzer
// and its service. Client, server and test live on one thread, so a test has to run the event
// loop, by waiting, before anything arrives.
class TestHttpApiServer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before the first test and the cleanup after the last one, by name. The
    // analyzer and service are therefore ready in every test slot.
    void initTestCase();
    void cleanupTestCase();

    void frameRequest_data();
    void frameRequest();
    void successEnvelope_data();
    void successEnvelope();

    void exchange_data();
    void exchange();
    void originPolicy_data();
    void originPolicy();
    void piecewiseRequest();
    void healthAndAnalyzerHandOver();
    void analyzeAnswersWithAnalyzerResult_data();
    void analyzeAnswersWithAnalyzerResult();
    void analyzeWithOptions();
    void concurrentPosts();
    void incompleteConnectionsTimeOut();
    void connectionLimit();
    void startAndStop();
    void portFallback_data();
    void portFallback();

    void analysisAnswers_data();
    void analysisAnswers();
    void requestTimeoutExcludesAnalysis();
    void closedConnectionCancelsItsAnalysis();
    void streamedBody_data();
    void streamedBody();
    void longAnswerWhileWritten();

    void modelImport_data();
    void modelImport();
    void modelExport_data();
    void modelExport();
    void modelRoundTripOverHttp();
    void closedConversionFreesItsThread();
    void formData_data();
    void formData();
    void modelImportOfSeveralFiles();

private:
    // Returns null when the server can't listen, so each caller checks the pointer before using
    // it. Without an analyzer the routes are there all the same, and analysis requests are
    // answered with an error.
    std::unique_ptr<RoutedServer> startServer(bool withAnalyzer = true);

    // The service is built on a raw pointer to the analyzer, so the analyzer is declared first:
    // members are destroyed in reverse order, which takes the service away before what it points
    // to.
    std::unique_ptr<FaultTreeAnalyzer> analyzer;
    std::unique_ptr<FaultTreeAnalysisService> analysis;
};

void TestHttpApiServer::initTestCase()
{
    // One analyzer for the whole run, as in the service.
    analyzer = std::make_unique<FaultTreeAnalyzer>();
    // The service gets a pointer and no ownership. The tests also call the analyzer directly to
    // work out what an HTTP answer should contain.
    analysis = std::make_unique<FaultTreeAnalysisService>(analyzer.get());
}

void TestHttpApiServer::cleanupTestCase()
{
    // The service goes first, as it was built on the analyzer. Leaving this to the members'
    // destructors would put it off until the test object itself goes, after the last test.
    analysis.reset();
    analyzer.reset();
}

std::unique_ptr<RoutedServer> TestHttpApiServer::startServer(bool withAnalyzer)
{
    // Built with a null analyzer, which is the constructor's default; the hand-over below is then
    // a separate step, as in a program whose analyzer is ready later than its server.
    auto server = std::make_unique<RoutedServer>();
    if (withAnalyzer)
        server->setAnalyzer(analysis.get());
    // Port 0 lets the system pick a free port, so test runs side by side don't collide. Tests must
    // read the port from the server afterwards.
    if (!server->start(0))
        return nullptr;
    return server;
}

void TestHttpApiServer::frameRequest_data()
{
    // The buffer is everything received so far, not one network read. The columns for the error
    // are 0 and empty unless the status is Bad, and the body size counts only for a complete
    // frame.
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("bodyBytes"); // of a complete request
    QTest::addColumn<int>("errorStatus");
    QTest::addColumn<QString>("errorMessage");

    // Test columns are declared as int, so the enumerators are turned into int once here; a row
    // streaming the enumerator itself would not match the column's type.
    const int incomplete = Http::FrameResult::Incomplete;
    const int complete = Http::FrameResult::Complete;
    const int bad = Http::FrameResult::Bad;
    const QByteArray post = "POST /api/analyze HTTP/1.1\r\n";
    const QString badHeader = QStringLiteral("请求头无效");
    const QString tooLarge = QStringLiteral("请求体过大");

    QTest::newRow("nothing yet") << QByteArray() << incomplete << 0 << 0 << QString();
    QTest::newRow("header not ended")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << incomplete << 0 << 0 << QString();
    QTest::newRow("header only") << QByteArray("GET / HTTP/1.1\r\n\r\n") << complete << 0 << 0 << QString();
    QTest::newRow("body still missing")
        << QByteArray(post + "Content-Length: 5\r\n\r\nabc") << incomplete << 0 << 0 << QString();
    // The header block is 49 bytes and the body 5, so the frame ends at 54 although the buffer
    // holds 57. The last three bytes, "fgh", must stay out of both the frame size and the body.
    QTest::newRow("bytes beyond the body")
        << QByteArray(post + "Content-Length: 5\r\n\r\nabcdefgh") << complete << 5 << 0 << QString();
    QTest::newRow("lower-case name") << QByteArray(post + "content-length: 3\r\n\r\nabc") << complete << 3
                                     << 0 << QString();
    // A blank before the colon makes this a different header name, so no length is announced and
    // the frame is complete with an empty body. The three bytes "abc" are then extra.
    QTest::newRow("blank before the colon")
        << QByteArray(post + "Content-Length : 3\r\n\r\nabc") << complete << 0 << 0 << QString();
    // The value must be a number as a whole: "3x" counts as 0 and not as 3, so the request is
    // complete at the end of its header.
    QTest::newRow("not a number") << QByteArray(post + "Content-Length: 3x\r\n\r\nabc") << complete << 0 << 0
                                  << QString();
    // The number is 2 to the power of 32, plus 3. A length cut to 32 bits would come out as 3 and
    // take "abc" as the body; the expected body of 0 bytes rules that out.
    QTest::newRow("beyond 32 bits reads as 0")
        << QByteArray(post + "Content-Length: 4294967299\r\n\r\nabc") << complete << 0 << 0 << QString();
    // Unlike text that can't be read as a number, -1 reads well as an integer, so it is refused
    // outright instead of counting as 0.
    QTest::newRow("negative") << QByteArray(post + "Content-Length: -1\r\n\r\n") << bad << 0 << 400
                              << badHeader;
    // Adding the header size to this length in 32 bits would run over into the negative and could
    // look like a frame already complete. The 413 shows that the cap is applied to the announced
    // length itself.
    QTest::newRow("largest 32-bit length, no wrap")
        << QByteArray(post + "Content-Length: 2147483647\r\n\r\n") << bad << 0 << 413 << tooLarge;
    // 268435456 bytes are 256 MiB, the largest body accepted. With one byte of it here the frame
    // stays incomplete; the row below announces one byte more and is refused before any of its
    // body arrives.
    QTest::newRow("body at the cap waits")
        << QByteArray(post + "Content-Length: 268435456\r\n\r\n{") << incomplete << 0 << 0 << QString();
    QTest::newRow("body over the cap")
        << QByteArray(post + "Content-Length: 268435457\r\n\r\n") << bad << 0 << 413 << tooLarge;
    // The limit includes the four bytes of the terminator. A block of exactly 65536 bytes passes,
    // and one more byte makes it an invalid header even though it is properly ended.
    QTest::newRow("header of 64 KiB") << paddedRequest(65536) << complete << 0 << 0 << QString();
    QTest::newRow("header over 64 KiB") << paddedRequest(65537) << bad << 0 << 400 << badHeader;
    // With 65536 bytes and no terminator yet, the header can no longer end within the limit, so
    // waiting for more would be pointless. One byte fewer, as in the next row, is still left to
    // grow.
    QTest::newRow("64 KiB without terminator") << paddedRequest(65536, false) << bad << 0 << 400 << badHeader;
    QTest::newRow("just under 64 KiB without terminator")
        << paddedRequest(65535, false) << incomplete << 0 << 0 << QString();
}

void TestHttpApiServer::frameRequest()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, status);
    QFETCH(int, bodyBytes);
    QFETCH(int, errorStatus);
    QFETCH(QString, errorMessage);

    const Http::FrameResult frame = Http::frameRequest(buffer);
    // The enum is compared as int, matching the column, and before the other fields, so a wrong
    // verdict is reported first.
    QCOMPARE(int(frame.status), status);
    QCOMPARE(frame.errorStatus, errorStatus);
    QCOMPARE(frame.errorMessage, errorMessage);
    if (status == Http::FrameResult::Complete) {
        // Worked out from the buffer alone: the position of the first blank line, its 4 bytes,
        // then the expected body. For the row with 5 of 8 bytes that is 45 + 4 + 5 = 54.
        const qint64 frameSize = buffer.indexOf("\r\n\r\n") + 4 + bodyBytes;
        QCOMPARE(frame.frameSize, frameSize);
        // The body must be the last bodyBytes bytes of the frame, wherever the buffer ends. For
        // the same row that is the stretch from 49 to 54, "abcde".
        QCOMPARE(Http::takeBody(buffer, frame), buffer.mid(frameSize - bodyBytes, bodyBytes));
    }
}

void TestHttpApiServer::successEnvelope_data()
{
    QTest::addColumn<QJsonObject>("data");

    // Used several times below. The quotation marks in the description make sure that escaped text
    // goes through the envelope as it stands.
    const QJsonObject record {
        {"eventSn", "E1"}, {"eventDescription", "Pump \"A\" fails"}, {"importance", 0.1}};
    // The smallest data there is: the indented writer still puts the braces on two lines, so this
    // checks that a body without members isn't treated in some special way.
    QTest::newRow("empty object") << QJsonObject();
    // Values whose text is easily changed by reading and writing again: a very small number, a
    // letter outside ASCII, a backslash and a line break. The envelope has to be built around the
    // text, leaving these untouched.
    QTest::newRow("scalars") << QJsonObject {{"monotonic", true}, {"n", 3}, {"x", 1e-300}, {"s", "é\\\n"}};
    QTest::newRow("result shape") << QJsonObject {
        {"minimalCutSets", QJsonArray {QJsonArray {"E1"}, QJsonArray {"E2", "E3"}}},
        {"structuralImportance", QJsonArray {record, record}},
        {"probabilityImportance", QJsonArray()},
        {"criticalityImportance", QJsonArray {record}},
        {"fussellVeselyImportance", QJsonArray {record}},
        {"eventProbabilities", QJsonArray {QJsonObject {{"eventSn", "E1"}, {"eventType", "basic-event"}}}},
        {"monotonic", false},
    };
    // Nested four levels below the data, so a wrong indentation would show on many lines. The
    // envelope function gets text already indented for its place.
    QTest::newRow("deep nesting") << QJsonObject {
        {"a", QJsonObject {{"b", QJsonObject {{"c", QJsonArray {1, 2}}}}}}};
}

void TestHttpApiServer::successEnvelope()
{
    QFETCH(QJsonObject, data);

    // QJsonObject keeps its keys sorted, so "data" lands between "code" and "message" whatever
    // order is written here. That makes it possible to cut the envelope into a fixed start, the
    // data and a fixed end.
    const QJsonObject envelope {{"code", 0}, {"message", "Success"}, {"data", data}};
    const QByteArray whole = QJsonDocument(envelope).toJson(QJsonDocument::Indented);
    const QByteArray before = "{\n    \"code\": 0,\n    \"data\": ";
    const QByteArray after = ",\n    \"message\": \"Success\"\n}\n";
    // These two checks come before the cut, whose offsets rely on both pieces being present. If
    // Qt's indentation differed, the test would stop here and not with a confusing difference
    // further down.
    QVERIFY(whole.startsWith(before));
    QVERIFY(whole.endsWith(after));
    // The data object as the analyzer writes it one level deep: braces first and last, no newline after.
    const QByteArray dataText = whole.mid(before.size(), whole.size() - before.size() - after.size());
    QVERIFY(dataText.startsWith('{'));
    QVERIFY(dataText.endsWith('}'));

    // Joining text must give the same bytes as building the object and writing it. The server can
    // then answer with the analyzer's text directly, without parsing a possibly very large result
    // again.
    QCOMPARE(Http::successEnvelopeText(dataText), whole);
}

void TestHttpApiServer::exchange_data()
{
    // Each row is the raw text of one request, so that malformed requests can be sent which an
    // HTTP client would not produce. The message column holds the whole text or, with the flag
    // set, its beginning.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status"); // 0: closed without any answer
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("messageIsPrefix");

    const QByteArray post = "POST /api/analyze HTTP/1.1\r\n";
    const QString emptyBody = QStringLiteral("请求体为空");
    const QString noRoute = QStringLiteral("接口不存在");
    const QString badHeader = QStringLiteral("请求头无效");

    // Framing
    QTest::newRow("bytes beyond the announced length are ignored")
        << QByteArray(post + "Content-Length: 2\r\n\r\n{}garbage") << 500 << kNoNodesMessage << false;
    // The 500 is the good outcome here: with the length ignored the body would count as empty and
    // the answer would be a 400.
    QTest::newRow("lower-case length header")
        << QByteArray(post + "content-length: 2\r\n\r\n{}") << 500 << kNoNodesMessage << false;
    // The counterpart of the row above. The two body bytes are sent, but since no length is
    // announced the request is complete without them and is refused as empty.
    QTest::newRow("blank before the colon: no length")
        << QByteArray(post + "Content-Length : 2\r\n\r\n{}") << 400 << emptyBody << false;
    QTest::newRow("unreadable length counts as 0")
        << QByteArray(post + "Content-Length: two\r\n\r\n{}") << 400 << emptyBody << false;
    // Request line and routes
    QTest::newRow("request line without version")
        << QByteArray("GET /api/health\r\n\r\n") << 0 << QString() << false;
    // With no method, target or version there is nothing to answer to, so the connection is closed
    // without a single byte, the same as for a request line lacking its version.
    QTest::newRow("empty request line") << QByteArray("\r\n\r\n") << 0 << QString() << false;
    // The second blank leaves the target empty and pushes the path out of its place. Such a line
    // still counts as a request, so it gets a proper 404 and not a silent close.
    QTest::newRow("two blanks: empty target")
        << QByteArray("GET  /api/health HTTP/1.1\r\n\r\n") << 404 << noRoute << false;
    // Methods are compared as written, so "get" reaches no route.
    QTest::newRow("lower-case method")
        << QByteArray("get /api/health HTTP/1.1\r\n\r\n") << 404 << noRoute << false;
    // A route is the method and the path together. A known path with the wrong method gets the
    // same 404 as an unknown one, here and in the next row; there is no 405.
    QTest::newRow("POST to health") << QByteArray("POST /api/health HTTP/1.1\r\n\r\n") << 404 << noRoute
                                    << false;
    QTest::newRow("GET of analyze") << QByteArray("GET /api/analyze HTTP/1.1\r\n\r\n") << 404 << noRoute
                                    << false;
    QTest::newRow("unknown path") << QByteArray("GET /api/nothing HTTP/1.1\r\n\r\n") << 404 << noRoute
                                  << false;
    // The route is looked up by the path alone, so a query doesn't hide it.
    QTest::newRow("query reaches health")
        << QByteArray("GET /api/health?x=1 HTTP/1.1\r\n\r\n") << 200 << QStringLiteral("Success") << false;
    // %68 is the letter h. The path has to be decoded before the route is looked up, or this would
    // end in a 404.
    QTest::newRow("percent-encoded letter reaches health")
        << QByteArray("GET /api/%68ealth HTTP/1.1\r\n\r\n") << 200 << QStringLiteral("Success") << false;
    // Analysis route
    QTest::newRow("no body") << QByteArray(post + "\r\n") << 400 << emptyBody << false;
    QTest::newRow("length 0") << QByteArray(post + "Content-Length: 0\r\n\r\n") << 400 << emptyBody << false;
    // A body of white space isn't an empty body: it passes the check for one and fails in the JSON
    // parser, so the status is 500 and not 400.
    QTest::newRow("body of one blank is analysed")
        << QByteArray(post + "Content-Length: 1\r\n\r\n ") << 500 << kParseFailedPrefix << true;
    // The content type is set to plain text, yet the body reaches the parser all the same. The
    // parser decides whether it is JSON, whatever the header says.
    QTest::newRow("body not JSON") << QByteArray(
        post + "Content-Type: text/plain\r\nContent-Length: 8\r\n\r\nnot json")
                                   << 500 << kParseFailedPrefix << true;
    // Analysis options: a request the analyzer refuses to read is the client's fault.
    const auto posted = [&post](const QByteArray &body) {
        // Takes the length from the body, so a row may change its document freely without
        // announcing a wrong size.
        return QByteArray(post + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    };
    // A piece of an object without its outer braces, so each row can add its own options and close
    // it. Event E1 has no unavailability, which lenient reading accepts and the strict row further
    // down refuses.
    const QByteArray tree
        = R"("nodes": [{"id": "G", "type": "or-gate"}, {"id": "E1", "type": "basic-event"}],)"
          R"( "edges": [{"source": "G", "target": "E1"}])";
    // When the options as a whole have the wrong type, the message names "options" itself; in the
    // rows after it, it names the single option at fault.
    QTest::newRow("options not an object") << posted("{" + tree + R"(, "options": [1]})") << 400
                                           << QStringLiteral("Invalid analysis option: options") << false;
    QTest::newRow("unknown option") << posted("{" + tree + R"(, "options": {"order": 2}})") << 400
                                    << QStringLiteral("Invalid analysis option: order") << false;
    QTest::newRow("option out of range") << posted("{" + tree + R"(, "options": {"maxOrder": 0}})") << 400
                                         << QStringLiteral("Invalid analysis option: maxOrder") << false;
    // A number in quotation marks isn't converted, although it could be read as 0.1.
    QTest::newRow("option of the wrong type")
        << posted("{" + tree + R"(, "options": {"minProbability": "0.1"}})") << 400
        << QStringLiteral("Invalid analysis option: minProbability") << false;
    // A document may also arrive as a string under "data". The options then sit inside that inner
    // document, and a bad one there must give the same 400 as one at the top. Qt's writer does the
    // escaping of the inner quotation marks.
    QTest::newRow("bad option inside the data string") << posted(
        QJsonDocument(
            QJsonObject {{"data", QString::fromUtf8("{" + tree + R"(, "options": {"cutSets": "some"}})")}})
            .toJson(QJsonDocument::Compact)) << 400 << QStringLiteral("Invalid analysis option: cutSets")
                                                       << false;
    QTest::newRow("valid options") << posted("{" + tree + R"(, "options": {"cutSets": "none"}})") << 200
                                   << QStringLiteral("Success") << false;
    // A strict request is refused where lenient reading would repair the document.
    QTest::newRow("strict, a sound document")
        << posted(R"({"nodes": [{"id": "G", "type": "or-gate"}, {"id": "E1", "type": "basic-event", "data":)"
                  R"( {"unavailability": 0.1}}], "edges": [{"source": "G", "target": "E1"}],)"
                  R"( "options": {"strict": true}})")
        << 200 << QStringLiteral("Success") << false;
    // Differs from the accepted row with "cutSets" just in its option: the same tree passes when
    // read leniently, where the event's probability counts as 0, and is refused here. The message
    // says which repair was declined.
    QTest::newRow("strict, an event without a probability")
        << posted("{" + tree + R"(, "options": {"strict": true}})") << 400
        << QStringLiteral("Invalid document: event E1: no unavailability; read as 0") << false;
    // The edge points to E9, which is not among the nodes. Lenient reading drops such an edge; a
    // strict request gets the edge named in a 400 instead.
    QTest::newRow("strict, an edge to no node")
        << posted(R"({"nodes": [{"id": "G", "type": "or-gate"}], "edges": [{"source": "G", "target": "E9"}],)"
                  R"( "options": {"strict": true}})")
        << 400 << QStringLiteral("Invalid document: edge G -> E9: no node E9; the edge is dropped") << false;
    // Limits
    QTest::newRow("negative length") << QByteArray(post + "Content-Length: -1\r\n\r\n") << 400 << badHeader
                                     << false;
    // No body follows, so the answer must come from the header alone. A server that waited for the
    // body first would leave the connection open and fail the row.
    QTest::newRow("largest 32-bit length refused, not wrapped")
        << QByteArray(post + "Content-Length: 2147483647\r\n\r\n") << 413 << QStringLiteral("请求体过大")
        << false;
    // 314572800 is 300 times 1024 times 1024, above the cap of 256 MiB but well within 32 bits, so
    // this tests the cap itself and not the handling of very large numbers.
    QTest::newRow("300 MiB announced, refused before the body")
        << QByteArray(post + "Content-Length: 314572800\r\n\r\n") << 413 << QStringLiteral("请求体过大")
        << false;
    // The header never ends, yet the peer gets a 400 it can read instead of a silent close,
    // because the size limit has been reached.
    QTest::newRow("64 KiB without header end") << paddedRequest(65536, false) << 400 << badHeader << false;
}

void TestHttpApiServer::exchange()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, messageIsPrefix);

    // A fresh server for each row keeps a refused or broken request from affecting the next.
    const auto server = startServer();
    QVERIFY(server);
    // The leading colons are needed: inside this class the plain name means the test slot. The
    // result is empty when the server doesn't close the connection, which is different from a
    // close without any bytes.
    const std::optional<QByteArray> raw = ::exchange(server->port(), request);
    QVERIFY2(raw, "the server did not close the connection");
    // The connection has to end with nothing at all received. There is no response to take apart,
    // so the checks below are skipped.
    if (status == 0) {
        QCOMPARE(*raw, QByteArray());
        return;
    }

    const Response response = splitResponse(*raw);
    QCOMPARE(response.status, status);
    // The expected length is that of the body received, so this also proves that Content-Length
    // tells the truth. None of these requests has an Origin header, hence the web app's origin in
    // each answer.
    QCOMPARE(response.head, expectedHead(status, "application/json", response.body.size(), kWebAppOrigin));
    // The envelope's code is 0 on success and otherwise repeats the HTTP status. The -1 stands in
    // for a code that is absent or not a number, which would else read as 0 and pass for success.
    QCOMPARE(response.envelope.value("code").toInt(-1), status == 200 ? 0 : status);
    const QString actual = response.envelope.value("message").toString();
    if (messageIsPrefix)
        QVERIFY2(actual.startsWith(message), qPrintable(actual));
    else
        QCOMPARE(actual, message);
    QCOMPARE(response.envelope.value("data").isObject(), status == 200);
    // On failure the key must be there with the value null. A key left out reads as undefined, for
    // which isNull is false, so dropping it fails here.
    QCOMPARE(response.envelope.value("data").isNull(), status != 200);
    QCOMPARE(response.envelope.keys(), QStringList({"code", "data", "message"}));
}

void TestHttpApiServer::originPolicy_data()
{
    // Requests are given in three pieces because the test adds the length header itself. The last
    // column is the origin the answer must name, which for a refused origin is not the one that
    // was sent.
    QTest::addColumn<QByteArray>("requestLine");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("allowOrigin");

    const QByteArray health = "GET /api/health HTTP/1.1\r\n";
    const QByteArray analyze = "POST /api/analyze HTTP/1.1\r\n";
    const QByteArray web = MARNOCK_WEB_APP_ORIGIN;
    const QString local = QStringLiteral("http://localhost:8173");

    // Clients outside a browser send no origin. They are served, and the answer names the web app
    // as the allowed origin.
    QTest::newRow("no origin") << health << QByteArray() << QByteArray() << 200 << kWebAppOrigin;
    QTest::newRow("web app") << health << "Origin: " + web + "\r\n" << QByteArray() << 200 << kWebAppOrigin;
    QTest::newRow("local") << health << QByteArray("Origin: http://localhost:8173\r\n") << QByteArray() << 200
                           << local;
    // The header's name is matched in any case and blanks around its value are dropped; what
    // remains is then compared exactly.
    QTest::newRow("lower-case header name, padded value")
        << health << QByteArray("origin:   http://localhost:8173  \r\n") << QByteArray() << 200 << local;
    // The port is part of an origin, so 8174 is a stranger although the host is the same.
    QTest::newRow("local, other port")
        << health << QByteArray("Origin: http://localhost:8174\r\n") << QByteArray() << 403 << kWebAppOrigin;
    // Host names don't depend on case, but the comparison here does. Browsers send the host in
    // lower case, so a page from the local origin isn't refused by this.
    QTest::newRow("local, other case")
        << health << QByteArray("Origin: http://LOCALHOST:8173\r\n") << QByteArray() << 403 << kWebAppOrigin;
    // Browsers send the word null for pages without an origin of their own, such as sandboxed
    // frames. It must not be taken for a request without the header, which is served.
    QTest::newRow("null") << health << QByteArray("Origin: null\r\n") << QByteArray() << 403 << kWebAppOrigin;
    // An origin has no path, so a slash at the end makes it another text and it is refused. The
    // same holds for the web app's origin in the next row.
    QTest::newRow("local, trailing slash")
        << health << QByteArray("Origin: http://localhost:8173/\r\n") << QByteArray() << 403 << kWebAppOrigin;
    QTest::newRow("web app, trailing slash") << health << "Origin: " + web + "/\r\n"
                                             << QByteArray() << 403 << kWebAppOrigin;
    // The path doesn't exist, yet the answer is 403 and not 404: the origin is checked before the
    // route, so a foreign page learns nothing about which paths there are.
    QTest::newRow("other origin, unknown path")
        << QByteArray("GET /nothing HTTP/1.1\r\n") << QByteArray("Origin: https://evil.example\r\n")
        << QByteArray() << 403 << kWebAppOrigin;
    // The body "{}" would give a 500 had it reached the analyzer. The 403 shows that the request
    // was refused before that.
    QTest::newRow("other origin, analysis") << analyze << QByteArray("Origin: https://evil.example\r\n")
                                            << QByteArray("{}") << 403 << kWebAppOrigin;
    QTest::newRow("web app, analysis error echoes origin") << analyze << "Origin: " + web + "\r\n"
                                                           << QByteArray("{}") << 500 << kWebAppOrigin;
    // Errors must name the local origin too. Otherwise the browser would keep the answer from the
    // page, which could then not show the message.
    QTest::newRow("local, analysis error echoes origin")
        << analyze << QByteArray("Origin: http://localhost:8173\r\n") << QByteArray("{}") << 500 << local;
    // Import and export are guarded like the analysis. Each route gets its own row, so one that
    // was wired without the check would be noticed.
    QTest::newRow("other origin, import")
        << QByteArray("POST /api/import HTTP/1.1\r\n") << QByteArray("Origin: https://evil.example\r\n")
        << QByteArray("<opsa-mef/>") << 403 << kWebAppOrigin;
    QTest::newRow("other origin, export")
        << QByteArray("POST /api/export HTTP/1.1\r\n") << QByteArray("Origin: https://evil.example\r\n")
        << QByteArray("{}") << 403 << kWebAppOrigin;
    // What a browser sends ahead of a POST with a JSON content type. The answer has no body, and
    // its headers decide whether the browser goes on to the real request.
    QTest::newRow("preflight, local")
        << QByteArray("OPTIONS /api/analyze HTTP/1.1\r\n")
        << QByteArray("Origin: http://localhost:8173\r\nAccess-Control-Request-Method: POST\r\n"
                      "Access-Control-Request-Headers: content-type\r\n")
        << QByteArray() << 200 << local;
    QTest::newRow("preflight, no origin, any path") << QByteArray("OPTIONS /no/such/path HTTP/1.1\r\n")
                                                    << QByteArray() << QByteArray() << 200 << kWebAppOrigin;
    // The status is 200 even here, but the allowed origin in the answer is the web app's and not
    // the asking one, so a browser doesn't send the real request. The target "*" names no path,
    // and the answer doesn't need one.
    QTest::newRow("preflight, other origin")
        << QByteArray("OPTIONS * HTTP/1.1\r\n") << QByteArray("Origin: https://evil.example\r\n")
        << QByteArray() << 200 << kWebAppOrigin;
}

void TestHttpApiServer::originPolicy()
{
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, allowOrigin);

    const auto server = startServer();
    QVERIFY(server);
    // Each header in the rows brings its own line end, so the pieces can simply be joined. The
    // length is added for a non-empty body alone, and the blank line ends the block.
    QByteArray request = requestLine + headers;
    if (!body.isEmpty())
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    const std::optional<QByteArray> raw = ::exchange(server->port(), request);
    QVERIFY(raw);

    const Response response = splitResponse(*raw);
    if (requestLine.startsWith("OPTIONS ")) {
        // Compares everything received, not just the head, which also proves that nothing follows
        // the blank line. The type is text/plain with length 0 instead of the JSON envelope.
        QCOMPARE(*raw, expectedHead(200, "text/plain", 0, allowOrigin));
        return;
    }
    QCOMPARE(response.status, status);
    QCOMPARE(response.head, expectedHead(status, "application/json", response.body.size(), allowOrigin));
    // Tells the two kinds of failure apart by their messages: a refused origin, and an accepted
    // one whose document has no nodes.
    if (status == 403)
        QCOMPARE(response.envelope.value("message").toString(), QStringLiteral("请求来源不被允许"));
    if (status == 500)
        QCOMPARE(response.envelope.value("message").toString(), kNoNodesMessage);
}

void TestHttpApiServer::piecewiseRequest()
{
    const auto server = startServer();
    QVERIFY(server);
    // Cut anywhere before the last byte, "{}" would be "{" and fail to parse instead of having no nodes.
    const QByteArray request = "POST /api/analyze HTTP/1.1\r\nOrigin: http://localhost:8173\r\n"
                               "Content-Length: 2\r\n\r\n{}";
    Client client(server->port());
    // The request is 82 bytes, sent in 28 pieces of 3. The one before the last holds the end of
    // the header and "{", and the last is the single byte "}". This way an answer given at the end
    // of the header would be caught.
    for (qsizetype at = 0; at < request.size(); at += 3) {
        client.send(request.mid(at, 3));
        if (at + 3 < request.size()) {
            // Runs the event loop, so the server, which lives on this same thread, reads the piece
            // before the next one is sent. Without it the pieces could arrive together and the
            // test would prove nothing.
            QTest::qWait(5);
            QCOMPARE(client.received, QByteArray());
            QVERIFY(!client.closed);
        }
    }
    QVERIFY(client.waitClosed());
    // Frames are examined again with each piece that arrives; a request handled more than once
    // would leave a second status line here.
    QCOMPARE(int(client.received.count("HTTP/1.1 ")), 1);
    const Response response = splitResponse(client.received);
    QCOMPARE(response.status, 500);
    QCOMPARE(response.envelope.value("message").toString(), kNoNodesMessage);
}

void TestHttpApiServer::healthAndAnalyzerHandOver()
{
    // Starts without an analyzer, which is handed over while the server runs. The loop asks for
    // health and an analysis in both states on the same server.
    const auto server = startServer(false);
    QVERIFY(server);

    for (const bool ready : {false, true}) {
        if (ready)
            server->setAnalyzer(analysis.get());
        // The two times bracket the request, since the stamp in the answer can't be known in
        // advance.
        const QDateTime before = QDateTime::currentDateTime();
        const std::optional<QByteArray> raw = ::exchange(server->port(), "GET /api/health HTTP/1.1\r\n\r\n");
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(raw);
        const Response response = splitResponse(*raw);

        // The stamp is taken from the text so that it can be put into the expected body below.
        // Everything else in the answer is then compared exactly.
        const QRegularExpressionMatch stamp
            = QRegularExpression(QStringLiteral("\"timestamp\": \"([^\"]*)\""))
                  .match(QString::fromUtf8(response.body));
        QVERIFY(stamp.hasMatch());
        const QString timestamp = stamp.captured(1);
        const QDateTime time = QDateTime::fromString(timestamp, Qt::ISODate);
        QVERIFY2(time.isValid(), qPrintable(timestamp));
        // Reading a date is more lenient than writing one. Turning it back into text and getting
        // the same characters proves that the stamp has just the ISO form, down to the second.
        QCOMPARE(time.toString(Qt::ISODate), timestamp);
        // The stamp has no milliseconds, so the earlier time is cut to its second. A request at
        // 12:00:05.700 is stamped 12:00:05, which would otherwise seem to lie before it.
        QVERIFY(time >= before.addMSecs(-before.time().msec()) && time <= after);

        // Written out by hand with its sorted keys and indentation, so that the comparison doesn't
        // depend on the JSON writer that is being checked.
        const QByteArray body = "{\n"
                                "    \"code\": 0,\n"
                                "    \"data\": {\n"
                                "        \"analyzer_ready\": "
            + QByteArray(ready ? "true" : "false")
            + ",\n"
              "        \"service\": \"Marnock Desktop API\",\n"
              "        \"status\": \"ok\",\n"
              "        \"timestamp\": \""
            + timestamp.toUtf8()
            + "\",\n"
              "        \"version\": \"" MARNOCK_APP_VERSION "\"\n"
              "    },\n"
              "    \"message\": \"Success\"\n"
              "}\n";
        QCOMPARE(*raw, expectedHead(200, "application/json", body.size(), kWebAppOrigin) + body);

        // This local hides the member of the same name for the rest of the loop body. The
        // hand-over further up stands before it and still means the member.
        const std::optional<QByteArray> analysis
            = ::exchange(server->port(), "POST /api/analyze HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
        QVERIFY(analysis);
        const Response answer = splitResponse(*analysis);
        QCOMPARE(answer.status, 500);
        // The same request gives two errors: first that the analyzer isn't there, then the
        // analyzer's own complaint. The second proves that the hand-over reaches a running server.
        QCOMPARE(answer.envelope.value("message").toString(),
                 ready ? kNoNodesMessage : QStringLiteral("故障树分析器未初始化"));
    }
}

void TestHttpApiServer::analyzeAnswersWithAnalyzerResult_data()
{
    QTest::addColumn<QByteArray>("originLine");
    QTest::addColumn<QString>("allowOrigin");

    QTest::newRow("command-line client") << QByteArray() << kWebAppOrigin;
    QTest::newRow("web app") << QByteArray("Origin: " MARNOCK_WEB_APP_ORIGIN "\r\n") << kWebAppOrigin;
}

void TestHttpApiServer::analyzeAnswersWithAnalyzerResult()
{
    QFETCH(QByteArray, originLine);
    QFETCH(QString, allowOrigin);

    // QFINDTESTDATA looks in the source and build directories, so the test can be started from
    // anywhere.
    QFile file(QFINDTESTDATA("data/or-tree.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray tree = file.readAll();
    const auto server = startServer();
    QVERIFY(server);

    const std::optional<QByteArray> raw
        = ::exchange(server->port(),
                     "POST /api/analyze HTTP/1.1\r\n" + originLine + "Content-Type: application/json\r\n"
                         + "Content-Length: " + QByteArray::number(tree.size()) + "\r\n\r\n" + tree);
    QVERIFY(raw);
    const Response response = splitResponse(*raw);
    // The expected answer comes from the same analyzer, called directly once the HTTP answer is
    // in. The 1 has the text written one level deep, which is the form the envelope function joins
    // without change.
    const AnalysisText direct = analyzer->analyzeToJson(QString::fromUtf8(tree), 1);
    QCOMPARE(response.head,
             expectedHead(direct.ok ? 200 : 500, "application/json", response.body.size(), allowOrigin));
    // The wire text is exactly what the indented JSON writer makes of the envelope.
    QCOMPARE(QJsonDocument::fromJson(response.body).toJson(QJsonDocument::Indented), response.body);
    // Both outcomes are covered, so the test follows the analyzer. A failure must carry its error
    // text behind the service's prefix, while a success goes on to the byte comparison.
    if (!direct.ok) {
        QCOMPARE(response.envelope.value("message").toString(), QStringLiteral("分析失败: ") + direct.error);
        return;
    }
    QCOMPARE(response.body, Http::successEnvelopeText(direct.json));
    // Exactly the seven keys of an answer without options. A new field would fail here on purpose:
    // clients that send no options are promised this set.
    QCOMPARE(response.envelope.value("data").toObject().keys(),
             QStringList({"criticalityImportance", "eventProbabilities", "fussellVeselyImportance",
                          "minimalCutSets", "monotonic", "probabilityImportance", "structuralImportance"}));
}

void TestHttpApiServer::analyzeWithOptions()
{
    // The answer with options carries the summary and the two risk lists, in the writer's key order.
    QFile file(QFINDTESTDATA("data/or-tree.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The options are added to the parsed document, not to its text, so the test file stays the
    // same for both kinds of request.
    QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
    document.insert("options", QJsonObject {{"measures", "all"}, {"maxSets", 1}});
    const QByteArray tree = QJsonDocument(document).toJson(QJsonDocument::Compact);
    const auto server = startServer();
    QVERIFY(server);
    const std::optional<QByteArray> raw
        = ::exchange(server->port(),
                     "POST /api/analyze HTTP/1.1\r\nContent-Length: " + QByteArray::number(tree.size())
                         + "\r\n\r\n" + tree);
    QVERIFY(raw);
    const Response response = splitResponse(*raw);
    QCOMPARE(response.status, 200);
    // Given the same text with its options, so the direct call runs the same analysis. It must
    // succeed, or the comparison of bodies would mean nothing.
    const AnalysisText direct = analyzer->analyzeToJson(QString::fromUtf8(tree), 1);
    QVERIFY(direct.ok);
    QCOMPARE(response.body, Http::successEnvelopeText(direct.json));
    QCOMPARE(QJsonDocument::fromJson(response.body).toJson(QJsonDocument::Indented), response.body);
    const QJsonObject data = response.envelope.value("data").toObject();
    // Four keys more than without options: the summary, the two risk lists and the top event.
    QCOMPARE(data.keys(),
             QStringList({"criticalityImportance", "cutSetSummary", "eventProbabilities",
                          "fussellVeselyImportance", "minimalCutSets", "monotonic", "probabilityImportance",
                          "riskAchievementWorth", "riskReductionWorth", "structuralImportance", "topEvent"}));
    // The option allows one cut set, so one is listed and the summary's count of listed sets
    // agrees with the list.
    QCOMPARE(data.value("minimalCutSets").toArray().size(), 1);
    QCOMPARE(data.value("cutSetSummary").toObject().value("listed").toInt(), 1);
}

void TestHttpApiServer::concurrentPosts()
{
    const auto server = startServer();
    QVERIFY(server);
    Client first(server->port());
    Client second(server->port());
    // Both requests are under way before either answer is awaited. The documents fail for
    // different reasons, so each message shows which request it belongs to and an exchange of the
    // two would be noticed.
    first.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    second.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 8\r\n\r\nnot json");
    QVERIFY(first.waitClosed());
    QVERIFY(second.waitClosed());

    const Response one = splitResponse(first.received);
    const Response two = splitResponse(second.received);
    QCOMPARE(one.status, 500);
    QCOMPARE(two.status, 500);
    QCOMPARE(one.envelope.value("message").toString(), kNoNodesMessage);
    QVERIFY(two.envelope.value("message").toString().startsWith(kParseFailedPrefix));
}

void TestHttpApiServer::incompleteConnectionsTimeOut()
{
    const auto server = startServer();
    QVERIFY(server);
    // Set before the clients connect, so that the short limit holds for all three from their start
    // and the test doesn't have to wait out the usual one.
    server->setRequestTimeout(200);

    // The three ways to be stuck: nothing sent at all, a header without its blank line, and a body
    // with 4 of its 10 announced bytes.
    Client silent(server->port());
    Client halfHeader(server->port());
    Client shortBody(server->port());
    halfHeader.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    shortBody.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
    for (Client *client : {&silent, &halfHeader, &shortBody}) {
        QVERIFY(client->waitClosed());
        // An unfinished request isn't answered with an error; the connection just closes with no
        // bytes sent.
        QCOMPARE(client->received, QByteArray());
    }

    // The server goes on serving.
    const std::optional<QByteArray> raw = ::exchange(server->port(), "GET /api/health HTTP/1.1\r\n\r\n");
    QVERIFY(raw);
    QCOMPARE(splitResponse(*raw).status, 200);
}

void TestHttpApiServer::connectionLimit()
{
    const auto server = startServer();
    QVERIFY(server);
    // Two places are enough to fill the server with a pair of clients, so each further one puts
    // the rule to the test.
    server->setConnectionLimit(2);

    // At the limit a new peer takes the place of the idlest connection that has not sent a whole header.
    Client idlest(server->port());
    // Makes the first connection clearly older and lets the server accept it before the second
    // comes. Without the pause the two might be about equally idle and the choice between them
    // would be open.
    QTest::qWait(100);
    Client trickling(server->port());
    // A header that has begun but not ended. Such a connection may be displaced, but it has been
    // idle for less time than the silent one, which has to go first.
    trickling.send("GET /api/he");
    Client health(server->port());
    health.send("GET /api/health HTTP/1.1\r\n\r\n");
    QVERIFY(health.waitClosed());
    QCOMPARE(splitResponse(health.received).status, 200);
    QVERIFY(idlest.waitClosed());
    // The displaced connection is closed without an answer, since it had not asked for anything.
    QCOMPARE(idlest.received, QByteArray());
    QVERIFY(!trickling.closed);
    // Empties the server for the second half: the other two connections are closed already, so
    // both places are free.
    trickling.socket.abort();

    // Connections that have sent their header keep their places: a new peer waits until one ends.
    Client first(server->port());
    Client second(server->port());
    // The header is complete but 9 of 10 body bytes are still to come, so the connection stays
    // open and, unlike the ones above, can't be displaced.
    first.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
    second.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
    // The server must have read both headers before the third client turns up; until then these
    // two would count as connections without a header and could lose their places.
    QTest::qWait(100);
    Client waiting(server->port());
    waiting.send("GET /api/health HTTP/1.1\r\n\r\n");
    // Long enough for a wrong acceptance or a displacement to show. The waiting client has neither
    // an answer nor a close, and both others are still connected.
    QTest::qWait(300);
    QCOMPARE(waiting.received, QByteArray());
    QVERIFY(!waiting.closed);
    QVERIFY(!first.closed);
    QVERIFY(!second.closed);

    // One place frees up: the waiting peer is let in and its request, sent long ago, is answered.
    first.socket.abort();
    QVERIFY(waiting.waitClosed());
    QCOMPARE(splitResponse(waiting.received).status, 200);
    // The place came from the connection that ended, so the other one, still waiting for its body,
    // must not have been touched.
    QVERIFY(!second.closed);
}

void TestHttpApiServer::startAndStop()
{
    QStringList events; // outlives the server, whose destructor still signals
    // Started and stopped by hand, without the helper, because the state before the first start is
    // tested too.
    RoutedServer server;
    recordSignals(&server, &events);
    QCOMPARE(server.statusText(), QStringLiteral("未启动"));
    QCOMPARE(server.port(), 0);
    QVERIFY(!server.isRunning());

    // Captured from just before the start, so the lists below hold exactly the lines of each step.
    // Taking the lines also empties the capture for the next step.
    LogCapture log;
    QVERIFY(server.start(0));
    const int port = server.port();
    QVERIFY(port > 0);
    QVERIFY(server.isRunning());
    QCOMPARE(server.statusText(), QStringLiteral("运行中"));
    // Reads the recorded signals and empties the list in one go, so the next check sees just what
    // came after. The port is announced before the status, so whoever reacts to the status already
    // finds the right port.
    QCOMPARE(std::exchange(events, {}), QStringList({"portChanged", "statusChanged"}));
    // The blanks around the port number come from Qt's debug stream, which puts one between the
    // values it is given. They are part of the expected text.
    QCOMPARE(log.take(),
             QStringList({
                 QStringLiteral("debug HTTP API服务器已启动，端口: %1").arg(port),
                 QStringLiteral("debug 分析接口: POST http://localhost: %1 /api/analyze").arg(port),
                 QStringLiteral("debug 健康检查: GET  http://localhost: %1 /api/health").arg(port),
             }));

    // Starting a running server fails and changes nothing: no signal, one warning, the same port.
    QVERIFY(!server.start(0));
    QCOMPARE(events, QStringList());
    QCOMPARE(log.take(), QStringList({QStringLiteral("warning HTTP服务器已经在运行中")}));
    QCOMPARE(server.port(), port);

    // A connection accepted before the stop is still answered after it.
    Client early(port);
    // One header line but no blank line, so the request is still open when the server stops.
    early.send("GET /api/health HTTP/1.1\r\n");
    // Sockets of accepted connections are children of the server. Waiting for one makes sure that
    // the connection was really taken on; after the stop it would be too late.
    QTRY_COMPARE(int(server.findChildren<QTcpSocket *>().size()), 1);

    // Ends the listening and leaves the open connection alone. The port number also stays readable
    // afterwards, although nothing listens on it any more.
    server.stop();
    QCOMPARE(std::exchange(events, {}), QStringList({"statusChanged"}));
    QCOMPARE(log.take(), QStringList({QStringLiteral("debug HTTP API服务器已停止")}));
    QVERIFY(!server.isRunning());
    QCOMPARE(server.statusText(), QStringLiteral("已停止"));
    QCOMPARE(server.port(), port);

    // A second stop does nothing, without a signal or a log line, so callers needn't ask first
    // whether the server runs.
    server.stop();
    QCOMPARE(events, QStringList());
    QCOMPARE(log.take(), QStringList());
    QCOMPARE(server.statusText(), QStringLiteral("已停止"));
    QCOMPARE(server.port(), port);

    // The blank line completes the request that was begun before the stop, and the answer still
    // comes.
    early.send("\r\n");
    QVERIFY(early.waitClosed());
    QCOMPARE(splitResponse(early.received).status, 200);
    // Drops whatever was logged meanwhile, so the restart begins with an empty capture.
    log.take();

    // A new connection finds nobody listening. For the client that means closed with no bytes
    // received.
    Client refused(port);
    QVERIFY(refused.waitClosed());
    QCOMPARE(refused.received, QByteArray());

    // A stopped server can be started again. Port 0 can't be in conflict with anything, so the
    // signal for a changed port due to conflict must not appear, whichever port is chosen this
    // time.
    QVERIFY(server.start(0));
    QVERIFY(server.isRunning());
    QCOMPARE(events.last(), QStringLiteral("statusChanged"));
    QVERIFY(!events.contains(QStringLiteral("portChangedDueToConflict(%1)").arg(server.port())));
}

void TestHttpApiServer::portFallback_data()
{
    QTest::addColumn<bool>("allInterfaces");
    // Both ways of holding a port must count as taken: on the loopback address alone, and on all
    // IPv4 addresses at once.
    QTest::newRow("taken on 127.0.0.1") << false;
    QTest::newRow("taken on 0.0.0.0") << true;
}

void TestHttpApiServer::portFallback()
{
    QFETCH(bool, allInterfaces);

    QTcpServer occupant;
    // The occupant lets the system choose its port and keeps it for the whole test, so the
    // conflict is certain and needs no fixed number.
    QVERIFY(occupant.listen(allInterfaces ? QHostAddress::AnyIPv4 : QHostAddress::LocalHost, 0));
    const int taken = occupant.serverPort();

    QStringList events;
    RoutedServer server;
    server.setAnalyzer(analysis.get());
    recordSignals(&server, &events);
    LogCapture log;
    QVERIFY(server.start(taken));
    // Taken right after the start, before the request below can add lines of its own.
    const QStringList lines = log.take();

    const int port = server.port();
    // The replacement is looked for in the range from 8100 to 8199. Which one it is depends on the
    // machine, so the test checks the range and then uses the actual number.
    QVERIFY2(port >= 8100 && port <= 8199, qPrintable(QString::number(port)));
    // The conflict signal comes between the other two and carries the new port, not the one that
    // was asked for.
    QCOMPARE(events,
             QStringList(
                 {"portChanged", QStringLiteral("portChangedDueToConflict(%1)").arg(port), "statusChanged"}));
    QCOMPARE(lines,
             QStringList({
                 QStringLiteral("debug 端口 %1 被占用，查找备用端口...").arg(taken),
                 QStringLiteral("debug 找到可用端口: %1").arg(port),
                 QStringLiteral("debug 原端口 %1 被占用，已自动切换到端口: %2").arg(taken).arg(port),
                 QStringLiteral("debug 分析接口: POST http://localhost: %1 /api/analyze").arg(port),
                 QStringLiteral("debug 健康检查: GET  http://localhost: %1 /api/health").arg(port),
             }));

    const std::optional<QByteArray> raw = ::exchange(quint16(port), "GET /api/health HTTP/1.1\r\n\r\n");
    QVERIFY(raw);
    // Shows that the port announced is the one really served, and not just a number found free.
    QCOMPARE(splitResponse(*raw).status, 200);
}

void TestHttpApiServer::analysisAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    // The scripted analysis succeeds for a JSON object, so here it doesn't matter that the lists
    // are empty; the real analyzer refuses a document without nodes.
    QTest::newRow("result") << QByteArray(R"({"nodes": [], "edges": []})") << 200
                            << QStringLiteral("Success");
    QTest::newRow("bytes as they came, invalid UTF-8 and all")
        << QByteArray("\xef\xbb\xbf{\"nodes\xff\": []}") << 500
        << QStringLiteral("分析失败: Analysis failed: JSON parsing failed: ");
    // A failure marked as an invalid option becomes a 400 with the bare message. Other failures
    // get the 500 and the service's prefix, as in the row before.
    QTest::newRow("invalid analysis option") << QByteArray(R"({"invalidOption": "maxOrder"})") << 400
                                             << QStringLiteral("Invalid analysis option: maxOrder");
}

void TestHttpApiServer::analysisAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, message);
    // Declared before the server, so it is destroyed after it. The server's destructor cancels
    // analyses still waiting, which needs the service to be there.
    ScriptedAnalysis analysis;
    RoutedServer server;
    server.setAnalyzer(&analysis);
    QVERIFY(server.start(0));

    const std::optional<QByteArray> raw
        = ::exchange(server.port(),
                     "POST /api/analyze HTTP/1.1\r\nOrigin: http://localhost:8173\r\nContent-Length: "
                         + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QVERIFY(raw);
    // Handed over once and byte for byte. For the row with the byte order mark and the invalid
    // byte, a trip through a QString on the way would have changed the content.
    QCOMPARE(analysis.submitted, QList<QByteArray>({body}));

    const Response response = splitResponse(*raw);
    // The answer is written after the analysis comes back, later than the request was read. The
    // origin must have been kept until then.
    QCOMPARE(response.head,
             expectedHead(status, "application/json", response.body.size(),
                          QStringLiteral("http://localhost:8173")));
    QCOMPARE(QJsonDocument::fromJson(response.body).toJson(QJsonDocument::Indented), response.body);
    QVERIFY(response.envelope.value("message").toString().startsWith(message));
    if (status == 200)
        QCOMPARE(response.body, Http::successEnvelopeText(ScriptedAnalysis::answerFor(body).json));
    else
        QCOMPARE(response.envelope.value("data"), QJsonValue(QJsonValue::Null));
}

void TestHttpApiServer::requestTimeoutExcludesAnalysis()
{
    ScriptedAnalysis analysis;
    RoutedServer server;
    server.setAnalyzer(&analysis);
    QVERIFY(server.start(0));
    server.setRequestTimeout(200);
    // Held before the request is sent, so the answer can't slip out before the timeout has been
    // tested.
    analysis.hold();

    Client client(server.port());
    client.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(analysis.submitted.size(), 1);
    // Waiting for the analysis is not the peer's fault: the connection outlives the request timeout.
    QTest::qWait(600);
    // Three times the limit has gone by. It covers the receiving of the request, which was
    // finished long before.
    QVERIFY(!client.closed);

    // The connection is not just open but still usable: the late answer arrives in full.
    analysis.release();
    QVERIFY(client.waitClosed());
    QCOMPARE(splitResponse(client.received).status, 200);
}

void TestHttpApiServer::closedConnectionCancelsItsAnalysis()
{
    ScriptedAnalysis analysis;
    RoutedServer server;
    server.setAnalyzer(&analysis);
    QVERIFY(server.start(0));
    analysis.hold();

    Client leaving(server.port());
    Client staying(server.port());
    leaving.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    // Waits for the first request to reach the service before the second is sent. That fixes the
    // order, and so the number 1 for the client that leaves.
    QTRY_COMPARE(analysis.submitted.size(), 1);
    // This document is 7 bytes long and the other 2, so the size reported in the answer tells
    // which of the two was answered.
    staying.send("POST /api/analyze HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    QTRY_COMPARE(analysis.submitted.size(), 2);

    leaving.socket.abort();
    // The server notices the lost connection and cancels by the number it got on submission. The
    // wait is needed because the news comes through the event loop.
    QTRY_COMPARE(analysis.cancelled, QList<quint64>({1}));
    analysis.release();
    QVERIFY(staying.waitClosed());
    const Response response = splitResponse(staying.received);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.envelope.value("data").toObject().value("bytes").toInt(), 7);
    // Still the one entry: an analysis that has answered isn't cancelled when its connection
    // closes afterwards.
    QCOMPARE(analysis.cancelled, QList<quint64>({1}));
}

namespace {

// Answers every request at once with a reply whose body goes on in a stream the test writes.
class StreamingRoute : public HttpHandler
{
public:
    // The stream is shared between the reply, this route and the test, so it lives as long as any
    // of them still uses it.
    explicit StreamingRoute(std::shared_ptr<Http::BodyStream> stream) : stream(std::move(stream)) { }

    std::optional<Http::Reply> handle(quint64, const HttpRequest &request) override
    {
        // The text "first:" goes out with the head, and the stream supplies the rest. Passing on
        // the request's origin lets the server name it in the answer.
        return Http::Reply {true, 200, QStringLiteral("text/plain"), {"first:"}, request.origin, stream};
    }

private:
    std::shared_ptr<Http::BodyStream> stream;
};

} // namespace

void TestHttpApiServer::streamedBody_data()
{
    QTest::addColumn<QString>("writer");
    // Pieces larger than what the server hands its socket at once, written once the body's first bytes
    // have come, so the connection waits for each.
    QTest::newRow("whole") << QStringLiteral("whole");
    QTest::newRow("writer fails") << QStringLiteral("fails");
    QTest::newRow("peer leaves") << QStringLiteral("leaves");
}

void TestHttpApiServer::streamedBody()
{
    QFETCH(QString, writer);

    QList<QByteArray> pieces;
    // Three pieces of 307200 bytes, each of a different letter, so a lost, doubled or swapped
    // piece changes the body visibly.
    for (char c : {'a', 'b', 'c'})
        pieces.append(QByteArray(300 * 1024, c));
    qint64 length = 0;
    for (const QByteArray &piece : pieces)
        length += piece.size();
    // The length must be known before the first piece, because the head announces it. It counts
    // the stream alone, without the text that goes ahead of it.
    auto stream = std::make_shared<Http::BodyStream>(length);
    StreamingRoute route(stream);
    // The bare server, as this test needs none of the service's routes. It comes after the route
    // it points to and is therefore destroyed before it.
    HttpApiServer server;
    server.addRoute(QStringLiteral("GET"), QStringLiteral("/stream"), &route, QString());
    QVERIFY(server.start(0));

    Client client(server.port());
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(client.received.contains("first:"));
    // 6 bytes for "first:" and 921600 for the pieces make 921606. The head is out although the
    // stream hasn't been given anything yet.
    QVERIFY(client.received.contains("Content-Length: " + QByteArray::number(6 + length) + "\r\n"));

    if (writer == QLatin1String("leaves")) {
        client.socket.abort();
        // The stream learns from the server that its reader is gone, which lets a writer give up
        // early. Appending after that must do no harm.
        QTRY_VERIFY(stream->abandoned());
        // What the writer still hands over goes nowhere.
        stream->append(pieces.first());
        return;
    }
    // Written from a second thread, as this one has to run the event loop for both the server and
    // the client. The captured locals are used until the join.
    std::thread writing([&] {
        if (writer == QLatin1String("fails")) {
            stream->append(pieces.first());
            // Ends the stream with 307200 of its 921600 bytes. The head with its 200 has long been
            // sent, so cutting the connection is the one way left to tell the peer.
            stream->fail();
            return;
        }
        for (const QByteArray &piece : pieces)
            stream->append(piece);
    });
    QVERIFY(client.waitClosed());
    writing.join();
    const Response response = splitResponse(client.received);
    QCOMPARE(response.status, 200);
    if (writer == QLatin1String("fails")) {
        // Cut short: never a body the peer could take for whole.
        QVERIFY(response.body.size() < 6 + length);
        // What did arrive must be the true beginning of the body: a failure may shorten it but
        // must not spoil or invent bytes.
        QVERIFY(("first:" + pieces.first()).startsWith(response.body));
        return;
    }
    QCOMPARE(response.body, "first:" + pieces.join());
}

void TestHttpApiServer::longAnswerWhileWritten()
{
    // Two gates of 300 events each under an AND: 90,000 sets, an answer of several megabytes, which the
    // service sends while it writes it.
    QJsonArray nodes {QJsonObject {{"id", "top"}, {"type", "and-gate"}}};
    QJsonArray edges;
    for (int g = 0; g < 2; ++g) {
        const QString gate = QStringLiteral("g%1").arg(g);
        nodes.append(QJsonObject {{"id", gate}, {"type", "or-gate"}});
        edges.append(QJsonObject {{"source", "top"}, {"target", gate}});
        for (int e = 0; e < 300; ++e) {
            const QString event = QStringLiteral("e%1_%2").arg(g).arg(e);
            // The probabilities run from 0.001 to 0.3, all different within a gate, so the sets
            // differ in their probability and their order is put to the test.
            nodes.append(QJsonObject {{"id", event},
                                      {"type", "basic-event"},
                                      {"data", QJsonObject {{"unavailability", 0.001 * (e + 1)}}}});
            edges.append(QJsonObject {{"source", gate}, {"target", event}});
        }
    }
    const QByteArray document
        = QJsonDocument(QJsonObject {{"nodes", nodes}, {"edges", edges}}).toJson(QJsonDocument::Compact);
    // Worked out before the server starts, by the same analyzer, as one whole text. What is sent
    // piece by piece has to add up to it.
    const QByteArray expected = Http::successEnvelopeText(analyzer->analyzeToJson(document, 1).json);
    // Guards the purpose of the test: were the answer to become smaller than 4 MiB, it might no
    // longer be sent while still being written.
    QVERIFY(expected.size() > 4 << 20);

    const std::unique_ptr<RoutedServer> server = startServer();
    QVERIFY(server);
    // Twice: the second answer is written from what the first kept.
    for (int run = 0; run < 2; ++run) {
        const Response response = exchangeResponse(server->port(), analyzeRequest(document));
        QCOMPARE(response.status, 200);
        QVERIFY(response.wellFormed);
        // The sizes are compared first because they give a short message. The bodies are then
        // compared with a plain equality, so a difference doesn't print megabytes of text.
        QCOMPARE(response.body.size(), expected.size());
        QVERIFY(response.body == expected);
    }
}

namespace {

QByteArray posted(const QByteArray &target, const QByteArray &body, const QByteArray &headers = QByteArray())
{
    // Extra headers must each end with their own line break, since the length header follows them
    // directly.
    return "POST " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

QByteArray testData(const char *name)
{
    QFile file(QFINDTESTDATA(QLatin1String("data/") + QLatin1String(name)));
    // Returns nothing when the file can't be found or opened. Import tests then fail through the
    // 400 for an empty body.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestHttpApiServer::modelImport_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // For 200, the top gate the document starts from; else the envelope's message or its beginning.
    QTest::addColumn<QString>("expected");

    const QByteArray pumps = testData("pumps.xml");
    const auto model = [](const QByteArray &body) {
        return "<opsa-mef>\n<define-fault-tree name=\"F\">\n" + body
            + "\n</define-fault-tree>\n</opsa-mef>\n";
    };
    const QByteArray a = "<define-basic-event name=\"A\"><float value=\"0.1\"/></define-basic-event>\n";
    const QByteArray top = "<define-gate name=\"TOP\">";
    // In the rows that use it, the column points to the end of the tag in question. For the
    // undefined gate X that is 24 characters for the gate's tag, 4 for the "or" and 16 for the
    // reference, which makes 44.
    const QString invalid = QStringLiteral("Invalid model: line ");

    QTest::newRow("model") << QByteArray("/api/import") << pumps << 200 << QStringLiteral("TOP");
    // The query replaces the model's own choice of top gate, and the document must then begin with
    // G1.
    QTest::newRow("top gate named") << QByteArray("/api/import?top=G1") << pumps << 200
                                    << QStringLiteral("G1");
    QTest::newRow("mission time") << QByteArray("/api/import?missionTime=100") << pumps << 200
                                  << QStringLiteral("TOP");
    // A mission time below zero is refused as an invalid option, before it could reach the
    // expressions that depend on it.
    QTest::newRow("mission time not a number") << QByteArray("/api/import?missionTime=-1") << pumps << 400
                                               << QStringLiteral("Invalid import option: missionTime");
    // House event H is defined without a value. The next two rows import this same model in both
    // ways, and the test compares each with what the reader gives for the same option.
    const QByteArray switched
        = model(top
                + "<or><house-event name=\"H\"/><basic-event name=\"A\"/></or></define-gate>\n"
                  "<define-house-event name=\"H\"/>\n"
                + a);
    QTest::newRow("house events folded")
        << QByteArray("/api/import") << switched << 200 << QStringLiteral("TOP");
    QTest::newRow("house events kept as events")
        << QByteArray("/api/import?houseEvents=events") << switched << 200 << QStringLiteral("TOP");
    // A word that isn't known is refused. Falling back to the default would leave the client with
    // a document it hadn't asked for.
    QTest::newRow("house events read otherwise")
        << QByteArray("/api/import?houseEvents=switches") << switched << 400
        << QStringLiteral("Invalid import option: houseEvents");
    QTest::newRow("no body") << QByteArray("/api/import") << QByteArray() << 400
                             << QStringLiteral("请求体为空");
    // This error comes from the query, not from a place in the model, so it has no line or column.
    QTest::newRow("top gate unknown") << QByteArray("/api/import?top=Nope") << pumps << 400
                                      << QStringLiteral("Invalid model: no gate \"Nope\" to take as the top");
    // Every kind of invalid model: a 400 that names the line, the column and what is wrong.
    QTest::newRow("undefined reference")
        << QByteArray("/api/import")
        << model(top + "<or><gate name=\"X\"/><basic-event name=\"A\"/></or></define-gate>\n" + a) << 400
        << invalid + QStringLiteral("3, column 44: undefined gate \"X\"");
    QTest::newRow("cycle") << QByteArray("/api/import")
                           << model(top
                                    + "<null><gate name=\"G\"/></null></define-gate>\n<define-gate "
                                      "name=\"G\"><and><gate name=\"TOP\"/>"
                                      "<basic-event name=\"A\"/></and></define-gate>\n"
                                    + a)
                           << 400 << invalid + QStringLiteral("4, column 22: cycle: TOP -> G -> TOP");
    QTest::newRow("duplicate definition")
        << QByteArray("/api/import")
        << model(top + "<null><basic-event name=\"A\"/></null></define-gate>\n" + a + a) << 400
        << invalid + QStringLiteral("5, column 29: duplicate definition of \"A\"");
    QTest::newRow("wrong number of arguments")
        << QByteArray("/api/import")
        << model(top + "<not><basic-event name=\"A\"/><basic-event name=\"A\"/></not></define-gate>\n" + a)
        << 400 << invalid + QStringLiteral("3, column 29: wrong number of arguments: <not> takes 1, has 2");
    // The place is the end of the number and not of the event: 29 characters for the event's tag
    // and 18 for the float make 47.
    QTest::newRow("probability outside [0, 1]")
        << QByteArray("/api/import")
        << model(top
                 + "<null><basic-event name=\"A\"/></null></define-gate>\n<define-basic-event "
                   "name=\"A\"><float value=\"2\"/>"
                   "</define-basic-event>")
        << 400
        << invalid
            + QStringLiteral("4, column 47: the probability 2 of basic event \"A\" lies outside [0, 1]");
    QTest::newRow("unsupported element")
        << QByteArray("/api/import") << model("<define-event-horizon/>") << 400
        << invalid + QStringLiteral("3, column 23: unsupported element <define-event-horizon>");
    QTest::newRow("not XML") << QByteArray("/api/import") << QByteArray("{\"nodes\": []}") << 400
                             << invalid + QStringLiteral("1, column 1: not well-formed XML: ");
    // Written out, &c; would be ten times ten times ten letters. The whole declaration is refused
    // as soon as it has been read, 127 characters in, so nothing is expanded.
    QTest::newRow("billion laughs")
        << QByteArray("/api/import")
        << QByteArray(
               "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><opsa-mef><label>&c;</label></opsa-mef>")
        << 400
        << invalid + QStringLiteral("1, column 127: a document type declaration (DTD) is not accepted");
    // Refused by the same rule at the end of the declaration, so the file it names isn't opened.
    QTest::newRow("external entity")
        << QByteArray("/api/import")
        << QByteArray("<!DOCTYPE m [<!ENTITY e SYSTEM "
                      "\"file:///etc/passwd\">]>\n<opsa-mef><label>&e;</label></opsa-mef>")
        << 400 << invalid + QStringLiteral("1, column 54: a document type declaration (DTD) is not accepted");
}

void TestHttpApiServer::modelImport()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, expected);
    const auto server = startServer();
    QVERIFY(server);
    const std::optional<QByteArray> raw = ::exchange(server->port(), posted(target, body));
    QVERIFY(raw);
    const Response response = splitResponse(*raw);
    QCOMPARE(response.status, status);
    QCOMPARE(response.head, expectedHead(status, "application/json", response.body.size(), kWebAppOrigin));
    QCOMPARE(QJsonDocument::fromJson(response.body).toJson(QJsonDocument::Indented), response.body);
    // On failure the message is compared by its beginning, because the text after "not well-formed
    // XML" comes from the parser.
    if (status != 200) {
        QVERIFY2(response.envelope.value("message").toString().startsWith(expected),
                 qPrintable(response.envelope.value("message").toString()));
        QCOMPARE(response.envelope.value("data"), QJsonValue(QJsonValue::Null));
        return;
    }
    // The reader's document and its warnings, as the envelope's data.
    MefReadOptions options;
    // The options are read from the target a second time, by Qt's own classes, so the expected
    // result doesn't depend on how the server takes a query apart.
    const QUrlQuery query(QUrl(QString::fromUtf8(target)).query());
    options.top = query.queryItemValue(QStringLiteral("top"));
    // Set just when the query has it; otherwise the reader's default stays in force, and a missing
    // value turned into a number would be 0.
    if (query.hasQueryItem(QStringLiteral("missionTime")))
        options.missionTime = query.queryItemValue(QStringLiteral("missionTime")).toDouble();
    options.houseEventsAsEvents
        = query.queryItemValue(QStringLiteral("houseEvents")) == QLatin1String("events");
    // A body sent as it is has no file name, hence the empty one. Messages about it begin with the
    // line and not with a name.
    const MefImport direct = readMef({MefSource {QString(), body}}, options);
    QVERIFY(direct.ok);
    QCOMPARE(response.body, Http::successEnvelopeText(direct.json(1, true)));
    const QJsonObject data = response.envelope.value("data").toObject();
    // A model with expressions brings its parameters and mission time too.
    QCOMPARE(data.keys(),
             direct.expressions ? QStringList({"edges", "missionTime", "nodes", "parameters", "warnings"})
                                : QStringList({"edges", "nodes", "warnings"}));
    // The top gate is the first node, so this one check covers both the order and the choice of
    // the top.
    QCOMPARE(data.value("nodes").toArray().at(0).toObject().value("id").toString(), expected);
}

void TestHttpApiServer::modelExport_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    QFile file(QFINDTESTDATA("data/or-tree.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QTest::newRow("document") << file.readAll() << 200 << QString();
    QTest::newRow("not JSON") << QByteArray("<opsa-mef/>") << 400
                              << QStringLiteral("Invalid document: JSON parsing failed: ");
    // The analysis answers the same document with a 500. The export treats it as the client's
    // fault, since there is nothing to write.
    QTest::newRow("no nodes") << QByteArray("{}") << 400
                              << QStringLiteral("Invalid document: the document has no nodes");
    QTest::newRow("no body") << QByteArray() << 400 << QStringLiteral("请求体为空");
    // What the import would refuse, for the reason it would give.
    QTest::newRow("cycle") << QByteArray(
        "{\"nodes\": [{\"id\": \"G\", \"type\": \"or-gate\"}, {\"id\": \"H\", "
        "\"type\": \"and-gate\"}], \"edges\": [{\"source\": \"G\", \"target\": "
        "\"H\"}, {\"source\": \"H\", \"target\": \"G\"}]}")
                           << 400 << QStringLiteral("Invalid document: cycle: G -> H -> G");
    QTest::newRow("probability outside [0, 1]")
        << QByteArray(
               "{\"nodes\": [{\"id\": \"G\", \"type\": \"or-gate\"}, {\"id\": \"E\", \"type\": "
               "\"basic-event\", \"data\": {\"unavailability\": 1.5}}], \"edges\": [{\"source\": \"G\", "
               "\"target\": \"E\"}]}")
        << 400
        << QStringLiteral("Invalid document: the probability 1.5 of basic event \"E\" lies outside [0, 1]");
}

void TestHttpApiServer::modelExport()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, message);
    const auto server = startServer();
    QVERIFY(server);
    const std::optional<QByteArray> raw
        = ::exchange(server->port(), posted("/api/export", body, "Origin: http://localhost:8173\r\n"));
    // The local origin is sent along, so both the XML and the error answers must name it.
    QVERIFY(raw);
    const Response response = splitResponse(*raw);
    QCOMPARE(response.status, status);
    const QString local = QStringLiteral("http://localhost:8173");
    if (status != 200) {
        QCOMPARE(response.head, expectedHead(status, "application/json", response.body.size(), local));
        QVERIFY2(response.envelope.value("message").toString().startsWith(message),
                 qPrintable(response.envelope.value("message").toString()));
        return;
    }
    // A success is the bare XML with its own content type, without the JSON envelope. The length
    // and the bytes must be those of the writer called directly.
    const QByteArray xml = writeMef(body).xml;
    QCOMPARE(response.head, expectedHead(200, "application/xml", xml.size(), local));
    QCOMPARE(response.body, xml);
}

void TestHttpApiServer::modelRoundTripOverHttp()
{
    // Import, export, import: the same document; and the imported one analyses like its model.
    const auto server = startServer();
    QVERIFY(server);
    const Response first
        = splitResponse(*::exchange(server->port(), posted("/api/import", testData("pumps.xml"))));
    QCOMPARE(first.status, 200);
    QJsonObject document = first.envelope.value("data").toObject();
    // Takes the warnings out and checks in the same step that there were none. What remains is a
    // plain document, of the kind a client would send to the export or the analysis.
    QCOMPARE(document.take("warnings"), QJsonValue(QJsonArray()));
    const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
    const Response exported = splitResponse(*::exchange(server->port(), posted("/api/export", json)));
    QCOMPARE(exported.status, 200);
    const Response second = splitResponse(*::exchange(server->port(), posted("/api/import", exported.body)));
    QCOMPARE(second.status, 200);
    // Compares the text of both answers, so names, values, order and the still empty warnings have
    // to survive the way through XML.
    QCOMPARE(second.body, first.body);

    const Response analysed = splitResponse(*::exchange(server->port(), posted("/api/analyze", json)));
    QCOMPARE(analysed.status, 200);
    // The imported document is accepted by the analysis without any change, and HTTP gives the
    // same result as the direct call.
    QCOMPARE(analysed.body, Http::successEnvelopeText(analyzer->analyzeToJson(json, 1).json));
}

namespace {

// One OR gate over `events` basic events, each defined in the model data.
QByteArray orModel(int events)
{
    QByteArray model = "<opsa-mef><define-fault-tree name=\"F\"><define-gate name=\"TOP\"><or>";
    // The references come before the definitions, so the reader has to keep all the names until it
    // gets to the model data. That makes the work grow with the number of events.
    for (int e = 0; e < events; ++e)
        model += "<basic-event name=\"E" + QByteArray::number(e) + "\"/>";
    model += "</or></define-gate></define-fault-tree><model-data>";
    for (int e = 0; e < events; ++e)
        model += "<define-basic-event name=\"E" + QByteArray::number(e)
            + "\"><float value=\"0.001\"/></define-basic-event>";
    return model + "</model-data></opsa-mef>";
}

} // namespace

void TestHttpApiServer::closedConversionFreesItsThread()
{
    // Both conversion threads busy, the larger import's client goes: a small import then runs on the
    // thread its cancel frees, while the smaller of the two still runs. Were a running conversion not
    // cancelled, the smaller one would end first and the small import would follow it.
    const auto server = startServer();
    QVERIFY(server);
    Client leaving(server->port());
    Client staying(server->port());
    // Both connections stand before any data is sent, so the time taken to connect doesn't blur
    // which import starts first.
    QVERIFY(leaving.waitConnected() && staying.waitConnected());
    // Three times the events of the other one, so that it would surely be the last to end if it
    // were left to run.
    leaving.send(posted("/api/import", orModel(240000)));
    staying.send(posted("/api/import", orModel(80000)));
    // Time for both imports to arrive and begin. The check after it makes sure that neither has
    // ended already, in which case the rest would prove nothing.
    QTest::qWait(100);
    QVERIFY(!leaving.closed && !staying.closed);
    leaving.socket.abort();

    const Response small
        = splitResponse(*::exchange(server->port(), posted("/api/import", testData("pumps.xml"))));
    QCOMPARE(small.status, 200);
    // The small import has been answered and the client that stayed has not received a byte. So
    // the thread that was used came from the import whose client left.
    QVERIFY2(staying.received.isEmpty(), "the small import waited for a conversion to end");
    // Two minutes, because a big import can take long on a slow or instrumented build.
    QVERIFY(staying.waitClosed(120000));
    const Response large = splitResponse(staying.received);
    QCOMPARE(large.status, 200);
    // 80000 events and the one gate. The import that stayed must not have been harmed by the
    // cancelling of the other.
    QCOMPARE(large.envelope.value("data").toObject().value("nodes").toArray().size(), 80001);
}

void TestHttpApiServer::formData_data()
{
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("body");
    // "name=file:bytes" for each part, or the error.
    QTest::addColumn<QStringList>("expected");

    const QString type = QStringLiteral("multipart/form-data; boundary=XyZ");
    // One part with its headers, a blank line and the content. The line break at the end belongs
    // to the boundary that follows, so it isn't part of the bytes expected.
    const QByteArray part = "Content-Disposition: form-data; name=\"files\"; filename=\"a.xml\"\r\n"
                            "Content-Type: text/xml\r\n\r\n<a/>\r\n";
    QTest::newRow("one file") << type << "--XyZ\r\n" + part + "--XyZ--\r\n"
                              << QStringList {"files=a.xml:<a/>"};
    // Text before the first boundary is skipped, and "-XyZ" with a single dash is content, so it
    // stays in the part's bytes. The second part has no file name, which leaves nothing between
    // "=" and ":".
    QTest::newRow("two parts, a preamble, a quoted boundary")
        << QStringLiteral("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"")
        << "preamble\r\n--XyZ\r\n" + part
            + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nline\r\n-XyZ\r\n--XyZ--"
        << QStringList {"files=a.xml:<a/>", "b=:line\r\n-XyZ"};
    QTest::newRow("no boundary") << QStringLiteral("multipart/form-data") << QByteArray("--\r\n")
                                 << QStringList {
                                        "multipart/form-data without a boundary of 1 to 70 characters"};
    QTest::newRow("boundary missing")
        << type << QByteArray("--Other\r\n\r\nx") << QStringList {"multipart/form-data without its boundary"};
    // The part itself is complete, but without the closing boundary the upload may have been cut
    // off. It is refused instead of giving back what has come so far.
    QTest::newRow("not closed") << type << "--XyZ\r\n" + part
                                << QStringList {"the multipart body ends without its closing boundary"};
    // The line "x" is followed by the boundary and not by a blank line, so there is no telling
    // where headers end and content begins.
    QTest::newRow("a part without headers")
        << type << QByteArray("--XyZ\r\nx\r\n--XyZ--")
        << QStringList {"a part of the multipart body has no header block"};
}

void TestHttpApiServer::formData()
{
    QFETCH(QString, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    QVERIFY(isFormData(contentType));
    const FormData form = readFormData(contentType, body);
    QStringList actual;
    // The error goes in first and the parts after it. A failed reading that still gave back parts
    // would make the list longer than the single text expected.
    if (!form.ok)
        actual.append(form.error);
    for (const FormPart &part : form.parts)
        actual.append(part.name + QLatin1Char('=') + part.fileName + QLatin1Char(':')
                      + QString::fromUtf8(part.bytes));
    QCOMPARE(actual, expected);
}

void TestHttpApiServer::modelImportOfSeveralFiles()
{
    // A model split into a tree and its data, sent as a browser sends a multi-file upload.
    const QByteArray tree
        = "<opsa-mef><define-fault-tree name=\"F\">\n"
          "<define-gate name=\"TOP\"><and><basic-event name=\"A\"/><basic-event name=\"B\"/>"
          "</and></define-gate>\n</define-fault-tree></opsa-mef>\n";
    // The probabilities of the events stand here alone, so the tree file can't be imported without
    // this one.
    const QByteArray data = "<opsa-mef><model-data>\n"
                            "<define-basic-event name=\"A\"><float value=\"0.1\"/></define-basic-event>\n"
                            "<define-basic-event name=\"B\"><float value=\"0.2\"/></define-basic-event>\n"
                            "</model-data></opsa-mef>\n";
    // Each part uses the field name "files" again, as a browser does for one input with several
    // files. The file names go in unescaped, so they must not contain quotation marks.
    const auto form = [](const QList<std::pair<QByteArray, QByteArray>> &files) {
        QByteArray body;
        for (const auto &[name, bytes] : files)
            body += "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name
                + "\"\r\nContent-Type: text/xml\r\n\r\n" + bytes + "\r\n";
        return body + "--b0undary--\r\n";
    };
    const QByteArray type = "Content-Type: multipart/form-data; boundary=b0undary\r\n";
    const auto server = startServer();
    QVERIFY(server);

    const Response response = splitResponse(*::exchange(
        server->port(), posted("/api/import", form({{"tree.xml", tree}, {"data.xml", data}}), type)));
    QCOMPARE(response.status, 200);
    // The files go in with their names and in the order of the upload, and the result must be the
    // same as over HTTP.
    const MefImport direct = readMef(
        {MefSource {QStringLiteral("tree.xml"), tree}, MefSource {QStringLiteral("data.xml"), data}});
    QVERIFY(direct.ok);
    QCOMPARE(response.body, Http::successEnvelopeText(direct.json(1, true)));

    // Without its data, the error names the file and the line.
    const Response alone
        = splitResponse(*::exchange(server->port(), posted("/api/import", form({{"tree.xml", tree}}), type)));
    QCOMPARE(alone.status, 400);
    const QString message = alone.envelope.value("message").toString();
    // The reference to A is on the second line of the tree file. The column is left open, and the
    // end of the message is checked separately.
    QVERIFY2(message.startsWith(QLatin1String("Invalid model: tree.xml, line 2, column ")),
             qPrintable(message));
    QVERIFY2(message.endsWith(QLatin1String(": undefined basic event \"A\"")), qPrintable(message));

    // The boundary is opened and not closed. The failure lies in the upload and not in the XML,
    // yet the client gets it in the same form as an invalid model.
    const Response broken = splitResponse(
        *::exchange(server->port(), posted("/api/import", QByteArray("--b0undary\r\n"), type)));
    QCOMPARE(broken.status, 400);
    QCOMPARE(broken.envelope.value("message").toString(),
             QStringLiteral("Invalid model: the multipart body ends without its closing boundary"));
}

// Gives the tests a core application with an event loop, which the sockets need, but no window
// system, so they also run on machines without a display.
QTEST_GUILESS_MAIN(TestHttpApiServer)
#include "tst_httpapiserver.moc"
