// The benchmark's edits of a tree's document: each basic event's data changed in place.
#pragma once

#include <QJsonObject>

#include <functional>

// Calls `edit` with the data of each basic event of `document`, in the order of its nodes, and keeps what
// it changed; once `edit` returns false, no later event is visited.
void editEventData(QJsonObject &document, const std::function<bool(QJsonObject &data)> &edit);
