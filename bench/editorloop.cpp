// The editor's loop timed over HTTP, with each second answer checked against a fresh analysis.
#include "editorloop.h"

#include "eventdata.h"
#include "faulttreeanalyzer.h"
#include "serviceprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// The second request's targets: a share of the first on the trees named, and a time on every tree whose
// full answer is under a megabyte.
const QLatin1String kShareTrees[]
    = {QLatin1String("edfpa15b"), QLatin1String("jbd9601"), QLatin1String("edfpa14p")};
// The second request may take at most a fifth of the first on the trees of kShareTrees: a first
// answer in 500 ms allows 100 ms for the second. The report's text prints 100 * kSecondShare, so
// the wording follows the figure if it changes.
constexpr double kSecondShare = 0.2;
// Compared by a strict less-than with the answer size of a tree's "full" row, so an answer of
// exactly 1000000 bytes no longer counts as small.
constexpr std::int64_t kSmallAnswerBytes = 1000000;
// A strict bound too: a second request of exactly 10 ms is listed as over.
constexpr double kQuickSecondMs = 10;

// The length header counts bytes, which is what QByteArray::size() gives for a UTF-8 body; a count
// of characters would cut off documents with non-ASCII names. The Host header carries the port, so
// a request is built per service.
QByteArray postRequest(quint16 port, const QByteArray &body)
{
    return "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// Takes the element at index size / 2 of the sorted values. For an even count that is the upper of
// the middle two: {3, 5, 9, 20} gives 9, not 7. An empty list gives 0.
double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The document with the first basic event's probability scaled by a factor that differs per run, so that
// no two runs post the same probabilities.
QByteArray withOneProbabilityChanged(const QByteArray &document, int run)
{
    // Returning false from the edit stops editEventData after the first basic event, so the
    // structure and all other probabilities stay as they were. With five runs the factors go from
    // 0.5 to 0.9: a probability of 0.02 is posted as 0.01 in run 0, 0.012 in run 1 and 0.018 in
    // run 4.
    QJsonObject object = QJsonDocument::fromJson(document).object();
    editEventData(object, [run](QJsonObject &data) {
        const double p = data.value(QStringLiteral("unavailability")).toDouble();
        data.insert(QStringLiteral("unavailability"), p * (0.5 + 0.1 * run));
        return false;
    });
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

void evictKeptAnalyses(quint16 port)
{
    // Round n posts an or-gate over n + 1 basic events, so no two rounds share a structure: round
    // 0 has the one event e0, round 2 has e0, e1 and e2. Trees of equal shape could share one kept
    // analysis and leave older ones in place.
    for (int n = 0; n < FaultTreeAnalyzer::keptDocuments(); ++n) {
        QJsonArray nodes {QJsonObject {{QStringLiteral("id"), QStringLiteral("evict")},
                                       {QStringLiteral("type"), QStringLiteral("or-gate")}}};
        QJsonArray edges;
        for (int e = 0; e <= n; ++e) {
            const QString id = QStringLiteral("e%1").arg(e);
            nodes.append(QJsonObject {{QStringLiteral("id"), id},
                                      {QStringLiteral("type"), QStringLiteral("basic-event")}});
            edges.append(QJsonObject {{QStringLiteral("source"), QStringLiteral("evict")},
                                      {QStringLiteral("target"), id}});
        }
        const QByteArray body
            = QJsonDocument(QJsonObject {{QStringLiteral("nodes"), nodes}, {QStringLiteral("edges"), edges}})
                  .toJson(QJsonDocument::Compact);
        // The exchange's result is dropped: these requests matter only for what they push out of
        // the service, and their time goes into no figure.
        httpExchange(port, postRequest(port, body), 10000, false);
    }
}

EditorLoopRow measureEditorLoop(const QString &tree, const QString &mode, const QByteArray &document,
                                quint16 port, quint16 baselinePort, int runs, int timeoutMs,
                                QByteArray (*fresh)(const QByteArray &document, void *context), void *context)
{
    EditorLoopRow row;
    row.tree = tree;
    row.mode = mode;
    std::vector<double> first;
    std::vector<double> second;
    std::vector<double> firstBefore;
    std::vector<double> secondBefore;
    // Each run is a complete cycle of forgetting, first request and second request. Evicting once
    // before the loop would make just the first run's first request a fresh one.
    for (int run = 0; run < runs; ++run) {
        const QByteArray edited = withOneProbabilityChanged(document, run);
        if (baselinePort != 0) {
            evictKeptAnalyses(baselinePort);
            const HttpExchange a
                = httpExchange(baselinePort, postRequest(baselinePort, document), timeoutMs, false);
            const HttpExchange b
                = httpExchange(baselinePort, postRequest(baselinePort, edited), timeoutMs, false);
            // Both baseline times are recorded or neither, so the two medians rest on the same
            // runs. A failed baseline exchange costs only its sample; it is not a failure of the
            // row.
            if (a.failure.isEmpty() && b.failure.isEmpty() && a.status == 200 && b.status == 200) {
                firstBefore.push_back(a.wallMs);
                secondBefore.push_back(b.wallMs);
            }
        }
        evictKeptAnalyses(port);
        const HttpExchange a = httpExchange(port, postRequest(port, document), timeoutMs, false);
        // The body is kept in the first run alone, the one run whose answer is compared below.
        const HttpExchange b = httpExchange(port, postRequest(port, edited), timeoutMs, run == 0);
        // One bad exchange of this build ends the measurement. The row goes back with its failure
        // text, its medians still 0 and the baseline times absent, and the report then counts it
        // as a missed target where it is judged.
        if (!a.failure.isEmpty() || !b.failure.isEmpty() || a.status != 200 || b.status != 200) {
            row.failures << QStringLiteral("%1 %2: %3 %4").arg(tree, mode, a.failure, b.failure);
            return row;
        }
        first.push_back(a.wallMs);
        second.push_back(b.wallMs);
        if (run == 0) {
            row.secondBytes = b.responseBytes;
            // The analysis in process comes after both timed requests of the run, so it cannot
            // disturb them. `fresh` gives an empty text on failure, and contains() is true for an
            // empty needle, hence the separate test for emptiness. The search is for a part of the
            // body because the service wraps the data in an envelope.
            const QByteArray expected = fresh(edited, context);
            row.sameAsFresh = !expected.isEmpty() && b.body.contains(expected);
            if (!row.sameAsFresh)
                row.failures
                    << QStringLiteral("%1 %2: the second answer differs from a fresh one").arg(tree, mode);
        }
    }
    row.firstMs = medianOf(first);
    row.secondMs = medianOf(second);
    // Left absent rather than 0 when no baseline pair succeeded, so the report prints a dash.
    if (!firstBefore.empty()) {
        row.firstBeforeMs = medianOf(firstBefore);
        row.secondBeforeMs = medianOf(secondBefore);
    }
    return row;
}

QString editorLoopReport(const std::vector<EditorLoopRow> &rows, bool baseline)
{
    const auto ms = [](const std::optional<double> &value) {
        return value ? QString::number(*value, 'f', 1) : QStringLiteral("–");
    };
    // A missing figure or a first time of 0 gives a dash, which avoids a division by zero. 40 ms
    // after 500 ms gives "0.08".
    const auto share = [](const std::optional<double> &second, const std::optional<double> &first) {
        return second && first && *first > 0 ? QString::number(*second / *first, 'f', 2)
                                             : QStringLiteral("–");
    };
    QString out = QStringLiteral("\n## Editor loop\n\nOver HTTP, median of the runs: the first request after "
                                 "the service forgot the tree, then the same tree with one event's "
                                 "probability changed%1.\n\n")
                      .arg(baseline ? QStringLiteral("; before: the baseline build's service, each run right "
                                                     "before this build's")
                                    : QString());
    // The heading must have as many columns as the rows built below: seven, or ten with a
    // baseline, whose three extra cells go between the share and the answer size.
    out += baseline
        ? QStringLiteral("| tree | request | first ms | second ms | second / first | first before | "
                         "second before | second / first before | second answer bytes | as fresh "
                         "|\n|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n")
        : QStringLiteral("| tree | request | first ms | second ms | second / first | second answer "
                         "bytes | as fresh |\n|---|---|---:|---:|---:|---:|---|\n");
    // The trees whose full answer is small enough that an edit should feel immediate.
    QStringList smallTrees;
    // A pass of its own, because a tree is judged small by its "full" row while its "probability
    // only" row is held to the same limit and may come earlier in the list.
    for (const EditorLoopRow &row : rows) {
        if (row.mode == QLatin1String("full") && row.failures.isEmpty()
            && row.secondBytes < kSmallAnswerBytes)
            smallTrees << row.tree;
    }
    QStringList shareMissed, shareMet, quickMissed;
    int quickJudged = 0;
    double slowestQuick = 0;
    for (const EditorLoopRow &row : rows) {
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                   .arg(row.tree, row.mode, ms(row.firstMs), ms(row.secondMs),
                        share(row.secondMs, row.firstMs));
        if (baseline)
            out += QStringLiteral(" %1 | %2 | %3 |")
                       .arg(ms(row.firstBeforeMs), ms(row.secondBeforeMs),
                            share(row.secondBeforeMs, row.firstBeforeMs));
        out += QStringLiteral(" %1 | %2 |\n")
                   .arg(row.secondBytes)
                   .arg(row.sameAsFresh ? QStringLiteral("yes") : QStringLiteral("no"));
        const QString figure
            = QStringLiteral("%1 %2 %3").arg(row.tree, row.mode, share(row.secondMs, row.firstMs));
        // A failed row has times of 0, and 0 <= 0.2 * 0 would pass; the tests for failures and for
        // a positive first time keep it among the missed.
        if (std::find(std::begin(kShareTrees), std::end(kShareTrees), row.tree) != std::end(kShareTrees))
            (row.failures.isEmpty() && row.firstMs > 0 && row.secondMs <= kSecondShare * row.firstMs
                 ? shareMet
                 : shareMissed)
                << figure;
        // Both modes of a small tree are judged, so the count of requests can be twice the count
        // of trees.
        if (smallTrees.contains(row.tree)) {
            ++quickJudged;
            slowestQuick = std::max(slowestQuick, row.secondMs);
            if (!row.failures.isEmpty() || row.secondMs >= kQuickSecondMs)
                quickMissed << QStringLiteral("%1 %2 %3 ms").arg(row.tree, row.mode, ms(row.secondMs));
        }
    }
    out += QStringLiteral("\n### Editor loop targets\n\n");
    // Left out when the run covered none of the named trees, for example after --only; otherwise
    // "met" would stand there with nothing measured. Missed figures are listed before those that
    // met the target.
    if (!shareMet.isEmpty() || !shareMissed.isEmpty())
        out += QStringLiteral(
                   "- The second request within %1 % of the first on edfpa15b, jbd9601 and edfpa14p, "
                   "probability only and full: %2 (%3)\n")
                   .arg(100 * kSecondShare)
                   .arg(shareMissed.isEmpty() ? QStringLiteral("met") : QStringLiteral("not met"))
                   .arg((shareMissed + shareMet).join(QStringLiteral(", ")));
    out += QStringLiteral(
               "- The second request under %1 ms on every tree whose full answer is under %2 bytes "
               "(%3 requests on %4 trees): %5 (slowest %6 ms)%7\n")
               .arg(kQuickSecondMs)
               .arg(kSmallAnswerBytes)
               .arg(quickJudged)
               .arg(smallTrees.size())
               .arg(quickMissed.isEmpty() ? QStringLiteral("met") : QStringLiteral("not met"))
               .arg(slowestQuick, 0, 'f', 1)
               .arg(quickMissed.isEmpty()
                        ? QString()
                        : QStringLiteral("; over: %1").arg(quickMissed.join(QStringLiteral(", "))));
    return out;
}
