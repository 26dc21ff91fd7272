// The bounded stage's operations on kept families (unions, products, votes, negations pushed down), each
// with a bound of what it drops.
#include "boundedstage.h"

#include "boundedvalue.h"
#include "setfamily.h"
#include "subsetindex.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <utility>

namespace {

// The manager's check point is looked at every this many units of work.
constexpr std::uint64_t kWorkPerCheckpoint = 1 << 14;

} // namespace

void BoundedStage::spend(Pass &pass, std::uint64_t amount)
{
    pass.work += amount;
    runWork += amount;
    runEvents = std::max(runEvents, pass.liveLiterals);
    pass.sinceCheckpoint += amount;
    if (pass.sinceCheckpoint >= kWorkPerCheckpoint) {
        pass.sinceCheckpoint = 0;
        bdd.checkpoint();
    }
    if (runWork > budgets.setWork)
        throw BoundedWorkExceeded();
}

std::unique_ptr<BoundedStage::Value> BoundedStage::constant(bool truth) const
{
    auto v = std::make_unique<Value>();
    v->support.assign(words, 0);
    if (truth) {
        v->kept.ends.push_back(0);
        v->kept.weights.push_back(1.0);
        v->keptUpper = 1.0;
    }
    return v;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::eventValue(Pass &pass, int event) const
{
    auto v = std::make_unique<Value>();
    v->support.assign(words, 0);
    v->support[std::size_t(event) / 64] |= std::uint64_t(1) << (event % 64);
    const double p = probability[std::size_t(event)];
    if (p < pass.minWeight || pass.longest < 1) {
        v->residual = p;
        pass.dropped = true;
        return v;
    }
    v->kept.events.push_back(std::uint32_t(event));
    v->kept.ends.push_back(1);
    v->kept.weights.push_back(p);
    v->keptUpper = p;
    return v;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::copy(const Value &v) const
{
    return std::make_unique<Value>(v);
}

void BoundedStage::minimise(Pass &pass, EventSets &sets)
{
    const std::size_t n = sets.size();
    if (n < 2)
        return;
    for (std::size_t s = 0; s < n; ++s) {
        if (sets.length(s) == 0) {
            sets = EventSets();
            sets.ends.push_back(0);
            sets.weights.push_back(1.0);
            return;
        }
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const auto lexLess = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t la = sets.length(a), lb = sets.length(b);
        if (la != lb)
            return la < lb;
        const std::uint32_t *x = sets.events.data() + sets.begin(a);
        const std::uint32_t *y = sets.events.data() + sets.begin(b);
        return std::lexicographical_compare(x, x + la, y, y + lb);
    };
    std::sort(order.begin(), order.end(), lexLess);
    spend(pass, n);

    EventSets out;
    SubsetIndex index(out, sets);
    const std::uint32_t *previous = nullptr;
    std::uint32_t previousLength = 0;
    for (const std::uint32_t s : order) {
        const std::uint32_t length = sets.length(s);
        const std::uint32_t *e = sets.events.data() + sets.begin(s);
        if (previous && previousLength == length && std::equal(e, e + length, previous))
            continue;
        previous = e;
        previousLength = length;
        // Shorter sets come first, so a kept set inside this one is a proper subset.
        const bool subsumed = index.holdsSubsetOf(e, length);
        spend(pass, index.lastWork());
        if (subsumed)
            continue;
        out.events.insert(out.events.end(), e, e + length);
        out.ends.push_back(std::uint32_t(out.events.size()));
        out.weights.push_back(sets.weights[s]);
        index.add(std::uint32_t(out.size() - 1));
    }
    sets = std::move(out);
}

void BoundedStage::dropOutOfContext(Pass &pass, Value &v)
{
    EventSets &sets = v.kept;
    spend(pass, sets.size());
    EventSets out;
    double dropped = 0.0;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        if (sets.length(s) > pass.longest || sets.weights[s] < pass.minWeight) {
            dropped += sets.weights[s];
            continue;
        }
        out.events.insert(out.events.end(), sets.events.begin() + sets.begin(s),
                          sets.events.begin() + sets.ends[s]);
        out.ends.push_back(std::uint32_t(out.events.size()));
        out.weights.push_back(sets.weights[s]);
    }
    if (out.size() == sets.size())
        return;
    pass.dropped = true;
    sets = std::move(out);
    // The dropped sets' union is at most as likely as their summed weights.
    v.residual = std::min(1.0, v.residual + dropped);
    v.keptUpper = minCutUpperBound(sets);
}

std::unique_ptr<BoundedStage::Value> BoundedStage::disjunction(Pass &pass,
                                                               std::vector<std::unique_ptr<Value>> operands)
{
    auto v = std::make_unique<Value>();
    v->support.assign(words, 0);
    bool shared = false;
    for (const auto &operand : operands) {
        if (overlap(v->support.data(), operand->support.data(), words))
            shared = true;
        for (std::size_t w = 0; w < words; ++w)
            v->support[w] |= operand->support[w];
        const auto offset = std::uint32_t(v->kept.events.size());
        v->kept.events.insert(v->kept.events.end(), operand->kept.events.begin(), operand->kept.events.end());
        for (const std::uint32_t end : operand->kept.ends)
            v->kept.ends.push_back(offset + end);
        v->kept.weights.insert(v->kept.weights.end(), operand->kept.weights.begin(),
                               operand->kept.weights.end());
        // f or g lies within k_f or k_g or what each dropped.
        v->residual = std::min(1.0, v->residual + operand->residual);
        if (operand->kept.size() == 1 && operand->kept.length(0) == 0)
            shared = true;
    }
    spend(pass, v->kept.size());
    // Operands over disjoint events have no set inside another's.
    if (shared)
        minimise(pass, v->kept);
    v->keptUpper = minCutUpperBound(v->kept);
    return v;
}

// Where the events meet, a set of one operand that holds a set of the other is a product of the two and
// includes every other product it is in: it goes into v alone, and is marked in inA or inB.
void BoundedStage::absorbedSets(Pass &pass, const Value &a, const Value &b, std::vector<std::uint8_t> &inA,
                                std::vector<std::uint8_t> &inB, Value &v)
{
    SubsetIndex ofA(a.kept, a.kept), ofB(b.kept, b.kept);
    for (std::uint32_t s = 0; s < a.kept.size(); ++s)
        ofA.add(s);
    for (std::uint32_t t = 0; t < b.kept.size(); ++t)
        ofB.add(t);
    for (std::uint32_t s = 0; s < a.kept.size(); ++s) {
        inA[s] = ofB.holdsSubsetOf(a.kept.events.data() + a.kept.begin(s), a.kept.length(s));
        spend(pass, ofB.lastWork());
    }
    for (std::uint32_t t = 0; t < b.kept.size(); ++t) {
        inB[t] = ofA.holdsSubsetOf(b.kept.events.data() + b.kept.begin(t), b.kept.length(t));
        spend(pass, ofA.lastWork());
    }
    for (const auto &[family, marks] : {std::make_pair(&a.kept, &inA), std::make_pair(&b.kept, &inB)}) {
        for (std::uint32_t s = 0; s < family->size(); ++s) {
            if (!(*marks)[s])
                continue;
            v.kept.events.insert(v.kept.events.end(), family->events.begin() + family->begin(s),
                                 family->events.begin() + family->ends[s]);
            v.kept.ends.push_back(std::uint32_t(v.kept.events.size()));
            v.kept.weights.push_back(family->weights[s]);
        }
    }
}

std::unique_ptr<BoundedStage::Value> BoundedStage::both(Pass &pass, const Value &a, const Value &b)
{
    auto v = std::make_unique<Value>();
    v->support = a.support;
    for (std::size_t w = 0; w < words; ++w)
        v->support[w] |= b.support[w];
    const bool disjoint = !overlap(a.support.data(), b.support.data(), words);
    const std::uint64_t longest = pass.longest;
    const double minWeight = pass.minWeight;

    std::vector<std::uint8_t> inA(a.kept.size(), 0), inB(b.kept.size(), 0);
    if (!disjoint)
        absorbedSets(pass, a, b, inA, inB, *v);
    // The weight of b's sets outside a's events: a product with s weighs at most w(s) times it.
    std::vector<double> outside(b.kept.size(), 1.0);
    for (std::uint32_t t = 0; t < b.kept.size(); ++t) {
        if (disjoint) {
            outside[t] = b.kept.weights[t];
            continue;
        }
        for (std::uint32_t k = b.kept.begin(t); k < b.kept.ends[t]; ++k)
            if (!holds(a.support, b.kept.events[k]))
                outside[t] *= probability[b.kept.events[k]];
    }
    std::vector<std::uint32_t> byWeight;
    for (std::uint32_t t = 0; t < b.kept.size(); ++t)
        if (!inB[t])
            byWeight.push_back(t);
    std::stable_sort(byWeight.begin(), byWeight.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return outside[x] > outside[y]; });
    // suffix[j]: the summed outside weight of b's sets from the j-th on.
    std::vector<double> suffix(byWeight.size() + 1, 0.0);
    for (std::size_t j = byWeight.size(); j-- > 0;)
        suffix[j] = suffix[j + 1] + outside[byWeight[j]];
    spend(pass, b.kept.size());

    // What the dropped products weigh, summed per set of a and per set of b: the union of the products
    // of one set lies within that set, so each sum counts at most the set's own weight, and either total
    // bounds them all.
    double droppedByA = 0.0;
    std::vector<double> droppedOfB(b.kept.size(), 0.0);
    // tailFrom[j]: the summed weight of the sets of a whose products from b's j-th set on were dropped
    // unseen, each weighing at most w(s) times the outside weight of that set.
    std::vector<double> tailFrom(byWeight.size() + 1, 0.0);
    std::vector<std::uint32_t> merged;
    for (std::size_t s = 0; s < a.kept.size(); ++s) {
        const double ws = a.kept.weights[s];
        if ((minWeight > 0.0 && ws == 0.0) || inA[s])
            continue;
        const std::uint32_t *x = a.kept.events.data() + a.kept.begin(s);
        const std::uint32_t lx = a.kept.length(s);
        // Nor can a product weigh more than rest * w(t): the events of s that b does not reach stay apart,
        // those it reaches may all be in t already.
        double rest = 1.0;
        for (std::uint32_t i = 0; i < lx; ++i)
            if (disjoint || !holds(b.support, x[i]))
                rest *= probability[x[i]];
        double droppedHere = 0.0;
        std::uint64_t merges = 0;
        std::size_t j = 0;
        for (; j < byWeight.size(); ++j) {
            const std::uint32_t t = byWeight[j];
            // Sorted by outside weight: from the first whose bound falls below the cut-off on, none of
            // the products can be kept.
            if (minWeight > 0.0 && ws * outside[t] < minWeight)
                break;
            const double most = rest * b.kept.weights[t];
            if (minWeight > 0.0 && most < minWeight) {
                droppedHere += most;
                droppedOfB[t] += most;
                pass.dropped = true;
                continue;
            }
            ++merges;
            const std::uint32_t *y = b.kept.events.data() + b.kept.begin(t);
            merged.clear();
            std::set_union(x, x + lx, y, y + b.kept.length(t), std::back_inserter(merged));
            double w = 1.0;
            for (const std::uint32_t e : merged)
                w *= probability[e];
            if (merged.size() <= longest && w >= minWeight) {
                v->kept.events.insert(v->kept.events.end(), merged.begin(), merged.end());
                v->kept.ends.push_back(std::uint32_t(v->kept.events.size()));
                v->kept.weights.push_back(w);
            } else {
                droppedHere += w;
                droppedOfB[t] += w;
                pass.dropped = true;
            }
        }
        if (j < byWeight.size()) {
            droppedHere += ws * suffix[j];
            tailFrom[j] += ws;
            pass.dropped = true;
        }
        droppedByA += std::min(ws, droppedHere);
        spend(pass, j / 8 + merges + 1);
        if (pass.liveLiterals + v->kept.events.size() > budgets.mostLiterals)
            throw FamilyOverflow();
    }
    double unseen = 0.0;
    for (std::size_t j = 0; j < byWeight.size(); ++j) {
        unseen += tailFrom[j];
        droppedOfB[byWeight[j]] += unseen * outside[byWeight[j]];
    }
    double droppedByB = 0.0;
    for (std::uint32_t t = 0; t < b.kept.size(); ++t)
        droppedByB += std::min(b.kept.weights[t], droppedOfB[t]);
    const double dropped = std::min(droppedByA, droppedByB);
    if (!disjoint)
        minimise(pass, v->kept);
    v->keptUpper = minCutUpperBound(v->kept);
    const double beyond = beyondKept(a, b, disjoint);
    v->conjuncts = a.conjuncts;
    v->conjuncts.insert(v->conjuncts.end(), b.conjuncts.begin(), b.conjuncts.end());
    v->residual = std::min(1.0, beyond + dropped);
    return v;
}

// f and g lie within (k_f and k_g) or (d_f and g) or (k_f and d_g), with d the part beyond the kept
// sets; events apart make the last two products of independent probabilities.
double BoundedStage::beyondKept(const Value &a, const Value &b, bool disjoint) const
{
    if (disjoint)
        return a.residual * b.upper() + a.keptUpper * b.residual;
    // Given the shared events, a and b are independent; b is likeliest with all of them occurring, and
    // so is a: P(d_a and b) <= P(d_a) P(b | shared occur), and the same the other way round.
    std::vector<std::uint64_t> shared(words);
    for (std::size_t w = 0; w < words; ++w)
        shared[w] = a.support[w] & b.support[w];
    const double givenA = b.residual > 0.0 ? conditionalUpper(a, shared) : 1.0;
    const double givenB = a.residual > 0.0 ? conditionalUpper(b, shared) : 1.0;
    return std::min({a.residual * givenB, a.residual, b.upper()})
        + std::min({b.residual * givenA, a.keptUpper, b.residual});
}

std::unique_ptr<BoundedStage::Value> BoundedStage::either(Pass &pass, std::unique_ptr<Value> a,
                                                          std::unique_ptr<Value> b)
{
    std::vector<std::unique_ptr<Value>> operands;
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    return disjunction(pass, std::move(operands));
}

std::unique_ptr<BoundedStage::Value> BoundedStage::conjunction(Pass &pass,
                                                               std::vector<std::unique_ptr<Value>> operands)
{
    if (operands.empty())
        return constant(true);
    // Smallest families first: the truncation then prunes the products while they are still small.
    std::stable_sort(operands.begin(), operands.end(),
                     [](const auto &x, const auto &y) { return x->kept.size() < y->kept.size(); });
    std::unique_ptr<Value> product = std::move(operands.front());
    for (std::size_t i = 1; i < operands.size(); ++i)
        product = both(pass, *product, *operands[i]);
    return product;
}

std::unique_ptr<BoundedStage::Value> BoundedStage::atLeast(Pass &pass, int threshold,
                                                           const std::vector<const Value *> &args)
{
    const int n = int(args.size());
    if (threshold <= 0)
        return constant(true);
    if (threshold > n)
        return constant(false);
    // below[j]: at least j of the arguments from i on, for the i of the loop.
    std::vector<std::unique_ptr<Value>> below(std::size_t(threshold) + 1);
    below[0] = constant(true);
    for (int j = 1; j <= threshold; ++j)
        below[std::size_t(j)] = constant(false);
    for (int i = n - 1; i >= 0; --i) {
        const int most = std::min(threshold, n - i);
        for (int j = most; j >= 1; --j) {
            std::unique_ptr<Value> with = both(pass, *args[std::size_t(i)], *below[std::size_t(j) - 1]);
            below[std::size_t(j)] = either(pass, std::move(with), std::move(below[std::size_t(j)]));
        }
    }
    return std::move(below[std::size_t(threshold)]);
}

std::unique_ptr<BoundedStage::Value> BoundedStage::valueOf(Pass &pass, int n, bool negated)
{
    const TreeGraph::Node &node = graph.node(n);
    const auto arg = [&](TreeGraph::Literal l, bool flip) -> const Value & {
        return *pass.values[std::size_t(flip ? TreeGraph::negation(l) : l)];
    };
    switch (node.kind) {
    case TreeGraph::Kind::True:
        return constant(!negated);
    case TreeGraph::Kind::Event:
        // A negated event is taken as occurring for the upper bound and as failed for the lower one: both
        // are monotone, and they lie above and below the function.
        if (negated)
            return constant(pass.relaxation == Relaxation::Upper);
        return eventValue(pass, node.event);
    case TreeGraph::Kind::And:
    case TreeGraph::Kind::Or: {
        std::vector<std::unique_ptr<Value>> operands;
        for (const TreeGraph::Literal l : node.args)
            operands.push_back(copy(arg(l, negated)));
        const bool conjoined = (node.kind == TreeGraph::Kind::And) != negated;
        return conjoined ? conjunction(pass, std::move(operands)) : disjunction(pass, std::move(operands));
    }
    case TreeGraph::Kind::Vote: {
        std::vector<const Value *> args;
        for (const TreeGraph::Literal l : node.args)
            args.push_back(&arg(l, negated));
        // Not at least k of n is at least n - k + 1 of their negations.
        const int threshold = negated ? int(node.args.size()) - node.threshold + 1 : node.threshold;
        return atLeast(pass, threshold, args);
    }
    case TreeGraph::Kind::Xor: {
        std::unique_ptr<Value> odd = copy(arg(node.args[0], false));
        std::unique_ptr<Value> even = copy(arg(node.args[0], true));
        for (std::size_t i = 1; i < node.args.size(); ++i) {
            const Value &on = arg(node.args[i], false);
            const Value &off = arg(node.args[i], true);
            std::unique_ptr<Value> nextOdd = either(pass, both(pass, *odd, off), both(pass, *even, on));
            std::unique_ptr<Value> nextEven = either(pass, both(pass, *odd, on), both(pass, *even, off));
            odd = std::move(nextOdd);
            even = std::move(nextEven);
        }
        return negated ? std::move(even) : std::move(odd);
    }
    }
    return constant(false);
}
