// What the HTTP API needs from an analysis engine: queue a document, hear its answer, cancel it.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

#include "httpbodystream.h"

// The outcome of one analysis, as the analysis route turns it into an answer.
struct AnalysisAnswer {
    bool ok = false;
    // The document asked for an analysis option that does not exist or has a bad value: the request is at
    // fault, not the analysis. `error` then holds "Invalid analysis option: %1".
    bool invalidOption = false;
    // When !ok: the engine's text, "Analysis failed: ..." or its invalid-option text.
    QString error;
    // When ok: the result object exactly as the indented JSON writer writes it one level deep, without a
    // trailing newline.
    QByteArray json;
    // When ok, instead of `json` for a long answer: the whole success envelope, still being written.
    std::shared_ptr<Http::BodyStream> stream = nullptr;
};

// Analyses run one at a time, in the order they were submitted, away from the caller's thread, so the
// caller's event loop keeps running meanwhile. Every submitted analysis ends with exactly one finished(),
// emitted on this object's thread, unless it was cancelled first.
class AnalysisService : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Queues an analysis of `document`, the request body as it arrived (UTF-8 bytes); returns the id that
    // its finished() carries. Never blocks.
    virtual quint64 submit(const QByteArray &document) = 0;
    // Drops a queued analysis, or stops a running one at the engine's next check point; no finished()
    // comes for it. Unknown or finished ids are ignored.
    virtual void cancel(quint64 id) = 0;

signals:
    void finished(quint64 id, const AnalysisAnswer &answer);
};
