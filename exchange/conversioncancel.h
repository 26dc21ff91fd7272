// A conversion's cancel flag, looked at every few thousand steps of the work that grows with its input.
#pragma once

#include <atomic>

// Thrown out of the steps of a conversion whose flag is set; the conversion then answers nothing.
struct ConversionCancelled {
};

class CancelCheck
{
public:
    explicit CancelCheck(const std::atomic<bool> *flag = nullptr) : flag(flag) { }

    // Counts `weight` steps of work; once every kInterval of them, throws ConversionCancelled if the
    // flag is set. A step is a byte scanned, a token read or an element or node visited: each costs at
    // most some microseconds, so a set flag is seen within milliseconds.
    void step(int weight = 1)
    {
        countdown -= weight;
        if (countdown <= 0) {
            countdown = kInterval;
            now();
        }
    }
    void now() const
    {
        if (flag && flag->load(std::memory_order_relaxed))
            throw ConversionCancelled {};
    }

private:
    static constexpr int kInterval = 4096;
    const std::atomic<bool> *flag;
    int countdown = kInterval;
};
