// What one analysis produced, in the engine's own compact form, and its two renderings: the variant map
// of the analyzer's slot and the indented JSON text of the HTTP answer.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <vector>

struct EventInfo {
    QString eventSn;
    QString eventDescription;
    QString eventType;
    double probability = 0.0;
};

struct ImportanceRecord {
    int event = 0; // index into AnalysisResult::events
    double importance = 0.0;
};

struct EventProbabilityRecord {
    QString eventSn;
    QString eventDescription;
    QString eventType;
    double probability = 0.0;
};

// Cut sets or implicants as literal ids; once sorted, both the sets and the literals inside each set are
// in output order.
struct CutSetList {
    std::vector<QString> literalText;
    std::vector<std::uint32_t> literals;
    std::vector<std::uint64_t> ends; // set i spans [ends[i-1], ends[i])

    std::size_t size() const { return ends.size(); }
    std::uint64_t begin(std::size_t set) const { return set == 0 ? 0 : ends[set - 1]; }
};

// Puts the literals of every set in UTF-16 order of their texts, and the sets in the order of their
// comma-joined texts (a proper prefix first).
void sortCutSets(CutSetList &sets);

struct AnalysisResult {
    bool monotonic = true;
    std::vector<EventInfo> events;
    CutSetList cutSets;
    std::vector<ImportanceRecord> structuralImportance;
    std::vector<EventProbabilityRecord> eventProbabilities;
    std::vector<ImportanceRecord> probabilityImportance;
    std::vector<ImportanceRecord> criticalityImportance;
    std::vector<ImportanceRecord> fussellVeselyImportance;
};

QVariantMap toVariantMap(const AnalysisResult &result);

// The result object as QJsonDocument::Indented writes it at nesting depth `depth`, without a trailing
// newline.
QByteArray toIndentedJson(const AnalysisResult &result, int depth);

// A string and a number exactly as the framework's JSON writer spells them.
QByteArray jsonString(const QString &text);
QByteArray jsonNumber(double value);
