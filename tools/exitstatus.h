// fta-analyze's exit statuses, and the one a failed analysis ends the tool with.
#pragma once

#include "faulttreeanalyzer.h"

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
// The analysis ended because the tree outgrew the node table, its cut-set family or a walk's tables: a
// clean end that scripts (the benchmark among them) tell apart from a failure without reading the text.
constexpr int kExitOutgrown = 3;

// Follows the kind of the analysis's end, never its text.
inline int failedAnalysisStatus(const AnalysisText &text)
{
    return text.outgrown ? kExitOutgrown : kExitError;
}
