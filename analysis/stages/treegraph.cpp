// Building the simplified graph of the top event: hashing, constant folding, coalescing, factoring, modules.
#include "treegraph.h"

#include "analysiserror.h"
#include "depthfirst.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <stdexcept>

namespace {

enum VisitState : std::uint8_t { kUnvisited, kOnStack, kDone };

// Factoring looks at most this many pairs of gates per pass, and makes at most this many passes: it is
// worth a little time, never much.
constexpr std::size_t kMostFactoringPairs = std::size_t(1) << 22;
constexpr int kFactoringPasses = 4;

std::uint64_t hashOf(TreeGraph::Kind kind, int threshold, const std::vector<TreeGraph::Literal> &args)
{
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (std::uint64_t(kind) << 32) ^ std::uint32_t(threshold);
    for (const TreeGraph::Literal a : args) {
        h ^= std::uint64_t(std::uint32_t(a)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdull;
    }
    return h;
}

} // namespace

TreeGraph::TreeGraph(const FaultTreeDocument &document, const FaultTreeNode *top,
                     const ReachedEvents &reached)
{
    graph.push_back(Node {Kind::True, 0, -1, {}});
    QHash<QString, int> eventOf;
    for (std::size_t e = 0; e < reached.firstReach.size(); ++e) {
        eventOf.insert(reached.firstReach[e]->serial, int(e));
        graph.push_back(Node {Kind::Event, 0, int(e), {}});
    }
    const std::size_t documentNodes = document.inIdOrder().size();
    documentLiterals.assign(documentNodes, -1);
    auto eventLiteral = [&](const FaultTreeNode &event) { return literal(1 + eventOf.value(event.serial)); };
    if (top->isEvent()) {
        topLiteral = eventLiteral(*top);
        documentLiterals[std::size_t(top->index)] = topLiteral;
        reading = false;
        compact();
        findModules();
        return;
    }

    // Children in edge order, as the document's own encoding walks: the same cycle is found at the same
    // node. The arguments of each gate on the walk's stack, the innermost last.
    std::vector<std::uint8_t> state(documentNodes, kUnvisited);
    std::vector<std::vector<Literal>> arguments(1);
    const auto enter = [&](const FaultTreeNode *, const FaultTreeNode *child) {
        std::vector<Literal> &into = arguments.back();
        if (child->isEvent()) {
            const Literal event = eventLiteral(*child);
            documentLiterals[std::size_t(child->index)] = event;
            into.push_back(event);
        } else if (state[std::size_t(child->index)] == kDone) {
            into.push_back(documentLiterals[std::size_t(child->index)]);
        } else if (state[std::size_t(child->index)] == kOnStack) {
            throw AnalysisError(
                QStringLiteral("Fault tree contains a cycle at node %1.").arg(child->id).toStdString());
        } else {
            state[std::size_t(child->index)] = kOnStack;
            arguments.emplace_back();
            return true;
        }
        return false;
    };
    const auto leave = [&](const FaultTreeNode *node) {
        const FaultTreeNode &gate = *node;
        std::vector<Literal> args = std::move(arguments.back());
        arguments.pop_back();
        Literal result = kFalse;
        switch (gate.kind) {
        case NodeKind::And:
            result = make(Kind::And, 0, std::move(args));
            break;
        case NodeKind::Or:
            result = make(Kind::Or, 0, std::move(args));
            break;
        case NodeKind::Not:
            result = args.size() == 1 ? negation(args.front()) : kFalse;
            break;
        case NodeKind::Xor:
            result = make(Kind::Xor, 0, std::move(args));
            break;
        case NodeKind::Vote:
            result = make(Kind::Vote, gate.k, std::move(args));
            break;
        case NodeKind::Event:
        case NodeKind::Unsupported:
            qWarning() << "Unsupported gate type:" << gate.type;
            break;
        }
        ++tally.gates;
        documentLiterals[std::size_t(gate.index)] = result;
        state[std::size_t(gate.index)] = kDone;
        if (!arguments.empty())
            arguments.back().push_back(result);
    };
    state[std::size_t(top->index)] = kOnStack;
    walkDocument(top, enter, leave);
    topLiteral = documentLiterals[std::size_t(top->index)];
    reading = false;
    compact();
}

TreeGraph::Literal TreeGraph::make(Kind kind, int threshold, std::vector<Literal> args)
{
    switch (kind) {
    case Kind::And:
    case Kind::Or: {
        // For AND true is the unit and false absorbs; for OR the other way round.
        const Literal unit = kind == Kind::And ? kTrue : kFalse;
        const Literal absorbing = negation(unit);
        std::vector<Literal> kept;
        kept.reserve(args.size());
        for (const Literal a : args) {
            if (a == absorbing)
                return absorbing;
            if (a != unit)
                kept.push_back(a);
        }
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        // A literal and its negation sit next to each other.
        for (std::size_t i = 1; i < kept.size(); ++i) {
            if (kept[i] == negation(kept[i - 1]))
                return absorbing;
        }
        if (kept.empty())
            return unit;
        if (kept.size() == 1)
            return kept.front();
        return makeNode(kind, 0, std::move(kept));
    }
    case Kind::Xor: {
        bool negated = false;
        std::vector<Literal> kept;
        kept.reserve(args.size());
        for (Literal a : args) {
            if (nodeOf(a) == 0) {
                negated ^= a == kTrue;
                continue;
            }
            if (isNegated(a)) {
                negated = !negated;
                a = negation(a);
            }
            kept.push_back(a);
        }
        std::sort(kept.begin(), kept.end());
        // Pairs cancel.
        std::vector<Literal> odd;
        for (std::size_t i = 0; i < kept.size();) {
            std::size_t j = i;
            while (j < kept.size() && kept[j] == kept[i])
                ++j;
            if ((j - i) % 2 == 1)
                odd.push_back(kept[i]);
            i = j;
        }
        Literal result = kFalse;
        if (odd.size() == 1)
            result = odd.front();
        else if (odd.size() > 1)
            result = makeNode(Kind::Xor, 0, std::move(odd));
        return negated ? negation(result) : result;
    }
    case Kind::Vote: {
        if (threshold <= 0)
            return kTrue;
        std::vector<Literal> kept;
        kept.reserve(args.size());
        for (const Literal a : args) {
            if (a == kTrue)
                --threshold;
            else if (a != kFalse)
                kept.push_back(a);
        }
        if (threshold <= 0)
            return kTrue;
        if (kept.size() < std::size_t(threshold))
            return kFalse;
        if (threshold == 1)
            return make(Kind::Or, 0, std::move(kept));
        if (kept.size() == std::size_t(threshold))
            return make(Kind::And, 0, std::move(kept));
        std::sort(kept.begin(), kept.end());
        return makeNode(Kind::Vote, threshold, std::move(kept));
    }
    case Kind::Event:
    case Kind::True:
        break;
    }
    return kFalse;
}

TreeGraph::Literal TreeGraph::makeNode(Kind kind, int threshold, std::vector<Literal> args)
{
    std::vector<int> &bucket = unique[hashOf(kind, threshold, args)];
    for (const int n : bucket) {
        const Node &other = graph[std::size_t(n)];
        if (other.kind == kind && other.threshold == threshold && other.args == args) {
            if (reading)
                ++tally.merged;
            return literal(n);
        }
    }
    bucket.push_back(int(graph.size()));
    graph.push_back(Node {kind, threshold, -1, std::move(args)});
    return literal(int(graph.size()) - 1);
}

void TreeGraph::compact()
{
    // Post-order from the top and from every document node, each argument before its gate; the
    // constant and the events keep their places.
    const std::size_t events = std::size_t(
        std::count_if(graph.begin(), graph.end(), [](const Node &n) { return n.kind == Kind::Event; }));
    std::vector<int> newIndex(graph.size(), -1);
    std::vector<Node> kept;
    kept.reserve(graph.size());
    for (std::size_t n = 0; n <= events; ++n) {
        newIndex[n] = int(n);
        kept.push_back(graph[n]);
    }
    auto remap = [&](Literal l) { return literal(newIndex[std::size_t(nodeOf(l))], isNegated(l)); };
    std::vector<std::uint8_t> state(graph.size(), kUnvisited);
    auto place = [&](Literal root) {
        if (root < 0 || newIndex[std::size_t(nodeOf(root))] >= 0)
            return;
        state[std::size_t(nodeOf(root))] = kOnStack;
        const auto enter = [&](int, int child) {
            if (newIndex[std::size_t(child)] >= 0 || state[std::size_t(child)] != kUnvisited)
                return false;
            state[std::size_t(child)] = kOnStack;
            return true;
        };
        const auto leave = [&](int n) {
            Node moved = graph[std::size_t(n)];
            for (Literal &a : moved.args)
                a = remap(a);
            newIndex[std::size_t(n)] = int(kept.size());
            kept.push_back(std::move(moved));
        };
        walkGraph(graph, nodeOf(root), enter, leave);
    };
    place(topLiteral);
    for (const Literal l : documentLiterals)
        place(l);
    topLiteral = remap(topLiteral);
    for (Literal &l : documentLiterals) {
        if (l >= 0)
            l = remap(l);
    }
    graph.swap(kept);
    // Equal gates stay equal under the renumbering, which keeps the order of arguments; the table is
    // rebuilt for the new numbers.
    unique.clear();
    for (std::size_t n = events + 1; n < graph.size(); ++n) {
        std::sort(graph[n].args.begin(), graph[n].args.end());
        unique[hashOf(graph[n].kind, graph[n].threshold, graph[n].args)].push_back(int(n));
    }
}

void TreeGraph::simplify()
{
    findModules();
    coalesce();
    factorCommonArguments();
    findModules();
}

void TreeGraph::rebuild(const std::vector<std::uint8_t> *absorbed)
{
    // In node order, each argument before its gate, so every gate is made over its arguments' new
    // literals; make() then folds what became constant and merges what became equal.
    const std::size_t before = graph.size();
    std::vector<Literal> newLiteral(before);
    auto mapped = [&](Literal l) {
        return isNegated(l) ? negation(newLiteral[std::size_t(nodeOf(l))])
                            : newLiteral[std::size_t(nodeOf(l))];
    };
    auto joins = [&](Literal a) { return absorbed && !isNegated(a) && (*absorbed)[std::size_t(nodeOf(a))]; };
    std::vector<Literal> pending;
    for (std::size_t n = 0; n < before; ++n) {
        const Node node = graph[n];
        if (node.kind == Kind::True || node.kind == Kind::Event) {
            newLiteral[n] = literal(int(n));
            continue;
        }
        std::vector<Literal> args;
        args.reserve(node.args.size());
        // A gate that joins its parent gives its own arguments, theirs in turn where they join too; each
        // joins one parent only, so every argument is copied once.
        const bool gathers = !joins(literal(int(n))) && (node.kind == Kind::And || node.kind == Kind::Or);
        pending.assign(node.args.rbegin(), node.args.rend());
        while (!pending.empty()) {
            const Literal a = pending.back();
            pending.pop_back();
            if (gathers && joins(a) && graph[std::size_t(nodeOf(a))].kind == node.kind) {
                const std::vector<Literal> &inner = graph[std::size_t(nodeOf(a))].args;
                pending.insert(pending.end(), inner.rbegin(), inner.rend());
                ++tally.coalesced;
            } else {
                args.push_back(mapped(a));
            }
        }
        newLiteral[n] = make(node.kind, node.threshold, std::move(args));
    }
    topLiteral = mapped(topLiteral);
    for (Literal &l : documentLiterals) {
        if (l >= 0)
            l = mapped(l);
    }
    compact();
}

void TreeGraph::coalesce()
{
    // An AND (OR) gate with one parent in the top's cone, an AND (OR) gate that takes it unnegated, joins
    // that parent: the top's diagram does not need its own (a gate of the document still gets one for its
    // probability, from the node it keeps), and the parent's operands are combined across the gates they
    // came from. A module stays a gate of its own: its operands share nothing with the parent's others,
    // and joining them would only mix independent parts in the combination (on one bench tree, whose
    // top is a deep tree of OR gates over subsystems, that cost a third more work). A gate outside the
    // cone may take the gate that joins as well: it joins those of its own kind too, which changes no
    // function.
    std::vector<int> parents(graph.size(), 0);
    std::vector<std::uint8_t> joinable(graph.size(), 0);
    std::vector<std::uint8_t> seen(graph.size(), 0);
    std::vector<int> stack {nodeOf(topLiteral)};
    seen[std::size_t(nodeOf(topLiteral))] = 1;
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        const Node &node = graph[std::size_t(n)];
        for (const Literal a : node.args) {
            const std::size_t c = std::size_t(nodeOf(a));
            ++parents[c];
            joinable[c] = !isNegated(a) && graph[c].kind == node.kind
                && (node.kind == Kind::And || node.kind == Kind::Or);
            if (!seen[c]) {
                seen[c] = 1;
                stack.push_back(int(c));
            }
        }
    }
    std::vector<std::uint8_t> absorbed(graph.size(), 0);
    for (std::size_t n = 0; n < graph.size(); ++n)
        absorbed[n] = parents[n] == 1 && joinable[n] && !moduleFlags[n];
    rebuild(&absorbed);
}

void TreeGraph::factorCommonArguments()
{
    // Gates of one kind that share two or more arguments: the shared ones become one gate of that kind,
    // an argument of both, so their diagram is built once. Pairs are taken greedily in node order, the
    // partner with the most shared arguments first, each gate in at most one pair per pass.
    for (int pass = 0; pass < kFactoringPasses; ++pass) {
        const std::size_t count = graph.size();
        std::vector<std::vector<int>> gatesWith(count * 2);
        for (std::size_t n = 0; n < count; ++n) {
            const Node &node = graph[n];
            if ((node.kind == Kind::And || node.kind == Kind::Or) && node.args.size() > 2) {
                for (const Literal a : node.args)
                    gatesWith[std::size_t(a)].push_back(int(n));
            }
        }
        std::vector<std::uint8_t> taken(count, 0);
        std::vector<int> common(count, 0);
        std::vector<int> touched;
        std::size_t pairs = 0;
        bool changed = false;
        for (std::size_t g = 0; g < count && pairs < kMostFactoringPairs; ++g) {
            if (taken[g] || (graph[g].kind != Kind::And && graph[g].kind != Kind::Or)
                || graph[g].args.size() <= 2)
                continue;
            const Kind kind = graph[g].kind;
            for (const Literal a : graph[g].args) {
                for (const int other : gatesWith[std::size_t(a)]) {
                    if (std::size_t(other) <= g || taken[std::size_t(other)]
                        || graph[std::size_t(other)].kind != kind)
                        continue;
                    if (common[std::size_t(other)]++ == 0)
                        touched.push_back(other);
                    ++pairs;
                }
            }
            int partner = -1;
            for (const int other : touched) {
                const int shared = common[std::size_t(other)];
                if (shared >= 2
                    && (partner < 0 || shared > common[std::size_t(partner)]
                        || (shared == common[std::size_t(partner)] && other < partner)))
                    partner = other;
            }
            for (const int other : touched)
                common[std::size_t(other)] = 0;
            touched.clear();
            if (partner < 0)
                continue;
            const std::vector<Literal> a = graph[g].args;
            const std::vector<Literal> b = graph[std::size_t(partner)].args;
            std::vector<Literal> shared;
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
            // A gate whose arguments all are shared is the common part already.
            if (shared.size() == a.size() || shared.size() == b.size())
                continue;
            const Literal part = make(kind, 0, shared);
            for (const int gate : {int(g), partner}) {
                std::vector<Literal> rest {part};
                const std::vector<Literal> &args = gate == int(g) ? a : b;
                std::set_difference(args.begin(), args.end(), shared.begin(), shared.end(),
                                    std::back_inserter(rest));
                std::sort(rest.begin(), rest.end());
                // In place: the part comes after both in the node order until compact() sorts it in.
                graph[std::size_t(gate)].args = std::move(rest);
            }
            taken[g] = taken[std::size_t(partner)] = 1;
            ++tally.factored;
            changed = true;
        }
        if (!changed)
            break;
        compact();
        rebuild(nullptr);
    }
}

void TreeGraph::findModules()
{
    // One depth-first walk from the top stamps each node when it is first reached, each gate again when
    // its arguments are done, and each node every time it is reached again. A gate whose descendants
    // are all reached only between its own two stamps shares nothing with the rest.
    const std::size_t count = graph.size();
    moduleFlags.assign(count, 0);
    // The figure is the graph's as it stands: a later search replaces an earlier one's.
    tally.modules = 0;
    const int root = nodeOf(topLiteral);
    if (graph[std::size_t(root)].args.empty())
        return;
    std::vector<std::int64_t> first(count, -1), second(count, -1), last(count, -1);
    std::int64_t clock = 0;
    first[std::size_t(root)] = last[std::size_t(root)] = ++clock;
    const auto enter = [&](int, int child) {
        ++clock;
        if (first[std::size_t(child)] >= 0) {
            last[std::size_t(child)] = clock;
            return false;
        }
        first[std::size_t(child)] = last[std::size_t(child)] = clock;
        return !graph[std::size_t(child)].args.empty();
    };
    walkGraph(graph, root, enter, [&](int n) { second[std::size_t(n)] = ++clock; });
    // Bottom up (arguments come first in the node order): the earliest first stamp and the latest last
    // stamp below each gate.
    std::vector<std::int64_t> lowest(count, 0), highest(count, 0);
    for (std::size_t n = 0; n < count; ++n) {
        if (first[n] < 0 || graph[n].args.empty())
            continue;
        std::int64_t low = INT64_MAX, high = -1;
        for (const Literal a : graph[n].args) {
            const std::size_t c = std::size_t(nodeOf(a));
            low = std::min(low, first[c]);
            high = std::max(high, last[c]);
            if (!graph[c].args.empty()) {
                low = std::min(low, lowest[c]);
                high = std::max(high, highest[c]);
            }
        }
        lowest[n] = low;
        highest[n] = high;
        if (low > first[n] && high < second[n]) {
            moduleFlags[n] = 1;
            ++tally.modules;
        }
    }
}

std::vector<std::uint64_t> eventSupports(const TreeGraph &graph, std::size_t words)
{
    const std::size_t nodes = graph.nodes().size();
    std::vector<std::uint64_t> supports(nodes * words, 0);
    for (std::size_t n = 0; n < nodes; ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        std::uint64_t *bits = supports.data() + n * words;
        if (node.kind == TreeGraph::Kind::Event)
            bits[std::size_t(node.event) / 64] |= std::uint64_t(1) << (node.event % 64);
        // Arguments come before their gates.
        for (const TreeGraph::Literal arg : node.args) {
            const std::uint64_t *child = supports.data() + std::size_t(TreeGraph::nodeOf(arg)) * words;
            for (std::size_t w = 0; w < words; ++w)
                bits[w] |= child[w];
        }
    }
    return supports;
}
