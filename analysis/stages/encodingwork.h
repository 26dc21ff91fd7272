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

// Bounds one order's attempt among others that share the package. Where `ownWork` is set, `budget` counts
// the attempt's own work, the operations' (BddManager::operationWork), and `shared` all work, the
// collections' too, so the whole stays bounded: a collection marks the diagrams every order keeps, so
// charged to the order that runs into it, it would make one order's budget depend on how much the others
// hold. Otherwise `budget` counts all work, as WorkLimit's two budgets do.
class AttemptLimit
{
public:
    AttemptLimit(bool ownWork, std::uint64_t budget, std::uint64_t shared, std::uint64_t &gateLimit)
        : ownWork(ownWork), start(BddManager::operationWork()), startAll(BddManager::work()),
          gateLimit(gateLimit)
    {
        gateLimit = startAll + (ownWork ? shared : budget);
        BddManager::setWorkLimit(gateLimit);
        if (ownWork)
            BddManager::setOperationWorkLimit(start + budget);
    }
    ~AttemptLimit()
    {
        gateLimit = 0;
        BddManager::setWorkLimit(0);
        BddManager::setOperationWorkLimit(0);
    }
    AttemptLimit(const AttemptLimit &) = delete;
    AttemptLimit &operator=(const AttemptLimit &) = delete;
    // The work that counts against the budget, and all the attempt did.
    std::uint64_t done() const { return ownWork ? BddManager::operationWork() - start : doneAll(); }
    std::uint64_t doneAll() const { return BddManager::work() - startAll; }

private:
    bool ownWork;
    std::uint64_t start;
    std::uint64_t startAll;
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
