// A stand-in for the analysis engine in tests of the HTTP layer: answers worked out from the document
// alone, held back for as long as a test wants.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include "analysisservice.h"

class ScriptedAnalysis : public AnalysisService
{
    Q_OBJECT

public:
    using AnalysisService::AnalysisService;

    // A JSON object succeeds with data {"bytes": its size, "keys": its keys}, written as the indented
    // writer writes it one level deep; an object whose "invalidOption" is a string fails as an invalid
    // option of that name; anything else fails like a document that is not JSON.
    static AnalysisAnswer answerFor(const QByteArray &document);

    // Answers come from the event loop in the order of submission; while held, none comes.
    quint64 submit(const QByteArray &document) override;
    void cancel(quint64 id) override;

    void hold();
    // Lets every analysis submitted so far answer, in order.
    void release();

    // What the server handed over, in order; a record only, which may be cleared at any time.
    QList<QByteArray> submitted;
    QList<quint64> cancelled;

private:
    void answerWaiting();

    bool held = false;
    QList<quint64> waiting;
    QHash<quint64, QByteArray> documents;
    quint64 lastId = 0;
};
