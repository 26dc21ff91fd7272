// A stand-in for the analysis engine in tests of the HTTP layer.
#include "scriptedanalysis.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

// Tells the three outcomes apart by the document alone, so a test can call it directly to learn
// what a submission will be answered.
AnalysisAnswer ScriptedAnalysis::answerFor(const QByteArray &document)
{
    AnalysisAnswer answer;
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(document, &error);
    if (!json.isObject()) {
        answer.error = QStringLiteral("Analysis failed: JSON parsing failed: ") + error.errorString();
        return answer;
    }
    const QJsonObject object = json.object();
    const QJsonValue option = object.value(QStringLiteral("invalidOption"));
    if (option.isString()) {
        answer.invalidOption = true;
        answer.error = QStringLiteral("Invalid analysis option: %1").arg(option.toString());
        return answer;
    }

    const QJsonObject data {{QStringLiteral("bytes"), document.size()},
                            {QStringLiteral("keys"), QJsonArray::fromStringList(object.keys())}};
    // One level deep: every line after the first indented once more, no newline at the end.
    QByteArray text = QJsonDocument(data).toJson(QJsonDocument::Indented);
    // The indented writer ends with a newline. It goes first, or the replacement below would turn
    // it into a line of four blanks.
    text.chop(1);
    text.replace("\n", "\n    ");
    answer.ok = true;
    answer.json = text;
    return answer;
}

quint64 ScriptedAnalysis::submit(const QByteArray &document)
{
    submitted.append(document);
    // Ids count up from 1, so a test can name the first submission as 1.
    waiting.append(++lastId);
    documents.insert(lastId, document);
    // Answering from the event loop lets the caller receive the id before finished carries it.
    if (!held)
        QTimer::singleShot(0, this, &ScriptedAnalysis::answerWaiting);
    return lastId;
}

void ScriptedAnalysis::cancel(quint64 id)
{
    cancelled.append(id);
    // An id already answered or unknown removes nothing here, yet is still recorded above.
    waiting.removeAll(id);
    documents.remove(id);
}

void ScriptedAnalysis::hold()
{
    held = true;
}

void ScriptedAnalysis::release()
{
    held = false;
    QTimer::singleShot(0, this, &ScriptedAnalysis::answerWaiting);
}

void ScriptedAnalysis::answerWaiting()
{
    // The flag is read again on each turn, so a receiver of finished may call hold() and stop the
    // rest.
    while (!held && !waiting.isEmpty()) {
        const quint64 id = waiting.takeFirst();
        emit finished(id, answerFor(documents.take(id)));
    }
}
