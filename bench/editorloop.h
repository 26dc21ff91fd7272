// The editor's loop over HTTP: a tree posted, then posted again with one event's probability changed, as
// the web application does after an edit; and the requests that make the service forget what it kept.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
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
    std::int64_t secondBytes = 0;
    // The second answer is, byte for byte, what a fresh analysis of the edited document gives.
    bool sameAsFresh = false;
    QStringList failures;
};

// `document` is the tree's text as posted the first time; `fresh` analyses a document afresh in process
// and gives its answer's `data` text at nesting depth 1.
EditorLoopRow measureEditorLoop(const QString &tree, const QString &mode, const QByteArray &document,
                                quint16 port, int runs, int timeoutMs,
                                QByteArray (*fresh)(const QByteArray &document, void *context),
                                void *context);

QString editorLoopReport(const std::vector<EditorLoopRow> &rows);
