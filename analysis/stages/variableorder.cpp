// The first-reach walk over the document, and the weights and walks that make the static orders.
#include "variableorder.h"

#include "depthfirst.h"

#include <QHash>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace {

// Beyond this many words of per-gate event sets the weights are not worth their memory.
constexpr std::size_t kMostWeightWords = std::size_t(1) << 22;
constexpr std::uint64_t kMostLeaves = std::uint64_t(1) << 62;

// The first-reach walk, calling `onEvent(node, ordinal)` for every edge from a reached gate to an event
// and `onGateDone(gate)` when a gate's children are done (children before parents).
template<typename OnEvent, typename OnGateDone>
void walkFromTop(const FaultTreeDocument &document, const FaultTreeNode *top, OnEvent onEvent,
                 OnGateDone onGateDone)
{
    std::vector<std::uint8_t> visited(document.inIdOrder().size(), 0);
    visited[top->index] = 1;
    const auto enter = [&](const FaultTreeNode *, const FaultTreeNode *child) {
        if (child->isEvent()) {
            onEvent(*child);
            return false;
        }
        // A gate already on the stack is a cycle, which the encoder reports.
        if (visited[child->index])
            return false;
        visited[child->index] = 1;
        return true;
    };
    walkDocument(top, enter, [&](const FaultTreeNode *gate) { onGateDone(*gate); });
}

} // namespace

ReachedEvents reachedEvents(const FaultTreeDocument &document, const FaultTreeNode *top)
{
    ReachedEvents reached;
    QHash<QString, int> seen;
    auto reach = [&](const FaultTreeNode &node) {
        const QString &serial = node.serial;
        if (!seen.contains(serial)) {
            seen.insert(serial, int(reached.firstReach.size()));
            reached.firstReach.push_back(&node);
        }
    };
    if (top->isEvent()) {
        reach(*top);
        return reached;
    }
    walkFromTop(document, top, reach, [&](const FaultTreeNode &gate) {
        if (gate.breaksMonotonicity())
            reached.breaksMonotonicity = true;
    });
    return reached;
}

const char *orderName(VariableOrder order)
{
    switch (order) {
    case VariableOrder::FirstReach:
        return "first-reach";
    case VariableOrder::SharedFirst:
        return "shared-first";
    case VariableOrder::Reversed:
        return "reversed";
    case VariableOrder::LightFirst:
        return "light-first";
    case VariableOrder::FirstReachModules:
        return "first-reach-modules";
    case VariableOrder::Sifted:
        return "sifted";
    }
    return "";
}

namespace {

// What the orders weigh a tree's nodes by, from one walk over the gates the top reaches.
struct Weights {
    // Each event node's ordinal (-1 for other nodes), and how many edges from reached gates lead to each
    // event.
    std::vector<int> eventOfNode;
    std::vector<int> parents;
    // Per node: distinct shared events below a gate, distinct events below a gate (1 for an event), and
    // the events below counted with repetitions (saturating).
    std::vector<int> sharedBelow;
    std::vector<int> eventsBelow;
    std::vector<std::uint64_t> leaves;
};

// Per gate, a bit set over `bitOf` (bits numbered from 0, -1 for events without a bit), and the number of
// bits set in each; false when the sets would take too much memory.
bool countDistinctBelow(const std::vector<const FaultTreeNode *> &gatesBottomUp, const Weights &weights,
                        const std::vector<int> &bitOf, int bits, std::vector<int> &count)
{
    const std::size_t words = (std::size_t(bits) + 63) / 64;
    if (words * gatesBottomUp.size() > kMostWeightWords)
        return false;
    std::vector<std::int32_t> slotOfGate(weights.eventOfNode.size(), -1);
    for (std::size_t g = 0; g < gatesBottomUp.size(); ++g)
        slotOfGate[gatesBottomUp[g]->index] = std::int32_t(g);
    std::vector<std::uint64_t> below(words * gatesBottomUp.size(), 0);
    for (std::size_t g = 0; g < gatesBottomUp.size(); ++g) {
        std::uint64_t *set = below.data() + g * words;
        for (const FaultTreeNode *child : gatesBottomUp[g]->children) {
            if (child->isEvent()) {
                const int bit = bitOf[std::size_t(weights.eventOfNode[child->index])];
                if (bit >= 0)
                    set[bit / 64] |= std::uint64_t(1) << (bit % 64);
            } else if (child != gatesBottomUp[g] && slotOfGate[child->index] >= 0) {
                // Children finish before their parents, except along a cycle.
                const std::uint64_t *other = below.data() + std::size_t(slotOfGate[child->index]) * words;
                for (std::size_t w = 0; w < words; ++w)
                    set[w] |= other[w];
            }
        }
        int n = 0;
        for (std::size_t w = 0; w < words; ++w)
            n += __builtin_popcountll(set[w]);
        count[gatesBottomUp[g]->index] = n;
    }
    return true;
}

bool weigh(const FaultTreeDocument &document, const FaultTreeNode *top, const ReachedEvents &reached,
           bool allEvents, Weights &weights)
{
    const std::size_t events = reached.firstReach.size();
    QHash<QString, int> ordinalOf;
    for (std::size_t e = 0; e < events; ++e)
        ordinalOf.insert(reached.firstReach[e]->serial, int(e));
    const std::size_t nodes = document.inIdOrder().size();
    weights.eventOfNode.assign(nodes, -1);
    weights.parents.assign(events, 0);
    std::vector<const FaultTreeNode *> gatesBottomUp;
    walkFromTop(
        document, top,
        [&](const FaultTreeNode &event) {
            if (weights.eventOfNode[event.index] < 0)
                weights.eventOfNode[event.index] = ordinalOf.value(event.serial);
            ++weights.parents[std::size_t(weights.eventOfNode[event.index])];
        },
        [&](const FaultTreeNode &gate) { gatesBottomUp.push_back(&gate); });

    weights.leaves.assign(nodes, 1);
    for (const FaultTreeNode *gate : gatesBottomUp) {
        std::uint64_t count = 0;
        for (const FaultTreeNode *child : gate->children)
            count = std::min(count + weights.leaves[child->index], kMostLeaves);
        weights.leaves[gate->index] = count;
    }
    std::vector<int> sharedBit(events, -1);
    int shared = 0;
    for (std::size_t e = 0; e < events; ++e) {
        if (weights.parents[e] > 1)
            sharedBit[e] = shared++;
    }
    weights.sharedBelow.assign(nodes, 0);
    if (!countDistinctBelow(gatesBottomUp, weights, sharedBit, shared, weights.sharedBelow))
        return false;
    if (allEvents) {
        std::vector<int> bit(events);
        for (std::size_t e = 0; e < events; ++e)
            bit[e] = int(e);
        weights.eventsBelow.assign(nodes, 1);
        if (!countDistinctBelow(gatesBottomUp, weights, bit, int(events), weights.eventsBelow))
            return false;
    }
    return true;
}

// The depth-first walk from the top that visits each gate's children in the order `sortChildren` puts
// them in, placing each event where it is first met.
template<typename SortChildren>
std::vector<int> walkInOrder(const FaultTreeDocument &document, const FaultTreeNode *top,
                             const ReachedEvents &reached, const std::vector<int> &eventOfNode,
                             SortChildren sortChildren)
{
    const std::size_t events = reached.firstReach.size();
    std::vector<int> order;
    order.reserve(events);
    std::vector<std::uint8_t> placed(events, 0);
    std::vector<std::uint8_t> visited(document.inIdOrder().size(), 0);
    struct Frame {
        std::vector<const FaultTreeNode *> children;
        std::size_t next;
    };
    auto frameOf = [&](const FaultTreeNode *gate) {
        Frame frame {std::vector<const FaultTreeNode *>(gate->children.begin(), gate->children.end()), 0};
        sortChildren(frame.children);
        return frame;
    };
    std::vector<Frame> stack;
    stack.push_back(frameOf(top));
    visited[top->index] = 1;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.children.size()) {
            stack.pop_back();
            continue;
        }
        const FaultTreeNode *child = frame.children[frame.next++];
        if (child->isEvent()) {
            const int e = eventOfNode[child->index];
            if (!placed[std::size_t(e)]) {
                placed[std::size_t(e)] = 1;
                order.push_back(e);
            }
        } else if (!visited[child->index]) {
            visited[child->index] = 1;
            stack.push_back(frameOf(child));
        }
    }
    return order;
}

} // namespace

std::vector<int> staticOrder(StaticOrder kind, const FaultTreeDocument &document, const FaultTreeNode *top,
                             const ReachedEvents &reached)
{
    const std::size_t events = reached.firstReach.size();
    std::vector<int> identity(events);
    for (std::size_t e = 0; e < events; ++e)
        identity[e] = int(e);
    if (kind == StaticOrder::FirstReach || top->isEvent())
        return identity;

    Weights weights;
    if (!weigh(document, top, reached, kind == StaticOrder::LightFirst, weights))
        return {};
    switch (kind) {
    case StaticOrder::FirstReach:
        break;
    case StaticOrder::SharedFirst: {
        auto weight = [&](const FaultTreeNode *node) {
            return node->isEvent() ? weights.parents[std::size_t(weights.eventOfNode[node->index])] - 1
                                   : weights.sharedBelow[node->index];
        };
        return walkInOrder(
            document, top, reached, weights.eventOfNode, [&](std::vector<const FaultTreeNode *> &children) {
                std::stable_sort(children.begin(), children.end(),
                                 [&](const FaultTreeNode *a, const FaultTreeNode *b) {
                                     const int wa = weight(a);
                                     const int wb = weight(b);
                                     if (wa != wb)
                                         return wa > wb;
                                     // An event keeps its place beside a gate: a chain of
                                     // gates each over an event and the next gate must not
                                     // put its events in reverse.
                                     return !a->isEvent() && !b->isEvent()
                                         && weights.leaves[a->index] > weights.leaves[b->index];
                                 });
            });
    }
    case StaticOrder::Reversed:
        return walkInOrder(document, top, reached, weights.eventOfNode,
                           [](std::vector<const FaultTreeNode *> &children) {
                               std::reverse(children.begin(), children.end());
                           });
    case StaticOrder::LightFirst:
        return walkInOrder(
            document, top, reached, weights.eventOfNode, [&](std::vector<const FaultTreeNode *> &children) {
                std::stable_sort(children.begin(), children.end(),
                                 [&](const FaultTreeNode *a, const FaultTreeNode *b) {
                                     return weights.eventsBelow[a->index] < weights.eventsBelow[b->index];
                                 });
            });
    }
    return identity;
}

EventLevels eventLevels(const std::vector<int> &order, std::size_t events)
{
    EventLevels levels;
    levels.eventAt = order;
    if (levels.eventAt.size() != events) {
        levels.eventAt.resize(events);
        std::iota(levels.eventAt.begin(), levels.eventAt.end(), 0);
    }
    levels.levelOf.assign(events, 0);
    for (std::size_t v = 0; v < levels.eventAt.size(); ++v)
        levels.levelOf[std::size_t(levels.eventAt[v])] = int(v);
    return levels;
}
