// Command-line companion of the service: analyses one document and prints the result map as JSON.
#include "faulttreeanalyzer.h"

#include "analysisstats.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QStringList files = arguments.mid(1);
    // Taken out wherever it stands, so "--stats tree.json" and "tree.json --stats" mean the same.
    // What is left may be one file name at most; a single argument still beginning with "--" is
    // refused as an unknown option.
    const bool printStats = files.removeAll(QStringLiteral("--stats")) > 0;
    if (files.size() > 1 || (files.size() == 1 && files.at(0).startsWith(QLatin1String("--")))) {
        std::fprintf(stderr,
                     "usage: fta-analyze [--stats] [FILE]\nReads a fault-tree document from FILE or standard "
                     "input and prints the analysis as JSON; --stats adds timings on standard error.\n");
        return 2;
    }
    QFile input;
    bool opened;
    if (files.size() == 1) {
        input.setFileName(files.at(0));
        opened = input.open(QIODevice::ReadOnly);
    } else {
        opened = input.open(stdin, QIODevice::ReadOnly);
    }
    if (!opened) {
        std::fprintf(stderr, "fta-analyze: cannot read %s\n", qPrintable(input.fileName()));
        return 2;
    }
    const QString document = QString::fromUtf8(input.readAll());

    FaultTreeAnalyzer analyzer;
    const AnalysisText text = analyzer.analyzeToJson(document, 0);
    QByteArray out;
    // The analyzer's JSON has no final newline, while QJsonDocument ends its indented text with
    // one, so only the first case adds it. Errors go to standard output too, so a reader gets JSON
    // either way.
    if (text.ok) {
        out = text.json + '\n';
    } else {
        out = QJsonDocument(QJsonObject {{QStringLiteral("error"), text.error}})
                  .toJson(QJsonDocument::Indented);
    }
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    // Flushed before the timings, so that on a shared terminal they come after the whole result.
    std::fflush(stdout);
    if (printStats) {
        const AnalysisStats &s = analyzer.lastStats();
        // An empty variableOrder prints as "no"; the pointer itself must not be null. The casts
        // match the types that %lld and %llu require.
        std::fprintf(
            stderr,
            "read %.1f ms, encode %.1f ms, cut sets %.1f ms, structural %.1f ms, event probabilities %.1f "
            "ms, "
            "probability %.1f ms, criticality %.1f ms, fussell-vesely %.1f ms, json %.1f ms, total %.1f ms; "
            "top diagram %lld nodes (%s order), node table %lld, %llu sets, %lld bytes\n",
            s.readMs, s.encodeMs, s.cutSetsMs, s.structuralMs, s.eventProbabilitiesMs, s.probabilityMs,
            s.criticalityMs, s.fussellVeselyMs, s.writeMs, s.totalMs, (long long)s.topBddNodes,
            *s.variableOrder ? s.variableOrder : "no", (long long)s.nodeTable, (unsigned long long)s.sets,
            (long long)s.jsonBytes);
    }
    // 0 for an answer, 1 for a failed analysis; the returns above give 2 for bad arguments or an
    // unreadable file.
    return text.ok ? 0 : 1;
}
