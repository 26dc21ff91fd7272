#include "analysissession.h"

#include "analysisoptions.h"
#include "cutsetstage.h"
#include "measurestage.h"
#include "stagetables.h"
#include "uncertaintystage.h"

#include <QDebug>
#include <QElapsedTimer>

#include <stdexcept>

namespace {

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

} // namespace

AnalysisSession::AnalysisSession(BddManager &manager, StageTables &tables, const AnalysisLimits &limits)
    : bdd(manager), tables(tables), limits(limits)
{ }

AnalysisSession::~AnalysisSession() = default;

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
    std::optional<UncertaintyRequest> uncertainty;
    if (!options.uncertainty.isUndefined())
        uncertainty = readUncertaintyRequest(options.uncertainty, document);
    encoder = std::make_unique<Encoder>(bdd, document, limits);
    clock.next(&stats.encodeMs, "encoding");

    AnalysisResult result;
    result.monotonic = document.monotoneByType();
    const bool measuresOnly = options.present && (!options.listCutSets || options.primeImplicants);
    encoding = encoder->encodeTop(topEvent, result.monotonic, measuresOnly, stats.attempts);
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
        family = CutSetStage(bdd, tables.families, encoding, limits).extract(result.monotonic, options);
        result.cutSets = std::move(family.sets);
        stats.sets = family.summary.listed;
        if (options.present)
            result.cutSetSummary = family.summary;
    }
    clock.next(&stats.structuralMs, "structural importance");

    MeasureStage measures(bdd, tables.walk, encoding);
    result.structuralImportance = measures.structuralImportance(*topEvent);
    clock.next(&stats.eventProbabilitiesMs, "event probabilities");
    result.eventProbabilities = measures.eventProbabilities(
        document, [this](FaultTreeNode *node) { return encoder->encode(node, encoding.events); });
    clock.next(&stats.probabilityMs, "probability importance");

    const double topProbability = measures.topProbability();
    stats.topProbability = topProbability;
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
        result.uncertainty = sampleUncertainty(bdd, encoding, *uncertainty, &progress.stepsDone);
        progress.steps.store(0, std::memory_order_relaxed);
    }
    result.events = encoding.events.infos;
    stats.nodeTable = BddManager::nodeIdBound();
    return result;
}
