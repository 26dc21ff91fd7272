// Encodes the graph's nodes depth-first, arguments before their gate, into a memo of one variable order.
#include "graphencoding.h"

#include "depthfirst.h"
#include "gatecombination.h"

// Fills a memo indexed by node number, so that one call's diagrams serve the next roots in the
// same variable order. The event variables must be in the memo before encoding starts, since event
// leaves copy them. Leaves are settled on the way down and gates on the way up, once their
// arguments are done. When an attempt stops early, the nodes it finished stay usable until clear
// drops them.
GraphMemo GraphMemo::sized(std::size_t nodes, std::size_t events)
{
    return GraphMemo {std::vector<Bdd>(nodes),
                      std::vector<Bdd>(nodes),
                      std::vector<std::uint8_t>(nodes, 0),
                      std::vector<std::uint8_t>(nodes, 0),
                      std::vector<Bdd>(events),
                      std::vector<int>(nodes, -1),
                      {}};
}

void GraphMemo::clear()
{
    // Negations and sizes are only filled in for nodes already done, so the touched list covers
    // them as well.
    for (const int n : touched) {
        bdds[std::size_t(n)] = Bdd();
        negations[std::size_t(n)] = Bdd();
        done[std::size_t(n)] = 0;
        negated[std::size_t(n)] = 0;
        sizes[std::size_t(n)] = -1;
    }
    touched.clear();
}

Bdd encodeGraph(BddManager &bdd, const TreeGraph &graph, GraphMemo &memo, TreeGraph::Literal root,
                std::uint64_t workLimit)
{
    const GateCombination combination(bdd, false);
    const auto literalBdd = [&](TreeGraph::Literal literal) -> Bdd {
        const int n = TreeGraph::nodeOf(literal);
        if (!TreeGraph::isNegated(literal))
            return memo.bdds[std::size_t(n)];
        // A negation is built on first demand and then shared by every gate that takes it.
        if (!memo.negated[std::size_t(n)]) {
            memo.negations[std::size_t(n)] = bdd.complement(memo.bdds[std::size_t(n)]);
            memo.negated[std::size_t(n)] = 1;
        }
        return memo.negations[std::size_t(n)];
    };
    const auto leaf = [&](int n) {
        const TreeGraph::Node &node = graph.node(n);
        memo.bdds[std::size_t(n)]
            = node.kind == TreeGraph::Kind::True ? bdd.one() : memo.events[std::size_t(node.event)];
        memo.done[std::size_t(n)] = 1;
        memo.touched.push_back(n);
    };
    const int rootNode = TreeGraph::nodeOf(root);
    // A root without arguments must be settled here: the walk would hand it to combine, which
    // gives true for an event node.
    if (!memo.done[std::size_t(rootNode)] && graph.node(rootNode).args.empty())
        leaf(rootNode);
    if (memo.done[std::size_t(rootNode)])
        return literalBdd(root);
    // Arguments before their gate, each node once.
    const auto enter = [&](int, int child) {
        if (memo.done[std::size_t(child)])
            return false;
        if (!graph.node(child).args.empty())
            return true;
        leaf(child);
        return false;
    };
    // The root is exempt from the stop at the end, because its diagram is complete by then and
    // throwing would discard a finished answer.
    const auto leave = [&](int n) {
        const TreeGraph::Node &node = graph.node(n);
        bdd.checkpoint();
        std::vector<Bdd> operands;
        operands.reserve(node.args.size());
        for (const TreeGraph::Literal a : node.args)
            operands.push_back(literalBdd(a));
        // The sizes of the arguments of a wide gate, each counted once however many gates take it (a
        // negation has the size of what it negates).
        std::vector<int> sizes;
        // One or two operands are combined without comparing sizes, so counting their nodes would
        // be wasted.
        if (node.args.size() > 2) {
            for (const TreeGraph::Literal a : node.args) {
                int &size = memo.sizes[std::size_t(TreeGraph::nodeOf(a))];
                if (size < 0)
                    size = BddManager::nodeCount(memo.bdds[std::size_t(TreeGraph::nodeOf(a))]);
                sizes.push_back(size);
            }
        }
        memo.bdds[std::size_t(n)] = combination.combine(node, operands, sizes);
        // Set only after combine returns, so a gate whose operation throws stays unmarked and is
        // built again by a later call.
        memo.done[std::size_t(n)] = 1;
        memo.touched.push_back(n);
        // An attempt stops between gates, where it loses nothing it has done.
        if (n != rootNode
            && ((workLimit > 0 && BddManager::work() > workLimit) || BddManager::pastOperationWorkLimit()))
            throw WorkBudgetExceeded();
    };
    walkGraph(graph.nodes(), rootNode, enter, leave);
    return literalBdd(root);
}
