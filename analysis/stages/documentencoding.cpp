// Encodes the document's gates depth-first with an explicit stack, events numbered as first reached.
#include "documentencoding.h"

#include "analysiserror.h"
#include "depthfirst.h"
#include "gatecombination.h"

namespace {

// Turns a hierarchy of gates into decision diagrams in a single depth-first walk. On the way down,
// each child either adds a diagram already at hand to its parent's operands or is descended into;
// on the way up, a gate's operands are combined and the result goes to its parent. Diagrams and
// states are kept by node index between calls, so a later call reuses finished gates until
// forget() clears them. An exception leaves the gates still being walked marked kOnStack, and
// forget() resets those too.
enum GateState : std::uint8_t { kUnvisited, kOnStack, kEncoded };

} // namespace

DocumentEncoding::DocumentEncoding(BddManager &bdd, const FaultTreeDocument &document, bool balancedOnly)
    : bdd(bdd), balancedOnly(balancedOnly)
{
    bdds.resize(document.inIdOrder().size());
    state.assign(document.inIdOrder().size(), kUnvisited);
}

void DocumentEncoding::forget()
{
    bdds.assign(bdds.size(), Bdd());
    state.assign(state.size(), kUnvisited);
    gateBreaksMonotonicity = false;
}

Bdd eventVariable(BddManager &bdd, const FaultTreeNode &node, EventTable &events)
{
    const QString &serial = node.serial;
    // Events are identified by serial, so nodes that share one share a variable, and the record
    // keeps the description, type and probability of the node met first.
    const QByteArray key = serial.toUtf8();
    const auto found = events.byKey.find(key);
    if (found != events.byKey.end())
        return events.variables[found->second];

    const int ordinal = int(events.size());
    Bdd variable = bdd.variable(BddManager::kReservedVariables + ordinal);
    EventInfo info;
    info.eventSn = serial;
    info.eventDescription = recordDescription(node);
    info.eventType = node.type;
    info.probability = node.probability;
    // The ordinal indexes the variables as well as the maps' values, so an event's entries are
    // added together.
    events.byKey.emplace(key, ordinal);
    events.bySerial.insert(serial, ordinal);
    events.infos.push_back(info);
    events.variables.push_back(variable);
    events.nodeIndex.push_back(node.index);
    return variable;
}

Bdd DocumentEncoding::encode(FaultTreeNode *root, EventTable &events, const TreeGraph *graph,
                             GraphMemo &graphMemo, std::uint64_t workLimit)
{
    const GateCombination combination(bdd, balancedOnly);
    // Within the top's cone a node's function is the graph's.
    const auto inGraph = [graph](const FaultTreeNode *node) {
        // Literal -1 means the graph does not supply this node, hence the tests for >= 0 below.
        return graph ? graph->ofDocumentNode(node->index) : TreeGraph::Literal(-1);
    };
    if (root->isEvent())
        return eventVariable(bdd, *root, events);
    if (inGraph(root) >= 0)
        return encodeGraph(bdd, *graph, graphMemo, inGraph(root), workLimit);
    if (state[root->index] == kEncoded)
        return bdds[root->index];

    // Children in edge order, so events get their variables in the order they are first reached. The
    // operands of each gate on the walk's stack, the innermost last.
    std::vector<std::vector<Bdd>> operands(1);
    Bdd top;
    const auto enter = [&](FaultTreeNode *, FaultTreeNode *child) {
        std::vector<Bdd> &into = operands.back();
        if (child->isEvent()) {
            into.push_back(eventVariable(bdd, *child, events));
        } else if (inGraph(child) >= 0) {
            into.push_back(encodeGraph(bdd, *graph, graphMemo, inGraph(child), workLimit));
        } else if (state[child->index] == kEncoded) {
            into.push_back(bdds[child->index]);
        } else if (state[child->index] == kOnStack) {
            // A gate still on the stack is its own ancestor here, so its diagram would depend on
            // itself.
            throw AnalysisError(
                QStringLiteral("Fault tree contains a cycle at node %1.").arg(child->id).toStdString());
        } else {
            state[child->index] = kOnStack;
            operands.emplace_back();
            return true;
        }
        return false;
    };
    const auto leave = [&](FaultTreeNode *gate) {
        bdd.checkpoint();
        Bdd result = combination.combine(*gate, operands.back(), gateBreaksMonotonicity);
        bdds[gate->index] = result;
        state[gate->index] = kEncoded;
        operands.pop_back();
        // Only the root's list leaves none behind. Returning here skips the work limit, so a
        // finished top is kept even when it went past it.
        if (operands.empty()) {
            top = std::move(result);
            return;
        }
        // An attempt stops between gates, where it loses nothing it has done.
        if (workLimit > 0 && BddManager::work() > workLimit)
            throw WorkBudgetExceeded();
        operands.back().push_back(std::move(result));
    };
    state[root->index] = kOnStack;
    walkDocument(root, enter, leave);
    return top;
}
