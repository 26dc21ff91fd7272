// One analysis from parsed document to result: encoding, cut sets or implicants, and the measures.
#pragma once

#include "analysisresult.h"
#include "bddmanager.h"
#include "faulttreedocument.h"

#include <QHash>

#include <cstdint>
#include <map>
#include <vector>

struct AnalysisStats {
    double readMs = 0;
    double encodeMs = 0;
    double cutSetsMs = 0;
    double structuralMs = 0;
    double eventProbabilitiesMs = 0;
    double probabilityMs = 0;
    double criticalityMs = 0;
    double fussellVeselyMs = 0;
    double writeMs = 0;
    double totalMs = 0;
    std::int64_t topBddNodes = 0;
    std::int64_t nodeTable = 0;
    double topProbability = 0;
    std::uint64_t sets = 0;
    std::int64_t jsonBytes = 0;
};

// Flat tables indexed by node id, kept between analyses so small ones do not pay for allocating them; a
// stamp marks the entries of the current walk.
struct WalkScratch {
    std::vector<double> value;
    std::vector<std::uint32_t> valueStamp;
    std::vector<double> reach;
    std::vector<std::uint32_t> visitStamp;
    std::uint32_t stamp = 0;

    // Sizes the tables for every node id the package can hand out now.
    void fit();
    std::uint32_t nextStamp();
};

class AnalysisSession
{
public:
    AnalysisSession(BddManager &manager, WalkScratch &scratch);
    ~AnalysisSession();

    // Runs every step after the JSON text was parsed; throws std::runtime_error or std::logic_error with
    // the message the analysis fails with.
    AnalysisResult run(const QJsonDocument &document, AnalysisStats &stats);

    // Drops every diagram handle while keeping the tables, so the package may be recycled between calls.
    void releaseDiagrams();

private:
    Bdd buildBdd(FaultTreeNode *root);
    Bdd eventVariable(const FaultTreeNode &node);
    Bdd combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands);
    Bdd atLeast(const std::vector<Bdd> &operands, int threshold);

    CutSetList extractCutSets(const Bdd &top, bool primeImplicants, std::uint64_t &count);
    std::uint32_t collectSets(int node, bool primeImplicants);
    std::uint32_t withoutImplicants(std::uint32_t family, int node);
    bool negationsCollide() const;
    CutSetList implicantsByText(const Bdd &top, std::uint64_t paths);

    double computeProbability(const Bdd &f);
    double computeStructuralProbability(const Bdd &f);
    double probabilityOf(int node, const std::vector<double> &p);
    // Per event (by ordinal): P(f|x=1) - P(f|x=0) in one bottom-up and one top-down pass.
    std::vector<double> derivatives(const Bdd &f, const std::vector<double> &p);
    Bdd difference(const Bdd &f, int ordinal);
    std::vector<double> variableProbabilities() const;

    std::vector<ImportanceRecord> structuralImportance(const Bdd &top);
    std::vector<EventProbabilityRecord> eventProbabilities();
    std::vector<ImportanceRecord> probabilityImportance(const Bdd &top, double topProbability);
    std::vector<ImportanceRecord> criticalityImportance(const Bdd &top, double topProbability);
    std::vector<ImportanceRecord> fussellVeselyImportance(const CutSetList &sets, double topProbability);
    std::vector<ImportanceRecord> inKeyOrder(const std::vector<double> &importance) const;

    BddManager &bdd;
    FaultTreeDocument document;
    FaultTreeNode *topEvent = nullptr;

    // Event identity is the UTF-8 form of its serial; the map's byte order is the order of every walk
    // over all events. Values are ordinals: event i owns variable kReservedVariables + i.
    std::map<QByteArray, int> eventVariables;
    QHash<QString, int> eventBySerial;
    std::vector<EventInfo> eventInfos;
    std::vector<Bdd> eventBdds;

    // Each gate is encoded once per analysis.
    std::vector<Bdd> gateBdds;
    std::vector<std::uint8_t> gateState;
    bool gateBreaksMonotonicity = false;
    bool topIsMonotone = true;

    std::vector<std::uint32_t> setsOfNode;
    WalkScratch &walk;
    class SetFamilies *families = nullptr;
    class PairMemo *implicantMemo = nullptr;
};
