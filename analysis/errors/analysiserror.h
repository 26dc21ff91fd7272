// The engine's failures as one family of types: each carries the fixed text the analysis fails with, and
// its type alone tells a caller how to report it.
#pragma once

#include <stdexcept>
#include <string>

// A failure of an analysis: what() is the text the answer gives after "Analysis failed: ".
class AnalysisError : public std::runtime_error
{
public:
    explicit AnalysisError(const std::string &text) : std::runtime_error(text) { }
    explicit AnalysisError(const char *text) : std::runtime_error(text) { }
};

// The tree is too large for this machine, or for the options it came with: a diagram, a cut-set family or
// a walk's tables outgrew their bound. A clean end, which callers tell apart from a failure by this type
// (fta-analyze exits 3 for it).
class OutgrownError : public AnalysisError
{
public:
    using AnalysisError::AnalysisError;
};
