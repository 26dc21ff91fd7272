// Finds the module levels of a graph and predicts full diagram sizes from the levels' own diagrams.
#include "modulelevels.h"

#include "depthfirst.h"

#include <unordered_set>

// Walks the graph once from the root, handing each gate's level down to its children, with a
// module opening a level of its own. The other two functions build on the result: levelItems
// splits an event order into one item list per level, and weightedSize sums a level's diagram with
// a weight per item.
ModuleLevels moduleLevels(const TreeGraph &graph, int root, std::size_t events)
{
    const std::size_t nodes = graph.nodes().size();
    ModuleLevels levels;
    levels.parent.assign(nodes, -1);
    levels.gates.assign(nodes, 0);
    levels.level.assign(events, root);
    levels.isLevel.assign(nodes, 0);
    levels.isLevel[std::size_t(root)] = 1;
    levels.order.push_back(root);
    levels.gates[std::size_t(root)] = 1;
    std::vector<std::uint8_t> seen(nodes, 0);
    seen[std::size_t(root)] = 1;
    // Of each gate the walk enters: the level it belongs to, or is.
    std::vector<int> levelOf(nodes, root);
    const auto enter = [&](int parent, int child) {
        if (seen[std::size_t(child)])
            return false;
        seen[std::size_t(child)] = 1;
        const int level = levelOf[std::size_t(parent)];
        const TreeGraph::Node &c = graph.node(child);
        if (c.kind == TreeGraph::Kind::Event) {
            levels.level[std::size_t(c.event)] = level;
            return false;
        }
        // A node without arguments is not counted as a gate and opens no level, so its parent
        // stays -1.
        if (c.args.empty())
            return false;
        int own = level;
        if (graph.isModule(child)) {
            levels.parent[std::size_t(child)] = level;
            levels.isLevel[std::size_t(child)] = 1;
            levels.order.push_back(child);
            own = child;
        }
        // A module counts as a gate of its own level, not of the one holding it.
        ++levels.gates[std::size_t(own)];
        levelOf[std::size_t(child)] = own;
        return true;
    };
    walkGraph(graph.nodes(), root, enter, [](int) {});
    return levels;
}

double weightedSize(const Bdd &f, const std::vector<double> &weights)
{
    if (f.id() <= 1)
        return 0;
    std::unordered_set<int> seen {f.id()};
    std::vector<int> stack {f.id()};
    double size = 0;
    while (!stack.empty()) {
        const int node = stack.back();
        stack.pop_back();
        // Variable kReservedVariables + i stands for item i, so one event node and two nodes of a
        // module weighing 5 give 1 + 5 + 5 = 11.
        size += weights[std::size_t(BddManager::topVariable(node) - BddManager::kReservedVariables)];
        for (const int next : {BddManager::low(node), BddManager::high(node)}) {
            // Marking nodes when pushed counts a shared node once.
            if (next > 1 && seen.insert(next).second)
                stack.push_back(next);
        }
    }
    return size;
}

std::vector<LevelItems> levelItems(const ModuleLevels &levels, const std::vector<int> &positions)
{
    const std::size_t nodes = levels.parent.size();
    const int root = levels.order.front();
    std::vector<LevelItems> of(nodes);
    std::vector<std::uint8_t> placed(nodes, 0);
    for (const int e : positions) {
        int m = levels.level[std::size_t(e)];
        of[std::size_t(m)].push_back(e);
        // A placed module has all its enclosing modules placed too, so the climb can stop there.
        // With module 7 inside module 4 under the root, the first event of 7 adds -8 to level 4
        // and -5 to the root; later ones add only themselves.
        for (; m != root && !placed[std::size_t(m)]; m = levels.parent[std::size_t(m)]) {
            placed[std::size_t(m)] = 1;
            of[std::size_t(levels.parent[std::size_t(m)])].push_back(-1 - m);
        }
    }
    return of;
}
