// A bound on the diagram package's work for one scope of the bounded path.
#pragma once

#include "bddmanager.h"

#include <cstdint>

// Bounds the diagram package's work for a scope, and lifts the bound however the scope is left (a
// cancelled analysis included).
class WorkLimit
{
public:
    explicit WorkLimit(std::uint64_t work) { BddManager::setWorkLimit(BddManager::work() + work); }
    ~WorkLimit() { BddManager::setWorkLimit(0); }
    WorkLimit(const WorkLimit &) = delete;
    WorkLimit &operator=(const WorkLimit &) = delete;
};

// Bounds the work of the diagram operations themselves within a scope, the garbage collections apart: a
// collection marks every node the package keeps, whoever made it, so what it costs depends on what ran
// before. All work, the collections' too, stays within `shared` more, so the whole is bounded.
class OperationWorkLimit
{
public:
    OperationWorkLimit(std::uint64_t work, std::uint64_t shared)
    {
        BddManager::setOperationWorkLimit(BddManager::operationWork() + work);
        BddManager::setWorkLimit(BddManager::work() + work + shared);
    }
    ~OperationWorkLimit()
    {
        BddManager::setOperationWorkLimit(0);
        BddManager::setWorkLimit(0);
    }
    OperationWorkLimit(const OperationWorkLimit &) = delete;
    OperationWorkLimit &operator=(const OperationWorkLimit &) = delete;
};
