// Counter-based uniform numbers: the draws of one sample depend only on the seed and the sample's index.
#pragma once

#include <cstdint>

// Sample i's stream is the SplitMix64 sequence keyed by a hash of (seed, i), so samples can be drawn in any
// order, on any thread, and still see the same numbers.
class SampleStream
{
public:
    SampleStream(std::uint64_t seed, std::uint64_t sample)
        : key(mix(mix(seed ^ kSeedSalt) + sample * kGolden))
    { }

    // The next number, uniform on (0, 1): an odd multiple of 2^-53, so never 0 and never 1.
    double uniform()
    {
        counter += kGolden;
        return (double(mix(key + counter) >> 12) + 0.5) * 0x1p-52;
    }

private:
    static constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
    static constexpr std::uint64_t kSeedSalt = 0x5851f42d4c957f2dULL;

    static std::uint64_t mix(std::uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t key;
    std::uint64_t counter = 0;
};
