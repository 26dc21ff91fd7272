// The model's own numbers, for the analyses that ask for them: parameters, event expressions, the mission
// time, and the top probability and SIL figures over time computed from them.
#pragma once

#include "encoding.h"
#include "expression.h"
#include "faulttreedocument.h"

#include <QJsonArray>
#include <QJsonObject>

#include <map>
#include <vector>

class BddManager;

struct ModelNumbers {
    ExpressionSet expressions;
    // By event serial: the expression of the first event node in id order that gives one.
    std::map<QString, int> roots;
    // The document's "missionTime" (hours), 8760 when it has none.
    double missionTime = 8760.0;
};

// Reads the document's "parameters", "missionTime" and every event node's "expression". Throws
// InvalidOptionError with "Invalid parameters: REASON", "Invalid parameter NAME: REASON", "Invalid
// expression of event SN: REASON" or "Invalid mission time: REASON".
void readModelNumbers(const FaultTreeDocument &document, ModelNumbers &numbers);

// The top probability at each time, every event with an expression evaluated there (deviates at their
// means), the others at their point value: [{"time", "probability"}] in the order given. Throws
// InvalidOptionError ("missionTimes") when an expression leaves [0, 1] at a time, AnalysisCancelled once
// the manager's cancel flag is set.
QJsonArray topCurve(const BddManager &bdd, const Encoding &encoding, const ModelNumbers &numbers,
                    const std::vector<double> &times);

// PFDavg and PFH over [0, missionTime] by the trapezoidal rule on `intervals` equal intervals, refined
// at every periodic test (with the values on both sides of it), and their SIL bands: {"pfdAvg", "pfhAvg",
// "lowDemandSil", "highDemandSil", "missionTime", "intervals", "method", "pfdAvgErrorBound",
// "pfhAvgErrorBound"}, each bound on the absolute error of the rule (null where an event's derivatives have
// no bound known). PFH is the mean of
// w = sum_i dQ/dq_i w_i, exact for a monotone top only: for another, pfhAvg and highDemandSil are null.
// Throws InvalidOptionError ("sil") for an event whose failure intensity is not defined, or whose
// expression leaves [0, 1].
QJsonObject silFigures(const BddManager &bdd, const Encoding &encoding, const ModelNumbers &numbers,
                       int intervals);

// The SIL band of a PFDavg (low demand) or a PFH per hour (high demand): 4 to 1, with values below the
// SIL 4 band counted as 4; 0 for one that meets none.
int lowDemandBand(double pfdAvg);
int highDemandBand(double pfh);
