// The tree of an analysis that takes seconds.
#include "longanalysis.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Builds one vote gate, TOP, with k = 2000 over 4000 basic events, E0 to E3999, and returns the
// graph as JSON text. Each pass of the loop adds an event and the edge that runs from TOP to it,
// so there are 4001 nodes and 4000 edges.
QByteArray longAnalysisTree()
{
    // The gate's k is half of this, so a change here moves both.
    constexpr int kEvents = 4000;
    QJsonArray nodes {
        QJsonObject {{QStringLiteral("id"), QStringLiteral("TOP")},
                     {QStringLiteral("type"), QStringLiteral("vote-gate")},
                     {QStringLiteral("data"), QJsonObject {{QStringLiteral("k"), kEvents / 2}}}}};
    QJsonArray edges;
    for (int i = 0; i < kEvents; ++i) {
        const QString id = QStringLiteral("E%1").arg(i);
        nodes.append(
            QJsonObject {{QStringLiteral("id"), id},
                         {QStringLiteral("type"), QStringLiteral("basic-event")},
                         {QStringLiteral("data"), QJsonObject {{QStringLiteral("unavailability"), 0.01}}}});
        edges.append(
            QJsonObject {{QStringLiteral("source"), QStringLiteral("TOP")}, {QStringLiteral("target"), id}});
    }
    return QJsonDocument(QJsonObject {{QStringLiteral("nodes"), nodes}, {QStringLiteral("edges"), edges}})
        .toJson(QJsonDocument::Compact);
}
