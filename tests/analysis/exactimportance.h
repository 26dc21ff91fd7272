// Importance values of a document's events in exact rational arithmetic on its decision diagram, as a
// reference the engine's rounded values are held to.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// One event's exact values, each rounded toward zero to a double (within 2^-52 of the exact value) and
// written in decimal to 21 significant digits.
struct ExactEventImportance {
    QString eventSn;
    double structural = 0.0;
    double birnbaum = 0.0;
    double criticality = 0.0;
    QString structuralText;
    QString birnbaumText;
    QString criticalityText;
};

struct ExactImportance {
    // Empty when the values below hold; otherwise why the document could not be checked.
    QString error;
    bool monotone = true;
    double topProbability = 0.0;
    // In key order of the events' serials (their UTF-8 bytes), as the engine walks them.
    std::vector<ExactEventImportance> events;
};

// Encodes the document's top event as the engine does and evaluates, for every event x, the probability
// of f|x=1 XOR f|x=0 exactly: doubles are dyadic rationals, so every sum and product of the diagram's
// probabilities is an exact dyadic rational. A monotone f takes P(f|x=1) − P(f|x=0) summed over the nodes
// of x's level, exact here; any other f builds each difference function as a diagram. Criticality is that
// probability times p(x) over P(f). Takes the process's decision-diagram package while it runs, and leaves
// it started afresh.
ExactImportance exactImportance(const QByteArray &document);
