// The second stage: the minimal cut sets (or implicants) of the top event's diagram.
#pragma once

#include "analysislimits.h"
#include "analysisoptions.h"
#include "analysisresult.h"
#include "encoding.h"
#include "outgrownerror.h"
#include "stagetables.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class BddManager;
class PairMemo;
class SetFamilies;

// The family cannot be written out. The message gives its size when it was counted (`count`, decimal
// digits; empty when not) and names the options that give an answer instead.
class FamilyTooLargeError : public std::logic_error, public OutgrownError
{
public:
    explicit FamilyTooLargeError(const std::string &count);
};

// What the stage found for a request with options.
struct FamilyOutcome {
    // The listed sets, sorted for output.
    CutSetList sets;
    CutSetSummary summary;
    // Per event ordinal: the summed weight of the sets of the whole family that hold the event, the
    // numerator of Fussell-Vesely importance. Absent when the whole family could not be built.
    std::optional<std::vector<double>> eventWeights;
};

class CutSetStage
{
public:
    CutSetStage(const BddManager &manager, FamilyTable &table, const Encoding &encoding,
                const AnalysisLimits &limits);
    ~CutSetStage();

    // Every set of the family, sorted for output; `count` is the family's size. Throws
    // FamilyTooLargeError when the family cannot be answered.
    CutSetList extract(bool primeImplicants, std::uint64_t &count);
    // The sets the options ask for, and what the whole family holds. Throws FamilyTooLargeError when the
    // sets asked for cannot be answered.
    FamilyOutcome extract(bool primeImplicants, const AnalysisOptions &options);

private:
    static constexpr std::uint64_t kNoSizeBound = std::numeric_limits<std::uint64_t>::max();

    // The family of the top event's diagram in `store`; sets beyond the truncation bounds are never made.
    // `memoEntries` bounds the memo of the cofactor test; 0 for as many entries as the store has nodes.
    std::uint32_t buildFamily(SetFamilies &store, bool primeImplicants, std::size_t memoEntries = 0);
    std::uint32_t collectSets(int node, bool primeImplicants);
    std::uint32_t withoutImplicants(std::uint32_t family, int node);
    // The sets S of `family` for which S with `literal` stays within the truncation bounds.
    std::uint32_t truncatedWith(std::uint32_t literal, std::uint32_t family);
    bool negationsCollide() const;
    CutSetList implicantsByText(std::uint64_t paths);
    FamilyOutcome byTextWithOptions(const AnalysisOptions &options);
    // The literal texts, by literal id; `longest` is the most bytes a literal takes in the answer.
    std::vector<QString> literalTexts(bool primeImplicants, std::size_t &longest) const;
    // Expands `family` (whose sets all lie within the truncation bounds) into the listed sets.
    CutSetList listSets(SetFamilies &store, std::uint32_t family, bool primeImplicants,
                        const AnalysisOptions &options, const std::string &wholeCount);
    // The weight of every set of a sorted list: its positive literals' probabilities, in list order.
    std::vector<double> setWeights(const CutSetList &sets) const;
    std::vector<double> eventWeightsOfList(const CutSetList &sets) const;
    std::vector<double> eventWeightsOf(SetFamilies &store, std::uint32_t family, bool primeImplicants);
    // Looks at the cancel flag every few thousand steps.
    void pace();

    const BddManager &bdd;
    const Encoding &encoding;
    const AnalysisLimits &limits;
    FamilyTable &table;
    SetFamilies *families = nullptr;
    PairMemo *implicantMemo = nullptr;
    std::uint32_t sinceCheckpoint = 0;
    // Truncation while building: none unless the options ask for it.
    std::uint64_t truncateSize = kNoSizeBound;
    double truncateWeight = -std::numeric_limits<double>::infinity();
    // Per literal id, what it weighs in a set: its event's probability, or 1 for a negated literal.
    std::vector<double> literalWeights;
};
