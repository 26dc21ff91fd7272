// The depth-first walk with an explicit stack that the walks over the document, the graph and the
// diagrams share: no tree is deep enough to exhaust the machine's stack.
#pragma once

#include "faulttreedocument.h"
#include "treegraph.h"

#include <cstddef>
#include <vector>

// Walks from `root`, which is entered first. `degree(node)` and `child(node, i)` give a node's children
// in their order; `enter(parent, child)` is called for each edge as the walk reaches it and says whether
// the walk goes down into `child`; `leave(node)` is called once the node's children are done and it is
// off the walk's stack, so children are left before their parents.
template<typename Node, typename Degree, typename Child, typename Enter, typename Leave>
void walkDepthFirst(Node root, Degree degree, Child child, Enter enter, Leave leave)
{
    struct Frame {
        Node node;
        std::size_t next;
    };
    std::vector<Frame> stack {{root, 0}};
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next < degree(frame.node)) {
            const Node parent = frame.node;
            const Node next = child(parent, frame.next++);
            if (enter(parent, next))
                stack.push_back({next, 0});
            continue;
        }
        const Node done = frame.node;
        stack.pop_back();
        leave(done);
    }
}

// Over the document, children in edge order.
template<typename Node, typename Enter, typename Leave>
void walkDocument(Node *root, Enter enter, Leave leave)
{
    walkDepthFirst(
        root, [](Node *node) { return node->children.size(); },
        [](Node *node, std::size_t i) -> Node * { return node->children[i]; }, enter, leave);
}

// Over the nodes of a graph, a gate's children being its arguments' nodes in their order.
template<typename Enter, typename Leave>
void walkGraph(const std::vector<TreeGraph::Node> &nodes, int root, Enter enter, Leave leave)
{
    walkDepthFirst(
        root, [&nodes](int node) { return nodes[std::size_t(node)].args.size(); },
        [&nodes](int node, std::size_t i) { return TreeGraph::nodeOf(nodes[std::size_t(node)].args[i]); },
        enter, leave);
}
