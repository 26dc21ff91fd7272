// Prints the exact importance values of a fault-tree document's events as JSON: the reference the tests'
// stored values and the closing notes of an accuracy change come from.
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "exactimportance.h"

// Exit status 0 means the JSON is on stdout, 1 that the document could not be evaluated, and 2 a
// wrong call or an unreadable file. Messages go to stderr, so redirected output holds nothing but
// JSON.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    // The program's own name counts as the first argument, so two means exactly one FILE.
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: exact-importance FILE\n");
        return 2;
    }
    QFile file(arguments.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments.at(1)));
        return 2;
    }
    const ExactImportance exact = exactImportance(file.readAll());
    if (!exact.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(exact.error));
        return 1;
    }
    QJsonArray events;
    for (const ExactEventImportance &event : exact.events) {
        // The importance values go out as strings because a JSON number written by Qt is a double
        // and would lose digits beyond about 17. topProbability below is already a double and
        // stays a number.
        events.append(QJsonObject {
            {QStringLiteral("eventSn"), event.eventSn},
            {QStringLiteral("structural"), event.structuralText},
            {QStringLiteral("birnbaum"), event.birnbaumText},
            {QStringLiteral("criticality"), event.criticalityText},
        });
    }
    const QJsonObject answer {
        {QStringLiteral("monotone"), exact.monotone},
        {QStringLiteral("topProbability"), exact.topProbability},
        {QStringLiteral("events"), events},
    };
    const QByteArray text = QJsonDocument(answer).toJson();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    return 0;
}
