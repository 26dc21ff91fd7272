// Adding set counts exactly in 128 bits while they fit, beside the double that goes on, and writing them out.
#include "setcount.h"

#include <algorithm>

void SetCount::add(const SetCount &other)
{
    approx += other.approx;
    if (!exactKnown || !other.exactKnown) {
        exactKnown = false;
        return;
    }
    // An unsigned sum that overflows wraps to less than either operand.
    const unsigned __int128 sum = exact + other.exact;
    if (sum < exact)
        exactKnown = false;
    else
        exact = sum;
}

double SetCount::number() const
{
    return exactKnown ? double(exact) : approx;
}

std::string SetCount::decimal() const
{
    if (!exactKnown)
        return {};
    std::string digits;
    unsigned __int128 rest = exact;
    // Runs at least once, so zero gives "0".
    do {
        digits.push_back(char('0' + int(rest % 10)));
        rest /= 10;
    } while (rest != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}
