// The work bound of an encoding attempt, and the one place where the way an attempt ends becomes its outcome.
#pragma once

#include "bddmanager.h"
#include "encodingattempt.h"

#include <cstdint>

// Bounds the work of what runs while it lives: past `budget` the encoding stops after the gate it is
// encoding (the encoder reads `gateLimit` between gates), and past `hardBudget` in the middle of a diagram
// operation.
class WorkLimit
{
public:
    WorkLimit(std::uint64_t budget, std::uint64_t hardBudget, std::uint64_t &gateLimit)
        : start(BddManager::work()), gateLimit(gateLimit)
    {
        gateLimit = start + budget;
        BddManager::setWorkLimit(start + hardBudget);
    }
    ~WorkLimit()
    {
        gateLimit = 0;
        BddManager::setWorkLimit(0);
    }
    WorkLimit(const WorkLimit &) = delete;
    WorkLimit &operator=(const WorkLimit &) = delete;
    std::uint64_t done() const { return BddManager::work() - start; }

private:
    std::uint64_t start;
    std::uint64_t &gateLimit;
};

// Runs `attempt` and says how it ended: finished, stopped past its work budget, or out of the node table.
// Every other failure goes on to the caller.
template<typename Attempt> EncodingAttempt::Outcome runAttempt(Attempt &&attempt)
{
    try {
        attempt();
        return EncodingAttempt::Finished;
    } catch (const WorkBudgetExceeded &) {
        return EncodingAttempt::OverBudget;
    } catch (const PackageError &error) {
        if (error.kind() != PackageError::TooManyNodes)
            throw;
        return EncodingAttempt::TooManyNodes;
    }
}
