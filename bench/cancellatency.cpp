// Timing the service's let-go of a long analysis over raw sockets, its client gone or the service signalled.
#include "cancellatency.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serviceprocess.h"

namespace {

// 13^6 = 4,826,809 minimal cut sets: the listing, its sort and the answer's writing each take a good
// part of a second.
constexpr int kOrGates = 6;
// The count grows as a power: 14 events per gate would already give 14^6 = 7,529,536 sets. The
// cancel points below are fixed times, so a change of size moves them to other stages of the
// analysis.
constexpr int kEventsPerGate = 13;
// Points in the analysis where the client leaves or SIGTERM comes, in ms after the request was sent: in
// the listing, the measures and the writing of the answer.
constexpr int kCancelAfterMs[] = {150, 400, 700, 1000, 1300, 1600};
// Fewer points than for the closing client, since each one needs the service started afresh.
constexpr int kSigtermAfterMs[] = {300, 900, 1500};
constexpr int kAnswerTimeoutMs = 60000;

// Builds an AND over kOrGates ORs, each with events of its own. As no event is shared between
// gates, every choice of one event per gate is a minimal cut set of its own, which gives the full
// product.
QByteArray manySetsTree()
{
    QJsonArray nodes {QJsonObject {{QStringLiteral("id"), QStringLiteral("top")},
                                   {QStringLiteral("type"), QStringLiteral("and-gate")}}};
    QJsonArray edges;
    const auto edge = [&](const QString &source, const QString &target) {
        edges.append(QJsonObject {{QStringLiteral("source"), source}, {QStringLiteral("target"), target}});
    };
    for (int g = 0; g < kOrGates; ++g) {
        const QString gate = QStringLiteral("G%1").arg(g);
        nodes.append(
            QJsonObject {{QStringLiteral("id"), gate}, {QStringLiteral("type"), QStringLiteral("or-gate")}});
        edge(QStringLiteral("top"), gate);
        for (int e = 0; e < kEventsPerGate; ++e) {
            const QString event = QStringLiteral("E%1_%2").arg(g).arg(e);
            // The unavailabilities run from 0.01 to 0.022 within a gate, the same series in each
            // gate.
            nodes.append(QJsonObject {{QStringLiteral("id"), event},
                                      {QStringLiteral("type"), QStringLiteral("basic-event")},
                                      {QStringLiteral("data"),
                                       QJsonObject {{QStringLiteral("unavailability"), 0.01 + 0.001 * e}}}});
            edge(gate, event);
        }
    }
    return QJsonDocument(QJsonObject {{QStringLiteral("nodes"), nodes}, {QStringLiteral("edges"), edges}})
        .toJson(QJsonDocument::Compact);
}

// Content-Length is the body's size in bytes, which QByteArray::size() gives directly; the service
// needs it to know where the request ends.
QByteArray analysisRequest(quint16 port, const QByteArray &body)
{
    return "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// A connection that has sent its whole request and waits; -1 when the service could not be reached.
int sendRequest(quint16 port, const QByteArray &request)
{
    // Close-on-exec keeps a process spawned meanwhile from inheriting the socket; a second holder
    // would keep the connection open after the close that is being timed.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // send may take only part of the request, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the benchmark.
    for (qint64 sent = 0; sent < request.size();) {
        const ssize_t count
            = send(fd, request.constData() + sent, std::size_t(request.size() - sent), MSG_NOSIGNAL);
        if (count <= 0) {
            ::close(fd);
            return -1;
        }
        sent += count;
    }
    return fd;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One event under one gate, so little work that the time to its answer is mostly the wait for
// whatever the service is still doing.
const QByteArray kSmallTree = R"({"nodes": [{"id": "G", "type": "or-gate"},
    {"id": "A", "type": "basic-event", "data": {"unavailability": 0.1}}],
    "edges": [{"source": "G", "target": "A"}]})";

} // namespace

// Measures in two phases. The first keeps one service running and closes a client at each cancel
// point; the second starts a service per point and stops it in mid-analysis. Both keep the longest
// time seen, and trouble is gathered in failures rather than ending the whole measurement, except
// when the first start fails.
CancelLatency measureCancelLatency(ServiceProcess &service, const QByteArray &program, int startTimeoutMs)
{
    CancelLatency latency;
    latency.sets = 1;
    for (int g = 0; g < kOrGates; ++g)
        latency.sets *= kEventsPerGate;
    const QByteArray tree = manySetsTree();

    const QString started = service.start(program, startTimeoutMs);
    if (!started.isEmpty()) {
        latency.failures << QStringLiteral("service: %1").arg(started);
        return latency;
    }
    const QByteArray large = analysisRequest(service.port(), tree);
    const QByteArray small = analysisRequest(service.port(), kSmallTree);
    // The small tree's own time, to take off: what is left is the wait for the cancelled analysis.
    const HttpExchange alone = httpExchange(service.port(), small, kAnswerTimeoutMs, false);
    for (const int after : kCancelAfterMs) {
        const int fd = sendRequest(service.port(), large);
        if (fd < 0) {
            latency.failures << QStringLiteral("no connection");
            break;
        }
        sleepMs(after);
        QElapsedTimer clock;
        // Started before the close, so the time the service takes to notice the lost client is
        // included.
        clock.start();
        ::close(fd);
        const HttpExchange next = httpExchange(service.port(), small, kAnswerTimeoutMs, false);
        // A point without a good answer is recorded as a failure and adds neither a time nor a
        // count.
        if (!next.failure.isEmpty() || next.status != 200) {
            latency.failures << QStringLiteral("after a close at %1 ms: %2").arg(after).arg(next.failure);
            continue;
        }
        // If the small tree alone takes 30 ms and now takes 180, the wait was 150 ms. Jitter can
        // make the difference negative, hence the floor at 0.
        const double ms = std::max(0.0, double(clock.nsecsElapsed()) / 1e6 - alone.wallMs);
        latency.closeToNextMs = std::max(latency.closeToNextMs.value_or(0.0), ms);
        ++latency.points;
    }
    // The second phase starts its own services, so the one from the first has to be stopped here.
    service.stop(kAnswerTimeoutMs);

    for (const int after : kSigtermAfterMs) {
        const QString restarted = service.start(program, startTimeoutMs);
        if (!restarted.isEmpty()) {
            latency.failures << QStringLiteral("service: %1").arg(restarted);
            break;
        }
        const int fd = sendRequest(service.port(), analysisRequest(service.port(), tree));
        sleepMs(after);
        QElapsedTimer clock;
        clock.start();
        const QString ended = service.stop(kAnswerTimeoutMs);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        // The client's socket is closed only after the stop has been timed. Closing it earlier
        // would let the lost client cancel the analysis, and the signal's own effect would not be
        // what is measured.
        if (fd >= 0)
            ::close(fd);
        if (!ended.startsWith(QLatin1String("exit")))
            latency.failures << QStringLiteral("SIGTERM at %1 ms: %2").arg(after).arg(ended);
        // The time counts whatever way the service ended; a line in failures marks an end that was
        // not an exit.
        latency.sigtermToExitMs = std::max(latency.sigtermToExitMs.value_or(0.0), ms);
    }
    return latency;
}

QString cancelReport(const CancelLatency &latency)
{
    // For a limit of 500, 320 gives "320 ms (met, within 500 ms)" and 620 gives "620 ms (NOT met,
    // not within 500 ms)". The comparison uses the unrounded time, so 500.3 prints as 500 and is
    // still not met.
    const auto verdict = [](const std::optional<double> &ms, double limit) {
        if (!ms)
            return QStringLiteral("not measured");
        return QStringLiteral("%1 ms (%2 within %3 ms)")
            .arg(*ms, 0, 'f', 0)
            .arg(*ms <= limit ? QStringLiteral("met,") : QStringLiteral("NOT met, not"))
            .arg(limit, 0, 'f', 0);
    };
    QString out = QStringLiteral("\n## Cancel\n\n");
    out += QStringLiteral(
               "An AND of %1 ORs of %2 events (%3 minimal cut sets), cancelled at %4 points between "
               "the listing and the writing of the answer; the longest wait:\n\n")
               .arg(kOrGates)
               .arg(kEventsPerGate)
               .arg(latency.sets)
               .arg(latency.points);
    out += QStringLiteral("- client closes → next analysis answered: %1\n")
               .arg(verdict(latency.closeToNextMs, kCloseToNextLimitMs));
    out += QStringLiteral("- SIGTERM → service exited: %1\n")
               .arg(verdict(latency.sigtermToExitMs, kSigtermToExitLimitMs));
    for (const QString &failure : latency.failures)
        out += QStringLiteral("- FAIL: %1\n").arg(failure);
    return out;
}
