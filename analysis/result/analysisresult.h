// What one analysis produced, in the engine's own compact form, and its two renderings: the variant map
// of the analyzer's slot and the indented JSON text of the HTTP answer.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "eventinfo.h"
#include "setcount.h"

struct ImportanceRecord {
    int event = 0; // index into AnalysisResult::events
    double importance = 0.0;
};

struct EventProbabilityRecord {
    QString eventSn;
    QString eventDescription;
    QString eventType;
    double probability = 0.0;
    // Of a gate in a bounded answer: the interval [lower, upper] its probability is known to lie in
    // (`probability` is then the estimate).
    std::optional<std::pair<double, double>> interval;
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
// comma-joined texts (a proper prefix first). `pace`, when given, is called every few thousand sets, so
// that a caller can stop a sort of millions by throwing from it.
void sortCutSets(CutSetList &sets, const std::function<void()> &pace = {});

// The usual order of cut sets (sortCutSets), for sets that are not gathered in one list.
class CutSetOrder
{
public:
    explicit CutSetOrder(const std::vector<QString> &literalText);
    // Puts a set's literals in the order the answer lists them.
    void arrange(std::vector<std::uint32_t> &set) const;
    // Whether arranged set a comes before arranged set b.
    bool less(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) const;

private:
    const std::vector<QString> &text;
    std::vector<std::uint32_t> rank;
    bool commaFree = true;
    // Per literal, as the last of its set (2 l) and followed by another (2 l + 1).
    std::vector<std::uint32_t> tokenRank;
};

// How the listed sets relate to the whole family.
struct CutSetSummary {
    bool complete = false;
    std::uint64_t listed = 0;
    // Whether the whole family was counted; total and perSize are meaningless otherwise.
    bool counted = false;
    // perSize counts the listed sets where the whole family is unknown (total stays null).
    bool listedSizes = false;
    SetCount total;
    std::vector<SetCount> perSize;
};

// The top event as the answer names it: its node id, its description (else its serial) and its probability.
struct TopEventRecord {
    QString id;
    QString name;
    double probability = 0.0;
};

struct AnalysisResult {
    bool monotonic = true;
    TopEventRecord topEvent;
    // The answer carries `topEvent` only when the request held options; without them it keeps its entries.
    bool listTopEvent = false;
    std::vector<EventInfo> events;
    CutSetList cutSets;
    std::vector<ImportanceRecord> structuralImportance;
    std::vector<EventProbabilityRecord> eventProbabilities;
    std::vector<ImportanceRecord> probabilityImportance;
    std::vector<ImportanceRecord> criticalityImportance;
    std::vector<ImportanceRecord> fussellVeselyImportance;
    // Present when the request held options.
    std::optional<CutSetSummary> cutSetSummary;
    // With "measures": "all". An unbounded risk reduction worth is +infinity, written as null.
    bool riskWorth = false;
    std::vector<ImportanceRecord> riskAchievementWorth;
    std::vector<ImportanceRecord> riskReductionWorth;
    // With the "uncertainty" option: what the sampled top probability came to.
    std::optional<QJsonObject> uncertainty;
    // With "missionTimes": the top probability at each time; with "sil": PFDavg, PFH and their bands.
    std::optional<QJsonArray> curve;
    std::optional<QJsonObject> sil;
    // With the "method" option: the interval the top probability lies in, and how it was reached.
    std::optional<QJsonObject> bounds;
};

QVariantMap toVariantMap(const AnalysisResult &result);

// The result object as QJsonDocument::Indented writes it, in three parts: the text before the cut-set
// list, the list, and the text after it. Every size is known before the list is written, and the list can
// be written piece by piece, so that a long answer's first bytes can leave while its sets are still being
// written. Refers to the result's sets, which must outlive it.
class IndentedAnswer
{
public:
    IndentedAnswer(const AnalysisResult &result, int depth);

    const QByteArray &head() const { return headText; }
    const QByteArray &tail() const { return tailText; }
    std::size_t listBytes() const { return setsBytes; }
    std::size_t size() const
    {
        return std::size_t(headText.size()) + setsBytes + std::size_t(tailText.size());
    }

    // The whole text in one piece.
    QByteArray text(const std::function<void()> &pace) const;
    // Hands the list's whole text to `take` in order, in pieces of at most `pieceBytes`, but for a piece
    // of one longer set and the list's closing line after the last set; `pace` as for toIndentedJson().
    void writeSetsInPieces(std::size_t pieceBytes, const std::function<void(QByteArray)> &take,
                           const std::function<void()> &pace) const;

private:
    // Where one line's bytes are in `lines`.
    struct Span {
        // The lines of millions of long literals can pass 4 GiB together; one line cannot.
        std::size_t at;
        std::uint32_t size;
    };
    // The block the lines are copied in, and the room past the end of what a buffer holds.
    static constexpr std::uint32_t kSlack = 32;

    char *put(char *cursor, Span span) const;
    // One set's text, with the comma after it.
    char *writeSet(std::size_t set, char *cursor) const;
    // Takes the last set's comma back and closes the list.
    char *endList(char *cursor) const;

    const CutSetList &sets;
    QByteArray headText;
    QByteArray tailText;
    std::vector<char> lines;
    // A literal's line with its set's opening before it, between others, with the set's end after it,
    // and alone in its set.
    struct Placed {
        Span first;
        Span middle;
        Span last;
        Span only;
    };
    std::vector<Placed> placed;
    Span emptySet;
    QByteArray listEnd;
    std::size_t setsBytes = 0;
    // At least the text of the longest set.
    std::size_t longestSet = 0;
};

// The result object as QJsonDocument::Indented writes it at nesting depth `depth`, without a trailing
// newline. `pace` is called every few thousand sets of a long list, so a caller can stop the writing by
// throwing from it.
QByteArray toIndentedJson(const AnalysisResult &result, int depth, const std::function<void()> &pace = {});
