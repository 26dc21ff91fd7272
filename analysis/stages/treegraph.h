// The part of a document the top event reaches, as a graph of typed gates over events, simplified
// without changing the Boolean function of the top or of any gate of the document.
#pragma once

#include "faulttreedocument.h"
#include "variableorder.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

class TreeGraph
{
public:
    enum class Kind : std::uint8_t { Event, True, And, Or, Xor, Vote };
    // A node, or its negation: node index times two, plus one when negated.
    using Literal = std::int32_t;
    static Literal literal(int node, bool negated = false) { return Literal(node) * 2 + (negated ? 1 : 0); }
    static int nodeOf(Literal l) { return l / 2; }
    static bool isNegated(Literal l) { return (l & 1) != 0; }
    static Literal negation(Literal l) { return l ^ 1; }
    static constexpr Literal kTrue = 0;
    static constexpr Literal kFalse = 1;

    struct Node {
        Kind kind = Kind::True;
        // Of a vote gate: at least this many arguments.
        int threshold = 0;
        // Of an event: its position in the reached events.
        int event = -1;
        // Of a gate: sorted by literal; a vote gate may hold one literal several times.
        std::vector<Literal> args;
    };

    // What the simplification did, for the statistics.
    struct Counts {
        // Gates of the document in the cone, and gates among them equal to one read before.
        int gates = 0;
        int merged = 0;
        // Gates joined to a parent of their kind, and pairs of gates whose shared arguments were factored
        // out.
        int coalesced = 0;
        int factored = 0;
        int modules = 0;
    };

    // The cone of `top`, a gate of `document`, with events numbered as in `reached`. NOT gates become
    // negated arguments, constants are folded in, and gates with the same kind and arguments are one
    // node. Throws AnalysisError on a cycle, naming the node met again by the walk from the top
    // (children in edge order). Logs "Unsupported gate type:" once for each such gate.
    TreeGraph(const FaultTreeDocument &document, const FaultTreeNode *top, const ReachedEvents &reached);

    // Finds the modules, merges an AND (OR) gate that has one parent into that parent of the same kind
    // unless it is a module, and factors out arguments that several gates of one kind have in common;
    // then finds the modules of the result.
    void simplify();

    Literal top() const { return topLiteral; }
    // The literal with the function of document node `index`; -1 for a node outside the cone.
    Literal ofDocumentNode(int index) const { return documentLiterals[std::size_t(index)]; }
    const std::vector<Node> &nodes() const { return graph; }
    const Node &node(int index) const { return graph[std::size_t(index)]; }
    // Gates whose cone shares no event or gate with the rest of the top's cone (the top included).
    bool isModule(int node) const { return moduleFlags[std::size_t(node)] != 0; }
    const Counts &counts() const { return tally; }

private:
    // The node of `kind` over `args` after folding constants, repeated and complementary arguments and
    // single arguments, shared with an equal node made before.
    Literal make(Kind kind, int threshold, std::vector<Literal> args);
    Literal makeNode(Kind kind, int threshold, std::vector<Literal> args);
    // Renumbers the nodes reachable from the top and the document's literals so that every argument
    // comes before its gate, dropping the rest.
    void compact();
    // Makes every gate again over its arguments' new forms; with `absorbed`, an unnegated argument marked
    // there gives its arguments instead.
    void rebuild(const std::vector<std::uint8_t> *absorbed);
    void coalesce();
    void factorCommonArguments();
    void findModules();

    std::vector<Node> graph;
    std::vector<Literal> documentLiterals;
    Literal topLiteral = kFalse;
    std::vector<std::uint8_t> moduleFlags;
    // The gates made so far by a hash of their kind, threshold and arguments; only looked up, never walked.
    std::unordered_map<std::uint64_t, std::vector<int>> unique;
    Counts tally;
    // Equal gates count as merged while the document is read, not when the passes make them again.
    bool reading = true;
};

// Per node of the graph, the events below it as a bit set of `words` 64-bit words (at least one per 64
// events), node n's at n × words.
std::vector<std::uint64_t> eventSupports(const TreeGraph &graph, std::size_t words);
