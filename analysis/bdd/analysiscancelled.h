// Thrown at the engine's next check point once the caller has asked an analysis to stop.
#pragma once

#include <exception>

class AnalysisCancelled : public std::exception
{
public:
    const char *what() const noexcept override { return "Analysis cancelled."; }
};
