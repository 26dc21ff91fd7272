// The editor's loop over HTTP: a tree posted, then posted again with one event's probability changed, as
// the web application does after an edit; and the requests that make the service forget what it kept.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// Posts as many small trees of distinct structures as the service keeps analyses, so that the next
// request of any other tree is encoded afresh.
void evictKeptAnalyses(quint16 port);

struct EditorLoopRow {
    QString tree;
    // "probability only" or "full".
    QString mode;
    // Medians over the runs: the first request after the service forgot the tree, and the one after it
    // with one event's probability changed.
    double firstMs = 0;
    double secondMs = 0;
    // The same from a baseline build's service, each run right before this build's; absent without one.
    std::optional<double> firstBeforeMs;
    std::optional<double> secondBeforeMs;
    std::int64_t secondBytes = 0;
    // The second answer is, byte for byte, what a fresh analysis of the edited document gives.
    bool sameAsFresh = false;
    QStringList failures;
};

// `document` is the tree's text as posted the first time; `fresh` analyses a document afresh in process
// and gives its answer's `data` text at nesting depth 1. A `baselinePort` other than 0 is a baseline
// build's service, timed the same way.
EditorLoopRow measureEditorLoop(const QString &tree, const QString &mode, const QByteArray &document,
                                quint16 port, quint16 baselinePort, int runs, int timeoutMs,
                                QByteArray (*fresh)(const QByteArray &document, void *context),
                                void *context);

// The loop's table and its targets: the second request within a share of the first on the trees named for
// it, and within a few milliseconds on every tree whose full answer is small.
QString editorLoopReport(const std::vector<EditorLoopRow> &rows, bool baseline);
