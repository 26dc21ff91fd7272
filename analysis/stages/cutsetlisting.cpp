// The listing of a built family: the sets expanded or the heaviest chosen, sorted for the answer, and the
// weights of listed sets.
#include "cutsetstage.h"

#include "bddmanager.h"
#include "cutsetbudget.h"
#include "setfamily.h"

#include <algorithm>
#include <limits>
#include <new>
#include <queue>

using namespace CutSetBudget;

// The index into the result is the literal id. In a polar family event 3 fills 6 with its serial
// and 7 with the negated text; otherwise it fills 3 alone.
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
        // Measured in UTF-8 bytes, not in QString's 16-bit units, since listSets sets it against a
        // memory budget. A serial of 5 ASCII characters counts 13.
        longest = std::max<std::size_t>(longest, std::size_t(serial.toUtf8().size()) + 8);
    }
    return texts;
}

// Works in one of two ways. When the family holds more sets than maxSets, it is walked and a heap
// keeps the best; otherwise it is expanded whole, once its estimated size fits the budget. The
// literal weights must already be set, and `family` must be an id in `store`.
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
        // The queue puts on top what this ordering ranks last, so of the weights 0.5, 0.2 and 0.1
        // the top is 0.1, the next to be displaced.
        const auto better = [&order](const Candidate &a, const Candidate &b) {
            if (a.weight != b.weight)
                return a.weight > b.weight;
            return order.less(a.literals, b.literals);
        };
        std::priority_queue<Candidate, std::vector<Candidate>, decltype(better)> kept(better);
        double floor = -std::numeric_limits<double>::infinity();
        // A floor is sound only while a further literal cannot raise a product; with any weight
        // outside 0 to 1, every set is visited. The slack keeps sets whose product, rounded in
        // another order, falls just under the k-th heaviest.
        if (std::all_of(literalWeights.begin(), literalWeights.end(),
                        [](double w) { return w >= 0 && w <= 1; }))
            floor = store.heaviestWeight(family, options.maxSets) * (1.0 - kWeightSlack);
        store.forEachSet(family, floor, [&](const std::vector<std::uint32_t> &literals) {
            Candidate candidate {0.0, literals};
            // Arranged before weighing: the rounding of the product depends on the order of its
            // factors, and ties compare the arranged literals.
            order.arrange(candidate.literals);
            candidate.weight = weightOf(candidate.literals);
            // Written as a negation so that a NaN weight is dropped too.
            if (exactBound > 0.0 && !(candidate.weight >= exactBound))
                return;
            if (kept.size() < options.maxSets) {
                kept.push(std::move(candidate));
            } else if (better(candidate, kept.top())) {
                kept.pop();
                kept.push(std::move(candidate));
            }
        });
        // The heap drains worst first, hence the sort afterwards. `literals` refers into the top
        // element, so it is copied out before the pop.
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
    // Floating point, so that huge counts cannot wrap round. For 1000 sets with 3000 literals and
    // a longest of 13: 1000 * 80 + 3000 * (28 + 13) = 203000 bytes.
    const long double estimate
        = (long double)candidates * kBytesPerSet + (long double)literals * (kBytesPerLiteral + longest);
    if (estimate > (long double)expansionBudget() || candidates >= std::numeric_limits<std::uint32_t>::max())
        throw FamilyTooLargeError(wholeCount(), kind == Kind::primeImplicants);
    // The estimate may pass and the allocation still fail; the caller then gets the same error.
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
        // Copied in list order, so the result stays sorted.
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
    // An empty set keeps the weight 1, the empty product.
    std::vector<double> weights(sets.size(), 1.0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        for (std::uint64_t i = sets.begin(s); i < sets.ends[s]; ++i)
            weights[s] *= weightOfLiteral[sets.literals[i]];
    }
    return weights;
}

// Each set adds its whole weight to every event it names. With A 0.1, B 0.2 and C 0.3, the sets
// {A, B} and {A, C} weigh 0.02 and 0.03, so A sums to 0.05. An event in no set stays at 0.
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
