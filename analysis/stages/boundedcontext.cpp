// The bounded stage's bounds known before any build: probabilities and sizes of the nodes' cut sets with
// some events taken as occurring, each node's context in the top, and the greedy lower bound.
#include "boundedstage.h"

#include "boundedvalue.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

std::uint64_t BoundedStage::fewestGiven(int n, const std::vector<std::uint64_t> *occurring,
                                        std::unordered_map<int, std::uint64_t> *memo) const
{
    const TreeGraph::Node &node = graph.node(n);
    const std::uint64_t *bits = supports.data() + std::size_t(n) * words;
    if (occurring) {
        if (!overlap(bits, occurring->data(), words))
            return plainFewest[std::size_t(n)];
        const auto found = memo->find(n);
        if (found != memo->end())
            return found->second;
    }
    std::vector<std::uint64_t> sizes;
    bool apart = true;
    std::vector<std::uint64_t> seen(words, 0);
    for (const TreeGraph::Literal l : node.args) {
        const int c = TreeGraph::nodeOf(l);
        const std::uint64_t *child = supports.data() + std::size_t(c) * words;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t free = occurring ? child[w] & ~(*occurring)[w] : child[w];
            if (seen[w] & free)
                apart = false;
            seen[w] |= free;
        }
        sizes.push_back(occurring ? fewestGiven(c, occurring, memo) : plainFewest[std::size_t(c)]);
    }
    std::sort(sizes.begin(), sizes.end());
    std::uint64_t fewest = 0;
    switch (node.kind) {
    case TreeGraph::Kind::True:
    case TreeGraph::Kind::Xor:
        break;
    case TreeGraph::Kind::Event:
        fewest = occurring && holds(*occurring, std::uint32_t(node.event)) ? 0 : 1;
        break;
    case TreeGraph::Kind::Or:
        fewest = sizes.empty() ? 0 : sizes.front();
        break;
    case TreeGraph::Kind::And:
    case TreeGraph::Kind::Vote: {
        // A set holds sets of `needed` arguments: where they share no free event, the sizes add up;
        // else the set is at least as large as the largest of them, at least the needed-th smallest.
        const std::size_t needed
            = node.kind == TreeGraph::Kind::And ? sizes.size() : std::size_t(std::max(0, node.threshold));
        if (needed == 0 || needed > sizes.size())
            break;
        fewest = apart
            ? std::accumulate(sizes.begin(), sizes.begin() + std::ptrdiff_t(needed), std::uint64_t(0))
            : sizes[needed - 1];
        break;
    }
    }
    if (occurring)
        memo->emplace(n, fewest);
    return fewest;
}

double BoundedStage::greedyLower() const
{
    if (!monotone || graph.top() < 0 || TreeGraph::isNegated(graph.top()))
        return 0.0;
    const std::size_t nodes = graph.nodes().size();
    // Per node: whether it has a set (a vote gate of more than its arguments, say, has none), its
    // events, and their weight.
    std::vector<std::uint8_t> has(nodes, 0);
    std::vector<std::uint64_t> chosen(nodes * words, 0);
    std::vector<double> weight(nodes, 0.0);
    for (std::size_t n = 0; n < nodes; ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        std::uint64_t *bits = chosen.data() + n * words;
        std::vector<std::size_t> args;
        for (const TreeGraph::Literal l : node.args)
            if (has[std::size_t(TreeGraph::nodeOf(l))])
                args.push_back(std::size_t(TreeGraph::nodeOf(l)));
        std::stable_sort(args.begin(), args.end(),
                         [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
        std::size_t take = 0;
        switch (node.kind) {
        case TreeGraph::Kind::True:
            has[n] = 1;
            weight[n] = 1.0;
            continue;
        case TreeGraph::Kind::Event:
            bits[std::size_t(node.event) / 64] |= std::uint64_t(1) << (node.event % 64);
            has[n] = 1;
            weight[n] = probability[std::size_t(node.event)];
            continue;
        case TreeGraph::Kind::Or:
            take = 1;
            break;
        case TreeGraph::Kind::And:
            take = node.args.size();
            break;
        case TreeGraph::Kind::Vote:
            take = std::size_t(std::max(0, node.threshold));
            break;
        case TreeGraph::Kind::Xor:
            continue;
        }
        if (take > args.size())
            continue;
        // The union of cut sets of the arguments taken is a cut set of the gate.
        for (std::size_t i = 0; i < take; ++i)
            for (std::size_t w = 0; w < words; ++w)
                bits[w] |= chosen[args[i] * words + w];
        has[n] = 1;
        weight[n] = 1.0;
        for (std::size_t e = 0; e < probability.size(); ++e)
            if ((bits[e / 64] >> (e % 64)) & 1u)
                weight[n] *= probability[e];
    }
    return weight[std::size_t(TreeGraph::nodeOf(graph.top()))];
}

void BoundedStage::computeContexts()
{
    const std::size_t nodes = graph.nodes().size();
    contextWeight.assign(nodes, 0.0);
    contextOrder.assign(nodes, std::numeric_limits<std::uint64_t>::max());
    if (graph.top() < 0 || TreeGraph::isNegated(graph.top()))
        return;
    contextWeight[std::size_t(TreeGraph::nodeOf(graph.top()))] = 1.0;
    contextOrder[std::size_t(TreeGraph::nodeOf(graph.top()))] = 0;
    // Gates come after their arguments: from the last node down, every parent is done before its
    // arguments.
    for (std::size_t p = nodes; p-- > 0;) {
        if (contextOrder[p] == std::numeric_limits<std::uint64_t>::max())
            continue;
        const TreeGraph::Node &node = graph.node(int(p));
        if (node.kind == TreeGraph::Kind::Event || node.kind == TreeGraph::Kind::True)
            continue;
        const std::size_t needed = node.kind == TreeGraph::Kind::And ? node.args.size()
            : node.kind == TreeGraph::Kind::Vote ? std::size_t(std::max(1, node.threshold))
                                                 : 1;
        for (std::size_t i = 0; i < node.args.size(); ++i) {
            const auto g = std::size_t(TreeGraph::nodeOf(node.args[i]));
            // A set of p built from s holds sets of needed - 1 other arguments; each weighs, outside
            // g's events (those s may already hold), at most that argument's probability with g's events
            // occurring, and holds at least so many events outside them.
            std::vector<std::uint64_t> own(supports.begin() + std::ptrdiff_t(g * words),
                                           supports.begin() + std::ptrdiff_t((g + 1) * words));
            std::unordered_map<int, double> upperMemo;
            std::unordered_map<int, std::uint64_t> fewestMemo;
            std::vector<double> weights;
            std::vector<std::uint64_t> sizes;
            std::vector<std::uint64_t> seen(words, 0);
            bool apart = true;
            for (std::size_t j = 0; j < node.args.size(); ++j) {
                if (j == i)
                    continue;
                const int b = TreeGraph::nodeOf(node.args[j]);
                const std::uint64_t *bits = supports.data() + std::size_t(b) * words;
                for (std::size_t w = 0; w < words; ++w) {
                    const std::uint64_t free = bits[w] & ~own[w];
                    if (seen[w] & free)
                        apart = false;
                    seen[w] |= free;
                }
                weights.push_back(upperGiven(b, &own, &upperMemo));
                sizes.push_back(fewestGiven(b, &own, &fewestMemo));
            }
            const std::size_t others = std::min(needed - 1, weights.size());
            std::sort(weights.begin(), weights.end(), std::greater<>());
            std::sort(sizes.begin(), sizes.end());
            double factor = 1.0;
            std::uint64_t more = 0;
            if (others > 0) {
                // Apart, the others' parts are disjoint: weights multiply and sizes add (the heaviest
                // and the smallest taken). Else the set holds one of them at least.
                if (apart) {
                    for (std::size_t k = 0; k < others; ++k) {
                        factor *= weights[k];
                        more += sizes[k];
                    }
                } else {
                    factor = weights.front();
                    more = sizes.front();
                }
            }
            contextWeight[g] = std::max(contextWeight[g], contextWeight[p] * factor);
            contextOrder[g] = std::min(contextOrder[g], contextOrder[p] + more);
        }
    }
}

double BoundedStage::upperGiven(int n, const std::vector<std::uint64_t> *occurring,
                                std::unordered_map<int, double> *memo) const
{
    const TreeGraph::Node &node = graph.node(n);
    const std::uint64_t *bits = supports.data() + std::size_t(n) * words;
    if (occurring) {
        if (!overlap(bits, occurring->data(), words))
            return plainUpper[std::size_t(n)];
        const auto found = memo->find(n);
        if (found != memo->end())
            return found->second;
    }
    const auto of = [&](TreeGraph::Literal l) {
        return occurring ? upperGiven(TreeGraph::nodeOf(l), occurring, memo)
                         : plainUpper[std::size_t(TreeGraph::nodeOf(l))];
    };
    double u = 1.0;
    switch (node.kind) {
    case TreeGraph::Kind::True:
        u = 1.0;
        break;
    case TreeGraph::Kind::Event:
        u = occurring ? 1.0 : probability[std::size_t(node.event)];
        break;
    case TreeGraph::Kind::Or: {
        // The complements of monotone events are positively associated: P(none) >= prod P(not each).
        double none = 1.0;
        for (const TreeGraph::Literal l : node.args)
            none *= 1.0 - of(l);
        u = 1.0 - none;
        break;
    }
    case TreeGraph::Kind::And: {
        // A product where the arguments share no event, else the least of them.
        bool apart = true;
        std::vector<std::uint64_t> seen(words, 0);
        double product = 1.0, least = 1.0;
        for (const TreeGraph::Literal l : node.args) {
            const std::uint64_t *child = supports.data() + std::size_t(TreeGraph::nodeOf(l)) * words;
            if (overlap(seen.data(), child, words))
                apart = false;
            for (std::size_t w = 0; w < words; ++w)
                seen[w] |= child[w];
            const double c = of(l);
            product *= c;
            least = std::min(least, c);
        }
        u = apart ? product : least;
        break;
    }
    case TreeGraph::Kind::Vote: {
        // Markov: at least k occur with at most the expected count over k.
        double expected = 0.0;
        for (const TreeGraph::Literal l : node.args)
            expected += of(l);
        u = std::min(1.0, expected / std::max(1, node.threshold));
        break;
    }
    case TreeGraph::Kind::Xor:
        u = 1.0;
        break;
    }
    u = std::min(1.0, u);
    if (occurring)
        memo->emplace(n, u);
    return u;
}

double BoundedStage::conditionalUpper(const Value &v, const std::vector<std::uint64_t> &occurring) const
{
    if (!monotone)
        return 1.0;
    std::unordered_map<int, double> memo;
    double u = 1.0;
    for (const int n : v.conjuncts)
        u = std::min(u, upperGiven(n, &occurring, &memo));
    return u;
}
