// How many sets a family holds: exact where it can be, approximate beyond.
#pragma once

#include <string>

// A number of sets: exact while it fits 128 bits, and as a double beside it for the families beyond.
struct SetCount {
    unsigned __int128 exact = 0;
    bool exactKnown = true;
    double approx = 0.0;

    void add(const SetCount &other);
    // The value as the answer writes it: exact up to 2^53, the nearest double beyond.
    double number() const;
    // Decimal digits of the exact value; empty when it is not known.
    std::string decimal() const;
};
