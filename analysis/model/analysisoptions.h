// The "options" of an analysis request: which cut sets to list and which measures to add.
#pragma once

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "analysiserror.h"

struct AnalysisOptions {
    // The request held "options" (even an empty object): the answer then carries the cut-set summary.
    bool present = false;
    // "cutSets": "none" lists no set and builds the family only for the summary and Fussell-Vesely.
    bool listCutSets = true;
    // "cutSets": "prime" lists the prime implicants of the top function instead of the implicants read
    // along the diagram's paths (for a monotone function both are its minimal cut sets).
    bool primeImplicants = false;
    // At most this many literals per listed set; 0 for no bound.
    std::uint64_t maxOrder = 0;
    // Listed sets weigh at least this; 0 lists every weight.
    double minProbability = 0.0;
    // At most this many sets, the heaviest; 0 for no bound.
    std::uint64_t maxSets = 0;
    // "measures": "all" adds risk achievement and risk reduction worth.
    bool riskWorth = false;
    // "strict": true refuses a document that lenient reading would have to repair (the document's
    // diagnostics), instead of analysing what it makes of it.
    bool strict = false;
    // "uncertainty": the sampling it asks for, read with the document's distributions; undefined when
    // absent.
    QJsonValue uncertainty = QJsonValue(QJsonValue::Undefined);
    // "missionTimes": the times of the top probability's curve, in the order given; empty when absent.
    std::vector<double> missionTimes;
    // "sil": true, or {"intervals": N}: PFDavg, PFH and their SIL bands over the mission, on that many
    // equal intervals (0 when not asked for).
    int silIntervals = 0;

    // The options that evaluate the model's expressions over time.
    bool overTime() const { return !missionTimes.empty() || silIntervals > 0; }

    // "method": how the top probability is reached. Exact builds the top's diagram (or fails); Bounded
    // builds the truncated cut sets straight from the tree and answers with a certified interval; Auto is
    // exact where the diagram fits within a work budget, bounded otherwise.
    enum class Method : std::uint8_t { Exact, Bounded, Auto };
    Method method = Method::Exact;
    // The request named a method: the answer then carries "bounds".
    bool methodGiven = false;
    // Where the engine picks the cut-offs itself: it tightens them while the interval is wider than this
    // share of its upper bound.
    double targetWidth = 1e-3;

    bool truncates() const { return maxOrder > 0 || minProbability > 0.0; }
};

// A request whose options cannot be read: nothing is analysed, and the answer names the key.
class InvalidOptionError : public AnalysisError
{
public:
    explicit InvalidOptionError(const QString &key);
    // A fault the answer words in its own way (an event's distribution), still told as the request's.
    InvalidOptionError(const QString &key, const QString &message);
    const QString &key() const { return optionKey; }
    // "Invalid analysis option: %1", the message the answer carries.
    QString message() const { return text; }

private:
    QString optionKey;
    QString text;
};

// Reads the "options" member of the object that holds "nodes" and "edges"; `value` is undefined when the
// member is absent. Throws InvalidOptionError for a value that is not an object, an unknown key, or a
// value of the wrong type or range (the first such key in the object's order).
AnalysisOptions readAnalysisOptions(const QJsonValue &value);
