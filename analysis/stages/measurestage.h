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

    // The structural importance of every event of the top function, whose gates `topEvent` heads; finds
    // the Birnbaum values along with it.
    std::vector<ImportanceRecord> structuralImportance(const FaultTreeNode &topEvent);
    // The Birnbaum values alone, for a caller that has the structural importance of the same diagram.
    void differencesAtOwnProbabilities(const FaultTreeNode &topEvent);
    // Encodes the gates the top event does not reach with `encodeGate`, which may add events.
    std::vector<EventProbabilityRecord>
    eventProbabilities(const FaultTreeDocument &document,
                       const std::function<Bdd(FaultTreeNode *)> &encodeGate);
    // The same list with each gate's probability from `gateProbability`, which may add events too.
    std::vector<EventProbabilityRecord>
    eventProbabilities(const FaultTreeDocument &document,
                       const std::function<double(FaultTreeNode *)> &gateProbability);
    double topProbability();
    // Per event ordinal: the probability of its difference function, found along with the structural
    // importance. Only for a top probability other than 0.
    std::vector<double> birnbaum() const;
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
    // Runs the walk; the structural values come back only with `structural`.
    std::vector<double> differences(const FaultTreeNode &topEvent, bool structural);
    double computeProbability(const Bdd &f);
    double probabilityOf(int node, const std::vector<double> &p);
    // The probability of `node` that the current walk computed; constants are their own value.
    double walkedValue(int node) const;
    // The nodes of the diagram at `root` (constants left out), bucketed by level (levels are variable
    // indices, `levels` of them): nodes[start[l]] up to nodes[start[l + 1]] sit at level l. Uses the
    // visit stamps of the current walk and clears each node's reach.
    struct NodesByLevel {
        std::vector<int> nodes;
        std::vector<std::size_t> start;
    };
    NodesByLevel nodesByLevel(int root, std::size_t levels);
    std::vector<double> variableProbabilities() const;

    BddManager &bdd;
    WalkScratch &walk;
    Encoding &encoding;
    // Per event ordinal: the probability of its difference function, found along with the structural
    // importance.
    std::vector<double> differenceProbabilities;
};
