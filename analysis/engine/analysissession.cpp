#include "analysissession.h"

#include "analysisoptions.h"
#include "boundedstage.h"
#include "cutsetstage.h"
#include "keptanalyses.h"
#include "measurestage.h"
#include "modelnumbers.h"
#include "ordertruncation.h"
#include "setfamily.h"
#include "stagetables.h"
#include "uncertaintystage.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QStringList>

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

namespace {

// The kept analyses take at most this share of what the node table may take.
constexpr std::size_t kKeptShareOfNodeTable = 2;

// Charges the time since the last stage ended to the running stage, also when that stage fails, and
// names the running stage for whoever shows progress.
class StageClock
{
public:
    StageClock(double *first, std::atomic<const char *> &name) : current(first), name(name)
    {
        timer.start();
        name.store("reading", std::memory_order_relaxed);
    }
    ~StageClock() { next(nullptr, "writing"); }

    void next(double *stage, const char *stageName)
    {
        if (current)
            *current += double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        current = stage;
        name.store(stageName, std::memory_order_relaxed);
    }

private:
    QElapsedTimer timer;
    double *current;
    std::atomic<const char *> &name;
};

// The most diagnostics a strict refusal names; the rest it counts.
constexpr std::size_t kDiagnosticsNamed = 3;

// A strict request is refused, as its options would be, when the document needed any repair.
void refuseRepairedDocument(FaultTreeDocument &document, const FaultTreeNode &top)
{
    document.noteNodesNotUnder(top);
    if (document.diagnosticCount() == 0)
        return;
    QStringList named;
    for (std::size_t i = 0; i < document.diagnostics().size() && i < kDiagnosticsNamed; ++i)
        named.append(document.diagnostics()[i].text);
    QString message = QStringLiteral("Invalid document: ") + named.join(QStringLiteral("; "));
    if (document.diagnosticCount() > std::size_t(named.size()))
        message
            += QStringLiteral("; and %1 more").arg(document.diagnosticCount() - std::size_t(named.size()));
    throw InvalidOptionError(QStringLiteral("strict"), message);
}

// With "auto", the exact path gets this much of the encoding's work before the bounded one answers.
constexpr std::uint64_t kAutoEncodingWork = std::uint64_t(1) << 22;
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

QJsonValue nullable(bool present, double value)
{
    return present ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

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

// The encoding's figures, from the statistics of the analysis that encoded into the kept entry, and back
// into the statistics of one that takes it again.
template<typename From, typename To> void copyEncodingFigures(const From &from, To &to)
{
    to.topBddNodes = from.topBddNodes;
    to.attempts = from.attempts;
    to.documentGates = from.documentGates;
    to.mergedGates = from.mergedGates;
    to.coalescedGates = from.coalescedGates;
    to.factoredPairs = from.factoredPairs;
    to.modules = from.modules;
    to.graphNodes = from.graphNodes;
}

} // namespace

AnalysisSession::AnalysisSession(BddManager &manager, StageTables &tables, const AnalysisLimits &limits,
                                 KeptAnalyses *kept)
    : bdd(manager), tables(tables), limits(limits), kept(kept)
{ }

AnalysisSession::~AnalysisSession() = default;

std::size_t AnalysisSession::keptBytesBound()
{
    // What the analyses make is kept within a bound of its own beside the node table's.
    return std::size_t(BddManager::maxNodes()) * std::size_t(BddManager::kMostBytesPerNode)
        / kKeptShareOfNodeTable;
}

void AnalysisSession::extendEvents(const KeptAnalysis &entry, std::size_t size)
{
    EventTable &events = encoding.events;
    for (std::size_t e = events.size(); e < size; ++e) {
        const FaultTreeNode &node = *document.inIdOrder()[std::size_t(entry.events.nodeIndex[e])];
        EventInfo info = entry.events.infos[e];
        info.eventDescription = recordDescription(node);
        info.probability = node.probability;
        const QByteArray key = info.eventSn.toUtf8();
        events.byKey.emplace(key, int(e));
        events.bySerial.insert(info.eventSn, int(e));
        events.infos.push_back(std::move(info));
        events.variables.push_back(bdd.variable(BddManager::kReservedVariables + int(e)));
        events.nodeIndex.push_back(entry.events.nodeIndex[e]);
    }
}

void AnalysisSession::restoreEncoding(KeptAnalysis &entry, std::vector<std::size_t> &gateOf)
{
    encoding = Encoding();
    encoding.top = entry.retainedTop();
    if (encoding.top.id() < 2)
        encoding.top = entry.diagrams.restoreFirst(bdd);
    encoding.monotone = entry.monotone;
    encoding.order = entry.order;
    entry.retainTop(encoding.top);
    extendEvents(entry, entry.topEvents);
    gateOf.assign(document.inIdOrder().size(), 0);
    for (std::size_t g = 0; g < entry.gates.size(); ++g)
        gateOf[std::size_t(entry.gates[g])] = g;
}

void AnalysisSession::keepListing(AnalysisResult &result)
{
    KeptAnalysis *entry = listingKey.isEmpty() ? nullptr : kept->find(listingKey);
    listingKey.clear();
    if (!entry)
        return;
    entry->family.giveBack(std::move(result.cutSets));
    kept->fit(keptBytesBound());
}

void AnalysisSession::releaseDiagrams()
{
    encoding.top = Bdd();
    encoding.events.variables.clear();
    if (encoder)
        encoder->releaseDiagrams();
}

AnalysisResult AnalysisSession::run(const QJsonDocument &json, AnalysisStats &stats,
                                    AnalysisProgress &progress)
{
    StageClock clock(&stats.readMs, progress.stage);

    const DocumentArrays arrays = documentArrays(json);
    // Before anything else: a request with an option it cannot have is not analysed at all.
    const AnalysisOptions options = readAnalysisOptions(arrays.options);
    bdd.checkpoint();
    document.parse(arrays, [this] { bdd.checkpoint(); });
    if (document.isEmpty())
        throw std::runtime_error("Fault tree contains no nodes.");
    FaultTreeNode *topEvent = document.findTopEvent();
    bdd.checkpoint();
    if (!topEvent)
        throw std::runtime_error("Could not find the top event of the fault tree.");
    if (options.strict)
        refuseRepairedDocument(document, *topEvent);
    std::optional<UncertaintyRequest> uncertainty;
    if (!options.uncertainty.isUndefined())
        uncertainty = readUncertaintyRequest(options.uncertainty, document);
    // The model's parameters and expressions are read only for the analyses that use them.
    std::optional<ModelNumbers> numbers;
    if (uncertainty || options.overTime()) {
        numbers.emplace();
        readModelNumbers(document, *numbers);
    }
    if (options.method == AnalysisOptions::Method::Bounded) {
        clock.next(&stats.cutSetsMs, "bounded cut sets");
        return runBounded(topEvent, options, stats);
    }
    // "auto" tries the exact path within a smaller share of the encoding's work.
    encoderLimits = limits;
    if (options.method == AnalysisOptions::Method::Auto) {
        encoderLimits.portfolioWork = std::min<std::uint64_t>(
            limits.portfolioWork > 0 ? limits.portfolioWork : kAutoEncodingWork, kAutoEncodingWork);
        encoderLimits.siftingWork = 1;
    }
    encoder = std::make_unique<Encoder>(bdd, document, encoderLimits);
    // "auto" where the exact path cannot answer: the package afresh, and the truncated sets instead.
    const auto boundedInstead = [&] {
        releaseDiagrams();
        encoder.reset();
        bdd.restartPackage();
        clock.next(&stats.cutSetsMs, "bounded cut sets");
        return runBounded(topEvent, options, stats);
    };
    clock.next(&stats.encodeMs, "encoding");

    AnalysisResult result;
    result.monotonic = document.monotoneByType();
    const bool measuresOnly = options.present && (!options.listCutSets || options.primeImplicants);
    // A document of a structure analysed lately takes that analysis's diagrams, which a fresh encoding
    // would make again in the same order: the diagram package's work, and so the order chosen, depend
    // on the structure alone.
    const QByteArray key
        = kept ? structureKey(document, *topEvent, measuresOnly, encoderLimits) : QByteArray();
    KeptAnalysis *reused = kept ? kept->find(key) : nullptr;
    std::unique_ptr<KeptAnalysis> fresh;
    std::vector<std::size_t> keptGateOf;
    if (reused) {
        try {
            restoreEncoding(*reused, keptGateOf);
        } catch (const PackageError &) {
            kept->drop(reused);
            reused = nullptr;
            encoding = Encoding();
        }
    }
    if (reused) {
        stats.reusedEncoding = true;
        copyEncodingFigures(*reused, stats);
    } else {
        // The package as if nothing were kept: a retained diagram would take room in the node table.
        if (kept)
            kept->releaseTops();
        try {
            encoding = encoder->encodeTop(topEvent, result.monotonic, measuresOnly, stats.attempts);
        } catch (const PackageError &error) {
            // "auto": a top whose diagram does not fit within its share of the work gets the truncated
            // sets instead.
            if (options.method != AnalysisOptions::Method::Auto || !error.outgrown())
                throw;
            return boundedInstead();
        }
        stats.topBddNodes = BddManager::nodeCount(encoding.top);
        if (const TreeGraph *graph = encoder->simplifiedGraph()) {
            const TreeGraph::Counts &counts = graph->counts();
            stats.documentGates = counts.gates;
            stats.mergedGates = counts.merged;
            stats.coalescedGates = counts.coalesced;
            stats.factoredPairs = counts.factored;
            stats.modules = counts.modules;
            stats.graphNodes = int(graph->nodes().size());
        }
        if (kept) {
            fresh = std::make_unique<KeptAnalysis>();
            fresh->key = key;
            fresh->topEvents = encoding.events.size();
            fresh->monotone = encoding.monotone;
            fresh->order = encoding.order;
            copyEncodingFigures(stats, *fresh);
        }
    }
    KeptAnalysis *keeping = reused ? reused : fresh.get();
    stats.variableOrder = encoding.order;
    clock.next(&stats.cutSetsMs, "cut sets");

    if (result.monotonic)
        qDebug("检测到单调树，使用标准最小割集算法...");
    else
        qDebug("检测到非单调树，使用素蕴含项算法...");
    FamilyOutcome family;
    // Implicants (and the cut sets of a top that is not monotone) are the paths of the first-reach
    // diagram: from a diagram in another order they would be counted wrong, so they are not counted.
    // Prime implicants are the function's own, in any order.
    const bool familyHoldsInOrder
        = options.primeImplicants || encoding.inFirstReachOrder() || (result.monotonic && encoding.monotone);
    if (!familyHoldsInOrder) {
        result.cutSetSummary = family.summary;
        qDebug() << "找到" << 0 << "个最小割集/素蕴含项";
    } else {
        try {
            family = CutSetStage(bdd, tables.families, encoding, limits)
                         .extract(result.monotonic, options, keeping ? &keeping->family : nullptr);
        } catch (const FamilyTooLargeError &) {
            if (options.method != AnalysisOptions::Method::Auto)
                throw;
            // The diagram fits but its family cannot be written out: the truncated sets answer instead.
            return boundedInstead();
        }
        result.cutSets = std::move(family.sets);
        if (family.listingKeepable)
            listingKey = key;
        stats.sets = family.summary.listed;
        if (options.present)
            result.cutSetSummary = family.summary;
    }
    clock.next(&stats.structuralMs, "structural importance");

    MeasureStage measures(bdd, tables.walk, encoding);
    // Structural importance depends on the structure alone.
    if (reused && reused->structural) {
        measures.differencesAtOwnProbabilities(*topEvent);
        result.structuralImportance = *reused->structural;
    } else {
        result.structuralImportance = measures.structuralImportance(*topEvent);
        if (keeping)
            keeping->structural = result.structuralImportance;
    }
    clock.next(&stats.eventProbabilitiesMs, "event probabilities");
    std::vector<Bdd> gateDiagrams;
    if (reused) {
        // The gates' probabilities come off their kept diagrams, which need not be put back for that.
        std::vector<double> p(std::size_t(BddManager::kReservedVariables), 0.0);
        for (std::size_t e = 0; e < reused->events.size(); ++e) {
            const FaultTreeNode &node = *document.inIdOrder()[std::size_t(reused->events.nodeIndex[e])];
            p.push_back(node.probability);
        }
        const std::vector<double> value = reused->diagrams.probabilities(p);
        result.eventProbabilities = measures.eventProbabilities(document, [&](FaultTreeNode *node) {
            // The events the gate brought in come with it, as they did when it was encoded.
            const std::size_t g = keptGateOf[std::size_t(node->index)];
            extendEvents(*reused, reused->eventsAfterGate[g]);
            return value[reused->diagrams.roots[g + 1]];
        });
    } else {
        result.eventProbabilities = measures.eventProbabilities(document, [&](FaultTreeNode *node) {
            Bdd gate = encoder->encode(node, encoding.events);
            if (fresh) {
                fresh->gates.push_back(node->index);
                fresh->eventsAfterGate.push_back(encoding.events.size());
                gateDiagrams.push_back(gate);
            }
            return gate;
        });
    }
    clock.next(&stats.probabilityMs, "probability importance");

    const double topProbability = measures.topProbability();
    stats.topProbability = topProbability;
    result.topEvent = {topEvent->id, recordDescription(*topEvent), topProbability};
    result.listTopEvent = options.present;
    result.riskWorth = options.riskWorth;
    if (topProbability != 0.0) {
        const std::vector<double> birnbaum = measures.birnbaum();
        result.probabilityImportance = measures.inKeyOrder(birnbaum);
        clock.next(&stats.criticalityMs, "criticality importance");
        result.criticalityImportance = measures.inKeyOrder(measures.criticality(birnbaum, topProbability));
        clock.next(&stats.fussellVeselyMs, "Fussell-Vesely importance");
        // With options the sum runs over the whole family: from the list when it holds every set, from
        // the family's diagram when it does not, and not at all when the family could not be built.
        if (!options.present || family.summary.complete)
            result.fussellVeselyImportance = measures.fussellVeselyImportance(result.cutSets, topProbability);
        else if (family.eventWeights)
            result.fussellVeselyImportance
                = measures.fussellVeselyImportance(*family.eventWeights, topProbability);
        if (options.riskWorth) {
            clock.next(&stats.riskWorthMs, "risk worth");
            const std::vector<MeasureStage::Conditional> conditional = measures.conditionalProbabilities();
            result.riskAchievementWorth = measures.riskAchievementWorth(conditional, topProbability);
            result.riskReductionWorth = measures.riskReductionWorth(conditional, topProbability);
        }
    }
    if (uncertainty) {
        clock.next(&stats.uncertaintyMs, "uncertainty");
        progress.stepsDone.store(0, std::memory_order_relaxed);
        progress.steps.store(uncertainty->options.samples, std::memory_order_relaxed);
        result.uncertainty = sampleUncertainty(bdd, encoding, *uncertainty, &progress.stepsDone,
                                               numbers ? &*numbers : nullptr);
        progress.steps.store(0, std::memory_order_relaxed);
    }
    if (!options.missionTimes.empty()) {
        clock.next(&stats.curveMs, "curve");
        result.curve = topCurve(bdd, encoding, *numbers, options.missionTimes);
    }
    if (options.silIntervals > 0) {
        clock.next(&stats.silMs, "sil");
        result.sil = silFigures(bdd, encoding, *numbers, options.silIntervals);
    }
    if (options.methodGiven) {
        const LiteralInterval point {topProbability, topProbability, topProbability};
        result.bounds = boundsObject(true, point, options.maxOrder, options.minProbability, false);
    }
    result.events = encoding.events.infos;
    stats.nodeTable = BddManager::nodeIdBound();
    const std::size_t keptBound = keptBytesBound();
    if (fresh) {
        std::vector<Bdd> roots {encoding.top};
        roots.insert(roots.end(), gateDiagrams.begin(), gateDiagrams.end());
        fresh->diagrams = KeptDiagrams::capture(roots, tables.walk);
        fresh->retainTop(encoding.top);
        fresh->events = encoding.events;
        fresh->events.variables.clear();
        for (EventInfo &info : fresh->events.infos) {
            info.eventDescription.clear();
            info.probability = 0.0;
        }
        kept->keep(std::move(fresh), keptBound);
    } else if (reused) {
        kept->fit(keptBound);
    }
    return result;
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
    std::vector<double> probabilities;
    std::map<QString, int> eventOfSerial;
    for (const FaultTreeNode *node : reached.firstReach) {
        EventInfo info;
        info.eventSn = node->serial;
        info.eventDescription = recordDescription(*node);
        info.eventType = node->type;
        info.probability = node->probability;
        eventOfSerial.emplace(node->serial, int(result.events.size()));
        result.events.push_back(info);
        probabilities.push_back(node->probability);
    }
    // Every gate of the document gets its interval, once per serial as in the exact answer.
    std::vector<const FaultTreeNode *> listed;
    std::vector<TreeGraph::Literal> wanted;
    std::map<QString, bool> seen;
    for (FaultTreeNode *node : document.inIdOrder()) {
        if (!seen.emplace(node->serial, true).second)
            continue;
        listed.push_back(node);
        const TreeGraph::Literal literal = node->isEvent() ? -1 : graph.ofDocumentNode(node->index);
        if (literal >= 0)
            wanted.push_back(literal);
    }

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
    BoundedStage stage(bdd, graph, probabilities, budgets, order);
    // Where the families' own interval is as narrow as asked, or the explicit build would hold more sets
    // than all its work, its interval is not worked out.
    const bool narrowByOrder = byOrder
        && (byOrder->outcome.top.upper - byOrder->outcome.top.lower
                <= options.targetWidth * byOrder->outcome.top.upper
            || byOrder->explicitSets > budgets.setWork);
    if (!narrowByOrder)
        stage.encodeGates(kGateEncodingWork);
    BoundedCutOff chosen {options.maxOrder, options.minProbability};
    const double greedy = stage.greedyLower();
    std::optional<LiteralInterval> top;
    std::optional<BoundedStage::Outcome> last;
    if (!options.truncates()) {
        // Rounds from the coarsest cut-off down, each within what the earlier ones left of the work,
        // until the interval is as narrow as asked or the work runs out; the last round that finished
        // gives the answer.
        std::uint64_t spent = 0;
        std::optional<double> finished;
        // Every round's interval holds the top probability: the answer keeps their intersection.
        LiteralInterval narrowest {0.0, 1.0, 0.0};
        // Rounds keep every set within the cut-off while that takes at most a share of the work left;
        // after one that took more, each set that cannot make a set of the top within it is dropped as
        // it is made.
        bool context = false;
        for (double cut = 1.0; cut >= kSmallestCutOff;) {
            const std::uint64_t left = budgets.setWork - spent;
            stage.setContext(context);
            stage.setSetWork(context ? left : left / kPlainRoundShare);
            try {
                BoundedStage::Outcome outcome = stage.run({0, cut}, wanted);
                spent += outcome.work;
                finished = cut;
                narrowest.lower = std::max(narrowest.lower, outcome.top.lower);
                narrowest.upper = std::min(narrowest.upper, outcome.top.upper);
                const double width = outcome.setsTop.upper - outcome.setsTop.lower;
                if (outcome.whole || width <= options.targetWidth * outcome.setsTop.upper) {
                    last = std::move(outcome);
                    break;
                }
                // No cut set weighs more than the top's upper bound: a cut-off above it keeps none.
                const double next = std::min(cut, outcome.top.upper) / kCutOffStep;
                last = std::move(outcome);
                cut = next;
            } catch (const OutgrownError &) {
                // After a long step down, the cut-off halfway (on a log scale) gets a try with the work
                // that is left.
                spent = std::min(budgets.setWork, spent + stage.lastRunWork());
                if (!context) {
                    context = true;
                    if (budgets.setWork - spent >= kLeastRoundWork)
                        continue;
                }
                if (!finished || cut * kCutOffStep * kCutOffStep > *finished
                    || budgets.setWork - spent < kLeastRoundWork)
                    break;
                cut = std::sqrt(cut * *finished);
            }
        }
        chosen.minProbability = finished.value_or(1.0);
        top = narrowest;
        // Not even the coarsest round finished: the answer's own run at it without a bound on the work
        // (it keeps nothing but sets of events that certainly occur).
        stage.setSetWork(~std::uint64_t(0));
    }
    BoundedStage::Outcome outcome;
    try {
        // With cut-offs given, the same: the sets are those within them either way.
        const auto explicitBuild = [&] {
            stage.setContext(false);
            if (options.truncates())
                stage.setSetWork(budgets.setWork / kPlainRoundShare);
            try {
                return stage.run(chosen, wanted);
            } catch (const OutgrownError &) {
                if (!options.truncates())
                    throw;
                stage.setContext(true);
                stage.setSetWork(budgets.setWork);
                return stage.run(chosen, wanted);
            }
        };
        // Each round gave every gate's interval: the last one that finished is the answer.
        if (last) {
            outcome = std::move(*last);
        } else if (!byOrder) {
            outcome = explicitBuild();
        } else {
            // The sets are the families'; the explicit build's intervals narrow theirs where it finishes.
            outcome = std::move(byOrder->outcome);
            try {
                if (!narrowByOrder)
                    OrderTruncation::narrow(outcome, explicitBuild());
            } catch (const OutgrownError &) { }
        }
        if (top) {
            outcome.top.lower = std::max(outcome.top.lower, top->lower);
            outcome.top.upper = std::max(outcome.top.lower, std::min(outcome.top.upper, top->upper));
            outcome.top.estimate = std::clamp(outcome.top.estimate, outcome.top.lower, outcome.top.upper);
        }
        // One cut set of the top occurs with its weight: the top is at least that likely, at any scale.
        if (greedy > outcome.top.lower) {
            outcome.top.lower = greedy;
            outcome.top.upper = std::max(outcome.top.upper, greedy);
            outcome.top.estimate = std::clamp(outcome.top.estimate, outcome.top.lower, outcome.top.upper);
        }
    } catch (const BoundedWorkExceeded &) {
        throw BoundedOutgrownError(stage.lastRunWork(), stage.lastRunEvents());
    } catch (const FamilyOverflow &) {
        throw BoundedOutgrownError(stage.lastRunWork(), stage.lastRunEvents());
    }
    stats.topProbability = outcome.top.estimate;
    stats.bounded = true;
    stats.lowerBound = outcome.top.lower;
    stats.upperBound = outcome.top.upper;
    stats.maxOrder = chosen.maxOrder;
    stats.minProbability = chosen.minProbability;

    // The listed sets, in the answer's order; the heaviest where maxSets asks for fewer.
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
        for (std::size_t s = 0; s < outcome.sets.size(); ++s) {
            sets.literals.insert(sets.literals.end(), outcome.sets.events.begin() + outcome.sets.begin(s),
                                 outcome.sets.events.begin() + outcome.sets.ends[s]);
            sets.ends.push_back(sets.literals.size());
        }
        sortCutSets(sets, [this] { bdd.checkpoint(); });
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
    if (byOrder && byOrder->total) {
        summary.counted = true;
        summary.total = *byOrder->total;
        summary.complete = summary.total.exactKnown && summary.total.exact == summary.listed;
    }
    stats.sets = summary.listed;
    result.cutSetSummary = summary;

    std::map<TreeGraph::Literal, LiteralInterval> intervals;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        intervals.emplace(wanted[i], wanted[i] == graph.top() ? outcome.top : outcome.wanted[i]);
    for (const FaultTreeNode *node : listed) {
        EventProbabilityRecord record;
        record.eventSn = node->serial;
        record.eventType = node->kindName;
        record.eventDescription = listedDescription(*node);
        if (node->isEvent()) {
            const auto found = eventOfSerial.find(node->serial);
            record.probability
                = found != eventOfSerial.end() ? result.events[std::size_t(found->second)].probability : 0.0;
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

    // Fussell-Vesely from the kept sets of a monotone tree: each event's share of the rare-event sum of
    // the sets that hold it, over the estimate; approximate, as the dropped sets are not in it.
    const bool approximate = outcome.top.estimate > 0.0 && graph.top() >= 0 && result.monotonic;
    if (approximate) {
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
    result.riskWorth = options.riskWorth;
    result.topEvent = {topEvent->id, recordDescription(*topEvent), outcome.top.estimate};
    result.listTopEvent = options.present;
    result.bounds = boundsObject(false, outcome.top, chosen.maxOrder, chosen.minProbability, approximate);
    return result;
}
