// The editor's fault-tree document written as a model in the Open-PSA Model Exchange Format (MEF).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>

struct MefExport {
    bool ok = false;
    // Stopped by the cancel flag: neither a model nor an error.
    bool cancelled = false;
    // When !ok: "Invalid document: %1".
    QString error;
    // When ok: the model, UTF-8.
    QByteArray xml;
};

// One fault tree with a gate per gate node and a formula over its children, basic events with their
// expression (the node's "expression", over the document's "parameters", written as define-parameter) or
// their probability (a deviate when the node's distribution has the probability as its mean), house events
// with probability 0 or 1 as constants. Nodes are read as the analyzer reads them; a gate the format cannot
// spell as it stands (no children, a vote that cannot or must be met) becomes the constant the analyzer
// makes of it. Names are identifiers of the format; a node renamed so keeps its id in an attribute
// "document-id", which the reader takes back. A document the reader would refuse (a name XML cannot hold,
// a cycle, a probability outside [0, 1], past the reader's bounds) is refused. Reading the result back
// gives the document of a model this writer wrote. When `cancel` is set (by another thread), the writing
// stops within a few thousand steps of its work (the JSON parse of the bytes excepted) and the result is
// `cancelled`.
MefExport writeMef(const QByteArray &document, const std::atomic<bool> *cancel = nullptr);
MefExport writeMef(const QJsonObject &document, const std::atomic<bool> *cancel = nullptr);
