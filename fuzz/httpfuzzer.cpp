// Fuzz target: arbitrary bytes, arriving in arbitrary pieces, through the request framer, the dispatcher and
// the service's routes.
//
// Input: one byte that picks how the rest is cut into pieces (0: all at once, n: pieces of 1 to n bytes),
// then the bytes a peer sends. Everything runs in memory; the connection logic around the pure functions
// is the server's own: frame what has arrived, answer a bad frame with its error, dispatch a whole one,
// and wait for the answer of a route that answers later. The analysis itself is a stand-in that answers
// from the document alone: the engine has its own fuzzer, and so has the model reader.
#include <cstdint>

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "buildconfig.h"
#include "fuzzharness.h"
#include "httpapiserver.h"
#include "httprequest.h"
#include "httpresponse.h"
#include "routedserver.h"
#include "scriptedanalysis.h"

namespace {

ScriptedAnalysis *analysis = nullptr;
RoutedServer *server = nullptr;
quint64 lastTicket = 0;
// Answers of the routes that answer later, by ticket, until the input that waits for them takes them.
QHash<quint64, Http::Reply> *answers = nullptr;

bool sameHead(const Http::RequestHead &a, const Http::RequestHead &b)
{
    return a.usable == b.usable && a.method == b.method && a.target == b.target && a.origin == b.origin;
}

bool sameFrame(const Http::FrameResult &a, const Http::FrameResult &b)
{
    return a.status == b.status && a.frameSize == b.frameSize && a.bodyOffset == b.bodyOffset
        && sameHead(a.head, b.head) && a.errorStatus == b.errorStatus && a.errorMessage == b.errorMessage;
}

// The header block carries exactly the fixed lines, and the allow-origin value is one of the two
// admitted origins whatever the request's Origin held.
void checkHead(const Http::Reply &reply, qint64 length)
{
    const QByteArray head = Http::responseHead(reply.status, reply.contentType, length, reply.origin);
    CHECK(head.endsWith("\r\n\r\n"));
    CHECK(head.count("\r\n") == 9);
    CHECK(!head.contains('\0'));
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray allow = lines.at(3);
    CHECK(allow == "Access-Control-Allow-Origin: " MARNOCK_WEB_APP_ORIGIN "\r"
          || allow == "Access-Control-Allow-Origin: http://localhost:8173\r");
}

void checkReply(const Http::Reply &reply)
{
    const QByteArray body = reply.body.join();
    checkHead(reply, body.size());
    CHECK(reply.status == 200 || reply.status == 400 || reply.status == 403 || reply.status == 404
          || reply.status == 413 || reply.status == 500);
    if (reply.contentType == QLatin1String("text/plain")) {
        CHECK(reply.status == 200);
        CHECK(body.isEmpty());
        return;
    }
    if (reply.contentType == QLatin1String("application/xml")) {
        CHECK(reply.status == 200);
        CHECK(body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opsa-mef>\n"));
        return;
    }
    CHECK(reply.contentType == QLatin1String("application/json"));

    // Strict JSON, so valid UTF-8, in the envelope's shape, and exactly what the framework's indented
    // writer makes of it: the analysis answer is written without that writer and must not differ.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    CHECK(error.error == QJsonParseError::NoError);
    CHECK(document.isObject());
    const QJsonObject envelope = document.object();
    CHECK(envelope.keys() == QStringList({"code", "data", "message"}));
    CHECK(envelope.value(QStringLiteral("code")).toInt(-1) == (reply.status == 200 ? 0 : reply.status));
    CHECK(!envelope.value(QStringLiteral("message")).toString().isEmpty());
    CHECK(reply.status == 200 ? envelope.value(QStringLiteral("data")).isObject()
                              : envelope.value(QStringLiteral("data")).isNull());
    CHECK(document.toJson(QJsonDocument::Indented) == body);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startQuietApplication(argc, argv);
    analysis = new ScriptedAnalysis;
    server = new RoutedServer(analysis);
    answers = new QHash<quint64, Http::Reply>;
    for (HttpHandler *handler : server->serviceRoutes.handlers())
        QObject::connect(handler, &HttpHandler::answered,
                         [](quint64 ticket, const Http::Reply &reply) { answers->insert(ticket, reply); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned maxPiece = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    QByteArray buffer;
    Http::FrameResult frame;
    std::uint32_t random = maxPiece * 2654435761u + 1;
    for (qsizetype at = 0; at < stream.size() && frame.status == Http::FrameResult::Incomplete;) {
        qsizetype piece = stream.size() - at;
        if (maxPiece != 0) {
            random = random * 1103515245u + 12345u;
            piece = qMin<qsizetype>(piece, 1 + (random >> 16) % maxPiece);
        }
        buffer += stream.mid(at, piece);
        at += piece;
        frame = Http::frameRequest(buffer);
    }

    // However the bytes were cut, the frame is the one all of them make at once.
    const Http::FrameResult whole = Http::frameRequest(stream);
    if (frame.status == Http::FrameResult::Incomplete) {
        CHECK(whole.status == Http::FrameResult::Incomplete);
        return 0;
    }
    CHECK(sameFrame(frame, whole));

    if (frame.status == Http::FrameResult::Bad) {
        CHECK(frame.errorStatus == 400 || frame.errorStatus == 413);
        checkReply(Http::errorReply(frame.errorStatus, frame.errorMessage, frame.head.origin));
        return 0;
    }
    CHECK(frame.frameSize >= 4 && frame.frameSize <= buffer.size());
    CHECK(frame.bodyOffset >= 4 && frame.bodyOffset <= frame.frameSize);
    // The body travels as the very bytes that arrived.
    const QByteArray body = Http::takeBody(buffer, frame);
    CHECK(body == stream.mid(frame.bodyOffset, frame.frameSize - frame.bodyOffset));

    const quint64 ticket = ++lastTicket;
    std::optional<Http::Reply> reply = server->dispatch(frame.head, body, ticket);
    if (!reply) {
        // Only a route with a body to work on answers later, and then exactly once.
        CHECK(!body.isEmpty());
        while (!answers->contains(ticket))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        reply = answers->take(ticket);
        CHECK(answers->isEmpty());
        analysis->submitted.clear();
        // An analysis is answered from what the analysis returns.
        if (Http::requestPath(frame.head.target) == QLatin1String("/api/analyze"))
            CHECK(reply->body.join()
                  == AnalyzeRoute::reply(ScriptedAnalysis::answerFor(body), frame.head.origin).body.join());
    }
    if (!reply->answered) {
        CHECK(!frame.head.usable);
        return 0;
    }
    checkReply(*reply);
    return 0;
}
