// A fault tree whose analysis keeps the engine busy for seconds, for tests of what the service does
// meanwhile.
#pragma once

#include <QByteArray>

// At least half of 4000 events: seconds of encoding and counting in many short steps, each of them a
// check point away from the next, and then a family far too large to list (the analysis ends in "Out of
// memory."). Compact JSON.
QByteArray longAnalysisTree();
