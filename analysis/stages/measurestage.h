// The last stage: probabilities of the top event and of every gate, and the importance of every event.
#pragma once

#include "analysisresult.h"
#include "encoding.h"
#include "stagetables.h"

#include <cstdint>
#include <functional>
#include <vector>

class BddManager;
class FaultTreeDocument;
struct FaultTreeNode;

class MeasureStage
{
public:
    MeasureStage(BddManager &manager, WalkScratch &scratch, Encoding &encoding);

    std::vector<ImportanceRecord> structuralImportance();
    // Encodes the gates the top event does not reach with `encodeGate`, which may add events.
    std::vector<EventProbabilityRecord>
    eventProbabilities(const FaultTreeDocument &document,
                       const std::function<Bdd(FaultTreeNode *)> &encodeGate);
    double topProbability();
    // Per event ordinal: P(top | x = 1) - P(top | x = 0). Only for a top probability other than 0.
    std::vector<double> birnbaum();
    // Per event ordinal, from the Birnbaum values.
    std::vector<double> criticality(std::vector<double> birnbaum, double topProbability) const;
    std::vector<ImportanceRecord> fussellVeselyImportance(const CutSetList &sets, double topProbability);
    // From the summed weights of the sets that hold each event (by ordinal).
    std::vector<ImportanceRecord> fussellVeselyImportance(const std::vector<double> &eventWeights,
                                                          double topProbability) const;
    // Per event ordinal: P(top | x = 1) and P(top | x = 0).
    struct Conditional {
        double occurred;
        double absent;
    };
    std::vector<Conditional> conditionalProbabilities();
    // Risk achievement worth, P(top | x = 1) / P(top), and risk reduction worth, P(top) / P(top | x = 0)
    // (+infinity where the denominator is 0). Only for a top probability other than 0.
    std::vector<ImportanceRecord> riskAchievementWorth(const std::vector<Conditional> &conditional,
                                                       double topProbability) const;
    std::vector<ImportanceRecord> riskReductionWorth(const std::vector<Conditional> &conditional,
                                                     double topProbability) const;
    // Records in key order of the events, then by descending importance.
    std::vector<ImportanceRecord> inKeyOrder(const std::vector<double> &importance) const;

private:
    double computeProbability(const Bdd &f);
    double computeStructuralProbability(const Bdd &f);
    double probabilityOf(int node, const std::vector<double> &p);
    // The probability of `node` that the current walk computed; constants are their own value.
    double walkedValue(int node) const;
    // Per event (by ordinal): P(f|x=1) - P(f|x=0) in one bottom-up and one top-down pass.
    std::vector<double> derivatives(const Bdd &f, const std::vector<double> &p);
    // The nodes of the diagram at `root` (constants left out), bucketed by level (levels are variable
    // indices, `levels` of them): nodes[start[l]] up to nodes[start[l + 1]] sit at level l. Uses the
    // visit stamps of the current walk and clears each node's reach.
    struct NodesByLevel {
        std::vector<int> nodes;
        std::vector<std::size_t> start;
    };
    NodesByLevel nodesByLevel(int root, std::size_t levels);
    Bdd difference(const Bdd &f, int ordinal);
    std::vector<double> variableProbabilities() const;

    BddManager &bdd;
    WalkScratch &walk;
    Encoding &encoding;
    // Of a top function that is not monotone, per event ordinal: the probability of its difference
    // function, found along with the structural importance.
    std::vector<double> differenceProbabilities;
};
