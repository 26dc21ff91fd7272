// The memory the cut-set stage may spend on a family and on its expanded answer, shared by its parts.
#pragma once

#include "encoding.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace CutSetBudget {

inline const QString kNotSign = QStringLiteral("\u00AC");

// What the extraction spends per family node and per memo entry (with the tables' slack), and what the
// expanded answer spends per set and per literal (its ids, offsets and text, besides the serial itself).
inline constexpr std::uint64_t kBytesPerFamilyNode = 64;
inline constexpr std::uint64_t kBytesPerMemoEntry = 64;
inline constexpr std::uint64_t kBytesPerSet = 16 + 64;
inline constexpr std::uint64_t kBytesPerLiteral = 4 + 24;
// The memo of the cofactor test may hold this many entries per node the family may have.
inline constexpr std::size_t kMemoEntriesPerFamilyNode = kBytesPerFamilyNode / kBytesPerMemoEntry;
// How far below the probability bound sets are pruned while the family is built: far more than the
// rounding of a product of a few hundred factors, far less than any bound a user would tell apart.
inline constexpr double kWeightSlack = 1e-9;

// Room for the expanded family and its text: a sixth of physical memory, so a family that cannot be
// answered is refused after counting instead of exhausting the machine.
std::uint64_t expansionBudget();
// The family's node table takes at most this share of the budget, and never more ids than it can number.
std::size_t familyNodeBound(std::uint64_t budget);
std::size_t familyNodesExpected(const Bdd &top, bool primeImplicants);

} // namespace CutSetBudget
