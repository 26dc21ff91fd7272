// The benchmark's edits of a tree's document: each basic event's data changed in place.
#include "eventdata.h"

#include <QJsonArray>
#include <QString>

void editEventData(QJsonObject &document, const std::function<bool(QJsonObject &data)> &edit)
{
    QJsonArray nodes = document.value(QStringLiteral("nodes")).toArray();
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        QJsonObject node = nodes.at(i).toObject();
        if (node.value(QStringLiteral("type")).toString() != QLatin1String("basic-event"))
            continue;
        QJsonObject data = node.value(QStringLiteral("data")).toObject();
        const bool more = edit(data);
        // `data` and `node` are copies, so each has to be put back into its parent for the edit to
        // last. This comes before the test of `more`, so the last edit is kept as well.
        node.insert(QStringLiteral("data"), data);
        nodes.replace(i, node);
        if (!more)
            break;
    }
    // The array is a copy too.
    document.insert(QStringLiteral("nodes"), nodes);
}
