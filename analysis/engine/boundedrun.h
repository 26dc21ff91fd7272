// The "bounds" member of an answer to a request with "method", for the exact and the bounded path.
#pragma once

#include "boundedstage.h"

#include <QJsonObject>

#include <cstdint>

// With `exact`, `top` is a point: the top probability.
QJsonObject boundsObject(bool exact, const LiteralInterval &top, std::uint64_t maxOrder,
                         double minProbability, bool approximate);
