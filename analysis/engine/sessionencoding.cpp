// A session's encoding: the top encoded afresh or taken again from a kept analysis of the same structure,
// and what the session keeps of its analysis for the next request.
#include "analysissession.h"

#include "sessionsteps.h"
#include "stagetables.h"

namespace {

// The kept analyses take at most this share of what the node table may take.
constexpr std::size_t kKeptShareOfNodeTable = 2;

} // namespace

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

bool AnalysisSession::encodeTop(const Request &request, const AnalysisResult &result, AnalysisStats &stats,
                                ExactRun &run)
{
    const AnalysisOptions &options = request.options;
    const bool measuresOnly = options.present && (!options.listCutSets || options.primeImplicants);
    // A document of a structure analysed lately takes that analysis's diagrams, which a fresh encoding
    // would make again in the same order: the diagram package's work, and so the order chosen, depend
    // on the structure alone.
    run.key = kept ? structureKey(document, *request.topEvent, measuresOnly, encoderLimits) : QByteArray();
    run.reused = kept ? kept->find(run.key) : nullptr;
    if (run.reused) {
        // A kept analysis the package cannot take back, for want of room or as refused, is encoded afresh.
        const auto forget = [&] {
            kept->drop(run.reused);
            run.reused = nullptr;
            encoding = Encoding();
        };
        try {
            restoreEncoding(*run.reused, run.keptGateOf);
        } catch (const PackageError &) {
            forget();
        } catch (const PackageFault &) {
            forget();
        }
    }
    if (run.reused) {
        stats.reusedEncoding = true;
        static_cast<EncodingFigures &>(stats) = run.reused->figures;
        return true;
    }
    // The package as if nothing were kept: a retained diagram would take room in the node table.
    if (kept)
        kept->releaseTops();
    try {
        encoding = encoder->encodeTop(request.topEvent, result.monotonic, measuresOnly, stats.attempts);
    } catch (const PackageError &) {
        // "auto": a top whose diagram does not fit within its share of the work gets the truncated
        // sets instead.
        if (options.method != AnalysisOptions::Method::Auto)
            throw;
        return false;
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
        run.fresh = std::make_unique<KeptAnalysis>();
        run.fresh->key = run.key;
        run.fresh->topEvents = encoding.events.size();
        run.fresh->monotone = encoding.monotone;
        run.fresh->order = encoding.order;
        run.fresh->figures = stats;
    }
    return true;
}

void AnalysisSession::keepAnalysis(ExactRun &run)
{
    const std::size_t keptBound = keptBytesBound();
    if (run.fresh) {
        std::vector<Bdd> roots {encoding.top};
        roots.insert(roots.end(), run.gateDiagrams.begin(), run.gateDiagrams.end());
        run.fresh->diagrams = KeptDiagrams::capture(roots, tables.walk);
        run.fresh->retainTop(encoding.top);
        run.fresh->events = encoding.events;
        run.fresh->events.variables.clear();
        for (EventInfo &info : run.fresh->events.infos) {
            info.eventDescription.clear();
            info.probability = 0.0;
        }
        kept->keep(std::move(run.fresh), keptBound);
    } else if (run.reused) {
        kept->fit(keptBound);
    }
}
