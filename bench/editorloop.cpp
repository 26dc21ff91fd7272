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

QByteArray postRequest(quint16 port, const QByteArray &body)
{
    return "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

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
        httpExchange(port, postRequest(port, body), 10000, false);
    }
}

EditorLoopRow measureEditorLoop(const QString &tree, const QString &mode, const QByteArray &document,
                                quint16 port, int runs, int timeoutMs,
                                QByteArray (*fresh)(const QByteArray &document, void *context), void *context)
{
    EditorLoopRow row;
    row.tree = tree;
    row.mode = mode;
    std::vector<double> first;
    std::vector<double> second;
    for (int run = 0; run < runs; ++run) {
        evictKeptAnalyses(port);
        const HttpExchange a = httpExchange(port, postRequest(port, document), timeoutMs, false);
        const QByteArray edited = withOneProbabilityChanged(document, run);
        const HttpExchange b = httpExchange(port, postRequest(port, edited), timeoutMs, run == 0);
        if (!a.failure.isEmpty() || !b.failure.isEmpty() || a.status != 200 || b.status != 200) {
            row.failures << QStringLiteral("%1 %2: %3 %4").arg(tree, mode, a.failure, b.failure);
            return row;
        }
        first.push_back(a.wallMs);
        second.push_back(b.wallMs);
        if (run == 0) {
            row.secondBytes = b.responseBytes;
            const QByteArray expected = fresh(edited, context);
            row.sameAsFresh = !expected.isEmpty() && b.body.contains(expected);
            if (!row.sameAsFresh)
                row.failures
                    << QStringLiteral("%1 %2: the second answer differs from a fresh one").arg(tree, mode);
        }
    }
    row.firstMs = medianOf(first);
    row.secondMs = medianOf(second);
    return row;
}

QString editorLoopReport(const std::vector<EditorLoopRow> &rows)
{
    QString out
        = QStringLiteral("\n## Editor loop\n\nOver HTTP, median of the runs: the first request after "
                         "the service forgot the tree, then the same tree with one event's "
                         "probability changed.\n\n| tree | request | first ms | second ms | second / "
                         "first | second answer bytes | as fresh |\n|---|---|---:|---:|---:|---:|---|\n");
    for (const EditorLoopRow &row : rows) {
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |\n")
                   .arg(row.tree, row.mode, QString::number(row.firstMs, 'f', 1),
                        QString::number(row.secondMs, 'f', 1),
                        row.firstMs > 0 ? QString::number(row.secondMs / row.firstMs, 'f', 2)
                                        : QStringLiteral("-"),
                        QString::number(row.secondBytes),
                        row.sameAsFresh ? QStringLiteral("yes") : QStringLiteral("no"));
    }
    return out;
}
