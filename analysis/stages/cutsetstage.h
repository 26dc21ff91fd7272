// The second stage: the minimal cut sets (or implicants, or prime implicants) of the top event's diagram.
#pragma once

#include "analysiserror.h"
#include "analysislimits.h"
#include "analysisoptions.h"
#include "analysisresult.h"
#include "encoding.h"
#include "stagetables.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class BddManager;
class PairMemo;
class SetFamilies;

// The family cannot be written out. The message names the family, gives its size when it was counted
// (`count`, decimal digits; empty when not) and names the options that give an answer instead.
class FamilyTooLargeError : public OutgrownError
{
public:
    explicit FamilyTooLargeError(const std::string &count, bool primeImplicants = false);
};

// What the stage found.
struct FamilyOutcome {
    // The listed sets, sorted for output.
    CutSetList sets;
    // Filled in only for a request with options (`listed` always).
    CutSetSummary summary;
    // Per event ordinal: the summed weight of the sets of the whole family that hold the event, the
    // numerator of Fussell-Vesely importance. Absent when the whole family could not be built, and when
    // the listed sets are the whole family.
    std::optional<std::vector<double>> eventWeights;
    // The listed sets may go back to the KeptFamily given to the stage (KeptFamily::giveBack), once
    // the caller is done with them: no probability chose them.
    bool listingKeepable = false;
};

// The whole family of a top's diagram, kept by the caller for the next analysis of the same diagram:
// building it is most of the stage's work, and neither it nor its counts depend on the events'
// probabilities. The last listing whose sets the probabilities do not choose is kept with it.
struct KeptFamily {
    // What the family was built as and within which bound; kind -1 when nothing is kept.
    int kind = -1;
    std::size_t bound = 0;
    bool built = false;
    std::shared_ptr<SetFamilies> store;
    std::uint32_t whole = 0;
    // The store's size right after the build: a store that listings have grown since is reused only
    // where nothing is added to it, so that its bound is met exactly where a fresh one's is.
    std::size_t builtSize = 0;
    // The listing, for the options below; held by the analysis it went out with until it comes back.
    bool listed = false;
    std::uint64_t listedMaxOrder = 0;
    CutSetList sets;

    // Takes back the listing of the last extraction that could keep it.
    void giveBack(CutSetList listing)
    {
        sets = std::move(listing);
        listed = true;
    }

    // What the kept family takes in memory, roughly.
    std::size_t bytes() const;
};

class CutSetStage
{
public:
    CutSetStage(BddManager &manager, FamilyTable &table, const Encoding &encoding,
                const AnalysisLimits &limits);
    ~CutSetStage();

    // The sets the options ask for, and what the whole family holds. `monotonic` is the document's own
    // test: it chooses between minimal cut sets and implicants, unless the options ask for prime
    // implicants. Without options (`options.present` false) every set is listed and the summary is not
    // worked out. Throws FamilyTooLargeError when the sets asked for cannot be answered.
    // With `kept`, a family kept there for the same kind and bound is used instead of building it again,
    // and one built here is kept there; the outcome is the same either way.
    FamilyOutcome extract(bool monotonic, const AnalysisOptions &options, KeptFamily *kept = nullptr);

private:
    static constexpr std::uint64_t kNoSizeBound = std::numeric_limits<std::uint64_t>::max();

    // What the family's sets are, which decides how its literals are numbered.
    enum class Kind {
        // Minimal sets of the diagram's paths, positive literals only: literal e is event e.
        cutSets,
        // Implicants read along the paths, minimised: literal 2e is event e, 2e + 1 its negation.
        pathImplicants,
        // The prime implicants of the top function, numbered as the implicants.
        primeImplicants,
    };
    // Both literals of every event have an id.
    bool polar() const { return kind != Kind::cutSets; }

    // The bounds a set must keep within: at most `size` literals, weighing at least `weight`.
    struct Truncation {
        std::uint64_t size = kNoSizeBound;
        double weight = -std::numeric_limits<double>::infinity();
        // Either bound is in force.
        bool any = false;
    };
    // The whole family of the top, as built here or kept from an earlier extraction; no store where it
    // outgrew its bound.
    struct WholeFamily {
        std::shared_ptr<SetFamilies> store;
        std::uint32_t whole = 0;
        bool built = false;
        // Taken from the KeptFamily rather than built.
        bool fromKept = false;
    };
    // Chooses the family's kind and its literals' weights; returns the truncation the options ask for.
    Truncation truncationFor(bool monotonic, const AnalysisOptions &options);
    // With `wayRound` (the options need no whole listing) the family is built within a smaller bound.
    WholeFamily wholeFamily(bool wayRound, bool truncates, KeptFamily *kept);
    // The listed sets: the whole family cut down to the truncation where it can be, else a family built
    // within it alone. `reusable`, where given, is the kept listing, which goes out instead once the
    // family is known to answer.
    CutSetList listing(const WholeFamily &family, const Truncation &truncation,
                       const AnalysisOptions &options, const std::function<std::string()> &wholeCount,
                       CutSetList *reusable);

    // The family of the top event's diagram in `store`; sets beyond the truncation bounds are never made.
    // `memoEntries` bounds the memo of the cofactor test; 0 for as many entries as the store has nodes.
    std::uint32_t buildFamily(SetFamilies &store, std::size_t memoEntries = 0);
    std::uint32_t collectSets(int node);
    std::uint32_t primeSets(int node);
    std::uint32_t withoutImplicants(std::uint32_t family, int node);
    // The sets S of `family` for which S with `literal` stays within the truncation bounds (all of them
    // when there are none).
    std::uint32_t within(std::uint32_t literal, std::uint32_t family);
    bool negationsCollide() const;
    CutSetList implicantsByText(std::uint64_t paths);
    FamilyOutcome byTextWithOptions(const AnalysisOptions &options);
    // The literal texts, by literal id; `longest` is the most bytes a literal takes in the answer.
    std::vector<QString> literalTexts(std::size_t &longest) const;
    // Expands `family` (whose sets all lie within the truncation bounds) into the listed sets;
    // `wholeCount` gives the whole family's size for an error.
    CutSetList listSets(SetFamilies &store, std::uint32_t family, const AnalysisOptions &options,
                        const std::function<std::string()> &wholeCount);
    // The weight of every set of a sorted list: its positive literals' probabilities, in list order.
    std::vector<double> setWeights(const CutSetList &sets) const;
    std::vector<double> eventWeightsOfList(const CutSetList &sets) const;
    std::vector<double> eventWeightsOf(SetFamilies &store, std::uint32_t family);
    // Looks at the cancel flag every few thousand steps.
    void pace();

    BddManager &bdd;
    const Encoding &encoding;
    const AnalysisLimits &limits;
    FamilyTable &table;
    Kind kind = Kind::cutSets;
    SetFamilies *families = nullptr;
    PairMemo *implicantMemo = nullptr;
    // The conjunctions of cofactors the prime recursion made: held, so that their nodes, which key the
    // family table, stay what they were until the family is built.
    std::vector<Bdd> conjunctions;
    std::uint32_t sinceCheckpoint = 0;
    // Truncation while building: none unless the options ask for it.
    std::uint64_t truncateSize = kNoSizeBound;
    double truncateWeight = -std::numeric_limits<double>::infinity();
    // Per literal id, what it weighs in a set: its event's probability, or 1 for a negated literal.
    std::vector<double> literalWeights;
};
