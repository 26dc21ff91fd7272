// The stages of one analysis in their order: reading the document and options, encoding, sets, measures.
#include "analysissession.h"

#include "analysiserror.h"
#include "analysisoptions.h"
#include "boundedrun.h"
#include "boundedstage.h"
#include "cutsetstage.h"
#include "keptanalyses.h"
#include "measurestage.h"
#include "modelnumbers.h"
#include "sessionsteps.h"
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

} // namespace

// Charges the time since the last stage ended to the running stage, also when that stage fails, and
// names the running stage for whoever shows progress.
class AnalysisSession::StageClock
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

AnalysisSession::AnalysisSession(BddManager &manager, StageTables &tables, const AnalysisLimits &limits,
                                 KeptAnalyses *kept)
    : bdd(manager), tables(tables), limits(limits), kept(kept)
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
    Request request;
    readRequest(json, request);
    const AnalysisOptions &options = request.options;
    if (options.method == AnalysisOptions::Method::Bounded) {
        clock.next(&stats.cutSetsMs, "bounded cut sets");
        return runBounded(request.topEvent, options, stats);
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
        return runBounded(request.topEvent, options, stats);
    };
    clock.next(&stats.encodeMs, "encoding");

    AnalysisResult result;
    result.monotonic = document.monotoneByType();
    ExactRun exact;
    if (!encodeTop(request, result, stats, exact))
        return boundedInstead();
    stats.variableOrder = orderName(encoding.order);
    clock.next(&stats.cutSetsMs, "cut sets");
    if (!findSets(options, result, stats, exact))
        return boundedInstead();
    clock.next(&stats.structuralMs, "structural importance");
    const double topProbability = measure(request, result, stats, clock, exact);
    addModelFigures(request, topProbability, result, stats, progress, clock);
    result.events = encoding.events.infos;
    stats.nodeTable = BddManager::nodeIdBound();
    keepAnalysis(exact);
    return result;
}

void AnalysisSession::readRequest(const QJsonDocument &json, Request &request)
{
    const DocumentArrays arrays = documentArrays(json);
    // Before anything else: a request with an option it cannot have is not analysed at all.
    request.options = readAnalysisOptions(arrays.options);
    bdd.checkpoint();
    document.parse(arrays, [this] { bdd.checkpoint(); });
    if (document.isEmpty())
        throw AnalysisError("Fault tree contains no nodes.");
    request.topEvent = document.findTopEvent();
    bdd.checkpoint();
    if (!request.topEvent)
        throw AnalysisError("Could not find the top event of the fault tree.");
    if (request.options.strict)
        refuseRepairedDocument(document, *request.topEvent);
    if (!request.options.uncertainty.isUndefined())
        request.uncertainty = readUncertaintyRequest(request.options.uncertainty, document);
    if (request.uncertainty || request.options.overTime()) {
        request.numbers.emplace();
        readModelNumbers(document, *request.numbers);
    }
}

bool AnalysisSession::findSets(const AnalysisOptions &options, AnalysisResult &result, AnalysisStats &stats,
                               ExactRun &run)
{
    if (result.monotonic)
        qDebug("检测到单调树，使用标准最小割集算法...");
    else
        qDebug("检测到非单调树，使用素蕴含项算法...");
    // Implicants (and the cut sets of a top that is not monotone) are the paths of the first-reach
    // diagram: from a diagram in another order they would be counted wrong, so they are not counted.
    // Prime implicants are the function's own, in any order.
    const bool familyHoldsInOrder
        = options.primeImplicants || encoding.inFirstReachOrder() || (result.monotonic && encoding.monotone);
    if (!familyHoldsInOrder) {
        result.cutSetSummary = run.family.summary;
        qDebug() << "找到" << 0 << "个最小割集/素蕴含项";
        return true;
    }
    KeptAnalysis *keeping = run.keeping();
    try {
        run.family = CutSetStage(bdd, tables.families, encoding, limits)
                         .extract(result.monotonic, options, keeping ? &keeping->family : nullptr);
    } catch (const FamilyTooLargeError &) {
        if (options.method != AnalysisOptions::Method::Auto)
            throw;
        // The diagram fits but its family cannot be written out: the truncated sets answer instead.
        return false;
    }
    result.cutSets = std::move(run.family.sets);
    if (run.family.listingKeepable)
        listingKey = run.key;
    stats.sets = run.family.summary.listed;
    if (options.present)
        result.cutSetSummary = run.family.summary;
    return true;
}

double AnalysisSession::measure(const Request &request, AnalysisResult &result, AnalysisStats &stats,
                                StageClock &clock, ExactRun &run)
{
    const AnalysisOptions &options = request.options;
    const FaultTreeNode &topEvent = *request.topEvent;
    KeptAnalysis *const reused = run.reused;
    MeasureStage measures(bdd, tables.walk, encoding);
    // Structural importance depends on the structure alone.
    if (reused && reused->structural) {
        measures.differencesAtOwnProbabilities(topEvent);
        result.structuralImportance = *reused->structural;
    } else {
        result.structuralImportance = measures.structuralImportance(topEvent);
        if (KeptAnalysis *keeping = run.keeping())
            keeping->structural = result.structuralImportance;
    }
    clock.next(&stats.eventProbabilitiesMs, "event probabilities");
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
            const std::size_t g = run.keptGateOf[std::size_t(node->index)];
            extendEvents(*reused, reused->eventsAfterGate[g]);
            return value[reused->diagrams.roots[g + 1]];
        });
    } else {
        result.eventProbabilities = measures.eventProbabilities(document, [&](FaultTreeNode *node) {
            Bdd gate = encoder->encode(node, encoding.events);
            if (run.fresh) {
                run.fresh->gates.push_back(node->index);
                run.fresh->eventsAfterGate.push_back(encoding.events.size());
                run.gateDiagrams.push_back(gate);
            }
            return gate;
        });
    }
    clock.next(&stats.probabilityMs, "probability importance");

    const double topProbability = measures.topProbability();
    stats.topProbability = topProbability;
    result.topEvent = {topEvent.id, recordDescription(topEvent), topProbability};
    result.listTopEvent = options.present;
    result.riskWorth = options.riskWorth;
    if (topProbability == 0.0)
        return topProbability;
    const std::vector<double> birnbaum = measures.birnbaum();
    result.probabilityImportance = measures.inKeyOrder(birnbaum);
    clock.next(&stats.criticalityMs, "criticality importance");
    result.criticalityImportance = measures.inKeyOrder(measures.criticality(birnbaum, topProbability));
    clock.next(&stats.fussellVeselyMs, "Fussell-Vesely importance");
    // With options the sum runs over the whole family: from the list when it holds every set, from the
    // family's diagram when it does not, and not at all when the family could not be built.
    if (!options.present || run.family.summary.complete)
        result.fussellVeselyImportance = measures.fussellVeselyImportance(result.cutSets, topProbability);
    else if (run.family.eventWeights)
        result.fussellVeselyImportance
            = measures.fussellVeselyImportance(*run.family.eventWeights, topProbability);
    if (options.riskWorth) {
        clock.next(&stats.riskWorthMs, "risk worth");
        const std::vector<MeasureStage::Conditional> conditional = measures.conditionalProbabilities();
        result.riskAchievementWorth = measures.riskAchievementWorth(conditional, topProbability);
        result.riskReductionWorth = measures.riskReductionWorth(conditional, topProbability);
    }
    return topProbability;
}

void AnalysisSession::addModelFigures(const Request &request, double topProbability, AnalysisResult &result,
                                      AnalysisStats &stats, AnalysisProgress &progress, StageClock &clock)
{
    const AnalysisOptions &options = request.options;
    const std::optional<ModelNumbers> &numbers = request.numbers;
    if (request.uncertainty) {
        clock.next(&stats.uncertaintyMs, "uncertainty");
        progress.stepsDone.store(0, std::memory_order_relaxed);
        progress.steps.store(request.uncertainty->options.samples, std::memory_order_relaxed);
        result.uncertainty = sampleUncertainty(bdd, encoding, *request.uncertainty, &progress.stepsDone,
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
}
