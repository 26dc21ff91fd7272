// Whether a family of explicit sets holds a subset of a given set, for minimising the bounded stage's
// families.
#pragma once

#include "boundedstage.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Answers whether a family holds a subset of a given set: by looking up each subset of a short set, by
// scanning the sets filed under one of its events for a longer one. Each set is filed under its event
// that is rarest in `frequent` (a family that holds every set the index will), so the lists stay short.
class SubsetIndex
{
public:
    // Sets of at most this many events are tested for a subset among the kept ones by looking up each of
    // their proper subsets; longer ones by scanning the kept sets that start with one of their events.
    static constexpr std::uint32_t kLongestProbedSet = 6;

    SubsetIndex(const EventSets &sets, const EventSets &frequent) : sets(sets)
    {
        for (const std::uint32_t e : frequent.events)
            ++frequency[e];
    }

    void add(std::uint32_t id)
    {
        const std::uint32_t *e = sets.events.data() + sets.begin(id);
        const std::uint32_t length = sets.length(id);
        const std::uint64_t key = keyOf(e, length);
        const auto found = head.find(key);
        next.push_back(found == head.end() ? kNone : found->second);
        head[key] = id;
        if (length == 0) {
            holdsEmpty = true;
            return;
        }
        std::uint32_t rarest = e[0];
        for (std::uint32_t i = 1; i < length; ++i)
            if (frequency[e[i]] < frequency[rarest])
                rarest = e[i];
        filed[rarest].push_back(id);
    }

    // Whether some set of the family is a subset of (or equal to) e.
    bool holdsSubsetOf(const std::uint32_t *e, std::uint32_t length)
    {
        work = 1;
        if (holdsEmpty)
            return true;
        if (length <= kLongestProbedSet) {
            std::uint32_t probe[kLongestProbedSet];
            const std::uint32_t all = 1u << length;
            for (std::uint32_t mask = 1; mask < all; ++mask) {
                std::uint32_t size = 0;
                for (std::uint32_t i = 0; i < length; ++i)
                    if (mask & (1u << i))
                        probe[size++] = e[i];
                ++work;
                if (holds(probe, size))
                    return true;
            }
            return false;
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            const auto found = filed.find(e[i]);
            if (found == filed.end())
                continue;
            for (const std::uint32_t k : found->second) {
                ++work;
                const std::uint32_t *x = sets.events.data() + sets.begin(k);
                if (sets.length(k) <= length && std::includes(e, e + length, x, x + sets.length(k)))
                    return true;
            }
        }
        return false;
    }

    std::uint64_t lastWork() const { return work; }

private:
    static std::uint64_t mixed(std::uint64_t x)
    {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }

    static constexpr std::uint32_t kNone = std::uint32_t(-1);

    static std::uint64_t keyOf(const std::uint32_t *e, std::uint32_t length)
    {
        std::uint64_t key = 0;
        for (std::uint32_t i = 0; i < length; ++i)
            key ^= mixed(e[i]);
        return key;
    }

    bool holds(const std::uint32_t *e, std::uint32_t length) const
    {
        const auto found = head.find(keyOf(e, length));
        if (found == head.end())
            return false;
        for (std::uint32_t k = found->second; k != kNone; k = next[k])
            if (sets.length(k) == length && std::equal(e, e + length, sets.events.data() + sets.begin(k)))
                return true;
        return false;
    }

    const EventSets &sets;
    // Looked up only, never iterated.
    std::unordered_map<std::uint64_t, std::uint32_t> head;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> filed;
    std::unordered_map<std::uint32_t, std::uint32_t> frequency;
    std::vector<std::uint32_t> next;
    bool holdsEmpty = false;
    std::uint64_t work = 0;
};
