// The road of text literals, for a document where an event is named like another's negation: sets of
// texts, minimised at every node, counted and chosen from the full list.
#include "cutsetstage.h"

#include "bddmanager.h"
#include "cutsetbudget.h"
#include "setfamily.h"

#include <QDebug>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <set>

using namespace CutSetBudget;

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
