// A small fault tree described once, as a document and as a function evaluated by brute force over every
// assignment of its events, and the random draw of such trees that the analysis tests share.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

struct SmallTree {
    struct Gate {
        QString id;
        QString kind; // and, or, vote, not, xor
        QStringList children;
        int k = 0;
        // Its kind given by "logicGate" under a type of no kind: the document then reads as monotone.
        bool viaLogicGate = false;
    };
    QList<QPair<QString, double>> events;
    QList<Gate> gates; // gates[0] is the top

    bool monotone() const;
    // The gates, then the events, each gate with an edge to each child in order.
    QJsonObject object() const;
    // The object as compact JSON text, and the same with an "options" member.
    QString document() const;
    QString document(const QJsonValue &options) const;

    int eventIndex(const QString &id) const;
    // Whether `node` occurs when exactly the events of the set bits of `assignment` (bit e for event e) do.
    bool holds(const QString &node, quint32 assignment) const;
    double weightOf(quint32 assignment) const;
    // P(top), with event `fixed` (if any) held at `value`.
    double probability(int fixed = -1, bool value = false) const;
    // P(top and event e = value) / P(e = value), summed directly so that an exact 0 stays exact.
    double conditional(int e, bool value) const;
    // The minimal true points of a monotone tree, and the prime implicants (negated events as `notPrefix`
    // and the name) of any tree of at most ten events, each set's events in order of the events.
    QList<QStringList> minimalCutSets() const;
    QList<QStringList> primeImplicants(const QString &notPrefix) const;
};

// How the random trees of a test are drawn.
struct SmallTreeShape {
    enum class Probabilities {
        // 0 and 1 one time in ten each, else uniform in [0.01, 0.51).
        Plain,
        // Far below rounding (1e-12, 1e-9, 3e-7), near 1, 0, 1 and one value repeated (ties), beside
        // ordinary values in [0.001, 0.401).
        TiesAndExtremes,
    };
    // Events E0..E(n-1), n from 2 to 1 + eventSpread.
    int eventSpread = 9;
    // One to this many gates.
    int mostGates = 6;
    // The kinds a gate is drawn from, uniformly (repeat one to weight it), the first `kindCount` of them.
    QStringList kinds;
    int kindCount = 0;
    // When above 0, one tree in three takes its gates from the first `monotoneKindCount` kinds only.
    int monotoneKindCount = 0;
    Probabilities probabilities = Probabilities::Plain;
    // Gates as children of several gates, not events alone.
    bool shareGates = false;
    // Half of the NOT and XOR gates given by "logicGate" alone.
    bool viaLogicGate = false;
};

// A DAG of gates over shared events, drawn bottom up; every gate and event hangs below the top, and a gate
// has two to four distinct children (a NOT one).
SmallTree randomSmallTree(QRandomGenerator &random, const SmallTreeShape &shape);
