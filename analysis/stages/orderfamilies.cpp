// The order-truncated families' own operations: union, product and truncation to an order, the
// minimal sets of a family, each through one lossy cache of results, with the steps they take counted.
#include "ordertruncation.h"

#include <algorithm>

namespace {

// Not looked at yet, in a per-node memo of flags.
constexpr std::uint8_t kUnknown = 2;
// How many steps pass between two looks at the cancel flag.
constexpr std::uint64_t kStepsPerCheckpoint = 4096;
// The operations' cache at most (64 MiB).
constexpr std::size_t kMostCacheSlots = std::size_t(1) << 22;

} // namespace

bool OrderTruncation::cached(Operation op, std::uint32_t order, Id f, Id g, Id &result) const
{
    const CacheEntry &e = cache[slotOf(op, order, f, g)];
    if (e.key != keyOf(op, order) || e.f != f || e.g != g)
        return false;
    result = e.value;
    return true;
}

void OrderTruncation::remember(Operation op, std::uint32_t order, Id f, Id g, Id result)
{
    // The cache grows with the families, up to its bound; a later result takes an earlier one's slot.
    if (cache.size() < std::min(families->size(), budgets.nodes) && cache.size() < kMostCacheSlots)
        cache.assign(cache.size() * 4, CacheEntry {0, 0, 0, kFreeKey});
    cache[slotOf(op, order, f, g)] = CacheEntry {f, g, result, keyOf(op, order)};
}

std::size_t OrderTruncation::slotOf(Operation op, std::uint32_t order, Id f, Id g) const
{
    std::uint64_t x
        = (std::uint64_t(f) << 32 | g) ^ (std::uint64_t(keyOf(op, order)) * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return std::size_t(x) & (cache.size() - 1);
}

void OrderTruncation::spend()
{
    if (++steps > budgets.work)
        throw OrderTruncationOutgrown(budgets.work, families->size());
    if (steps % kStepsPerCheckpoint == 0)
        bdd.checkpoint();
}

bool OrderTruncation::holdsEmpty(Id f)
{
    if (f <= SetFamilies::kBase)
        return f == SetFamilies::kBase;
    if (emptyMemo.size() < families->size())
        emptyMemo.resize(families->size(), kUnknown);
    if (emptyMemo[f] == kUnknown)
        emptyMemo[f] = holdsEmpty(families->lowOf(f)) ? 1 : 0;
    return emptyMemo[f] != 0;
}

OrderTruncation::Id OrderTruncation::unite(Id f, Id g)
{
    if (f == SetFamilies::kEmpty || f == g)
        return g;
    if (g == SetFamilies::kEmpty)
        return f;
    if (f > g)
        std::swap(f, g);
    Id result;
    if (cached(Operation::Union, 0, f, g, result))
        return result;
    spend();
    // The constants' literal is the largest there is: they sit below every variable.
    const std::uint32_t lf = families->literalOf(f);
    const std::uint32_t lg = families->literalOf(g);
    if (lf < lg)
        result = families->node(lf, families->highOf(f), unite(families->lowOf(f), g));
    else if (lg < lf)
        result = families->node(lg, families->highOf(g), unite(f, families->lowOf(g)));
    else
        result = families->node(lf, unite(families->highOf(f), families->highOf(g)),
                                unite(families->lowOf(f), families->lowOf(g)));
    remember(Operation::Union, 0, f, g, result);
    return result;
}

OrderTruncation::Id OrderTruncation::truncated(Id f, std::uint32_t order)
{
    if (f <= SetFamilies::kBase)
        return f;
    if (order == 0)
        return holdsEmpty(f) ? SetFamilies::kBase : SetFamilies::kEmpty;
    // Whether anything is cut is known from the sizes alone.
    const std::uint8_t most = families->mostOf(f);
    if (most < SetFamilies::kManyLiterals && most <= order)
        return f;
    if (families->fewestOf(f) > order)
        return SetFamilies::kEmpty;
    Id result;
    if (cached(Operation::Truncation, order, f, 0, result))
        return result;
    spend();
    result = families->node(families->literalOf(f), truncated(families->highOf(f), order - 1),
                            truncated(families->lowOf(f), order));
    remember(Operation::Truncation, order, f, 0, result);
    return result;
}

OrderTruncation::Id OrderTruncation::product(Id f, Id g, std::uint32_t order)
{
    if (f == SetFamilies::kEmpty || g == SetFamilies::kEmpty)
        return SetFamilies::kEmpty;
    if (f == SetFamilies::kBase)
        return truncated(g, order);
    if (g == SetFamilies::kBase)
        return truncated(f, order);
    if (order == 0)
        return holdsEmpty(f) && holdsEmpty(g) ? SetFamilies::kBase : SetFamilies::kEmpty;
    // A union of two sets holds at least as many events as either.
    if (std::max(families->fewestOf(f), families->fewestOf(g)) > order)
        return SetFamilies::kEmpty;
    if (f > g)
        std::swap(f, g);
    Id result;
    if (cached(Operation::Product, order, f, g, result))
        return result;
    spend();
    const std::uint32_t lf = families->literalOf(f);
    const std::uint32_t lg = families->literalOf(g);
    const Id f1 = families->highOf(f);
    const Id f0 = families->lowOf(f);
    const Id g1 = families->highOf(g);
    const Id g0 = families->lowOf(g);
    if (lf < lg) {
        result = families->node(lf, product(f1, g, order - 1), product(f0, g, order));
    } else if (lg < lf) {
        result = families->node(lg, product(f, g1, order - 1), product(f, g0, order));
    } else {
        const Id high = unite(unite(product(f1, g1, order - 1), product(f1, g0, order - 1)),
                              product(f0, g1, order - 1));
        result = families->node(lf, high, product(f0, g0, order));
    }
    remember(Operation::Product, order, f, g, result);
    return result;
}

OrderTruncation::Id OrderTruncation::minimal(Id f)
{
    if (f <= SetFamilies::kBase)
        return f;
    Id result;
    if (cached(Operation::Minimal, 0, f, 0, result))
        return result;
    spend();
    // A set with the top literal is minimal when its rest is minimal among the sets with it and
    // includes no minimal set without it.
    const Id low = minimal(families->lowOf(f));
    const Id high = without(minimal(families->highOf(f)), low);
    result = families->node(families->literalOf(f), high, low);
    remember(Operation::Minimal, 0, f, 0, result);
    return result;
}

OrderTruncation::Id OrderTruncation::without(Id f, Id g)
{
    if (f == SetFamilies::kEmpty)
        return f;
    // Sets of g holding a literal that no set of f has (one below f's first) cannot be included.
    while (g > SetFamilies::kBase && families->literalOf(g) < families->literalOf(f))
        g = families->lowOf(g);
    if (g == SetFamilies::kEmpty)
        return f;
    if (f == g || families->fewestOf(g) == 0)
        return SetFamilies::kEmpty;
    if (f == SetFamilies::kBase)
        return f;
    // A set includes no set with more literals than it has (a saturated most is never below a fewest).
    if (families->fewestOf(g) > families->mostOf(f))
        return f;
    Id result;
    if (cached(Operation::Without, 0, f, g, result))
        return result;
    spend();
    const std::uint32_t lf = families->literalOf(f);
    const std::uint32_t lg = families->literalOf(g);
    if (lg > lf) {
        // No set of g holds f's top literal, so it constrains both halves alike.
        result = families->node(lf, without(families->highOf(f), g), without(families->lowOf(f), g));
    } else {
        const Id high = without(without(families->highOf(f), families->highOf(g)), families->lowOf(g));
        result = families->node(lf, high, without(families->lowOf(f), families->lowOf(g)));
    }
    remember(Operation::Without, 0, f, g, result);
    return result;
}
