// The bounded answer of an analysis: the rounds of cut-offs over the bounded stage, the bracketing
// diagrams, and the answer's sets, records and importance.
#include "boundedrun.h"
#include "analysissession.h"

#include "analysisoptions.h"
#include "bracketingdiagrams.h"
#include "ordertruncation.h"
#include "setfamily.h"
#include "treegraph.h"
#include "variableorder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace {

// The bounded path builds the diagram of every gate that fits within this much work, for the gates' exact
// probabilities.
constexpr std::uint64_t kGateEncodingWork = std::uint64_t(1) << 22;
// Where the engine picks the probability cut-off itself, each round divides the last one by this.
constexpr double kCutOffStep = 10.0;
// A round with less work than this is not tried.
constexpr std::uint64_t kLeastRoundWork = std::uint64_t(1) << 16;
// The share of the work left that a bounded round keeping every set within its cut-off may take.
constexpr std::uint64_t kPlainRoundShare = 2;
// The smallest cut-off a round is tried at: below it every set of a double's range is kept anyway.
constexpr double kSmallestCutOff = 1e-300;

// The work of all passes of the bracketing diagrams, their operations' own.
constexpr std::uint64_t kBracketingWork = std::uint64_t(1) << 24;
// The rounds without cut-offs given share the bounded stage's work with the bracketing diagrams: each step
// of diagram work counts as this many steps of set work (a diagram step makes or finds a node, a set step
// compares or copies an event), up to half of the work.
constexpr std::uint64_t kSetStepsPerDiagramStep = 8;

// Narrows `to` by `by`, another interval that holds the same probability; where `exact`, `by` is that
// probability.
void narrow(LiteralInterval &to, const LiteralInterval &by, bool exact)
{
    if (exact) {
        to = by;
        return;
    }
    to.lower = std::max(to.lower, by.lower);
    to.upper = std::max(to.lower, std::min(to.upper, by.upper));
    to.estimate = std::clamp(to.estimate, to.lower, to.upper);
}

QJsonValue nullable(bool present, double value)
{
    return present ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

// What a bounded answer is about: the reached events (their records go into the result), and the
// document's nodes it lists with the literals of the gates among them.
struct BoundedTargets {
    std::vector<double> probabilities;
    std::map<QString, int> eventOfSerial;
    std::vector<const FaultTreeNode *> listed;
    std::vector<TreeGraph::Literal> wanted;
};

BoundedTargets gatherTargets(const FaultTreeDocument &document, const ReachedEvents &reached,
                             const TreeGraph &graph, AnalysisResult &result)
{
    BoundedTargets targets;
    for (const FaultTreeNode *node : reached.firstReach) {
        EventInfo info;
        info.eventSn = node->serial;
        info.eventDescription = recordDescription(*node);
        info.eventType = node->type;
        info.probability = node->probability;
        targets.eventOfSerial.emplace(node->serial, int(result.events.size()));
        result.events.push_back(info);
        targets.probabilities.push_back(node->probability);
    }
    // Every gate of the document gets its interval, once per serial as in the exact answer.
    std::map<QString, bool> seen;
    for (FaultTreeNode *node : document.inIdOrder()) {
        if (!seen.emplace(node->serial, true).second)
            continue;
        targets.listed.push_back(node);
        const TreeGraph::Literal literal = node->isEvent() ? -1 : graph.ofDocumentNode(node->index);
        if (literal >= 0)
            targets.wanted.push_back(literal);
    }
    return targets;
}

// What the rounds without cut-offs given came to: the last that finished, its cut-off, and the
// intersection of the intervals of all that finished.
struct Rounds {
    std::optional<BoundedStage::Outcome> last;
    double minProbability = 1.0;
    LiteralInterval narrowest {0.0, 1.0, 0.0};
};

// Rounds from the coarsest cut-off down, each within what the earlier ones left of `setWork`, until the
// interval, intersected with `known` (one that holds the top probability too), is as narrow as asked and
// the kept sets' own lower bound as near its upper end, or the work runs out.
Rounds runRounds(BoundedStage &stage, const std::vector<TreeGraph::Literal> &wanted, std::uint64_t setWork,
                 double targetWidth, const LiteralInterval &known)
{
    Rounds rounds;
    std::uint64_t spent = 0;
    std::optional<double> finished;
    // Rounds keep every set within the cut-off while that takes at most a share of the work left; after
    // one that took more, each set that cannot make a set of the top within it is dropped as it is made.
    bool context = false;
    for (double cut = 1.0; cut >= kSmallestCutOff;) {
        const std::uint64_t left = setWork - spent;
        stage.setContext(context);
        stage.setSetWork(context ? left : left / kPlainRoundShare);
        try {
            BoundedStage::Outcome outcome = stage.run({0, cut}, wanted);
            spent += outcome.work;
            finished = cut;
            // Every round's interval holds the top probability: the answer keeps their intersection.
            rounds.narrowest.lower = std::max(rounds.narrowest.lower, outcome.top.lower);
            rounds.narrowest.upper = std::min(rounds.narrowest.upper, outcome.top.upper);
            // Finer cut-offs would only list more sets: the answer's interval is that narrow already, the
            // rounds' upper end lies more than that width above its upper end (finer rounds are far from
            // lowering it), and the sets kept explain nearly all of it.
            const double upper = known.upper;
            const double lower = std::max(rounds.narrowest.lower, known.lower);
            const bool explained = upper + targetWidth * upper < rounds.narrowest.upper
                && upper - lower <= targetWidth * upper
                && upper - outcome.setsTop.lower <= targetWidth * upper;
            const double width = outcome.setsTop.upper - outcome.setsTop.lower;
            if (outcome.whole || explained || width <= targetWidth * outcome.setsTop.upper) {
                rounds.last = std::move(outcome);
                break;
            }
            // No cut set weighs more than the top's upper bound: a cut-off above it keeps none.
            const double next = std::min(cut, outcome.top.upper) / kCutOffStep;
            rounds.last = std::move(outcome);
            cut = next;
        } catch (const OutgrownError &) {
            // After a long step down, the cut-off halfway (on a log scale) gets a try with the work that
            // is left.
            spent = std::min(setWork, spent + stage.lastRunWork());
            if (!context) {
                context = true;
                if (setWork - spent >= kLeastRoundWork)
                    continue;
            }
            if (!finished || cut * kCutOffStep * kCutOffStep > *finished || setWork - spent < kLeastRoundWork)
                break;
            cut = std::sqrt(cut * *finished);
        }
    }
    rounds.minProbability = finished.value_or(1.0);
    return rounds;
}

// The run whose sets the answer lists, at `chosen`: with cut-offs given, first keeping every set within
// them with half the work, then in the context of the top with all of it; without, at the coarsest
// cut-off without a bound on the work (it keeps nothing but sets of events that certainly occur).
BoundedStage::Outcome answerRun(BoundedStage &stage, const BoundedCutOff &chosen, bool truncates,
                                std::uint64_t setWork, const std::vector<TreeGraph::Literal> &wanted)
{
    stage.setContext(false);
    stage.setSetWork(truncates ? setWork / kPlainRoundShare : ~std::uint64_t(0));
    try {
        return stage.run(chosen, wanted);
    } catch (const OutgrownError &) {
        if (!truncates)
            throw;
    }
    stage.setContext(true);
    stage.setSetWork(setWork);
    return stage.run(chosen, wanted);
}

// The listed sets, in the answer's order, the heaviest where maxSets asks for fewer; and their summary.
void listSets(AnalysisResult &result, const BoundedStage::Outcome &outcome, const AnalysisOptions &options,
              BddManager &bdd)
{
    CutSetList &sets = result.cutSets;
    for (const EventInfo &info : result.events)
        sets.literalText.push_back(info.eventSn);
    CutSetSummary summary;
    for (std::size_t s = 0; s < outcome.sets.size(); ++s) {
        const std::uint32_t length = outcome.sets.length(s);
        if (length == 0)
            continue;
        if (summary.perSize.size() < length)
            summary.perSize.resize(length);
        summary.perSize[length - 1].add(SetCount {1, true, 1.0});
    }
    if (options.listCutSets) {
        sets.literals.reserve(outcome.sets.events.size());
        sets.ends.reserve(outcome.sets.size());
        for (std::size_t s = 0; s < outcome.sets.size(); ++s) {
            sets.literals.insert(sets.literals.end(), outcome.sets.events.begin() + outcome.sets.begin(s),
                                 outcome.sets.events.begin() + outcome.sets.ends[s]);
            sets.ends.push_back(sets.literals.size());
        }
        sortCutSets(sets, [&bdd] { bdd.checkpoint(); });
        if (options.maxSets > 0 && sets.size() > options.maxSets) {
            // The heaviest, weighed in the answer's literal order as the exact path weighs them, equal
            // weights in the answer's order; the chosen keep that order.
            // The sort may renumber the literals: each is found again by its text.
            std::map<QString, double> probabilityOf;
            for (const EventInfo &info : result.events)
                probabilityOf.emplace(info.eventSn, info.probability);
            std::vector<double> literalWeight;
            for (const QString &text : sets.literalText)
                literalWeight.push_back(probabilityOf[text]);
            std::vector<double> weight(sets.size(), 1.0);
            for (std::size_t set = 0; set < sets.size(); ++set)
                for (std::uint64_t k = sets.begin(set); k < sets.ends[set]; ++k)
                    weight[set] *= literalWeight[sets.literals[k]];
            std::vector<std::size_t> chosen(sets.size());
            for (std::size_t set = 0; set < chosen.size(); ++set)
                chosen[set] = set;
            std::stable_sort(chosen.begin(), chosen.end(),
                             [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
            chosen.resize(std::size_t(options.maxSets));
            std::sort(chosen.begin(), chosen.end());
            CutSetList heaviest;
            heaviest.literalText = sets.literalText;
            for (const std::size_t set : chosen) {
                heaviest.literals.insert(heaviest.literals.end(),
                                         sets.literals.begin() + std::ptrdiff_t(sets.begin(set)),
                                         sets.literals.begin() + std::ptrdiff_t(sets.ends[set]));
                heaviest.ends.push_back(heaviest.literals.size());
            }
            sets = std::move(heaviest);
        }
    }
    summary.listed = sets.size();
    summary.listedSizes = true;
    summary.counted = outcome.whole;
    if (outcome.whole)
        for (const SetCount &count : summary.perSize)
            summary.total.add(count);
    summary.complete = outcome.whole && summary.listed == outcome.sets.size();
    result.cutSetSummary = summary;
}

// Every listed node's record: an event's probability, a gate's estimate with its interval.
void gateRecords(AnalysisResult &result, const BoundedTargets &targets, const TreeGraph &graph,
                 const BoundedStage::Outcome &outcome)
{
    std::map<TreeGraph::Literal, LiteralInterval> intervals;
    for (std::size_t i = 0; i < targets.wanted.size(); ++i)
        intervals.emplace(targets.wanted[i],
                          targets.wanted[i] == graph.top() ? outcome.top : outcome.wanted[i]);
    for (const FaultTreeNode *node : targets.listed) {
        EventProbabilityRecord record;
        record.eventSn = node->serial;
        record.eventType = node->kindName;
        record.eventDescription = listedDescription(*node);
        if (node->isEvent()) {
            const auto found = targets.eventOfSerial.find(node->serial);
            record.probability = found != targets.eventOfSerial.end()
                ? result.events[std::size_t(found->second)].probability
                : 0.0;
        } else {
            const TreeGraph::Literal literal = graph.ofDocumentNode(node->index);
            const auto found = intervals.find(literal);
            if (found != intervals.end()) {
                record.probability = found->second.estimate;
                record.interval = std::make_pair(found->second.lower, found->second.upper);
            }
        }
        result.eventProbabilities.push_back(record);
    }
    std::sort(result.eventProbabilities.begin(), result.eventProbabilities.end(),
              [](const EventProbabilityRecord &a, const EventProbabilityRecord &b) {
                  return a.eventSn < b.eventSn;
              });
}

// Fussell-Vesely from the kept sets of a monotone tree: each event's share of the rare-event sum of the
// sets that hold it, over the estimate; approximate, as the dropped sets are not in it.
void keptFussellVesely(AnalysisResult &result, const BoundedStage::Outcome &outcome)
{
    std::vector<double> weight(result.events.size(), 0.0);
    for (std::size_t s = 0; s < outcome.sets.size(); ++s)
        for (std::uint32_t k = outcome.sets.begin(s); k < outcome.sets.ends[s]; ++k)
            weight[outcome.sets.events[k]] += outcome.sets.weights[s];
    std::map<QByteArray, int> byKey;
    for (std::size_t e = 0; e < result.events.size(); ++e)
        byKey.emplace(result.events[e].eventSn.toUtf8(), int(e));
    for (const auto &entry : byKey)
        result.fussellVeselyImportance.push_back(
            {entry.second, weight[std::size_t(entry.second)] / outcome.top.estimate});
    std::stable_sort(
        result.fussellVeselyImportance.begin(), result.fussellVeselyImportance.end(),
        [](const ImportanceRecord &a, const ImportanceRecord &b) { return a.importance > b.importance; });
}

// Narrows the answer's intervals by the bracketing diagrams' (where they finished) and the top's lower end
// by the weight of one cut set, `greedy`.
void narrowByOthers(BoundedStage::Outcome &outcome, const BracketingDiagrams &brackets,
                    const TreeGraph &graph, const std::vector<TreeGraph::Literal> &wanted, double greedy)
{
    if (brackets.finished()) {
        const bool exact = !brackets.shrunk();
        narrow(outcome.top, brackets.interval(graph.top()), exact);
        for (std::size_t i = 0; i < wanted.size(); ++i)
            narrow(outcome.wanted[i], brackets.interval(wanted[i]), exact);
    }
    // One cut set of the top occurs with its weight: the top is at least that likely, at any scale.
    if (greedy > outcome.top.lower) {
        outcome.top.lower = greedy;
        outcome.top.upper = std::max(outcome.top.upper, greedy);
        outcome.top.estimate = std::clamp(outcome.top.estimate, outcome.top.lower, outcome.top.upper);
    }
}

// The bounded answer's figures in the statistics.
void recordBounded(AnalysisStats &stats, const BoundedStage::Outcome &outcome, const BoundedCutOff &chosen,
                   const BracketingDiagrams &brackets, const TreeGraph &graph)
{
    stats.topProbability = outcome.top.estimate;
    stats.bounded = true;
    stats.lowerBound = outcome.top.lower;
    stats.upperBound = outcome.top.upper;
    stats.maxOrder = chosen.maxOrder;
    stats.minProbability = chosen.minProbability;
    if (brackets.finished()) {
        const LiteralInterval own = brackets.interval(graph.top());
        stats.bracketLower = own.lower;
        stats.bracketUpper = own.upper;
        stats.bracketNodes = brackets.lastNodes();
        stats.bracketShrunk = brackets.shrunk();
    }
}

} // namespace

QJsonObject boundsObject(bool exact, const LiteralInterval &top, std::uint64_t maxOrder,
                         double minProbability, bool approximate)
{
    QJsonObject bounds;
    bounds.insert(QStringLiteral("method"), exact ? QStringLiteral("exact") : QStringLiteral("bounded"));
    bounds.insert(QStringLiteral("lower"), top.lower);
    bounds.insert(QStringLiteral("upper"), top.upper);
    bounds.insert(QStringLiteral("estimate"), top.estimate);
    bounds.insert(QStringLiteral("maxOrder"), nullable(maxOrder > 0, double(maxOrder)));
    bounds.insert(QStringLiteral("minProbability"), nullable(minProbability > 0.0, minProbability));
    bounds.insert(QStringLiteral("approximate"), approximate);
    return bounds;
}

AnalysisResult AnalysisSession::runBounded(FaultTreeNode *topEvent, const AnalysisOptions &options,
                                           AnalysisStats &stats)
{
    const ReachedEvents reached = reachedEvents(document, topEvent);
    TreeGraph graph(document, topEvent, reached);
    graph.simplify();
    stats.graphNodes = int(graph.nodes().size());
    stats.modules = graph.counts().modules;

    AnalysisResult result;
    result.monotonic = document.monotoneByType();
    const BoundedTargets targets = gatherTargets(document, reached, graph, result);
    const std::vector<TreeGraph::Literal> &wanted = targets.wanted;

    BoundedStage::Budgets budgets;
    if (limits.boundedWork > 0)
        budgets.setWork = limits.boundedWork;
    // Shared events first, beside the events they meet: the order in which most gates' own diagrams fit.
    const std::vector<int> order = staticOrder(StaticOrder::SharedFirst, document, topEvent, reached);
    // An order cut-off on a monotone tree: the families truncated to it, where they fit in their budgets.
    std::optional<OrderTruncation::Answer> byOrder;
    if (options.maxOrder > 0 && OrderTruncation::applies(graph, wanted)) {
        OrderTruncation::Budgets orderBudgets;
        if (limits.boundedWork > 0)
            orderBudgets.work = limits.boundedWork;
        try {
            byOrder = OrderTruncation(bdd, graph, result.events, order).run(options, wanted, orderBudgets);
        } catch (const OrderTruncationOutgrown &) { }
    }
    // Where the families' own interval is as narrow as asked, nothing else is worked out for it.
    const bool narrowByOrder = byOrder
        && byOrder->outcome.top.upper - byOrder->outcome.top.lower
            <= options.targetWidth * byOrder->outcome.top.upper;
    BoundedStage stage(bdd, graph, targets.probabilities, budgets, order);
    if (!byOrder)
        stage.encodeGates(kGateEncodingWork);
    // Diagrams below and above every gate, shrunk where they grow: an interval that needs no cut set.
    BracketingDiagrams brackets(bdd, graph, targets.probabilities, order);
    BracketingDiagrams::Settings bracketing;
    bracketing.work = kBracketingWork;
    bracketing.targetWidth = options.targetWidth;
    if (limits.bracketingNodes > 0)
        bracketing.firstNodes = bracketing.mostNodes = limits.bracketingNodes;
    if (limits.bracketingWork > 0)
        bracketing.work = limits.bracketingWork;
    if (!narrowByOrder)
        brackets.run(bracketing);
    // Beside the families, the explicit build only narrows the interval, at the cost of all its work: it
    // is tried where the bracketing diagrams gave none, and where it would not hold more sets than that.
    const bool explicitBuild
        = !byOrder || (!narrowByOrder && !brackets.finished() && byOrder->explicitSets <= budgets.setWork);
    if (byOrder && explicitBuild)
        stage.encodeGates(kGateEncodingWork);
    BoundedCutOff chosen {options.maxOrder, options.minProbability};
    const double greedy = stage.greedyLower();
    std::optional<Rounds> rounds;
    if (!options.truncates()) {
        const std::uint64_t diagramShare = brackets.work() < budgets.setWork / 2 / kSetStepsPerDiagramStep
            ? brackets.work() * kSetStepsPerDiagramStep
            : budgets.setWork / 2;
        const LiteralInterval known
            = brackets.finished() ? brackets.interval(graph.top()) : LiteralInterval {0.0, 1.0, 0.0};
        rounds = runRounds(stage, wanted, budgets.setWork - diagramShare, options.targetWidth, known);
        chosen.minProbability = rounds->minProbability;
    }
    BoundedStage::Outcome outcome;
    try {
        // Each round gave every gate's interval: the last one that finished is the answer.
        if (rounds && rounds->last) {
            outcome = std::move(*rounds->last);
        } else if (!byOrder) {
            outcome = answerRun(stage, chosen, options.truncates(), budgets.setWork, wanted);
        } else {
            // The sets are the families'; the explicit build's intervals narrow theirs where it finishes.
            outcome = std::move(byOrder->outcome);
            try {
                if (explicitBuild)
                    OrderTruncation::narrow(outcome, answerRun(stage, chosen, true, budgets.setWork, wanted));
            } catch (const OutgrownError &) { }
        }
        if (rounds)
            narrow(outcome.top, rounds->narrowest, false);
        narrowByOthers(outcome, brackets, graph, wanted, greedy);
    } catch (const BoundedWorkExceeded &) {
        throw BoundedOutgrownError(stage.lastRunWork(), stage.lastRunEvents());
    } catch (const FamilyOverflow &) {
        throw BoundedOutgrownError(stage.lastRunWork(), stage.lastRunEvents());
    }
    recordBounded(stats, outcome, chosen, brackets, graph);

    listSets(result, outcome, options, bdd);
    if (byOrder && byOrder->total) {
        // The families count every minimal cut set within the order, listed or not.
        CutSetSummary &summary = *result.cutSetSummary;
        summary.counted = true;
        summary.total = *byOrder->total;
        summary.complete = summary.total.exactKnown && summary.total.exact == summary.listed;
    }
    stats.sets = result.cutSetSummary->listed;
    gateRecords(result, targets, graph, outcome);
    const bool approximate = outcome.top.estimate > 0.0 && graph.top() >= 0 && result.monotonic;
    if (approximate)
        keptFussellVesely(result, outcome);
    result.riskWorth = options.riskWorth;
    result.topEvent = {topEvent->id, recordDescription(*topEvent), outcome.top.estimate};
    result.listTopEvent = options.present;
    result.bounds = boundsObject(false, outcome.top, chosen.maxOrder, chosen.minProbability, approximate);
    return result;
}
