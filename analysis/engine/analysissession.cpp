#include "analysissession.h"

#include "analysisoptions.h"
#include "boundedrun.h"
#include "cutsetstage.h"
#include "keptanalyses.h"
#include "measurestage.h"
#include "modelnumbers.h"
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
