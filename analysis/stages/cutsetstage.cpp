// Extracting the minimal sets from the top diagram, bounded by memory budgets, then listing and ranking them.
#include "cutsetstage.h"

#include "bddmanager.h"
#include "setfamily.h"

#include <QDebug>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <queue>
#include <set>
#include <stdexcept>

#include <unistd.h>

namespace {

const QString kNotSign = QStringLiteral("\u00AC");

// What the extraction spends per family node and per memo entry (with the tables' slack), and what the
// expanded answer spends per set and per literal (its ids, offsets and text, besides the serial itself).
constexpr std::uint64_t kBytesPerFamilyNode = 64;
constexpr std::uint64_t kBytesPerMemoEntry = 64;
constexpr std::uint64_t kBytesPerSet = 16 + 64;
constexpr std::uint64_t kBytesPerLiteral = 4 + 24;
// The memo of the cofactor test may hold this many entries per node the family may have.
constexpr std::size_t kMemoEntriesPerFamilyNode = kBytesPerFamilyNode / kBytesPerMemoEntry;
// The whole family is tried with this bound when the options leave a way round it (truncated listing or
// none at all); a family that needs more is not counted. The bench's largest families take a tenth of
// it, and building it takes a few seconds. Its memo of the cofactor test may hold more entries per node.
constexpr std::size_t kWholeFamilyAttemptNodes = std::size_t(1) << 21;
constexpr std::size_t kAttemptMemoEntriesPerNode = 8;
// How far below the probability bound sets are pruned while the family is built: far more than the
// rounding of a product of a few hundred factors, far less than any bound a user would tell apart.
constexpr double kWeightSlack = 1e-9;
// How many diagram nodes the extraction expands between two looks at the cancel flag.
constexpr std::uint32_t kNodesPerCheckpoint = 4096;

// Room for the expanded family and its text: a sixth of physical memory, so a family that cannot be
// answered is refused after counting instead of exhausting the machine.
std::uint64_t expansionBudget()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t physical = (pages > 0 && pageSize > 0)
        ? std::uint64_t(pages) * std::uint64_t(pageSize)
        : (std::uint64_t(4) << 30);
    return physical / 6;
}

// The family's node table takes at most this share of the budget, and never more ids than it can number.
std::size_t familyNodeBound(std::uint64_t budget)
{
    return std::size_t(
        std::min<std::uint64_t>(budget / kBytesPerFamilyNode, std::numeric_limits<std::uint32_t>::max() - 2));
}

std::size_t familyNodesExpected(const Bdd &top, bool primeImplicants)
{
    return std::size_t(BddManager::nodeCount(top)) * (primeImplicants ? 2 : 1);
}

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

FamilyTooLargeError::FamilyTooLargeError(const std::string &count, bool primeImplicants)
    : OutgrownError(tooLargeText(count, primeImplicants))
{ }

CutSetStage::CutSetStage(BddManager &manager, FamilyTable &table, const Encoding &encoding,
                         const AnalysisLimits &limits)
    : bdd(manager), encoding(encoding), limits(limits), table(table)
{ }

CutSetStage::~CutSetStage() = default;

void CutSetStage::pace()
{
    if (++sinceCheckpoint == kNodesPerCheckpoint) {
        sinceCheckpoint = 0;
        bdd.checkpoint();
    }
}

std::uint32_t CutSetStage::collectSets(int node)
{
    if (node == 0)
        return SetFamilies::kEmpty;
    if (node == 1)
        return SetFamilies::kBase;
    // Entries hold a family plus one, so that the table's zeros mean "not collected yet".
    if (table.familyOfNode[std::size_t(node)] != 0)
        return table.familyOfNode[std::size_t(node)] - 1;
    pace();
    const std::uint32_t ordinal
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    const std::uint32_t high = collectSets(BddManager::high(node));
    const std::uint32_t low = collectSets(BddManager::low(node));
    // Truncated, a node's family holds only the sets within the bounds: a set that is not cannot come
    // back within them above, where literals only add to its size and take from its weight.
    std::uint32_t result;
    if (kind == Kind::pathImplicants) {
        // Both halves keep every path: x·H ∪ ¬x·L, and no set can include one of the other half.
        result = families->node(
            2 * ordinal, within(2 * ordinal, high),
            families->node(2 * ordinal + 1, within(2 * ordinal + 1, low), SetFamilies::kEmpty));
    } else if (encoding.monotone) {
        // Minimal sets of x·H ∪ L: all of L, and the sets of H that include none of L. For a monotone
        // function a set includes one of L exactly when it makes the low cofactor true, which the
        // cofactor's own diagram, far smaller than L's family, answers.
        result
            = families->node(ordinal, withoutImplicants(within(ordinal, high), BddManager::low(node)), low);
    } else {
        result = families->node(ordinal, families->without(within(ordinal, high), low), low);
    }
    table.familyOfNode[std::size_t(node)] = result + 1;
    table.familyNodes.push_back(node);
    return result;
}

std::uint32_t CutSetStage::primeSets(int node)
{
    if (node == 0)
        return SetFamilies::kEmpty;
    if (node == 1)
        return SetFamilies::kBase;
    // The conjunctions add nodes to the package as the recursion goes.
    if (std::size_t(node) >= table.familyOfNode.size())
        table.familyOfNode.grow(
            std::max<std::size_t>(std::size_t(BddManager::nodeIdBound()), 2 * table.familyOfNode.size()));
    if (table.familyOfNode[std::size_t(node)] != 0)
        return table.familyOfNode[std::size_t(node)] - 1;
    pace();
    const std::uint32_t ordinal
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    const int high = BddManager::high(node);
    const int low = BddManager::low(node);
    // With f = x·f1 ∨ ¬x·f0: the prime implicants without x are those of f1 ∧ f0; x·p is one exactly when
    // p is a prime implicant of f1 that does not imply f0, that is, one that is not among those of f1 ∧ f0
    // (and ¬x·p likewise). Where f1 ∧ f0 is f1 itself, x is in no prime implicant; where it is f0, ¬x.
    Bdd both = bdd.conjunction(Bdd(high), Bdd(low));
    const std::uint32_t shared = primeSets(both.id());
    std::uint32_t positive = SetFamilies::kEmpty;
    std::uint32_t negative = SetFamilies::kEmpty;
    if (both.id() != high)
        positive = within(2 * ordinal, families->difference(primeSets(high), shared));
    if (both.id() != low)
        negative = within(2 * ordinal + 1, families->difference(primeSets(low), shared));
    const std::uint32_t result
        = families->node(2 * ordinal, positive, families->node(2 * ordinal + 1, negative, shared));
    conjunctions.push_back(std::move(both));
    table.familyOfNode[std::size_t(node)] = result + 1;
    table.familyNodes.push_back(node);
    return result;
}

std::uint32_t CutSetStage::withoutImplicants(std::uint32_t family, int node)
{
    if (family == SetFamilies::kEmpty || node == 0)
        return family;
    if (node == 1)
        return SetFamilies::kEmpty;
    std::uint32_t result;
    if (implicantMemo->find(family, std::uint32_t(node), result))
        return result;
    pace();
    const std::uint32_t variable
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    if (family == SetFamilies::kBase) {
        // The empty set leaves every variable false.
        result = withoutImplicants(family, BddManager::low(node));
    } else {
        const std::uint32_t literal = families->literalOf(family);
        if (literal < variable) {
            result = families->node(literal, withoutImplicants(families->highOf(family), node),
                                    withoutImplicants(families->lowOf(family), node));
        } else if (literal > variable) {
            // No set holds this variable: it stays false.
            result = withoutImplicants(family, BddManager::low(node));
        } else {
            result
                = families->node(literal, withoutImplicants(families->highOf(family), BddManager::high(node)),
                                 withoutImplicants(families->lowOf(family), BddManager::low(node)));
        }
    }
    implicantMemo->insert(family, std::uint32_t(node), result);
    return result;
}

std::vector<QString> CutSetStage::literalTexts(std::size_t &longest) const
{
    const std::size_t events = encoding.events.infos.size();
    std::vector<QString> texts(polar() ? 2 * events : events);
    longest = 0;
    for (std::size_t e = 0; e < events; ++e) {
        const QString &serial = encoding.events.infos[e].eventSn;
        if (polar()) {
            texts[2 * e] = serial;
            texts[2 * e + 1] = kNotSign + serial;
        } else {
            texts[e] = serial;
        }
        longest = std::max<std::size_t>(longest, std::size_t(serial.toUtf8().size()) + 8);
    }
    return texts;
}

std::uint32_t CutSetStage::buildFamily(SetFamilies &store, std::size_t memoEntries)
{
    const std::size_t expected = std::size_t(BddManager::nodeCount(encoding.top));
    // Only the cut sets of a monotone function test sets against a cofactor's diagram.
    const bool testsCofactors = kind == Kind::cutSets && encoding.monotone;
    PairMemo memo(testsCofactors ? 2 * expected : 0,
                  memoEntries > 0 ? memoEntries : store.nodeBound() * kMemoEntriesPerFamilyNode);
    families = &store;
    implicantMemo = &memo;
    const std::size_t bound = std::size_t(BddManager::nodeIdBound());
    if (table.familyOfNode.size() < bound)
        table.familyOfNode.grow(bound);
    struct Detach {
        CutSetStage *stage;
        ~Detach()
        {
            stage->families = nullptr;
            stage->implicantMemo = nullptr;
            for (int node : stage->table.familyNodes)
                stage->table.familyOfNode[std::size_t(node)] = 0;
            stage->table.familyNodes.clear();
            stage->conjunctions.clear();
        }
    } detach {this};
    return kind == Kind::primeImplicants ? primeSets(encoding.top.id()) : collectSets(encoding.top.id());
}

std::uint32_t CutSetStage::within(std::uint32_t literal, std::uint32_t family)
{
    if (truncateSize == kNoSizeBound && truncateWeight <= 0.0)
        return family;
    if (truncateSize == 0)
        return SetFamilies::kEmpty;
    const double w = literalWeights[literal];
    // What the rest of a set must weigh once this literal is in it.
    const double rest = truncateWeight <= 0.0 ? truncateWeight
        : w > 0.0                             ? truncateWeight / w
                                              : std::numeric_limits<double>::infinity();
    return families->bounded(family, truncateSize == kNoSizeBound ? kNoSizeBound : truncateSize - 1, rest);
}

std::size_t KeptFamily::bytes() const
{
    std::size_t total = store ? store->size() * kBytesPerFamilyNode : 0;
    total += sets.literals.size() * sizeof(std::uint32_t) + sets.ends.size() * sizeof(std::uint64_t);
    for (const QString &text : sets.literalText)
        total += sizeof(QString) + std::size_t(text.size()) * sizeof(QChar);
    return total;
}

FamilyOutcome CutSetStage::extract(bool monotonic, const AnalysisOptions &options, KeptFamily *kept)
{
    // The prime implicants of a monotone function are its minimal cut sets, which the cut-set recursion
    // finds without the conjunctions.
    if (options.primeImplicants)
        kind = encoding.monotone ? Kind::cutSets : Kind::primeImplicants;
    else
        kind = monotonic ? Kind::cutSets : Kind::pathImplicants;
    const bool primes = kind == Kind::primeImplicants;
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
    const std::uint64_t sizeBound = options.maxOrder > 0 ? options.maxOrder : kNoSizeBound;
    const double weightBound = options.minProbability > 0.0 && weightsBounded
        ? options.minProbability * (1.0 - kWeightSlack)
        : -std::numeric_limits<double>::infinity();
    const bool truncates = sizeBound != kNoSizeBound || weightBound > 0.0;

    // Prime implicants keep their literals apart even where two of them read alike.
    if (kind == Kind::pathImplicants && negationsCollide())
        return byTextWithOptions(options);

    FamilyOutcome outcome;
    CutSetSummary &summary = outcome.summary;
    const std::uint64_t budget = expansionBudget();
    // The whole family first: the counts and Fussell-Vesely importance need it. When the options leave a
    // way round a family too large to build, it gets a smaller bound, so the attempt stays short.
    const bool wayRound = !options.listCutSets || truncates;
    const std::size_t attemptBound
        = limits.wholeFamilyNodes > 0 ? limits.wholeFamilyNodes : kWholeFamilyAttemptNodes;
    const std::size_t wholeBound
        = wayRound ? std::min(familyNodeBound(budget), attemptBound) : familyNodeBound(budget);
    // A kept family serves where nothing is added to it, or where nothing has been added since its
    // build; the literal weights are this document's.
    const bool keptServes = kept && kept->kind == int(kind) && kept->bound == wholeBound
        && (!truncates || !kept->store || kept->store->size() == kept->builtSize);
    std::shared_ptr<SetFamilies> store;
    std::uint32_t whole = SetFamilies::kEmpty;
    bool built = false;
    if (keptServes) {
        store = kept->store;
        whole = kept->whole;
        built = kept->built;
        if (store)
            store->setLiteralWeights(literalWeights);
    } else {
        store = std::make_shared<SetFamilies>(wholeBound, familyNodesExpected(encoding.top, polar()));
        store->pace = [this] { bdd.checkpoint(); };
        store->setLiteralWeights(literalWeights);
        try {
            whole = buildFamily(*store, wayRound ? wholeBound * kAttemptMemoEntriesPerNode : 0);
            built = true;
        } catch (const FamilyOverflow &) {
        } catch (const std::bad_alloc &) { }
        if (!built)
            store.reset();
        if (kept) {
            *kept = KeptFamily();
            kept->kind = int(kind);
            kept->bound = wholeBound;
            kept->built = built;
            kept->store = store;
            kept->whole = whole;
            kept->builtSize = store ? store->size() : 0;
        }
    }
    // A kept store outlives the stage: its check points are this stage's only while it runs.
    struct Paced {
        SetFamilies *store;
        ~Paced()
        {
            if (store)
                store->pace = nullptr;
        }
    } paced {store.get()};
    if (store)
        store->pace = [this] { bdd.checkpoint(); };
    if (!built && !wayRound)
        throw FamilyTooLargeError({}, primes);

    summary.counted = built && options.present;
    if (summary.counted) {
        summary.total = store->total(whole);
        summary.perSize = store->countBySize(whole);
    }
    if (!options.listCutSets) {
        summary.complete = summary.counted && summary.total.exactKnown && summary.total.exact == 0;
        qDebug() << "找到" << 0 << "个最小割集/素蕴含项";
        if (summary.counted)
            outcome.eventWeights = eventWeightsOf(*store, whole);
        return outcome;
    }

    const auto wholeCount = [&]() -> std::string {
        if (!built)
            return {};
        return summary.counted ? summary.total.decimal() : store->total(whole).decimal();
    };
    std::uint32_t listed = whole;
    SetFamilies *listStore = store.get();
    bool cut = built && !truncates;
    if (built && truncates) {
        try {
            listed = store->bounded(whole, sizeBound, weightBound);
            cut = true;
        } catch (const FamilyOverflow &) {
        } catch (const std::bad_alloc &) { }
    }
    std::unique_ptr<SetFamilies> truncatedStore;
    if (!cut) {
        // Too large to build whole (or to cut down within its bound): build only the sets within the
        // bounds, so that no other set is ever made.
        try {
            truncatedStore = std::make_unique<SetFamilies>(familyNodeBound(budget),
                                                           familyNodesExpected(encoding.top, polar()));
            truncatedStore->pace = [this] { bdd.checkpoint(); };
            truncatedStore->setLiteralWeights(literalWeights);
            truncateSize = sizeBound;
            truncateWeight = weightBound;
            listed = buildFamily(*truncatedStore);
            listStore = truncatedStore.get();
        } catch (const FamilyOverflow &) {
            throw FamilyTooLargeError(wholeCount(), primes);
        } catch (const std::bad_alloc &) {
            throw FamilyTooLargeError(wholeCount(), primes);
        }
    }

    // The listing is the kept one's where the probabilities choose none of its sets.
    const bool listingKeepable = kept && built && options.minProbability <= 0.0 && options.maxSets == 0;
    // It goes out with the outcome, not copied, until the caller gives it back.
    if (listingKeepable && keptServes && kept->listed && kept->listedMaxOrder == options.maxOrder) {
        outcome.sets = std::move(kept->sets);
    } else {
        outcome.sets = listSets(*listStore, listed, options, wholeCount);
    }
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
            outcome.eventWeights = eventWeightsOf(*store, whole);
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

CutSetList CutSetStage::listSets(SetFamilies &store, std::uint32_t family, const AnalysisOptions &options,
                                 const std::function<std::string()> &wholeCount)
{
    CutSetList sets;
    std::size_t longest = 0;
    sets.literalText = literalTexts(longest);
    const double exactBound = options.minProbability;
    const auto weightOf = [this](const std::vector<std::uint32_t> &set) {
        // In the answer's literal order, as every weight of a listed set is taken.
        double w = 1.0;
        for (const std::uint32_t literal : set)
            w *= literalWeights[literal];
        return w;
    };

    const std::uint64_t candidates = store.count(family);
    if (options.maxSets > 0 && candidates > options.maxSets) {
        // The heaviest sets, ties broken by the answer's order: a bounded heap whose top is the worst
        // set kept so far. Only sets at least as heavy as the k-th heaviest path can be among them.
        const CutSetOrder order(sets.literalText);
        struct Candidate {
            double weight;
            std::vector<std::uint32_t> literals;
        };
        const auto better = [&order](const Candidate &a, const Candidate &b) {
            if (a.weight != b.weight)
                return a.weight > b.weight;
            return order.less(a.literals, b.literals);
        };
        std::priority_queue<Candidate, std::vector<Candidate>, decltype(better)> kept(better);
        double floor = -std::numeric_limits<double>::infinity();
        if (std::all_of(literalWeights.begin(), literalWeights.end(),
                        [](double w) { return w >= 0 && w <= 1; }))
            floor = store.heaviestWeight(family, options.maxSets) * (1.0 - kWeightSlack);
        store.forEachSet(family, floor, [&](const std::vector<std::uint32_t> &literals) {
            Candidate candidate {0.0, literals};
            order.arrange(candidate.literals);
            candidate.weight = weightOf(candidate.literals);
            if (exactBound > 0.0 && !(candidate.weight >= exactBound))
                return;
            if (kept.size() < options.maxSets) {
                kept.push(std::move(candidate));
            } else if (better(candidate, kept.top())) {
                kept.pop();
                kept.push(std::move(candidate));
            }
        });
        while (!kept.empty()) {
            const std::vector<std::uint32_t> &literals = kept.top().literals;
            sets.literals.insert(sets.literals.end(), literals.begin(), literals.end());
            sets.ends.push_back(sets.literals.size());
            kept.pop();
        }
        sortCutSets(sets, [this] { bdd.checkpoint(); });
        return sets;
    }

    const std::uint64_t literals = store.literalCount(family);
    const long double estimate
        = (long double)candidates * kBytesPerSet + (long double)literals * (kBytesPerLiteral + longest);
    if (estimate > (long double)expansionBudget() || candidates >= std::numeric_limits<std::uint32_t>::max())
        throw FamilyTooLargeError(wholeCount(), kind == Kind::primeImplicants);
    try {
        sets.literals.reserve(std::size_t(literals));
        sets.ends.reserve(std::size_t(candidates));
        store.expand(family, sets.literals, sets.ends);
    } catch (const std::bad_alloc &) {
        throw FamilyTooLargeError(wholeCount(), kind == Kind::primeImplicants);
    }
    sortCutSets(sets, [this] { bdd.checkpoint(); });
    if (exactBound > 0.0) {
        // The family was pruned a little below the bound; the bound itself holds for the exact weights.
        const std::vector<double> weights = setWeights(sets);
        CutSetList kept;
        kept.literalText = sets.literalText;
        for (std::size_t s = 0; s < sets.size(); ++s) {
            pace();
            if (!(weights[s] >= exactBound))
                continue;
            kept.literals.insert(kept.literals.end(), sets.literals.begin() + std::ptrdiff_t(sets.begin(s)),
                                 sets.literals.begin() + std::ptrdiff_t(sets.ends[s]));
            kept.ends.push_back(kept.literals.size());
        }
        sets = std::move(kept);
    }
    return sets;
}

std::vector<double> CutSetStage::setWeights(const CutSetList &sets) const
{
    // By text, as Fussell-Vesely weighs a set: a literal that names an event counts its probability.
    std::vector<double> weightOfLiteral(sets.literalText.size(), 1.0);
    for (std::size_t l = 0; l < sets.literalText.size(); ++l) {
        const auto found = encoding.events.bySerial.constFind(sets.literalText[l]);
        if (found != encoding.events.bySerial.constEnd())
            weightOfLiteral[l] = encoding.events.infos[std::size_t(*found)].probability;
    }
    std::vector<double> weights(sets.size(), 1.0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        for (std::uint64_t i = sets.begin(s); i < sets.ends[s]; ++i)
            weights[s] *= weightOfLiteral[sets.literals[i]];
    }
    return weights;
}

std::vector<double> CutSetStage::eventWeightsOfList(const CutSetList &sets) const
{
    const std::vector<double> weights = setWeights(sets);
    std::vector<double> sums(encoding.events.infos.size(), 0.0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        for (std::uint64_t i = sets.begin(s); i < sets.ends[s]; ++i) {
            const auto found = encoding.events.bySerial.constFind(sets.literalText[sets.literals[i]]);
            if (found != encoding.events.bySerial.constEnd())
                sums[std::size_t(*found)] += weights[s];
        }
    }
    return sums;
}

FamilyOutcome CutSetStage::byTextWithOptions(const AnalysisOptions &options)
{
    // Literals are texts here, and the family is small enough to list in full (or not answered at all):
    // count and weigh the full list, then keep what the options ask for.
    FamilyOutcome outcome;
    CutSetSummary &summary = outcome.summary;
    CutSetList all;
    try {
        SetFamilies store(familyNodeBound(expansionBudget()), familyNodesExpected(encoding.top, true));
        all = implicantsByText(store.count(buildFamily(store)));
        summary.counted = true;
    } catch (const FamilyTooLargeError &) {
        if (options.listCutSets)
            throw;
    } catch (const FamilyOverflow &) {
        if (options.listCutSets)
            throw FamilyTooLargeError({});
    } catch (const std::bad_alloc &) {
        if (options.listCutSets)
            throw FamilyTooLargeError({});
    }
    if (!summary.counted) {
        qDebug() << "找到" << 0 << "个最小割集/素蕴含项";
        return outcome;
    }
    sortCutSets(all, [this] { bdd.checkpoint(); });
    summary.total.exact = all.size();
    summary.total.approx = double(all.size());
    for (std::size_t s = 0; s < all.size(); ++s) {
        const std::size_t size = std::size_t(all.ends[s] - all.begin(s));
        if (size == 0)
            continue;
        if (summary.perSize.size() < size)
            summary.perSize.resize(size);
        summary.perSize[size - 1].exact += 1;
        summary.perSize[size - 1].approx += 1.0;
    }
    const std::vector<double> weights = setWeights(all);
    std::vector<std::size_t> chosen;
    if (options.listCutSets) {
        for (std::size_t s = 0; s < all.size(); ++s) {
            const std::uint64_t size = all.ends[s] - all.begin(s);
            if (options.maxOrder > 0 && size > options.maxOrder)
                continue;
            if (options.minProbability > 0.0 && !(weights[s] >= options.minProbability))
                continue;
            chosen.push_back(s);
        }
        if (options.maxSets > 0 && chosen.size() > options.maxSets) {
            // The heaviest, ties in list order; then back in list order.
            std::stable_sort(chosen.begin(), chosen.end(),
                             [&weights](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
            chosen.resize(std::size_t(options.maxSets));
            std::sort(chosen.begin(), chosen.end());
        }
    }
    outcome.sets.literalText = all.literalText;
    for (const std::size_t s : chosen) {
        outcome.sets.literals.insert(outcome.sets.literals.end(),
                                     all.literals.begin() + std::ptrdiff_t(all.begin(s)),
                                     all.literals.begin() + std::ptrdiff_t(all.ends[s]));
        outcome.sets.ends.push_back(outcome.sets.literals.size());
    }
    summary.listed = outcome.sets.size();
    summary.complete = summary.listed == all.size();
    qDebug() << "找到" << summary.listed << "个最小割集/素蕴含项";
    if (!summary.complete)
        outcome.eventWeights = eventWeightsOfList(all);
    return outcome;
}

bool CutSetStage::negationsCollide() const
{
    for (const EventInfo &info : encoding.events.infos) {
        if (encoding.events.bySerial.contains(kNotSign + info.eventSn))
            return true;
    }
    return false;
}

CutSetList CutSetStage::implicantsByText(std::uint64_t paths)
{
    // An event named like the negation of another ("¬E1" beside "E1") makes two literals one text, and a
    // set of texts then may lose members or include another set. Rare enough to take the plain road: sets
    // of text ids, minimised at every node. The paths bound what any node's family can hold.
    constexpr std::uint64_t kMostPaths = 1 << 20;
    if (paths > kMostPaths)
        throw FamilyTooLargeError({});

    std::map<QByteArray, std::uint32_t> idOfText;
    for (const EventInfo &info : encoding.events.infos) {
        idOfText.emplace(info.eventSn.toUtf8(), 0);
        idOfText.emplace((kNotSign + info.eventSn).toUtf8(), 0);
    }
    CutSetList sets;
    for (auto &entry : idOfText) {
        entry.second = std::uint32_t(sets.literalText.size());
        sets.literalText.push_back(QString::fromUtf8(entry.first));
    }
    std::vector<std::uint32_t> positive;
    std::vector<std::uint32_t> negative;
    for (const EventInfo &info : encoding.events.infos) {
        positive.push_back(idOfText.at(info.eventSn.toUtf8()));
        negative.push_back(idOfText.at((kNotSign + info.eventSn).toUtf8()));
    }

    using TextSet = std::vector<std::uint32_t>;
    using TextFamily = std::set<TextSet>;
    std::map<int, TextFamily> memo;
    std::function<TextFamily(int)> collect = [&](int node) -> TextFamily {
        if (node == 0)
            return {};
        if (node == 1)
            return {TextSet()};
        const auto found = memo.find(node);
        if (found != memo.end())
            return found->second;
        const std::size_t event = std::size_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
        const TextFamily high = collect(BddManager::high(node));
        const TextFamily low = collect(BddManager::low(node));
        TextFamily united;
        auto add = [&united](TextSet set, std::uint32_t literal) {
            set.insert(std::lower_bound(set.begin(), set.end(), literal), literal);
            set.erase(std::unique(set.begin(), set.end()), set.end());
            united.insert(std::move(set));
        };
        for (const TextSet &set : high)
            add(set, positive[event]);
        for (const TextSet &set : low)
            add(set, negative[event]);
        std::vector<const TextSet *> bySize;
        for (const TextSet &set : united)
            bySize.push_back(&set);
        std::stable_sort(bySize.begin(), bySize.end(),
                         [](const TextSet *a, const TextSet *b) { return a->size() < b->size(); });
        TextFamily minimal;
        std::vector<const TextSet *> kept;
        for (const TextSet *set : bySize) {
            const bool subsumed = std::any_of(kept.begin(), kept.end(), [set](const TextSet *smaller) {
                return std::includes(set->begin(), set->end(), smaller->begin(), smaller->end());
            });
            if (!subsumed)
                kept.push_back(set);
        }
        for (const TextSet *set : kept)
            minimal.insert(*set);
        return memo.emplace(node, std::move(minimal)).first->second;
    };
    for (const TextSet &set : collect(encoding.top.id())) {
        sets.literals.insert(sets.literals.end(), set.begin(), set.end());
        sets.ends.push_back(sets.literals.size());
    }
    return sets;
}
