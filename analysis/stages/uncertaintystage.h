// The uncertainty stage: samples the events' distributions and evaluates the top probability of the
// encoded diagram once per sample.
#pragma once

#include "distribution.h"
#include "encoding.h"
#include "faulttreedocument.h"
#include "uncertaintysampler.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>

class BddManager;
struct ModelNumbers;

// Node evaluations (diagram and expression nodes times samples or times) an analysis may ask for: about
// half a minute on two cores. Beyond it a request is refused rather than left to run for hours.
inline constexpr double kMostNodeEvaluations = 1e11;

// The diagram below `root` as plain values, children before parents.
FlatDiagram flattenDiagram(const Bdd &root);

// What an uncertainty analysis needs from the request, read before anything is analysed.
struct UncertaintyRequest {
    UncertaintyOptions options;
    // By event serial: the distribution of the first event node in id order that gives one.
    std::map<QString, Distribution> distributions;
};

// Reads the "uncertainty" option and every event node's "distribution". Throws InvalidOptionError naming
// the option's key at fault, or the event whose distribution cannot be read.
UncertaintyRequest readUncertaintyRequest(const QJsonValue &option, const FaultTreeDocument &document);

// The top event's probability sampled as the request asks, as the answer's "uncertainty" object. Events
// without a distribution keep their point value, unless `numbers` gives them an expression with a deviate
// in it: then each sample draws every parameter once and evaluates those events' expressions at the
// mission time. `samplesDone` counts the samples evaluated so far, for a progress display. Throws
// AnalysisCancelled once the manager's cancel flag is set.
QJsonObject sampleUncertainty(const BddManager &bdd, const Encoding &encoding,
                              const UncertaintyRequest &request, std::atomic<std::uint64_t> *samplesDone,
                              const ModelNumbers *numbers = nullptr);
