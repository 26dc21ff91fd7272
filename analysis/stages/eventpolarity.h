// Which way each event can move the top event, read off the gates between them.
#pragma once

#include "encoding.h"

#include <cstdint>
#include <vector>

struct FaultTreeNode;

// Bits of an event's polarity: the top event can only rise with the event (kRises), only fall (kFalls),
// or both (a path through an XOR gate, or paths through both an even and an odd number of NOT gates).
inline constexpr std::uint8_t kRises = 1;
inline constexpr std::uint8_t kFalls = 2;

// Per event ordinal of `events`. Conservative: a gate the encoder does not read as AND, OR, vote or NOT
// of one operand marks everything below it both ways, so a single bit always holds. An event the walk
// does not reach gets no bit.
std::vector<std::uint8_t> eventPolarities(const FaultTreeNode &top, const EventTable &events);
