/*
 * Runs one analysis as a fixed chain of stages: parse the document, encode its top event as a
 * diagram, extract the sets, then compute the measures. The encoding is the shared state that the
 * later stages read, so it must come first. StageClock charges the time between two steps to the
 * matching field of the stats, and failures leave as exceptions.
 */
#include "analysissession.h"

#include "cutsetstage.h"
#include "measurestage.h"

#include <QDebug>
#include <QElapsedTimer>

#include <stdexcept>

namespace {

// Charges the time since the last stage ended to the running stage, also when that stage fails.
class StageClock
{
public:
    explicit StageClock(double *first) : current(first) { timer.start(); }
    ~StageClock() { next(nullptr); }

    // Adds to the field instead of overwriting it: 2,500,000 ns add 2.5 ms. A null stage means
    // that the time which follows is charged to nothing.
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

AnalysisSession::AnalysisSession(BddManager &manager, WalkScratch &scratch) : bdd(manager), walk(scratch) { }

AnalysisSession::~AnalysisSession() = default;

void AnalysisSession::releaseDiagrams()
{
    encoding.top = Bdd();
    encoding.events.variables.clear();
    // There is no encoder until a run has got past its document checks.
    if (encoder)
        encoder->releaseDiagrams();
}

AnalysisResult AnalysisSession::run(const QJsonDocument &json, AnalysisStats &stats)
{
    StageClock clock(&stats.readMs);

    const DocumentArrays arrays = documentArrays(json);
    document.parse(arrays);
    if (document.isEmpty())
        throw std::runtime_error("Fault tree contains no nodes.");
    FaultTreeNode *topEvent = document.findTopEvent();
    if (!topEvent)
        throw std::runtime_error("Could not find the top event of the fault tree.");
    encoder = std::make_unique<Encoder>(bdd, document);
    clock.next(&stats.encodeMs);

    AnalysisResult result;
    // Decided before encoding, because both the encoder and the choice between cut sets and prime
    // implicants depend on it.
    result.monotonic = isMonotonicDocument(arrays);
    encoding = encoder->encodeTop(topEvent, result.monotonic);
    stats.topBddNodes = BddManager::nodeCount(encoding.top);
    stats.variableOrder = encoding.order;
    clock.next(&stats.cutSetsMs);

    if (result.monotonic)
        qDebug("检测到单调树，使用标准最小割集算法...");
    else
        qDebug("检测到非单调树，使用素蕴含项算法...");
    result.cutSets = CutSetStage(bdd, encoding).extract(!result.monotonic, stats.sets);
    clock.next(&stats.structuralMs);

    MeasureStage measures(bdd, walk, encoding);
    result.structuralImportance = measures.structuralImportance();
    clock.next(&stats.eventProbabilitiesMs);
    result.eventProbabilities = measures.eventProbabilities(document, *encoder);
    clock.next(&stats.probabilityMs);

    const double topProbability = measures.topProbability();
    stats.topProbability = topProbability;
    // Criticality and Fussell-Vesely importance are by definition relative to the top probability,
    // so at zero all three lists stay empty and the last two stages are charged no time.
    if (topProbability != 0.0) {
        // Computed once and used twice, for the probability importance and as input to the
        // criticality.
        const std::vector<double> birnbaum = measures.birnbaum();
        result.probabilityImportance = measures.inKeyOrder(birnbaum);
        clock.next(&stats.criticalityMs);
        result.criticalityImportance = measures.inKeyOrder(measures.criticality(birnbaum, topProbability));
        clock.next(&stats.fussellVeselyMs);
        result.fussellVeselyImportance = measures.fussellVeselyImportance(result.cutSets, topProbability);
    }
    // The event indices in the importance records refer to this list.
    result.events = encoding.events.infos;
    stats.nodeTable = BddManager::nodeIdBound();
    return result;
}
