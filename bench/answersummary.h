// What the benchmark needs to know about one analysis answer, read without building a document tree.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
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

// Reads an answer in any of the forms the engine's callers write: the result object alone, {"error": ...},
// or the envelope {"code", "message", "data"}. `topSerial` is the eventSn of the top gate.
AnswerSummary inspectAnswer(const QByteArray &json, const QByteArray &topSerial);
