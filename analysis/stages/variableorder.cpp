#include "variableorder.h"

#include <QHash>

#include <algorithm>
#include <cstdint>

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
    struct Frame {
        const FaultTreeNode *node;
        std::size_t next;
    };
    std::vector<Frame> stack {{top, 0}};
    visited[top->index] = 1;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next < frame.node->children.size()) {
            const FaultTreeNode *child = frame.node->children[frame.next++];
            if (child->isEvent()) {
                onEvent(*child);
            } else if (!visited[child->index]) {
                // A gate already on the stack is a cycle, which the encoder reports.
                visited[child->index] = 1;
                stack.push_back({child, 0});
            }
            continue;
        }
        onGateDone(*frame.node);
        stack.pop_back();
    }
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

std::vector<int> sharedFirstOrder(const FaultTreeDocument &document, const FaultTreeNode *top,
                                  const ReachedEvents &reached)
{
    const std::size_t events = reached.firstReach.size();
    if (top->isEvent())
        return std::vector<int>(events, 0);

    QHash<QString, int> ordinalOf;
    for (std::size_t e = 0; e < events; ++e)
        ordinalOf.insert(reached.firstReach[e]->serial, int(e));
    // Each event node's ordinal, and how many edges from reached gates lead to each event.
    const std::size_t nodes = document.inIdOrder().size();
    std::vector<int> eventOfNode(nodes, -1);
    std::vector<int> parents(events, 0);
    std::vector<const FaultTreeNode *> gatesBottomUp;
    walkFromTop(
        document, top,
        [&](const FaultTreeNode &event) {
            if (eventOfNode[event.index] < 0)
                eventOfNode[event.index] = ordinalOf.value(event.serial);
            ++parents[std::size_t(eventOfNode[event.index])];
        },
        [&](const FaultTreeNode &gate) { gatesBottomUp.push_back(&gate); });

    // The shared events below each gate, as bit sets over the shared events only.
    std::vector<int> sharedBit(events, -1);
    int shared = 0;
    for (std::size_t e = 0; e < events; ++e) {
        if (parents[e] > 1)
            sharedBit[e] = shared++;
    }
    const std::size_t words = (std::size_t(shared) + 63) / 64;
    if (words * gatesBottomUp.size() > kMostWeightWords)
        return {};
    std::vector<std::int32_t> slotOfGate(nodes, -1);
    for (std::size_t g = 0; g < gatesBottomUp.size(); ++g)
        slotOfGate[gatesBottomUp[g]->index] = std::int32_t(g);
    std::vector<std::uint64_t> below(words * gatesBottomUp.size(), 0);
    std::vector<int> gateWeight(nodes, 0);
    // Ties go to the larger subtree, counted with repetitions (saturating).
    std::vector<std::uint64_t> leaves(nodes, 1);
    for (std::size_t g = 0; g < gatesBottomUp.size(); ++g) {
        std::uint64_t *set = below.data() + g * words;
        std::uint64_t count = 0;
        for (const FaultTreeNode *child : gatesBottomUp[g]->children)
            count = std::min(count + leaves[child->index], kMostLeaves);
        leaves[gatesBottomUp[g]->index] = count;
        for (const FaultTreeNode *child : gatesBottomUp[g]->children) {
            if (child->isEvent()) {
                const int bit = sharedBit[std::size_t(eventOfNode[child->index])];
                if (bit >= 0)
                    set[bit / 64] |= std::uint64_t(1) << (bit % 64);
            } else if (child != gatesBottomUp[g]) {
                // Children finish before their parents, except along a cycle.
                const std::uint64_t *other = below.data() + std::size_t(slotOfGate[child->index]) * words;
                for (std::size_t w = 0; w < words; ++w)
                    set[w] |= other[w];
            }
        }
        int sharedBelow = 0;
        for (std::size_t w = 0; w < words; ++w)
            sharedBelow += __builtin_popcountll(set[w]);
        gateWeight[gatesBottomUp[g]->index] = sharedBelow;
    }

    auto weight = [&](const FaultTreeNode *node) {
        return node->isEvent() ? parents[std::size_t(eventOfNode[node->index])] - 1 : gateWeight[node->index];
    };
    std::vector<int> order;
    order.reserve(events);
    std::vector<std::uint8_t> placed(events, 0);
    std::vector<std::uint8_t> visited(nodes, 0);
    struct Frame {
        std::vector<const FaultTreeNode *> children;
        std::size_t next;
    };
    auto frameOf = [&](const FaultTreeNode *gate) {
        Frame frame {std::vector<const FaultTreeNode *>(gate->children.begin(), gate->children.end()), 0};
        std::stable_sort(frame.children.begin(), frame.children.end(),
                         [&](const FaultTreeNode *a, const FaultTreeNode *b) {
                             const int wa = weight(a);
                             const int wb = weight(b);
                             if (wa != wb)
                                 return wa > wb;
                             // An event keeps its place beside a gate: a chain of gates each over an
                             // event and the next gate must not put its events in reverse.
                             return !a->isEvent() && !b->isEvent() && leaves[a->index] > leaves[b->index];
                         });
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
