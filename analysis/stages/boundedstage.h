// The bounded answer: the cut sets within a truncation, built gate by gate from the simplified graph
// without the top's diagram, and an interval that provably holds each gate's probability.
#pragma once

#include "analysiserror.h"
#include "bddmanager.h"
#include "treegraph.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

// The truncation: sets of at most `maxOrder` events (0: any) weighing at least `minProbability`.
struct BoundedCutOff {
    std::uint64_t maxOrder = 0;
    double minProbability = 0.0;
};

// Explicit sets of event positions, each sorted ascending, with their weights (the product of their
// events' probabilities).
struct EventSets {
    std::vector<std::uint32_t> events;
    std::vector<std::uint32_t> ends;
    std::vector<double> weights;

    std::size_t size() const { return ends.size(); }
    std::uint32_t begin(std::size_t set) const { return set == 0 ? 0 : ends[set - 1]; }
    std::uint32_t length(std::size_t set) const { return ends[set] - begin(set); }
};

// The cut sets within the cut-offs asked for could not be built within the work or the memory: the
// message says how far the build came and which options give an answer.
class BoundedOutgrownError : public OutgrownError
{
public:
    BoundedOutgrownError(std::uint64_t work, std::size_t events);
};

// Where a literal's probability lies, and the number the answer gives for it.
struct LiteralInterval {
    double lower = 0.0;
    double upper = 1.0;
    double estimate = 0.0;
};

// A truncated build ran out of its work budget: the caller keeps what an earlier, coarser one gave.
class BoundedWorkExceeded : public OutgrownError
{
public:
    BoundedWorkExceeded() : OutgrownError("Out of memory.") { }
};

class BoundedStage
{
public:
    // `probabilities` per event position of the graph. `setWork` bounds the work of each build (pairs
    // and sets looked at); `unionWork` the diagram work of the exact probability of the top's kept sets,
    // `gateUnionWork` that of each other wanted literal; `mostLiterals` the events all live families may
    // hold together.
    struct Budgets {
        std::uint64_t setWork = std::uint64_t(1) << 28;
        std::uint64_t unionWork = std::uint64_t(1) << 23;
        std::uint64_t gateUnionWork = std::uint64_t(1) << 12;
        std::size_t mostLiterals = std::size_t(1) << 26;
    };
    // `order` lists the event positions in the variable order the stage's diagrams use (first reach
    // where it is empty).
    BoundedStage(BddManager &manager, const TreeGraph &graph, std::vector<double> probabilities,
                 const Budgets &budgets, const std::vector<int> &order = {});
    ~BoundedStage();

    struct Outcome {
        // The top's interval; for a tree with NOT or XOR gates the lower bound is that of the function
        // with every negated event taken as failed, the upper one with every negated event taken as
        // occurring.
        LiteralInterval top;
        // The same from the kept sets alone, where the top's own diagram makes `top` a point: how much
        // the truncation misses.
        LiteralInterval setsTop;
        // The kept minimal cut sets of the top (of its upper relaxation where it is not monotone).
        EventSets sets;
        // Per wanted literal, in the order asked for.
        std::vector<LiteralInterval> wanted;
        // Nothing was dropped and nothing relaxed: the kept sets are the whole family, the interval a
        // point (up to rounding).
        bool whole = false;
        std::uint64_t work = 0;
    };

    // Builds the diagram of every gate that fits within `work`, bottom-up, for its exact probability: a
    // gate's kept sets then miss at most that less theirs. Once per stage, before the runs.
    void encodeGates(std::uint64_t work);
    // Whether the runs from now on drop the sets that cannot make a set of the top within the cut-offs
    // as they are made (fewer sets, but what they drop below shared gates widens the interval more).
    void setContext(bool on) { context = on; }
    // The weight of one cut set of the top of a monotone tree, picked greedily (an OR's heaviest
    // argument, an AND's all, a vote gate's heaviest k): a lower bound of its probability at any scale.
    // 0 for a tree with NOT or XOR gates.
    double greedyLower() const;
    // The set work each run may take from now on.
    void setSetWork(std::uint64_t work) { budgets.setWork = work; }
    // The set work of the last run, also of one that ended with an exception.
    std::uint64_t lastRunWork() const { return runWork; }
    // The most events the families of the last run held at once.
    std::size_t lastRunEvents() const { return runEvents; }

    // One truncated build at `cutOff`. Throws BoundedWorkExceeded when the set work passes its budget,
    // FamilyOverflow ("Out of memory.") when the families outgrow `mostLiterals`, and AnalysisCancelled at
    // the manager's check points.
    Outcome run(const BoundedCutOff &cutOff, const std::vector<TreeGraph::Literal> &wanted);

private:
    struct Value;
    enum class Relaxation : std::uint8_t { Upper, Lower };
    struct Pass;

    void runPass(Pass &pass);
    std::unique_ptr<Value> valueOf(Pass &pass, int node, bool negated);
    std::unique_ptr<Value> eventValue(Pass &pass, int event) const;
    std::unique_ptr<Value> constant(bool truth) const;
    std::unique_ptr<Value> disjunction(Pass &pass, std::vector<std::unique_ptr<Value>> operands);
    std::unique_ptr<Value> conjunction(Pass &pass, std::vector<std::unique_ptr<Value>> operands);
    std::unique_ptr<Value> either(Pass &pass, std::unique_ptr<Value> a, std::unique_ptr<Value> b);
    std::unique_ptr<Value> both(Pass &pass, const Value &a, const Value &b);
    // Puts into v the sets of a that hold a set of b and those of b that hold one of a, marking them.
    void absorbedSets(Pass &pass, const Value &a, const Value &b, std::vector<std::uint8_t> &inA,
                      std::vector<std::uint8_t> &inB, Value &v);
    // Bounds what a and b together hold beyond the products of their kept sets.
    double beyondKept(const Value &a, const Value &b, bool disjoint) const;
    std::unique_ptr<Value> copy(const Value &v) const;
    std::unique_ptr<Value> atLeast(Pass &pass, int threshold, const std::vector<const Value *> &args);
    // Drops the sets of a node's value that cannot make a set of the top within the cut-offs.
    void dropOutOfContext(Pass &pass, Value &v);
    // Drops sets that include another (and repeated sets).
    void minimise(Pass &pass, EventSets &sets);
    // The probability of the union of `sets`, from their diagram built heaviest first within `work`; the
    // union of the sets it came to when the work runs out (`complete` false), which is never more.
    double unionProbability(const EventSets &sets, std::uint64_t work, bool &complete);
    // Counts work of the pass and of the run; throws BoundedWorkExceeded past the run's budget.
    void spend(Pass &pass, std::uint64_t amount);
    double probabilityOf(const Bdd &f) const;
    // An upper bound of node n's probability, with the events in `occurring` taken as occurring (none
    // for null); `memo` holds the nodes that meet them.
    double upperGiven(int n, const std::vector<std::uint64_t> *occurring,
                      std::unordered_map<int, double> *memo) const;
    // An upper bound of v's probability given that the events in `occurring` occur.
    double conditionalUpper(const Value &v, const std::vector<std::uint64_t> &occurring) const;
    // A lower bound of the size of node n's minimal cut sets, the events in `occurring` (none for null)
    // not counted; `memo` as for upperGiven.
    std::uint64_t fewestGiven(int n, const std::vector<std::uint64_t> *occurring,
                              std::unordered_map<int, std::uint64_t> *memo) const;
    // Fills contextWeight and contextOrder from the top down.
    void computeContexts();

    BddManager &bdd;
    const TreeGraph &graph;
    std::vector<double> probability;
    Budgets budgets;
    std::size_t words = 0;
    // The event at each variable (past the reserved ones), and each event's variable.
    std::vector<int> eventAt;
    std::vector<int> levelOf;
    // Per graph node: the events below it, as a bit set of `words` words.
    std::vector<std::uint64_t> supports;
    bool monotone = true;
    bool context = false;
    std::uint64_t runWork = 0;
    std::size_t runEvents = 0;
    // Per graph node of a monotone graph: upperGiven with no event taken as occurring.
    std::vector<double> plainUpper;
    // Per graph node of a monotone graph: fewestGiven with no event taken as occurring.
    std::vector<std::uint64_t> plainFewest;
    // Per graph node of a monotone graph, for every minimal cut set T of the top and every minimal cut
    // set s of the node that T is built from: w(T) <= w(s) contextWeight, |T| >= |s| + contextOrder. A set
    // whose bound misses the cut-off can make no set of the top within it.
    std::vector<double> contextWeight;
    std::vector<std::uint64_t> contextOrder;
    // Per graph node: its probability where encodeGates built its diagram, else -1.
    std::vector<double> exactProbability;
};
