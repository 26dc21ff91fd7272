// The second stage: the minimal cut sets (or implicants) of the top event's diagram.
#pragma once

#include "analysisresult.h"
#include "encoder.h"

#include <cstdint>
#include <vector>

class BddManager;
class PairMemo;
class SetFamilies;

class CutSetStage
{
public:
    CutSetStage(const BddManager &manager, const Encoding &encoding);
    ~CutSetStage();

    // Every set of the family, sorted for output; `count` is the family's size. Throws "Out of memory."
    // when the family cannot be answered.
    CutSetList extract(bool primeImplicants, std::uint64_t &count);

private:
    std::uint32_t collectSets(int node, bool primeImplicants);
    std::uint32_t withoutImplicants(std::uint32_t family, int node);
    bool negationsCollide() const;
    CutSetList implicantsByText(std::uint64_t paths);
    // Looks at the cancel flag every few thousand steps.
    void pace();

    const BddManager &bdd;
    const Encoding &encoding;
    std::vector<std::uint32_t> setsOfNode;
    SetFamilies *families = nullptr;
    PairMemo *implicantMemo = nullptr;
    std::uint32_t sinceCheckpoint = 0;
};
