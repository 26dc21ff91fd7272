// A test's steering of an analyzer through its limits value: smaller bounds, and a flag that stops an
// analysis.
#pragma once

#include <QtGlobal>

#include <atomic>

class FaultTreeAnalyzer;

// Bounds the decision-diagram node table of the analyses that begin next below the machine's default (0
// restores it), so that a test can make an analysis outgrow it.
void limitNodes(FaultTreeAnalyzer &analyzer, qint64 nodes);
// Bounds the whole cut-set family that an analysis with a truncating option (or "cutSets": "none") builds
// for its counts (0 restores the default), so that a test can make that family too large to count.
void limitWholeFamily(FaultTreeAnalyzer &analyzer, qint64 nodes);
// Once `flag` is set, an analysis that begins after the call and has no flag of its own stops at the
// engine's next check point; nullptr for none.
void cancelWith(FaultTreeAnalyzer &analyzer, const std::atomic<bool> *flag);
