// The folds of the gates' operands and the vote's at-least, for the document's gates and the graph's.
#include "gatecombination.h"

#include <QDebug>

#include <algorithm>

namespace {

bool isPlainVariable(const Bdd &f)
{
    return f.id() > 1 && BddManager::low(f.id()) == 0 && BddManager::high(f.id()) == 1;
}

template<typename Operation>
Bdd balancedFold(const BddManager &bdd, std::vector<Bdd> level, const Bdd &identity, Operation operation)
{
    if (level.empty())
        return identity;
    while (level.size() > 1) {
        std::vector<Bdd> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
            bdd.checkpoint();
            next.push_back(operation(level[i], level[i + 1]));
        }
        if (level.size() % 2 == 1)
            next.push_back(level.back());
        level.swap(next);
    }
    return level.front();
}

// Smallest first: the two operands with the fewest nodes are combined, and the result goes back among the
// operands, until one is left; equal sizes go in argument order. Where operands that belong together were
// merged into one gate from gates of their own, this combines them before the large ones, as the gates
// did, and a wide gate of small operands costs its result's size times the logarithm of its width. It
// costs one node count per operand and result. Combining from the bottom of the variable order up
// instead lets the merged operands of a gate meet the large ones early: on one bench tree that more than
// doubled the encoding's work.
template<typename Operation>
Bdd smallestFirstFold(const BddManager &bdd, std::vector<Bdd> operands, const std::vector<int> &sizes,
                      const Bdd &identity, Operation operation)
{
    if (operands.empty())
        return identity;
    struct Entry {
        int nodes;
        std::size_t sequence;
        Bdd f;
    };
    const auto later = [](const Entry &a, const Entry &b) {
        return a.nodes != b.nodes ? a.nodes > b.nodes : a.sequence > b.sequence;
    };
    std::vector<Entry> heap;
    heap.reserve(operands.size());
    std::size_t sequence = 0;
    for (Bdd &f : operands) {
        const int nodes
            = sequence < sizes.size() && sizes[sequence] >= 0 ? sizes[sequence] : BddManager::nodeCount(f);
        heap.push_back({nodes, sequence++, std::move(f)});
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (heap.size() > 1) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Entry first = std::move(heap.back());
        heap.pop_back();
        std::pop_heap(heap.begin(), heap.end(), later);
        Entry second = std::move(heap.back());
        heap.pop_back();
        bdd.checkpoint();
        Bdd result = operation(first.f, second.f);
        if (heap.empty())
            return result;
        const int nodes = BddManager::nodeCount(result);
        heap.push_back({nodes, sequence++, std::move(result)});
        std::push_heap(heap.begin(), heap.end(), later);
    }
    return std::move(heap.front().f);
}

} // namespace

template<typename Operation>
Bdd GateCombination::fold(const std::vector<Bdd> &operands, const Bdd &identity, Operation operation,
                          bool pairPlainVariables, const std::vector<int> &sizes) const
{
    // The function, and so the diagram, is the same in any fold order; only the intermediates differ.
    // XOR of plain variables is the one wide case where pairs pay: each sequential step would rebuild the
    // whole parity below the new variable.
    if (balancedOnly
        || (pairPlainVariables && std::all_of(operands.begin(), operands.end(), isPlainVariable)))
        return balancedFold(bdd, operands, identity, operation);
    if (operands.empty())
        return identity;
    if (operands.size() == 1)
        return operands.front();
    if (operands.size() == 2)
        return operation(operands[0], operands[1]);
    return smallestFirstFold(bdd, operands, sizes, identity, operation);
}

Bdd GateCombination::combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands,
                             bool &breaksMonotonicity) const
{
    const auto conjunction = [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); };
    const auto disjunction = [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); };
    const auto exclusiveOr = [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); };
    switch (gate.kind) {
    case NodeKind::And:
        return fold(operands, bdd.one(), conjunction, false, {});
    case NodeKind::Or:
        return fold(operands, bdd.zero(), disjunction, false, {});
    case NodeKind::Not:
        breaksMonotonicity = true;
        return operands.size() == 1 ? bdd.complement(operands.front()) : bdd.zero();
    case NodeKind::Xor:
        breaksMonotonicity = true;
        return fold(operands, bdd.zero(), exclusiveOr, true, {});
    case NodeKind::Vote:
        return atLeast(operands, gate.k);
    case NodeKind::Event:
    case NodeKind::Unsupported:
        break;
    }
    qWarning() << "Unsupported gate type:" << gate.type;
    return bdd.zero();
}

Bdd GateCombination::combine(const TreeGraph::Node &node, const std::vector<Bdd> &operands,
                             const std::vector<int> &sizes) const
{
    const auto conjunction = [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); };
    const auto disjunction = [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); };
    const auto exclusiveOr = [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); };
    switch (node.kind) {
    case TreeGraph::Kind::And:
        return fold(operands, bdd.one(), conjunction, false, sizes);
    case TreeGraph::Kind::Or:
        return fold(operands, bdd.zero(), disjunction, false, sizes);
    case TreeGraph::Kind::Xor:
        return fold(operands, bdd.zero(), exclusiveOr, true, sizes);
    case TreeGraph::Kind::Vote:
        return atLeast(operands, node.threshold);
    case TreeGraph::Kind::True:
    case TreeGraph::Kind::Event:
        break;
    }
    return bdd.one();
}

Bdd GateCombination::atLeast(const std::vector<Bdd> &operands, int threshold) const
{
    const int n = int(operands.size());
    if (threshold <= 0)
        return bdd.one();
    if (n < threshold)
        return bdd.zero();
    // "At least t of operands[pos..]" for every (pos, t) the recursion can reach, from the last operand
    // back: level[t] holds the function for the current pos.
    std::vector<Bdd> level(std::size_t(threshold) + 1, bdd.zero());
    level[0] = bdd.one();
    for (int pos = n - 1; pos >= 0; --pos) {
        bdd.checkpoint();
        const int remaining = n - pos;
        const int lowest = std::max(1, threshold - pos);
        const int highest = std::min(threshold, remaining);
        // Descending t, so level[t - 1] still holds the value for pos + 1.
        for (int t = highest; t >= lowest; --t)
            level[t] = bdd.ite(operands[pos], level[t - 1], level[t]);
    }
    return level[threshold];
}
