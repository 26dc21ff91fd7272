// Changes one member of the analyzer's limits value and keeps the others.
#include "analyzerlimits.h"

#include "faulttreeanalyzer.h"

#include <algorithm>

// Reads the whole limits value, changes one member and writes it back, so the calls combine
// instead of resetting one another.
void limitNodes(FaultTreeAnalyzer &analyzer, qint64 nodes)
{
    AnalysisLimits changed = analyzer.limits();
    changed.maxNodes = std::max<qint64>(nodes, 0);
    analyzer.setLimits(changed);
}

void limitWholeFamily(FaultTreeAnalyzer &analyzer, qint64 nodes)
{
    AnalysisLimits changed = analyzer.limits();
    // Clamped before the cast, since -1 turned into an unsigned size would be a huge bound.
    changed.wholeFamilyNodes = std::size_t(std::max<qint64>(nodes, 0));
    analyzer.setLimits(changed);
}

void cancelWith(FaultTreeAnalyzer &analyzer, const std::atomic<bool> *flag)
{
    AnalysisLimits changed = analyzer.limits();
    changed.cancelFlag = flag;
    analyzer.setLimits(changed);
}
