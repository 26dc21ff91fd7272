// Probabilities and importance measures from the top diagram, by walks over its nodes level by level.
#include "measurestage.h"

#include "bddmanager.h"
#include "differencewalk.h"
#include "eventpolarity.h"
#include "faulttreedocument.h"

#include <QSet>

#include <algorithm>
#include <limits>

namespace {

// How many nodes or sets a loop handles between two looks at the cancel flag.
constexpr std::uint32_t kNodesPerCheckpoint = 4096;

} // namespace

MeasureStage::MeasureStage(BddManager &manager, WalkScratch &scratch, Encoding &encoding)
    : bdd(manager), walk(scratch), encoding(encoding)
{ }

std::vector<double> MeasureStage::variableProbabilities() const
{
    std::vector<double> p(std::size_t(BddManager::kReservedVariables) + encoding.events.infos.size(), 0.0);
    for (std::size_t e = 0; e < encoding.events.infos.size(); ++e)
        p[BddManager::kReservedVariables + e] = encoding.events.infos[e].probability;
    return p;
}

double MeasureStage::probabilityOf(int node, const std::vector<double> &p)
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

double MeasureStage::computeProbability(const Bdd &f)
{
    walk.fit();
    walk.nextStamp();
    return probabilityOf(f.id(), variableProbabilities());
}

double MeasureStage::walkedValue(int node) const
{
    return node == 1 ? 1.0 : node == 0 ? 0.0 : walk.value[std::size_t(node)];
}

MeasureStage::NodesByLevel MeasureStage::nodesByLevel(int root, std::size_t levels)
{
    // Breadth first from the root, then bucketed by level in that order: the order of every sum over
    // the nodes is fixed by the diagram alone.
    std::vector<int> reached {root};
    walk.visitStamp[root] = walk.stamp;
    for (std::size_t i = 0; i < reached.size(); ++i) {
        const int node = reached[i];
        walk.reach[node] = 0.0;
        for (int child : {BddManager::high(node), BddManager::low(node)}) {
            if (child > 1 && walk.visitStamp[child] != walk.stamp) {
                walk.visitStamp[child] = walk.stamp;
                reached.push_back(child);
            }
        }
    }
    NodesByLevel ordered;
    ordered.start.assign(levels + 1, 0);
    for (int node : reached)
        ++ordered.start[std::size_t(BddManager::topVariable(node)) + 1];
    for (std::size_t level = 0; level < levels; ++level)
        ordered.start[level + 1] += ordered.start[level];
    ordered.nodes.resize(reached.size());
    std::vector<std::size_t> next(ordered.start.begin(), ordered.start.end() - 1);
    for (int node : reached)
        ordered.nodes[next[std::size_t(BddManager::topVariable(node))]++] = node;
    return ordered;
}

std::vector<ImportanceRecord> MeasureStage::inKeyOrder(const std::vector<double> &importance) const
{
    std::vector<ImportanceRecord> records;
    records.reserve(encoding.events.byKey.size());
    for (const auto &entry : encoding.events.byKey)
        records.push_back({entry.second, importance[std::size_t(entry.second)]});
    // Stable, so equal values keep key order and the answer is the same on every run.
    std::stable_sort(
        records.begin(), records.end(),
        [](const ImportanceRecord &a, const ImportanceRecord &b) { return a.importance > b.importance; });
    return records;
}

std::vector<double> MeasureStage::differences(const FaultTreeNode &topEvent, bool structural)
{
    // One walk gives both the structural and the Birnbaum values: they sum over the same nodes and pairs
    // (the events the event-probability list adds later are not in the top function).
    const std::vector<std::uint8_t> polarity = encoding.monotone
        ? std::vector<std::uint8_t>(encoding.events.size(), kRises)
        : eventPolarities(topEvent, encoding.events);
    // The walk's tables take at most what the node table may.
    DifferenceWalk walker(bdd, walk,
                          std::size_t(BddManager::maxNodes()) * std::size_t(BddManager::kMostBytesPerNode));
    DifferenceProbabilities difference = walker.run(encoding.top.id(), variableProbabilities(),
                                                    BddManager::kReservedVariables, polarity, structural);
    differenceProbabilities = std::move(difference.weighted);
    return std::move(difference.structural);
}

std::vector<ImportanceRecord> MeasureStage::structuralImportance(const FaultTreeNode &topEvent)
{
    return inKeyOrder(differences(topEvent, true));
}

void MeasureStage::differencesAtOwnProbabilities(const FaultTreeNode &topEvent)
{
    differences(topEvent, false);
}

std::vector<EventProbabilityRecord>
MeasureStage::eventProbabilities(const FaultTreeDocument &document,
                                 const std::function<Bdd(FaultTreeNode *)> &encodeGate)
{
    // One memo for every gate: a node's probability does not depend on the gate that reaches it, and the
    // gate table keeps every diagram walked here alive, so node ids stay valid throughout.
    std::vector<double> p;
    walk.fit();
    walk.nextStamp();
    return eventProbabilities(document, [&](FaultTreeNode *node) {
        const Bdd gate = encodeGate(node);
        walk.fit();
        if (p.size() != std::size_t(BddManager::kReservedVariables) + encoding.events.infos.size())
            p = variableProbabilities();
        return probabilityOf(gate.id(), p);
    });
}

std::vector<EventProbabilityRecord>
MeasureStage::eventProbabilities(const FaultTreeDocument &document,
                                 const std::function<double(FaultTreeNode *)> &gateProbability)
{
    std::vector<EventProbabilityRecord> records;
    QSet<QString> listed;
    for (FaultTreeNode *node : document.inIdOrder()) {
        const QString &serial = node->serial;
        if (listed.contains(serial))
            continue;
        bdd.checkpoint();
        listed.insert(serial);
        EventProbabilityRecord record;
        record.eventSn = serial;
        record.eventType = node->kindName;
        if (node->isEvent()) {
            const auto found = encoding.events.bySerial.constFind(serial);
            record.probability = found != encoding.events.bySerial.constEnd()
                ? encoding.events.infos[std::size_t(*found)].probability
                : 0.0;
        } else {
            record.probability = gateProbability(node);
        }
        record.eventDescription = listedDescription(*node);
        records.push_back(record);
    }
    std::sort(records.begin(), records.end(),
              [](const EventProbabilityRecord &a, const EventProbabilityRecord &b) {
                  return a.eventSn < b.eventSn;
              });
    return records;
}

std::vector<ImportanceRecord> MeasureStage::fussellVeselyImportance(const CutSetList &sets,
                                                                    double topProbability)
{
    // Which event, if any, each literal's text names: negated literals normally name none.
    std::vector<int> eventOfLiteral(sets.literalText.size(), -1);
    for (std::size_t l = 0; l < sets.literalText.size(); ++l) {
        const auto found = encoding.events.bySerial.constFind(sets.literalText[l]);
        if (found != encoding.events.bySerial.constEnd())
            eventOfLiteral[l] = *found;
    }
    std::vector<double> sum(encoding.events.infos.size(), 0.0);
    std::vector<std::uint8_t> present(encoding.events.infos.size(), 0);
    for (std::size_t set = 0; set < sets.size(); ++set) {
        if (set % kNodesPerCheckpoint == 0)
            bdd.checkpoint();
        const std::uint64_t begin = sets.begin(set);
        const std::uint64_t end = sets.ends[set];
        double weight = 1.0;
        for (std::uint64_t i = begin; i < end; ++i) {
            const int e = eventOfLiteral[sets.literals[i]];
            if (e >= 0)
                weight *= encoding.events.infos[std::size_t(e)].probability;
        }
        for (std::uint64_t i = begin; i < end; ++i) {
            const int e = eventOfLiteral[sets.literals[i]];
            if (e >= 0) {
                sum[std::size_t(e)] += weight;
                present[std::size_t(e)] = 1;
            }
        }
    }
    std::vector<double> importance(encoding.events.infos.size(), 0.0);
    for (std::size_t e = 0; e < encoding.events.infos.size(); ++e)
        importance[e] = present[e] ? sum[e] / topProbability : 0.0;
    return inKeyOrder(importance);
}

double MeasureStage::topProbability()
{
    return computeProbability(encoding.top);
}

std::vector<double> MeasureStage::birnbaum() const
{
    std::vector<double> importance(encoding.events.size(), 0.0);
    std::copy(differenceProbabilities.begin(), differenceProbabilities.end(), importance.begin());
    return importance;
}

std::vector<double> MeasureStage::criticality(std::vector<double> importance, double topProbability) const
{
    for (std::size_t e = 0; e < encoding.events.size(); ++e)
        importance[e] = (importance[e] * encoding.events.infos[e].probability) / topProbability;
    return importance;
}

std::vector<ImportanceRecord> MeasureStage::fussellVeselyImportance(const std::vector<double> &eventWeights,
                                                                    double topProbability) const
{
    std::vector<double> importance(encoding.events.infos.size(), 0.0);
    for (std::size_t e = 0; e < importance.size() && e < eventWeights.size(); ++e)
        importance[e] = eventWeights[e] / topProbability;
    return inKeyOrder(importance);
}

std::vector<MeasureStage::Conditional> MeasureStage::conditionalProbabilities()
{
    const Bdd &f = encoding.top;
    const std::vector<double> p = variableProbabilities();
    walk.fit();
    walk.nextStamp();
    const double top = probabilityOf(f.id(), p);
    std::vector<Conditional> result(encoding.events.size(), Conditional {top, top});
    if (f.id() < 2)
        return result;

    // The nodes of f, top level first, each with the summed probability of the paths that reach it.
    const std::size_t levels = p.size();
    const NodesByLevel ordered = nodesByLevel(f.id(), levels);
    const std::vector<int> &byLevel = ordered.nodes;
    const std::vector<std::size_t> &start = ordered.start;

    // With x fixed, a path through a node at x's level takes the edge x chooses there, and a path that
    // skips the level keeps its probability. So P(f | x) is the sum, over the nodes at that level, of
    // the probability of reaching the node times the value of the child x chooses, plus the probability
    // of the paths over edges that jump across the level. Those are added to every level they jump in
    // a tree of level ranges, so that no sum ever subtracts and an exact 0 stays an exact 0.
    std::size_t leaves = 1;
    while (leaves < levels)
        leaves *= 2;
    std::vector<double> across(2 * leaves, 0.0);
    const auto addAcross = [&](std::size_t from, std::size_t to, double value) {
        // Levels strictly between `from` and `to`.
        for (std::size_t l = from + 1 + leaves, r = to + leaves; l < r; l /= 2, r /= 2) {
            if (l & 1)
                across[l++] += value;
            if (r & 1)
                across[--r] += value;
        }
    };
    const auto levelOf
        = [levels](int node) { return node < 2 ? levels : std::size_t(BddManager::topVariable(node)); };
    std::vector<double> occurred(levels, 0.0);
    std::vector<double> absent(levels, 0.0);
    // No node of f lies above its top, so the paths need no range there.
    walk.reach[f.id()] = 1.0;
    std::uint32_t sinceCheckpoint = 0;
    for (int node : byLevel) {
        if (++sinceCheckpoint == kNodesPerCheckpoint) {
            sinceCheckpoint = 0;
            bdd.checkpoint();
        }
        const std::size_t level = levelOf(node);
        const double pv = p[level];
        const double reached = walk.reach[node];
        const int high = BddManager::high(node);
        const int low = BddManager::low(node);
        occurred[level] += reached * walkedValue(high);
        absent[level] += reached * walkedValue(low);
        addAcross(level, levelOf(high), reached * pv * walkedValue(high));
        addAcross(level, levelOf(low), reached * (1 - pv) * walkedValue(low));
        if (high > 1)
            walk.reach[high] += reached * pv;
        if (low > 1)
            walk.reach[low] += reached * (1 - pv);
    }
    for (std::size_t e = 0; e < encoding.events.size(); ++e) {
        const std::size_t level = BddManager::kReservedVariables + e;
        if (start[level] == start[level + 1])
            continue; // f does not test x
        double jumped = 0.0;
        for (std::size_t i = level + leaves; i > 0; i /= 2)
            jumped += across[i];
        result[e] = {jumped + occurred[level], jumped + absent[level]};
    }
    return result;
}

std::vector<ImportanceRecord> MeasureStage::riskAchievementWorth(const std::vector<Conditional> &conditional,
                                                                 double topProbability) const
{
    std::vector<double> importance(encoding.events.infos.size(), 0.0);
    for (std::size_t e = 0; e < importance.size(); ++e)
        importance[e] = conditional[e].occurred / topProbability;
    return inKeyOrder(importance);
}

std::vector<ImportanceRecord> MeasureStage::riskReductionWorth(const std::vector<Conditional> &conditional,
                                                               double topProbability) const
{
    std::vector<double> importance(encoding.events.infos.size(), 0.0);
    for (std::size_t e = 0; e < importance.size(); ++e) {
        importance[e] = conditional[e].absent == 0.0 ? std::numeric_limits<double>::infinity()
                                                     : topProbability / conditional[e].absent;
    }
    return inKeyOrder(importance);
}
