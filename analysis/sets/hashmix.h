// The bit mixer the engine's open-addressing tables hash their keys with.
#pragma once

#include <cstdint>

// Spreads every bit of `x` over the whole word, so that the low bits a table masks its slot with depend on
// all of the key.
inline std::uint64_t hashMix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}
