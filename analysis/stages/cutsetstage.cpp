// The stage's course: the family's kind and truncation, the whole family built or kept, and the listing.
#include "cutsetstage.h"

#include "bddmanager.h"
#include "cutsetbudget.h"
#include "setfamily.h"

#include <QDebug>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <unistd.h>

using namespace CutSetBudget;

namespace {

// The whole family is tried with this bound when the options leave a way round it (truncated listing or
// none at all); a family that needs more is not counted. The bench's largest families take a tenth of
// it, and building it takes a few seconds. Its memo of the cofactor test may hold more entries per node.
constexpr std::size_t kWholeFamilyAttemptNodes = std::size_t(1) << 21;
constexpr std::size_t kAttemptMemoEntriesPerNode = 8;

std::string tooLargeText(const std::string &count, bool primeImplicants)
{
    const std::string help
        = "the analysis options maxOrder, minProbability, maxSets or cutSets give an answer.";
    if (!count.empty())
        return "Out of memory. The " + std::string(primeImplicants ? "prime-implicant" : "cut-set")
            + " family holds " + count + " sets; " + help;
    if (primeImplicants)
        return "Out of memory. The prime-implicant family is too large to build; " + help;
    return "Out of memory. The analysis options maxOrder, minProbability, maxSets or cutSets give an answer.";
}

} // namespace

std::uint64_t CutSetBudget::expansionBudget()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t physical = (pages > 0 && pageSize > 0)
        ? std::uint64_t(pages) * std::uint64_t(pageSize)
        : (std::uint64_t(4) << 30);
    return physical / 6;
}

std::size_t CutSetBudget::familyNodeBound(std::uint64_t budget)
{
    return std::size_t(
        std::min<std::uint64_t>(budget / kBytesPerFamilyNode, std::numeric_limits<std::uint32_t>::max() - 2));
}

std::size_t CutSetBudget::familyNodesExpected(const Bdd &top, bool primeImplicants)
{
    return std::size_t(BddManager::nodeCount(top)) * (primeImplicants ? 2 : 1);
}

FamilyTooLargeError::FamilyTooLargeError(const std::string &count, bool primeImplicants)
    : OutgrownError(tooLargeText(count, primeImplicants))
{ }

CutSetStage::CutSetStage(BddManager &manager, FamilyTable &table, const Encoding &encoding,
                         const AnalysisLimits &limits)
    : bdd(manager), encoding(encoding), limits(limits), table(table)
{ }

CutSetStage::~CutSetStage() = default;

std::size_t KeptFamily::bytes() const
{
    std::size_t total = store ? store->size() * kBytesPerFamilyNode : 0;
    total += sets.literals.size() * sizeof(std::uint32_t) + sets.ends.size() * sizeof(std::uint64_t);
    for (const QString &text : sets.literalText)
        total += sizeof(QString) + std::size_t(text.size()) * sizeof(QChar);
    return total;
}

CutSetStage::Truncation CutSetStage::truncationFor(bool monotonic, const AnalysisOptions &options)
{
    // The prime implicants of a monotone function are its minimal cut sets, which the cut-set recursion
    // finds without the conjunctions.
    if (options.primeImplicants)
        kind = encoding.monotone ? Kind::cutSets : Kind::primeImplicants;
    else
        kind = monotonic ? Kind::cutSets : Kind::pathImplicants;
    const std::size_t events = encoding.events.infos.size();
    literalWeights.assign(polar() ? 2 * events : events, 1.0);
    bool weightsBounded = true;
    for (std::size_t e = 0; e < events; ++e) {
        const double p = encoding.events.infos[e].probability;
        weightsBounded = weightsBounded && p >= 0.0 && p <= 1.0;
        literalWeights[polar() ? 2 * e : e] = p;
    }
    // Sets are pruned while they are built only when a literal can never make a set heavier. A little
    // below the bound, so that no rounding of the products drops a set the exact weight keeps; the
    // listing then applies the bound exactly.
    Truncation truncation;
    truncation.size = options.maxOrder > 0 ? options.maxOrder : kNoSizeBound;
    truncation.weight = options.minProbability > 0.0 && weightsBounded
        ? options.minProbability * (1.0 - kWeightSlack)
        : -std::numeric_limits<double>::infinity();
    truncation.any = truncation.size != kNoSizeBound || truncation.weight > 0.0;
    return truncation;
}

CutSetStage::WholeFamily CutSetStage::wholeFamily(bool wayRound, bool truncates, KeptFamily *kept)
{
    const std::uint64_t budget = expansionBudget();
    const std::size_t attemptBound
        = limits.wholeFamilyNodes > 0 ? limits.wholeFamilyNodes : kWholeFamilyAttemptNodes;
    const std::size_t wholeBound
        = wayRound ? std::min(familyNodeBound(budget), attemptBound) : familyNodeBound(budget);
    // A kept family serves where nothing is added to it, or where nothing has been added since its
    // build; the literal weights are this document's.
    WholeFamily family;
    family.fromKept = kept && kept->kind == int(kind) && kept->bound == wholeBound
        && (!truncates || !kept->store || kept->store->size() == kept->builtSize);
    if (family.fromKept) {
        family.store = kept->store;
        family.whole = kept->whole;
        family.built = kept->built;
        if (family.store)
            family.store->setLiteralWeights(literalWeights);
        return family;
    }
    family.store = std::make_shared<SetFamilies>(wholeBound, familyNodesExpected(encoding.top, polar()));
    family.store->pace = [this] { bdd.checkpoint(); };
    family.store->setLiteralWeights(literalWeights);
    try {
        family.whole = buildFamily(*family.store, wayRound ? wholeBound * kAttemptMemoEntriesPerNode : 0);
        family.built = true;
    } catch (const FamilyOverflow &) {
    } catch (const std::bad_alloc &) { }
    if (!family.built)
        family.store.reset();
    if (kept) {
        *kept = KeptFamily();
        kept->kind = int(kind);
        kept->bound = wholeBound;
        kept->built = family.built;
        kept->store = family.store;
        kept->whole = family.whole;
        kept->builtSize = family.store ? family.store->size() : 0;
    }
    return family;
}

CutSetList CutSetStage::listing(const WholeFamily &family, const Truncation &truncation,
                                const AnalysisOptions &options,
                                const std::function<std::string()> &wholeCount, CutSetList *reusable)
{
    std::uint32_t listed = family.whole;
    SetFamilies *listStore = family.store.get();
    bool cut = family.built && !truncation.any;
    if (family.built && truncation.any) {
        try {
            listed = family.store->bounded(family.whole, truncation.size, truncation.weight);
            cut = true;
        } catch (const FamilyOverflow &) {
        } catch (const std::bad_alloc &) { }
    }
    std::unique_ptr<SetFamilies> truncatedStore;
    if (!cut) {
        // Too large to build whole (or to cut down within its bound): build only the sets within the
        // bounds, so that no other set is ever made.
        const bool primes = kind == Kind::primeImplicants;
        try {
            truncatedStore = std::make_unique<SetFamilies>(familyNodeBound(expansionBudget()),
                                                           familyNodesExpected(encoding.top, polar()));
            truncatedStore->pace = [this] { bdd.checkpoint(); };
            truncatedStore->setLiteralWeights(literalWeights);
            truncateSize = truncation.size;
            truncateWeight = truncation.weight;
            listed = buildFamily(*truncatedStore);
            listStore = truncatedStore.get();
        } catch (const FamilyOverflow &) {
            throw FamilyTooLargeError(wholeCount(), primes);
        } catch (const std::bad_alloc &) {
            throw FamilyTooLargeError(wholeCount(), primes);
        }
    }
    // It goes out with the outcome, not copied, until the caller gives it back.
    if (reusable)
        return std::move(*reusable);
    return listSets(*listStore, listed, options, wholeCount);
}

FamilyOutcome CutSetStage::extract(bool monotonic, const AnalysisOptions &options, KeptFamily *kept)
{
    const Truncation truncation = truncationFor(monotonic, options);
    // Prime implicants keep their literals apart even where two of them read alike.
    if (kind == Kind::pathImplicants && negationsCollide())
        return byTextWithOptions(options);

    FamilyOutcome outcome;
    CutSetSummary &summary = outcome.summary;
    // The whole family first: the counts and Fussell-Vesely importance need it. When the options leave a
    // way round a family too large to build, it gets a smaller bound, so the attempt stays short.
    const bool wayRound = !options.listCutSets || truncation.any;
    const WholeFamily family = wholeFamily(wayRound, truncation.any, kept);
    SetFamilies *const store = family.store.get();
    // A kept store outlives the stage: its check points are this stage's only while it runs.
    struct Paced {
        SetFamilies *store;
        ~Paced()
        {
            if (store)
                store->pace = nullptr;
        }
    } paced {store};
    if (store)
        store->pace = [this] { bdd.checkpoint(); };
    if (!family.built && !wayRound)
        throw FamilyTooLargeError({}, kind == Kind::primeImplicants);

    summary.counted = family.built && options.present;
    if (summary.counted) {
        summary.total = store->total(family.whole);
        summary.perSize = store->countBySize(family.whole);
    }
    if (!options.listCutSets) {
        summary.complete = summary.counted && summary.total.exactKnown && summary.total.exact == 0;
        qDebug() << "找到" << 0 << "个最小割集/素蕴含项";
        if (summary.counted)
            outcome.eventWeights = eventWeightsOf(*store, family.whole);
        return outcome;
    }

    const auto wholeCount = [&]() -> std::string {
        if (!family.built)
            return {};
        return summary.counted ? summary.total.decimal() : store->total(family.whole).decimal();
    };
    // The listing is the kept one's where the probabilities choose none of its sets.
    const bool listingKeepable
        = kept && family.built && options.minProbability <= 0.0 && options.maxSets == 0;
    const bool reused
        = listingKeepable && family.fromKept && kept->listed && kept->listedMaxOrder == options.maxOrder;
    outcome.sets = listing(family, truncation, options, wholeCount, reused ? &kept->sets : nullptr);
    if (listingKeepable) {
        kept->listed = false;
        kept->sets = CutSetList();
        kept->listedMaxOrder = options.maxOrder;
        outcome.listingKeepable = true;
    }
    summary.listed = outcome.sets.size();
    qDebug() << "找到" << summary.listed << "个最小割集/素蕴含项";
    if (summary.counted) {
        summary.complete = summary.total.exactKnown && summary.total.exact == summary.listed;
        if (!summary.complete)
            outcome.eventWeights = eventWeightsOf(*store, family.whole);
    }
    return outcome;
}

std::vector<double> CutSetStage::eventWeightsOf(SetFamilies &store, std::uint32_t family)
{
    const std::vector<double> byLiteral = store.weightByLiteral(family);
    std::vector<double> byEvent(encoding.events.infos.size(), 0.0);
    for (std::size_t e = 0; e < byEvent.size(); ++e) {
        // A negated literal names no event.
        const std::size_t literal = polar() ? 2 * e : e;
        if (literal < byLiteral.size())
            byEvent[e] = byLiteral[literal];
    }
    return byEvent;
}
