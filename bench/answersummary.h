// What the benchmark needs to know about one analysis answer, read without building a document tree.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

struct AnswerSummary {
    // Well-formed JSON whose top level is an object.
    bool valid = false;
    // The HTTP envelope: "code" and "message" at the top level, the result under "data".
    bool envelope = false;
    int code = 0;
    QString message;
    // The "error" entry of a failed analysis written without an envelope.
    QString error;
    // A result object was seen ("minimalCutSets" present).
    bool hasResult = false;
    bool monotonic = false;
    std::uint64_t sets = 0;
    // Index = number of events in the set.
    std::vector<std::uint64_t> setsPerSize;
    // The "probability" of the "eventProbabilities" record whose "eventSn" is the serial asked for.
    bool topFound = false;
    double topProbability = 0;
};

// The head of an answer to a request with "method": its "bounds" and "cutSetSummary" members.
struct BoundsSummary {
    bool valid = false;
    QString error;
    bool hasBounds = false;
    // "exact" or "bounded".
    QString method;
    double lower = 0;
    double upper = 0;
    double estimate = 0;
    // The cut-offs used; absent where none.
    std::optional<double> maxOrder;
    std::optional<double> minProbability;
    std::uint64_t listed = 0;
    // Index = number of events in the set.
    std::vector<std::uint64_t> perSize;
};

// Reads the members of a result object (not an envelope) up to "bounds" and "cutSetSummary", and no
// further: the listing after them may run to gigabytes.
BoundsSummary inspectBounds(const QByteArray &json);

// Reads an answer in any of the forms the engine's callers write: the result object alone, {"error": ...},
// or the envelope {"code", "message", "data"}. `topSerial` is the eventSn of the top gate.
AnswerSummary inspectAnswer(const QByteArray &json, const QByteArray &topSerial);
