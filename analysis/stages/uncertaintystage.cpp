// Reading the uncertainty request and flattening the top diagram into the table the sampler walks.
#include "uncertaintystage.h"

#include "analysiscancelled.h"
#include "analysisoptions.h"
#include "bddmanager.h"
#include "depthfirst.h"
#include "expression.h"
#include "modelnumbers.h"

#include <QJsonObject>

#include <stdexcept>
#include <vector>

// Depth-first post-order, which keeps the sampler's working set small.
FlatDiagram flattenDiagram(const Bdd &root)
{
    FlatDiagram flat;
    // Ids 0 and 1 are the terminals. A top function that is constant therefore yields no nodes at
    // all, only a root that is one of the two special references.
    if (root.id() <= 1) {
        flat.root = root.id() == 1 ? FlatDiagram::kTrue : FlatDiagram::kFalse;
        return flat;
    }
    // Maps a diagram node's id to its position in flat.nodes. An entry appears only when the node
    // is left, so both children have theirs by the time their parent asks, and at() would throw if
    // that order were broken.
    std::map<int, std::int32_t> index;
    const auto reference = [&index](int node) {
        return node == 0 ? FlatDiagram::kFalse : node == 1 ? FlatDiagram::kTrue : index.at(node);
    };
    // Terminals are never entered, and neither is a node that already has a position, so a shared
    // subdiagram is stored once. The graph has no cycles, so checking finished nodes is enough.
    const auto enter = [&index](int, int child) { return child > 1 && !index.count(child); };
    const auto leave = [&](int node) {
        // The position is the size before the push, so these two statements must stay in this
        // order.
        index.emplace(node, std::int32_t(flat.nodes.size()));
        flat.nodes.push_back({std::uint32_t(BddManager::topVariable(node) - BddManager::kReservedVariables),
                              reference(BddManager::low(node)), reference(BddManager::high(node))});
    };
    walkDepthFirst(
        root.id(), [](int) { return std::size_t(2); },
        [](int node, std::size_t i) { return i == 0 ? BddManager::low(node) : BddManager::high(node); },
        enter, leave);
    flat.root = reference(root.id());
    return flat;
}

UncertaintyRequest readUncertaintyRequest(const QJsonValue &option, const FaultTreeDocument &document)
{
    UncertaintyRequest request;
    QString badKey;
    request.options = readUncertaintyOptions(option, badKey);
    if (!badKey.isEmpty())
        throw InvalidOptionError(badKey);
    // Id order decides which node speaks for a serial that occurs on several event nodes. Every
    // given distribution is still read and checked, including those that are then not used.
    for (const FaultTreeNode *node : document.inIdOrder()) {
        const QJsonValue &value = node->distribution;
        if (!node->isEvent() || value.isUndefined())
            continue;
        QString error;
        const std::optional<Distribution> distribution = readDistribution(value, error);
        const QString &serial = node->serial;
        if (!distribution)
            throw InvalidOptionError(
                QStringLiteral("distribution"),
                QStringLiteral("Invalid distribution of event %1: %2").arg(serial, error));
        // A probability's distribution centred outside (0, 1] would be mostly clamped: a unit or a typing
        // slip, not a state of knowledge. (A lognormal's median lies below its mean.)
        const double centre = mean(*distribution);
        // The comparison is negated so that a NaN mean is refused too. Only the mean is tested: a
        // uniform from 0 to 1.5 has mean 0.75 and passes, one from 0 to 3 has mean 1.5 and does
        // not.
        if (!(centre > 0.0 && centre <= 1.0))
            throw InvalidOptionError(
                QStringLiteral("distribution"),
                QStringLiteral("Invalid distribution of event %1: its mean %2 lies outside (0, 1]")
                    .arg(serial)
                    .arg(centre, 0, 'g', 17));
        // emplace leaves an existing entry alone, so the first node in id order wins for a
        // repeated serial.
        request.distributions.emplace(serial, *distribution);
    }
    return request;
}

QJsonObject sampleUncertainty(const BddManager &bdd, const Encoding &encoding,
                              const UncertaintyRequest &request, std::atomic<std::uint64_t> *samplesDone,
                              const ModelNumbers *numbers)
{
    const FlatDiagram flat = flattenDiagram(encoding.top);
    // Each sample evaluates the expressions too.
    const std::size_t evaluated = flat.nodes.size() + (numbers ? numbers->expressions.size() : 0);
    // The product is formed in double, where it cannot wrap around. For example, 50,000 nodes
    // times 1,000,000 samples is 5e10 and runs, while 200,000 nodes give 2e11 and are refused
    // before any sampling.
    if (double(evaluated) * double(request.options.samples) > kMostNodeEvaluations)
        throw std::runtime_error(QStringLiteral("The uncertainty analysis would evaluate %1 diagram nodes %2 "
                                                "times; fewer samples give an answer.")
                                     .arg(evaluated)
                                     .arg(request.options.samples)
                                     .toStdString());
    const std::size_t events = encoding.events.infos.size();
    std::vector<double> point(events);
    // Both tables are indexed by event ordinal, the position in encoding.events.infos. An empty
    // entry means that the event has no distribution of its own.
    std::vector<std::optional<Distribution>> distributions(events);
    for (std::size_t e = 0; e < events; ++e) {
        const EventInfo &info = encoding.events.infos[e];
        point[e] = info.probability;
        const auto found = request.distributions.find(info.eventSn);
        if (found != request.distributions.end())
            distributions[e] = found->second;
    }
    std::optional<ExpressionDraw> joint;
    if (numbers) {
        std::vector<std::uint32_t> drawnEvents;
        std::vector<int> roots;
        for (std::size_t e = 0; e < events; ++e) {
            // An event is drawn through its expression only if it has one, the expression is
            // uncertain and the request gave no distribution: an explicit distribution takes
            // precedence. The others keep their point value or their own distribution.
            const auto found = numbers->roots.find(encoding.events.infos[e].eventSn);
            if (found == numbers->roots.end() || !numbers->expressions.uncertain(found->second)
                || distributions[e])
                continue;
            // The two lists run in parallel: entry k pairs an event ordinal with its expression's
            // root.
            drawnEvents.push_back(std::uint32_t(e));
            roots.push_back(found->second);
        }
        if (!drawnEvents.empty())
            joint.emplace(numbers->expressions, numbers->missionTime, std::move(drawnEvents),
                          std::move(roots));
    }
    // joint lives in this function and is passed by address, so it has to outlive the call. An
    // empty result is taken as a cancellation.
    const std::optional<UncertaintyResult> result
        = sampleTopProbability(flat, point, distributions, request.options, 0, bdd.cancelFlagInForce(),
                               samplesDone, joint ? &*joint : nullptr);
    if (!result)
        throw AnalysisCancelled();
    return toJson(*result);
}
