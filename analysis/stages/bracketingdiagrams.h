// An interval of every gate's probability from two diagrams per gate, one implying it and one implied by
// it, each kept small by fixing its least likely paths' ends to a constant.
#pragma once

#include "bddmanager.h"
#include "boundedstage.h"
#include "treegraph.h"

#include <cstdint>
#include <utility>
#include <vector>

class BracketingDiagrams
{
public:
    struct Settings {
        // The diagram work all passes may take together, counted as the manager counts its operations'
        // own (BddManager::operationWork), the garbage collections apart.
        std::uint64_t work = std::uint64_t(1) << 25;
        // The node count past which the first pass shrinks a diagram; each further pass allows four
        // times as many, or twice as many where the work left would not take that, up to `mostNodes`.
        int firstNodes = 1 << 8;
        int mostNodes = 1 << 20;
        // Passes stop once the top's interval is at most this wide relative to its upper end.
        double targetWidth = 1e-3;
    };

    // `probabilities` per event position; `order` the event at each variable past the reserved ones
    // (first reach where it is empty), as the bounded stage numbers them.
    BracketingDiagrams(BddManager &manager, const TreeGraph &graph, std::vector<double> probabilities,
                       const std::vector<int> &order = {});

    // Runs passes from `firstNodes` up while the top's interval is wider than asked and the work allows,
    // and keeps, per node, the intersection of the passes' intervals. Returns false when not even the
    // first pass fitted in the work or the node table (then no interval is known). Throws
    // AnalysisCancelled at the manager's check points.
    bool run(const Settings &settings);

    // The interval of a literal of the graph; [0, 1] before a pass finished.
    LiteralInterval interval(TreeGraph::Literal literal) const;
    // No pass finished that shrank nothing: the intervals are the exact probabilities where this is
    // false and a pass finished.
    bool shrunk() const { return anyShrunk; }
    bool finished() const { return passes > 0; }
    // The node threshold of the last pass that finished, and the diagram work of all passes.
    int lastNodes() const { return nodesOfLast; }
    std::uint64_t work() const { return spent; }

private:
    struct Bracket;
    struct Probabilities {
        double lower = 0.0;
        double upper = 1.0;
        // Of the negation, each from its own diagram, so that both keep their relative precision.
        double negatedLower = 0.0;
        double negatedUpper = 1.0;
    };

    // One pass at `threshold`; false when it ran out of work or nodes.
    bool pass(int threshold, std::vector<Probabilities> &found, bool &shrank);
    Bracket bracketOf(int node, const std::vector<Bracket> &made, int threshold, bool &shrank);
    Bracket literalBracket(TreeGraph::Literal literal, const std::vector<Bracket> &made);
    Bracket atLeast(int threshold, const std::vector<Bracket> &args, int nodes, bool &shrank);
    Bracket exclusiveOr(const Bracket &a, const Bracket &b, int nodes, bool &shrank);
    // f itself while it has at most `nodes` nodes; else f with the ends of its least weighty nodes fixed
    // to 1 (`upward`) or 0, a function that f implies (or that implies f).
    Bdd shrink(const Bdd &f, bool upward, int nodes, bool &shrank);
    Bdd upperOf(const Bdd &f, int nodes, bool &shrank) { return shrink(f, true, nodes, shrank); }
    Bdd lowerOf(const Bdd &f, int nodes, bool &shrank) { return shrink(f, false, nodes, shrank); }
    // The probabilities of f and of its negation.
    std::pair<double, double> probabilityOf(const Bdd &f) const;
    // f's nodes below the constants, each before the nodes it leads to, the root first; `placeOf` holds
    // each one's place until `release`.
    std::vector<int> nodesOf(const Bdd &f) const;
    void release(const std::vector<int> &nodes) const;
    void forgetPlaces();
    double variableProbability(int variable) const;
    // How the function of the node being made goes with the event at `variable`: 1 where it can only
    // rise with it, -1 where it can only fall, 0 where it may do either.
    int direction(int variable) const;

    BddManager &bdd;
    const TreeGraph &graph;
    std::vector<double> probability;
    // The event at each variable past the reserved ones, and each event's variable.
    std::vector<int> eventAt;
    std::vector<int> levelOf;
    // No gate takes a negation: every diagram is monotone, each node's low child implying its high one.
    bool monotone = true;
    // Otherwise, per node, two bit sets of `words` words over the events: those its function may rise
    // with, then those it may fall with; empty where the tree is too large for them.
    std::size_t words = 0;
    std::vector<std::uint64_t> ways;
    // The node whose diagrams are being made.
    std::size_t building = 0;
    std::vector<Probabilities> kept;
    // Per node id of the package: its place in the diagram being walked, else -1.
    mutable std::vector<int> placeOf;
    bool anyShrunk = true;
    int passes = 0;
    int nodesOfLast = 0;
    std::uint64_t spent = 0;
};
