// Chooses a variable order for the simplified graph, module level by level, from several candidate orders
// that share budgets of counted work.
#pragma once

#include "bddmanager.h"
#include "encodingattempt.h"
#include "graphencoding.h"
#include "levelcomposition.h"
#include "modulelevels.h"
#include "treegraph.h"
#include "variableorder.h"

#include <cstdint>
#include <functional>
#include <vector>

// A variable order an encoding may take, with its positions into the reached events in variable order.
struct Candidate {
    VariableOrder order;
    std::vector<int> positions;
};

// No static order suits every tree, and an order that does not suit one can take minutes where another
// takes milliseconds. So every order gets the same budget of work, doubled each round until one finishes,
// and the smallest diagram of that round is taken: the work spent stays within a small factor of the best
// order's own. An order resumes each round from the gates it finished before. The package starts afresh
// and the budget counts work, never time, so the same tree takes the same order on every run.
//
// A module shares no event with the rest of the tree, so its events can sit together, in the order that
// suits the module best, whatever order suits the rest. So the order is chosen level by level from the
// innermost modules out, and at each level the modules below stand for one variable each: every gate is
// encoded once per order, not once for each module around it.
class OrderPortfolio
{
public:
    // `graph`'s top is a gate, and there are two candidates or more. `restartPackage` starts the package
    // afresh, dropping every diagram its caller holds; `firstRoundWork` and `mostWork` are 0 for the
    // defaults.
    OrderPortfolio(BddManager &bdd, const TreeGraph &graph, const std::vector<Candidate> &candidates,
                   std::size_t events, std::uint64_t firstRoundWork, std::uint64_t mostWork,
                   std::function<void()> restartPackage);

    // Chooses the order of every level, innermost first, until the work runs out. The attempts at the
    // top's level go to `attempts`, after one record of the modules' own choices (named "modules") where
    // the top holds a module. Throws PackageError (TooManyNodes) where every order of a level outgrew the
    // node table alone.
    void choose(std::vector<EncodingAttempt> &attempts);
    // Whether the work ran out before every level had chosen.
    bool exhausted() const { return ranOut; }
    // The order the levels chose, each level that did not choose taking the first candidate's.
    Candidate chosen() const;
    // Where the top's level holds no module, the winner's memo holds the full diagram: it is moved into
    // `memo` and its attempt marked taken. False otherwise.
    bool takeFullDiagram(GraphMemo &memo);
    // Drops the levels' memos, and the levels' diagrams unless they can still make the full ones.
    void release();
    // The levels' diagrams, for composeLevels(); null where they were lost to a fresh package or released.
    LevelDiagrams *levelDiagrams();
    const ModuleLevels &moduleLevels() const { return levels; }
    // Every attempt of every level, in the order they ran, with the level's node (its work counts the
    // order's own work where the level is below the top); kept only once asked for before choose(), since
    // a tree of many modules makes many.
    struct LevelAttempt {
        int level;
        EncodingAttempt attempt;
    };
    void keepLevelAttempts() { keepingLevelAttempts = true; }
    const std::vector<LevelAttempt> &levelAttempts() const { return everyAttempt; }

private:
    // The orders of one level while it chooses.
    struct Level;

    // Order d goes on up to `allowed` work in all, from the gates it finished before; a finished diagram
    // smaller than the winner's makes it the winner.
    EncodingAttempt::Outcome attemptOrder(Level &level, std::size_t d, std::uint64_t allowed, int round);
    bool chooseLevel(int node);
    bool slices(Level &level);
    std::vector<std::size_t> ranked(const Level &level, bool byProgress, bool stuckLast) const;
    // The level's own gates order d has finished.
    std::size_t finishedGates(const Level &level, std::size_t d) const;
    bool rounds(Level &level);
    void keepWinner(const Level &level);
    void placeVariables(Level &level, std::size_t d);
    // Drops every handle of the levels, so that none outlives the package, and starts it afresh.
    void startAfresh();
    void clearMemos();
    // A gate of the level itself, not a module below it that stands for one variable there.
    bool ownGate(int n, int level) const;

    BddManager &bdd;
    const TreeGraph &graph;
    const std::vector<Candidate> &candidates;
    std::size_t nodes;
    std::size_t events;
    int root;
    ModuleLevels levels;
    std::uint64_t firstRoundWork;
    std::uint64_t most;
    std::function<void()> restartPackage;
    std::vector<EncodingAttempt> *attempts = nullptr;
    bool keepingLevelAttempts = false;
    std::vector<LevelAttempt> everyAttempt;
    // Per candidate, the items of each level in the candidate's order.
    std::vector<std::vector<LevelItems>> items;
    // Of each level: the candidate whose order its items take, and the size of its full diagram.
    std::vector<int> choice;
    std::vector<double> fullSize;
    std::vector<GraphMemo> memos;
    std::uint64_t spent = 0;
    bool ranOut = false;
    // Where the top's level holds no module, its winner's diagram is the full one.
    std::size_t fullWinner;
    std::size_t topAttempt = 0;
    // Each level's gates in its chosen order, over the level's items, kept until the full diagrams are
    // made from them; lost where the package had to start afresh.
    LevelDiagrams diagrams;
    bool keptLost = false;
    // The attempt running stops after the gate that takes the work past this; 0 for no bound.
    std::uint64_t gateLimit = 0;
};
