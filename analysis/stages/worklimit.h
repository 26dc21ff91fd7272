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
