#include "cutsetstage.h"

#include "bddmanager.h"
#include "setfamily.h"

#include <QDebug>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

#include <unistd.h>

namespace {

constexpr std::uint32_t kNoSets = std::numeric_limits<std::uint32_t>::max();
const QString kNotSign = QStringLiteral("\u00AC");

// What the extraction spends per family node and per memo entry (with the tables' slack), and what the
// expanded answer spends per set and per literal (its ids, offsets and text, besides the serial itself).
constexpr std::uint64_t kBytesPerFamilyNode = 64;
constexpr std::uint64_t kBytesPerMemoEntry = 64;
constexpr std::uint64_t kBytesPerSet = 16 + 64;
constexpr std::uint64_t kBytesPerLiteral = 4 + 24;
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

} // namespace

CutSetStage::CutSetStage(const BddManager &manager, const Encoding &encoding)
    : bdd(manager), encoding(encoding)
{ }

CutSetStage::~CutSetStage() = default;

void CutSetStage::pace()
{
    if (++sinceCheckpoint == kNodesPerCheckpoint) {
        sinceCheckpoint = 0;
        bdd.checkpoint();
    }
}

std::uint32_t CutSetStage::collectSets(int node, bool primeImplicants)
{
    if (node == 0)
        return SetFamilies::kEmpty;
    if (node == 1)
        return SetFamilies::kBase;
    if (setsOfNode[node] != kNoSets)
        return setsOfNode[node];
    pace();
    const std::uint32_t ordinal
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    const std::uint32_t high = collectSets(BddManager::high(node), primeImplicants);
    const std::uint32_t low = collectSets(BddManager::low(node), primeImplicants);
    std::uint32_t result;
    if (primeImplicants) {
        // Both halves keep every path: x·H ∪ ¬x·L, and no set can include one of the other half.
        result = families->node(2 * ordinal, high, families->node(2 * ordinal + 1, low, SetFamilies::kEmpty));
    } else if (encoding.monotone) {
        // Minimal sets of x·H ∪ L: all of L, and the sets of H that include none of L. For a monotone
        // function a set includes one of L exactly when it makes the low cofactor true, which the
        // cofactor's own diagram, far smaller than L's family, answers.
        result = families->node(ordinal, withoutImplicants(high, BddManager::low(node)), low);
    } else {
        result = families->node(ordinal, families->without(high, low), low);
    }
    setsOfNode[node] = result;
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

CutSetList CutSetStage::extract(bool primeImplicants, std::uint64_t &count)
{
    const Bdd &top = encoding.top;
    const std::uint64_t budget = expansionBudget();
    const std::size_t expected = std::size_t(BddManager::nodeCount(top));
    SetFamilies store(std::size_t(std::min<std::uint64_t>(budget / kBytesPerFamilyNode,
                                                          std::numeric_limits<std::uint32_t>::max() - 2)),
                      expected * (primeImplicants ? 2 : 1));
    PairMemo memo(2 * expected, std::size_t(budget / kBytesPerMemoEntry));
    families = &store;
    implicantMemo = &memo;
    setsOfNode.assign(std::size_t(BddManager::nodeIdBound()), kNoSets);
    const std::uint32_t family = collectSets(top.id(), primeImplicants);
    families = nullptr;
    implicantMemo = nullptr;
    setsOfNode = {};

    count = store.count(family);
    if (primeImplicants && negationsCollide()) {
        CutSetList byText = implicantsByText(count);
        count = byText.size();
        qDebug() << "找到" << count << "个最小割集/素蕴含项";
        sortCutSets(byText);
        return byText;
    }
    qDebug() << "找到" << count << "个最小割集/素蕴含项";

    CutSetList sets;
    const std::size_t literalIds
        = primeImplicants ? 2 * encoding.events.infos.size() : encoding.events.infos.size();
    sets.literalText.resize(literalIds);
    std::size_t longest = 0;
    for (std::size_t e = 0; e < encoding.events.infos.size(); ++e) {
        const QString &serial = encoding.events.infos[e].eventSn;
        if (primeImplicants) {
            sets.literalText[2 * e] = serial;
            sets.literalText[2 * e + 1] = kNotSign + serial;
        } else {
            sets.literalText[e] = serial;
        }
        longest = std::max<std::size_t>(longest, std::size_t(serial.toUtf8().size()) + 8);
    }

    // Count before expanding: the ids, their offsets and the answer's text must fit the budget.
    const std::uint64_t literals = store.literalCount(family);
    const long double estimate
        = (long double)count * kBytesPerSet + (long double)literals * (kBytesPerLiteral + longest);
    if (estimate > (long double)budget || count >= std::numeric_limits<std::uint32_t>::max())
        throw std::logic_error("Out of memory.");

    sets.literals.reserve(std::size_t(literals));
    sets.ends.reserve(std::size_t(count));
    store.expand(family, sets.literals, sets.ends);

    sortCutSets(sets);
    return sets;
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
        throw std::logic_error("Out of memory.");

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
