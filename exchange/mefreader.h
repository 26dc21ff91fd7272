// Models in the Open-PSA Model Exchange Format (MEF) read into the editor's fault-tree document.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <atomic>

// One file of a model; several files are one model, as the format's model-data in a second file.
struct MefSource {
    // Named in errors and warnings when not empty.
    QString name;
    QByteArray bytes;
};

struct MefReadOptions {
    // The gate to import (a name as a reference from outside every fault tree would give it); empty: the
    // one gate that no other gate uses.
    QString top;
    // The time at which time-dependent expressions are evaluated (system-mission-time), in the model's
    // time unit.
    double missionTime = 8760;
    // House events (and the constants of formulas) are kept as events of probability 1 or 0, as switches
    // an editor may want in its tree, instead of being folded into the gates above them.
    bool houseEventsAsEvents = false;
    // When set (by another thread), the reading stops within a few thousand steps of its work and the
    // result is `cancelled`.
    const std::atomic<bool> *cancel = nullptr;
};

// Something the document does not carry as the model says it: approximated or left out.
struct MefWarning {
    QString file;
    int line = 0;
    QString message;
};

// What a node of the imported document holds besides its children; the reader keeps the same while it
// reads.
struct MefNodeFields {
    QString id;
    // "and-gate", "or-gate", "not-gate", "xor-gate", "vote-gate", "basic-event" or "house-event".
    QString type;
    // The model's label, the node's "eventDescription"; empty when it has none.
    QString label;
    // Of an event: its probability (house events, kept only when asked, 1 or 0); a deviate's mean.
    double probability = 0;
    // Of a vote gate: at least k of the children.
    int k = 0;
    // Of a basic event given by a deviate: the document's "distribution" object; empty otherwise.
    QJsonObject distribution;
    // Of a basic event whose probability is an expression other than a constant or a lone deviate: the
    // document's "expression"; undefined otherwise.
    QJsonValue expression = QJsonValue(QJsonValue::Undefined);
};

// One node of the imported document.
struct MefNode : MefNodeFields {
    // Indices into MefImport::nodes, in the formula's order.
    QList<int> children;
};

struct MefImport {
    bool ok = false;
    // Stopped by the options' cancel flag: neither a model nor an error.
    bool cancelled = false;
    // When !ok: "Invalid model: %1", %1 naming the file (if named), line and column, and what is wrong.
    QString error;
    // When ok: the nodes from the top gate down, depth first, each where it is first reached; the edges
    // of the document go from each node to its children in this order.
    QList<MefNode> nodes;
    QList<MefWarning> warnings;
    // Some node has an expression: the document then holds "missionTime" and "parameters" (those the
    // expressions name, as {"name", and "value", "distribution" or "expression"}).
    bool expressions = false;
    double missionTime = 0;
    QJsonArray parameters;

    // The document {"edges": [...], "nodes": [...]} (with "missionTime" and "parameters" when some node
    // has an expression, and "warnings": [{"line", "message"}, ...], with
    // "file" for a named file, when asked), as QJsonDocument::Indented writes it at nesting depth
    // `depth`, without a trailing newline; empty when `cancel` was set while it was written.
    QByteArray json(int depth, bool withWarnings, const std::atomic<bool> *cancel = nullptr) const;
    // The document as an object (without the warnings).
    QJsonObject document() const;
};

// Reads the model made of `sources`; an include names one of them, by its name. Refuses a file with a
// document type declaration, an entity reference, a character XML 1.0 cannot hold, elements nested deeper
// than 256 or more than a million elements in all; never crashes on any bytes.
MefImport readMef(const QList<MefSource> &sources, const MefReadOptions &options = MefReadOptions());
