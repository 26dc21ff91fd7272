#include "analysissession.h"

#include "setfamily.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include <unistd.h>

namespace {

enum GateState : std::uint8_t { kUnvisited, kOnStack, kEncoded };

constexpr std::uint32_t kNoSets = std::numeric_limits<std::uint32_t>::max();
const QString kNotSign = QStringLiteral("\u00AC");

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

// Charges the time since the last stage ended to the running stage, also when that stage fails.
class StageClock
{
public:
    explicit StageClock(double *first) : current(first) { timer.start(); }
    ~StageClock() { next(nullptr); }

    void next(double *stage)
    {
        if (current)
            *current += double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        current = stage;
    }

private:
    QElapsedTimer timer;
    double *current;
};

} // namespace

void WalkScratch::fit()
{
    const std::size_t bound = std::size_t(BddManager::nodeIdBound());
    if (value.size() >= bound)
        return;
    value.resize(bound);
    valueStamp.resize(bound, 0);
    reach.resize(bound);
    visitStamp.resize(bound, 0);
}

std::uint32_t WalkScratch::nextStamp()
{
    if (++stamp == 0) {
        // After four billion walks the stamps start again from a clean table.
        std::fill(valueStamp.begin(), valueStamp.end(), 0);
        std::fill(visitStamp.begin(), visitStamp.end(), 0);
        stamp = 1;
    }
    return stamp;
}

AnalysisSession::AnalysisSession(BddManager &manager, WalkScratch &scratch) : bdd(manager), walk(scratch) { }

AnalysisSession::~AnalysisSession() = default;

void AnalysisSession::releaseDiagrams()
{
    eventBdds.clear();
    gateBdds.clear();
}

AnalysisResult AnalysisSession::run(const QJsonDocument &json, AnalysisStats &stats)
{
    StageClock clock(&stats.readMs);

    const DocumentArrays arrays = documentArrays(json);
    document.parse(arrays);
    if (document.isEmpty())
        throw std::runtime_error("Fault tree contains no nodes.");
    topEvent = document.findTopEvent();
    if (!topEvent)
        throw std::runtime_error("Could not find the top event of the fault tree.");
    gateBdds.assign(document.inIdOrder().size(), Bdd());
    gateState.assign(document.inIdOrder().size(), kUnvisited);
    clock.next(&stats.encodeMs);

    const Bdd top = buildBdd(topEvent);
    topIsMonotone = !gateBreaksMonotonicity;
    stats.topBddNodes = BddManager::nodeCount(top);
    clock.next(&stats.cutSetsMs);

    AnalysisResult result;
    result.monotonic = isMonotonicDocument(arrays);
    if (result.monotonic)
        qDebug("检测到单调树，使用标准最小割集算法...");
    else
        qDebug("检测到非单调树，使用素蕴含项算法...");
    result.cutSets = extractCutSets(top, !result.monotonic, stats.sets);
    clock.next(&stats.structuralMs);

    result.structuralImportance = structuralImportance(top);
    clock.next(&stats.eventProbabilitiesMs);
    result.eventProbabilities = eventProbabilities();
    clock.next(&stats.probabilityMs);

    const double topProbability = computeProbability(top);
    stats.topProbability = topProbability;
    // A function without NOT or XOR gates is monotone: the difference function's probability is then the
    // difference of the two cofactors' probabilities, which one pass gives for every event at once.
    std::vector<double> birnbaum;
    if (topIsMonotone && topProbability != 0.0)
        birnbaum = derivatives(top, variableProbabilities());
    if (topProbability != 0.0) {
        std::vector<double> importance(eventInfos.size(), 0.0);
        for (std::size_t e = 0; e < eventInfos.size(); ++e)
            importance[e] = topIsMonotone ? birnbaum[e] : computeProbability(difference(top, int(e)));
        result.probabilityImportance = inKeyOrder(importance);
        clock.next(&stats.criticalityMs);
        for (std::size_t e = 0; e < eventInfos.size(); ++e)
            importance[e] = (importance[e] * eventInfos[e].probability) / topProbability;
        result.criticalityImportance = inKeyOrder(importance);
        clock.next(&stats.fussellVeselyMs);
        result.fussellVeselyImportance = fussellVeselyImportance(result.cutSets, topProbability);
    }
    result.events = eventInfos;
    stats.nodeTable = BddManager::nodeIdBound();
    return result;
}

Bdd AnalysisSession::eventVariable(const FaultTreeNode &node)
{
    const QString serial = eventSerial(node);
    const QByteArray key = serial.toUtf8();
    const auto found = eventVariables.find(key);
    if (found != eventVariables.end())
        return eventBdds[found->second];

    const int ordinal = int(eventInfos.size());
    Bdd variable = bdd.variable(BddManager::kReservedVariables + ordinal);
    EventInfo info;
    info.eventSn = serial;
    const QJsonValue description = node.data.value(QStringLiteral("eventDescription"));
    info.eventDescription = description.isString() ? description.toString() : serial;
    info.eventType = node.type;
    const QJsonValue unavailability = node.data.value(QStringLiteral("unavailability"));
    info.probability = unavailability.isDouble() ? unavailability.toDouble() : 0.0;
    eventVariables.emplace(key, ordinal);
    eventBySerial.insert(serial, ordinal);
    eventInfos.push_back(info);
    eventBdds.push_back(variable);
    return variable;
}

Bdd AnalysisSession::buildBdd(FaultTreeNode *root)
{
    if (isEventType(root->type))
        return eventVariable(*root);
    if (gateState[root->index] == kEncoded)
        return gateBdds[root->index];

    // Depth-first with an explicit stack, children in edge order, so events get their variables in the
    // order they are first reached and no document is deep enough to exhaust the stack.
    struct Frame {
        FaultTreeNode *node;
        std::size_t next;
        std::vector<Bdd> operands;
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, {}});
    gateState[root->index] = kOnStack;
    while (true) {
        Frame &frame = stack.back();
        if (frame.next < frame.node->children.size()) {
            FaultTreeNode *child = frame.node->children[frame.next++];
            if (isEventType(child->type)) {
                frame.operands.push_back(eventVariable(*child));
            } else if (gateState[child->index] == kEncoded) {
                frame.operands.push_back(gateBdds[child->index]);
            } else if (gateState[child->index] == kOnStack) {
                throw std::runtime_error(
                    QStringLiteral("Fault tree contains a cycle at node %1.").arg(child->id).toStdString());
            } else {
                gateState[child->index] = kOnStack;
                stack.push_back({child, 0, {}});
            }
            continue;
        }
        Bdd result = combine(*frame.node, frame.operands);
        gateBdds[frame.node->index] = result;
        gateState[frame.node->index] = kEncoded;
        stack.pop_back();
        if (stack.empty())
            return result;
        stack.back().operands.push_back(std::move(result));
    }
}

template<typename Operation>
Bdd balancedFold(std::vector<Bdd> level, const Bdd &identity, Operation operation)
{
    if (level.empty())
        return identity;
    while (level.size() > 1) {
        std::vector<Bdd> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < level.size(); i += 2)
            next.push_back(operation(level[i], level[i + 1]));
        if (level.size() % 2 == 1)
            next.push_back(level.back());
        level.swap(next);
    }
    return level.front();
}

Bdd AnalysisSession::combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands)
{
    const QString kind = gateKind(gate);
    // The folds run from the last operand back: later operands mostly hold later variables, so each
    // step puts a new top over the result instead of rebuilding it under a new bottom variable. The
    // function, and so the diagram, is the same in any order.
    if (kind == QLatin1String("and-gate") || kind == QLatin1String("inhibit-gate"))
        return balancedFold(operands, bdd.one(),
                            [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); });
    if (kind == QLatin1String("or-gate"))
        return balancedFold(operands, bdd.zero(),
                            [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); });
    if (kind == QLatin1String("not-gate")) {
        gateBreaksMonotonicity = true;
        return operands.size() == 1 ? bdd.complement(operands.front()) : bdd.zero();
    }
    if (kind == QLatin1String("xor-gate")) {
        gateBreaksMonotonicity = true;
        return balancedFold(operands, bdd.zero(),
                            [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); });
    }
    if (kind == QLatin1String("vote-gate"))
        return atLeast(operands, gate.data.value(QStringLiteral("k")).toInt(1));
    qWarning() << "Unsupported gate type:" << gate.type;
    return bdd.zero();
}

Bdd AnalysisSession::atLeast(const std::vector<Bdd> &operands, int threshold)
{
    const int n = int(operands.size());
    if (threshold <= 0)
        return bdd.one();
    if (n < threshold)
        return bdd.zero();
    // "At least t of operands[pos..]" for every (pos, t) the recursion can reach, from the last operand
    // back: level[t] holds the function for the current pos.
    std::vector<Bdd> level(std::size_t(threshold) + 1, bdd.zero());
    level[0] = bdd.one();
    for (int pos = n - 1; pos >= 0; --pos) {
        const int remaining = n - pos;
        const int lowest = std::max(1, threshold - pos);
        const int highest = std::min(threshold, remaining);
        // Descending t, so level[t - 1] still holds the value for pos + 1.
        for (int t = highest; t >= lowest; --t)
            level[t] = bdd.ite(operands[pos], level[t - 1], level[t]);
    }
    return level[threshold];
}

std::uint32_t AnalysisSession::collectSets(int node, bool primeImplicants)
{
    if (node == 0)
        return SetFamilies::kEmpty;
    if (node == 1)
        return SetFamilies::kBase;
    if (setsOfNode[node] != kNoSets)
        return setsOfNode[node];
    const std::uint32_t ordinal
        = std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables);
    const std::uint32_t high = collectSets(BddManager::high(node), primeImplicants);
    const std::uint32_t low = collectSets(BddManager::low(node), primeImplicants);
    std::uint32_t result;
    if (primeImplicants) {
        // Both halves keep every path: x·H ∪ ¬x·L, and no set can include one of the other half.
        result = families->node(2 * ordinal, high, families->node(2 * ordinal + 1, low, SetFamilies::kEmpty));
    } else if (topIsMonotone) {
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

std::uint32_t AnalysisSession::withoutImplicants(std::uint32_t family, int node)
{
    if (family == SetFamilies::kEmpty || node == 0)
        return family;
    if (node == 1)
        return SetFamilies::kEmpty;
    std::uint32_t result;
    if (implicantMemo->find(family, std::uint32_t(node), result))
        return result;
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

CutSetList AnalysisSession::extractCutSets(const Bdd &top, bool primeImplicants, std::uint64_t &count)
{
    const std::uint64_t budget = expansionBudget();
    SetFamilies store(
        std::size_t(std::min<std::uint64_t>(budget / 64, std::numeric_limits<std::uint32_t>::max() - 2)),
        std::size_t(BddManager::nodeCount(top)) * (primeImplicants ? 2 : 1));
    PairMemo memo(2 * std::size_t(BddManager::nodeCount(top)), std::size_t(budget / 64));
    families = &store;
    implicantMemo = &memo;
    setsOfNode.assign(std::size_t(BddManager::nodeIdBound()), kNoSets);
    const std::uint32_t family = collectSets(top.id(), primeImplicants);
    families = nullptr;
    implicantMemo = nullptr;
    setsOfNode = {};

    count = store.count(family);
    if (primeImplicants && negationsCollide()) {
        CutSetList byText = implicantsByText(top, count);
        count = byText.size();
        qDebug() << "找到" << count << "个最小割集/素蕴含项";
        sortCutSets(byText);
        return byText;
    }
    qDebug() << "找到" << count << "个最小割集/素蕴含项";

    CutSetList sets;
    const std::size_t literalIds = primeImplicants ? 2 * eventInfos.size() : eventInfos.size();
    sets.literalText.resize(literalIds);
    std::size_t longest = 0;
    for (std::size_t e = 0; e < eventInfos.size(); ++e) {
        const QString &serial = eventInfos[e].eventSn;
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
    const long double estimate = (long double)count * (16 + 64) + (long double)literals * (4 + 24 + longest);
    if (estimate > (long double)budget || count >= std::numeric_limits<std::uint32_t>::max())
        throw std::logic_error("Out of memory.");

    sets.literals.reserve(std::size_t(literals));
    sets.ends.reserve(std::size_t(count));
    store.expand(family, sets.literals, sets.ends);

    sortCutSets(sets);
    return sets;
}

bool AnalysisSession::negationsCollide() const
{
    for (const EventInfo &info : eventInfos) {
        if (eventBySerial.contains(kNotSign + info.eventSn))
            return true;
    }
    return false;
}

CutSetList AnalysisSession::implicantsByText(const Bdd &top, std::uint64_t paths)
{
    // An event named like the negation of another ("¬E1" beside "E1") makes two literals one text, and a
    // set of texts then may lose members or include another set. Rare enough to take the plain road: sets
    // of text ids, minimised at every node. The paths bound what any node's family can hold.
    constexpr std::uint64_t kMostPaths = 1 << 20;
    if (paths > kMostPaths)
        throw std::logic_error("Out of memory.");

    std::map<QByteArray, std::uint32_t> idOfText;
    for (const EventInfo &info : eventInfos) {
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
    for (const EventInfo &info : eventInfos) {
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
    for (const TextSet &set : collect(top.id())) {
        sets.literals.insert(sets.literals.end(), set.begin(), set.end());
        sets.ends.push_back(sets.literals.size());
    }
    return sets;
}

std::vector<double> AnalysisSession::variableProbabilities() const
{
    std::vector<double> p(std::size_t(BddManager::kReservedVariables) + eventInfos.size(), 0.0);
    for (std::size_t e = 0; e < eventInfos.size(); ++e)
        p[BddManager::kReservedVariables + e] = eventInfos[e].probability;
    return p;
}

double AnalysisSession::probabilityOf(int node, const std::vector<double> &p)
{
    if (node == 1)
        return 1.0;
    if (node == 0)
        return 0.0;
    if (walk.valueStamp[node] == walk.stamp)
        return walk.value[node];
    const double pv = p[BddManager::topVariable(node)];
    const double ph = probabilityOf(BddManager::high(node), p);
    const double pl = probabilityOf(BddManager::low(node), p);
    const double r = ((1 - pv) * pl) + (pv * ph);
    walk.valueStamp[node] = walk.stamp;
    walk.value[node] = r;
    return r;
}

double AnalysisSession::computeProbability(const Bdd &f)
{
    walk.fit();
    walk.nextStamp();
    return probabilityOf(f.id(), variableProbabilities());
}

double AnalysisSession::computeStructuralProbability(const Bdd &f)
{
    walk.fit();
    walk.nextStamp();
    return probabilityOf(
        f.id(), std::vector<double>(std::size_t(BddManager::kReservedVariables) + eventInfos.size(), 0.5));
}

std::vector<double> AnalysisSession::derivatives(const Bdd &f, const std::vector<double> &p)
{
    std::vector<double> result(eventInfos.size(), 0.0);
    if (f.id() < 2)
        return result;
    walk.fit();
    walk.nextStamp();
    probabilityOf(f.id(), p);

    // The nodes of f, ordered by level for the top-down pass (levels are variable indices).
    std::vector<int> nodesOfF {f.id()};
    walk.visitStamp[f.id()] = walk.stamp;
    for (std::size_t i = 0; i < nodesOfF.size(); ++i) {
        const int node = nodesOfF[i];
        walk.reach[node] = 0.0;
        for (int child : {BddManager::high(node), BddManager::low(node)}) {
            if (child > 1 && walk.visitStamp[child] != walk.stamp) {
                walk.visitStamp[child] = walk.stamp;
                nodesOfF.push_back(child);
            }
        }
    }
    std::vector<std::size_t> start(p.size() + 1, 0);
    for (int node : nodesOfF)
        ++start[std::size_t(BddManager::topVariable(node)) + 1];
    for (std::size_t level = 0; level < p.size(); ++level)
        start[level + 1] += start[level];
    std::vector<int> byLevel(nodesOfF.size());
    for (int node : nodesOfF)
        byLevel[start[std::size_t(BddManager::topVariable(node))]++] = node;

    auto valueOf = [&](int node) { return node == 1 ? 1.0 : node == 0 ? 0.0 : walk.value[node]; };
    walk.reach[f.id()] = 1.0;
    for (int node : byLevel) {
        const int level = BddManager::topVariable(node);
        const double pv = p[std::size_t(level)];
        const int high = BddManager::high(node);
        const int low = BddManager::low(node);
        const double reached = walk.reach[node];
        result[std::size_t(level - BddManager::kReservedVariables)]
            += reached * (valueOf(high) - valueOf(low));
        if (high > 1)
            walk.reach[high] += reached * pv;
        if (low > 1)
            walk.reach[low] += reached * (1 - pv);
    }
    return result;
}

Bdd AnalysisSession::difference(const Bdd &f, int ordinal)
{
    const int index = BddManager::kReservedVariables + ordinal;
    return bdd.exclusiveOr(bdd.cofactor(f, index, true), bdd.cofactor(f, index, false));
}

std::vector<ImportanceRecord> AnalysisSession::inKeyOrder(const std::vector<double> &importance) const
{
    std::vector<ImportanceRecord> records;
    records.reserve(eventVariables.size());
    for (const auto &entry : eventVariables)
        records.push_back({entry.second, importance[std::size_t(entry.second)]});
    // Stable, so equal values keep key order and the answer is the same on every run.
    std::stable_sort(
        records.begin(), records.end(),
        [](const ImportanceRecord &a, const ImportanceRecord &b) { return a.importance > b.importance; });
    return records;
}

std::vector<ImportanceRecord> AnalysisSession::structuralImportance(const Bdd &top)
{
    std::vector<double> importance(eventInfos.size(), 0.0);
    if (topIsMonotone) {
        importance = derivatives(
            top, std::vector<double>(std::size_t(BddManager::kReservedVariables) + eventInfos.size(), 0.5));
    } else {
        for (std::size_t e = 0; e < eventInfos.size(); ++e)
            importance[e] = computeStructuralProbability(difference(top, int(e)));
    }
    return inKeyOrder(importance);
}

std::vector<EventProbabilityRecord> AnalysisSession::eventProbabilities()
{
    std::vector<EventProbabilityRecord> records;
    QSet<QString> listed;
    // One memo for every gate: a node's probability does not depend on the gate that reaches it, and the
    // gate table keeps every diagram walked here alive, so node ids stay valid throughout.
    std::vector<double> p;
    walk.fit();
    walk.nextStamp();
    for (FaultTreeNode *node : document.inIdOrder()) {
        const QString serial = eventSerial(*node);
        if (listed.contains(serial))
            continue;
        listed.insert(serial);
        EventProbabilityRecord record;
        record.eventSn = serial;
        record.eventType = gateKind(*node);
        if (isEventType(node->type)) {
            const auto found = eventBySerial.constFind(serial);
            record.probability
                = found != eventBySerial.constEnd() ? eventInfos[std::size_t(*found)].probability : 0.0;
        } else {
            const Bdd gate = buildBdd(node);
            walk.fit();
            if (p.size() != std::size_t(BddManager::kReservedVariables) + eventInfos.size())
                p = variableProbabilities();
            record.probability = probabilityOf(gate.id(), p);
        }
        const QJsonValue description = node->data.value(QStringLiteral("eventDescription"));
        record.eventDescription = description.isString() ? description.toString() : QString();
        records.push_back(record);
    }
    std::sort(records.begin(), records.end(),
              [](const EventProbabilityRecord &a, const EventProbabilityRecord &b) {
                  return a.eventSn < b.eventSn;
              });
    return records;
}

std::vector<ImportanceRecord> AnalysisSession::fussellVeselyImportance(const CutSetList &sets,
                                                                       double topProbability)
{
    // Which event, if any, each literal's text names: negated literals normally name none.
    std::vector<int> eventOfLiteral(sets.literalText.size(), -1);
    for (std::size_t l = 0; l < sets.literalText.size(); ++l) {
        const auto found = eventBySerial.constFind(sets.literalText[l]);
        if (found != eventBySerial.constEnd())
            eventOfLiteral[l] = *found;
    }
    std::vector<double> sum(eventInfos.size(), 0.0);
    std::vector<std::uint8_t> present(eventInfos.size(), 0);
    for (std::size_t set = 0; set < sets.size(); ++set) {
        const std::uint64_t begin = sets.begin(set);
        const std::uint64_t end = sets.ends[set];
        double weight = 1.0;
        for (std::uint64_t i = begin; i < end; ++i) {
            const int e = eventOfLiteral[sets.literals[i]];
            if (e >= 0)
                weight *= eventInfos[std::size_t(e)].probability;
        }
        for (std::uint64_t i = begin; i < end; ++i) {
            const int e = eventOfLiteral[sets.literals[i]];
            if (e >= 0) {
                sum[std::size_t(e)] += weight;
                present[std::size_t(e)] = 1;
            }
        }
    }
    std::vector<double> importance(eventInfos.size(), 0.0);
    for (std::size_t e = 0; e < eventInfos.size(); ++e)
        importance[e] = present[e] ? sum[e] / topProbability : 0.0;
    return inKeyOrder(importance);
}
