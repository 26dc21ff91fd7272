// Thrown at the engine's next check point once the caller has asked an analysis to stop.
#pragma once

#include "analysiserror.h"

class AnalysisCancelled : public AnalysisError
{
public:
    AnalysisCancelled() : AnalysisError("Analysis cancelled.") { }
};
