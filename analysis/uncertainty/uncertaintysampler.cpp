// Sampling the top probability in batches of samples, each batch one pass over the nodes a draw can change.
#include "uncertaintysampler.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "samplestream.h"

namespace {

// Samples evaluated side by side: a node's values for one batch are contiguous, so the blend below becomes
// vector instructions. Always the full width, so every sample goes through the same instructions.
constexpr std::size_t kBatch = 16;
// Samples a thread claims at a time.
constexpr std::uint64_t kChunk = 4 * kBatch;

// A run keeps one double per sample until the end, so at this limit the results alone take 80 MB.
constexpr double kMostSamples = 1e7;
// 2^53: up to there every integer a JSON number holds is exact.
constexpr double kLargestSeed = 9007199254740992.0;
constexpr int kMostQuantiles = 100;
constexpr double kMostBins = 1000.0;

// Marks both "no slot yet" and "no reader". makePlan caps the node count so that no real slot or
// node index can equal it.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// One node's blend, its value and its children's in slot terms.
struct Step {
    // Never the same slot as low or high, because blend writes through a restrict pointer while it
    // reads the children.
    std::uint32_t self;
    std::uint32_t low;
    std::uint32_t high;
    // An event ordinal, used to index the probability arrays rather than the slots.
    std::uint32_t variable;
};

// The nodes a draw can change, in order, over a few reused slots. Slots 0 and 1 hold false and true; a node
// no draw changes but a changing one reads has a fixed slot, its point value in every lane; a changing
// node's slot is reused once its last reader is done, so a batch's values stay few enough for the cache.
struct Plan {
    // Children come before parents, and slots are reused along the way, so the steps are only
    // right when run in exactly this order.
    std::vector<Step> steps;
    // Slot and point value. No step writes to these slots, so a workspace fills them once and they
    // hold for all its batches.
    std::vector<std::pair<std::uint32_t, double>> fixedSlots;
    // In ascending ordinal order. The order decides which numbers of a sample's stream each event
    // gets, so changing it changes the results for a given seed.
    std::vector<std::uint32_t> drawnEvents;
    std::size_t slotCount = 2;
    // Stays 0 or 1 when the root is a constant; there are then no steps and each sample copies
    // that constant.
    std::uint32_t rootSlot = 0;
};

// `referrer` is the index of the node holding the reference, or the node count for the root. Node
// 3 may therefore read nodes 0 to 2 or a constant, but not itself or a later node. This rules out
// cycles and lets one forward pass evaluate the diagram.
void checkReference(std::int32_t reference, std::size_t referrer)
{
    if (reference != FlatDiagram::kFalse && reference != FlatDiagram::kTrue
        && (reference < 0 || std::size_t(reference) >= referrer))
        throw std::invalid_argument("diagram reference out of range");
}

// Checks the diagram first, since the later passes index without checks. A forward pass then finds
// point values and which nodes a draw changes, a backward pass finds the nodes under the root and
// their last readers, and a second forward pass hands out slots and writes the steps. The caller
// must already have matched the sizes of `pointProbabilities` and `distributions`.
Plan makePlan(const FlatDiagram &diagram, const std::vector<double> &pointProbabilities,
              const std::vector<std::optional<Distribution>> &distributions, const JointDraw *joint)
{
    std::vector<bool> jointEvent(distributions.size());
    if (joint) {
        for (const std::uint32_t event : joint->events()) {
            // The range test has to come first, as the other two index by `event`. An event with
            // two sources would have its first draw silently overwritten by the second, so it is
            // refused.
            if (event >= distributions.size() || distributions[event] || jointEvent[event])
                throw std::invalid_argument("joint events out of range or drawn twice");
            jointEvent[event] = true;
        }
    }
    const std::size_t count = diagram.nodes.size();
    // Slots 0 and 1 are taken, so in the worst case count + 2 slots are needed, and their numbers
    // must fit 32 bits below kNone.
    if (count > std::numeric_limits<std::uint32_t>::max() - 2)
        throw std::invalid_argument("diagram too large");
    for (std::size_t n = 0; n < count; ++n) {
        const FlatDiagram::Node &node = diagram.nodes[n];
        if (node.variable >= distributions.size())
            throw std::invalid_argument("diagram variable out of range");
        checkReference(node.low, n);
        checkReference(node.high, n);
    }
    checkReference(diagram.root, count);

    // Every node's point value, with the blend every lane uses, and whether a draw changes it.
    std::vector<double> point(count);
    std::vector<bool> drawn(count);
    auto pointOf = [&](std::int32_t reference) {
        return reference == FlatDiagram::kFalse ? 0.0
            : reference == FlatDiagram::kTrue   ? 1.0
                                                : point[reference];
    };
    auto isDrawn = [&](std::int32_t reference) { return reference >= 0 && drawn[reference]; };
    for (std::size_t n = 0; n < count; ++n) {
        const FlatDiagram::Node &node = diagram.nodes[n];
        const double p = pointProbabilities[node.variable];
        point[n] = (1.0 - p) * pointOf(node.low) + p * pointOf(node.high);
        // The property spreads upwards: a node counts as drawn when its own variable is drawn or
        // when either child is. So below an undrawn node nothing is drawn, and its point value is
        // exact for every sample.
        drawn[n] = distributions[node.variable] || jointEvent[node.variable] || isDrawn(node.low)
            || isDrawn(node.high);
    }

    // The nodes below the root, and each one's last reader among the changing nodes: walking down from the
    // top, the first reader met is the last in order.
    std::vector<bool> reached(count);
    std::vector<std::uint32_t> lastReader(count, kNone);
    if (diagram.root >= 0)
        reached[diagram.root] = true;
    // Parents have higher indices than their children, so by the time n is visited all its
    // possible parents have had their say on reached[n].
    for (std::size_t n = count; n-- > 0;) {
        if (!reached[n])
            continue;
        for (const std::int32_t child : {diagram.nodes[n].low, diagram.nodes[n].high}) {
            if (child < 0)
                continue;
            reached[child] = true;
            // Undrawn nodes get no step and so read no slot; counting them would keep a slot busy
            // for nothing. If nodes 2 and 4 are both drawn and both read node 0, node 4 is met
            // first and is recorded, and node 2 leaves it alone.
            if (drawn[n] && lastReader[child] == kNone)
                lastReader[child] = std::uint32_t(n);
        }
    }

    Plan plan;
    std::vector<std::uint32_t> slot(count, kNone);
    std::vector<std::uint32_t> freeSlots;
    // Gives the slot a reference is read from. Drawn children already have one from their own
    // earlier step, so a node that reaches the allocation here is an undrawn one: it gets a new
    // slot of its own and an entry in fixedSlots, once, however many nodes read it.
    auto slotOf = [&](std::int32_t reference) {
        if (reference < 0)
            return reference == FlatDiagram::kFalse ? 0u : 1u;
        if (slot[reference] == kNone) {
            slot[reference] = std::uint32_t(plan.slotCount++);
            plan.fixedSlots.emplace_back(slot[reference], point[reference]);
        }
        return slot[reference];
    };
    for (std::size_t n = 0; n < count; ++n) {
        if (!reached[n] || !drawn[n])
            continue;
        const FlatDiagram::Node &node = diagram.nodes[n];
        Step step {0, slotOf(node.low), slotOf(node.high), node.variable};
        // The node takes its slot before its children's slots are released below. In the other
        // order it could be given the slot of a child it is about to read, and the blend's output
        // would overlap its input.
        if (freeSlots.empty()) {
            step.self = std::uint32_t(plan.slotCount++);
        } else {
            step.self = freeSlots.back();
            freeSlots.pop_back();
        }
        slot[n] = step.self;
        plan.steps.push_back(step);
        for (const std::int32_t child : {node.low, node.high}) {
            // Fixed slots are never released, because their values must last for all batches.
            // Clearing lastReader matters when low and high are the same node: without it the slot
            // would be pushed twice and later given to two live nodes.
            if (isDrawn(child) && lastReader[child] == n) {
                freeSlots.push_back(slot[child]);
                lastReader[child] = kNone;
            }
        }
    }
    // Nothing reads a drawn root, so its slot was never released and still holds its value after
    // the last step. An undrawn root gets a fixed slot here, and there are no steps at all.
    plan.rootSlot = slotOf(diagram.root);
    for (std::size_t e = 0; e < distributions.size(); ++e) {
        // Drawn events are listed even if the diagram does not use them, so an event's share of
        // the stream depends on the distributions and not on the diagram. Their clamped draws are
        // counted too.
        if (distributions[e])
            plan.drawnEvents.push_back(std::uint32_t(e));
    }
    return plan;
}

// `out` must not overlap any input, or the restrict promise is broken. `low` and `high` may be the
// same slot, since both are only read.
inline void blend(double *__restrict out, const double *__restrict low, const double *__restrict high,
                  const double *__restrict p, const double *__restrict q)
{
    for (std::size_t lane = 0; lane < kBatch; ++lane)
        out[lane] = q[lane] * low[lane] + p[lane] * high[lane];
}

// One thread's node values and event probabilities for a batch, slot by slot and event by event.
class Workspace
{
public:
    // Fills in everything that stays constant over the run: the two constants, the fixed slots and
    // the point probability of each event in all lanes. Later draws overwrite only the drawn
    // events, so the others need no work per batch.
    Workspace(const Plan &plan, const std::vector<double> &pointProbabilities, const JointDraw *joint)
        : values(plan.slotCount * kBatch, 0.0), probabilities(pointProbabilities.size() * kBatch),
          complements(pointProbabilities.size() * kBatch)
    {
        if (joint) {
            scratch.resize(joint->scratchSize());
            jointValues.resize(joint->events().size());
        }
        std::fill_n(values.begin() + kBatch, kBatch, 1.0);
        for (const auto &[fixedSlot, value] : plan.fixedSlots)
            std::fill_n(values.begin() + fixedSlot * kBatch, kBatch, value);
        for (std::size_t e = 0; e < pointProbabilities.size(); ++e)
            setProbability(std::uint32_t(e), pointProbabilities[e], 0, kBatch);
    }

    // Writes p and 1 - p together, since evaluate reads both and never recomputes the complement.
    // Setting one without the other would make the blend weights no longer add up to 1.
    void setProbability(std::uint32_t event, double p, std::size_t lane, std::size_t lanes = 1)
    {
        std::fill_n(probabilities.begin() + event * kBatch + lane, lanes, p);
        std::fill_n(complements.begin() + event * kBatch + lane, lanes, 1.0 - p);
    }

    // Each step reads values that earlier steps of the same batch left in their slots. Afterwards
    // only the fixed slots and those not reused since, the root's among them, hold a meaningful
    // value.
    void evaluate(const std::vector<Step> &steps)
    {
        double *base = values.data();
        const double *p = probabilities.data();
        const double *q = complements.data();
        for (const Step &step : steps) {
            blend(base + step.self * kBatch, base + step.low * kBatch, base + step.high * kBatch,
                  p + step.variable * kBatch, q + step.variable * kBatch);
        }
    }

    const double *slot(std::uint32_t index) const { return values.data() + index * kBatch; }

    // The joint draw's scratch and its values for one sample.
    std::vector<double> scratch;
    // In the order of the joint draw's events(), not by event ordinal.
    std::vector<double> jointValues;

private:
    std::vector<double> values;
    std::vector<double> probabilities;
    std::vector<double> complements;
};

// The state shared by all threads of one run. Threads claim chunk numbers from one atomic counter
// and write their results to separate ranges of `tops`, so no lock is needed. Most members are
// references, so what they refer to must outlive the run, and the totals are read only once the
// threads have been joined.
class Run
{
public:
    Run(const Plan &plan, const std::vector<double> &pointProbabilities,
        const std::vector<std::optional<Distribution>> &distributions, const UncertaintyOptions &options,
        const std::atomic<bool> *stop, std::atomic<std::uint64_t> *samplesDone, std::vector<double> &tops,
        const JointDraw *joint)
        : plan(plan), pointProbabilities(pointProbabilities), distributions(distributions), options(options),
          stop(stop), samplesDone(samplesDone), tops(tops), joint(joint)
    { }

    // Claims chunks of samples until none is left or the caller asks to stop. Each thread builds its own
    // workspace, so its memory is touched first where it is used.
    void work() noexcept
    {
        // An exception leaving a thread's function would end the process. Running out of memory is
        // therefore recorded in a flag, which the calling thread turns back into an exception, and
        // `stopped` makes the other threads give up early.
        try {
            Workspace space(plan, pointProbabilities, joint);
            std::uint64_t clamped = 0;
            workOn(space, clamped);
            totalClamped.fetch_add(clamped);
        } catch (const std::bad_alloc &) {
            outOfMemory.store(true);
            stopped.store(true);
        }
    }

    bool wasStopped() const { return stopped.load(); }
    bool ranOutOfMemory() const { return outOfMemory.load(); }
    std::uint64_t clamped() const { return totalClamped.load(); }

private:
    void workOn(Workspace &space, std::uint64_t &clamped)
    {
        const std::uint64_t samples = options.samples;
        const std::uint64_t chunks = (samples + kChunk - 1) / kChunk;
        for (;;) {
            // Relaxed order is enough, because the counter only has to hand out each number once;
            // the results are made visible by the joins.
            const std::uint64_t chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks)
                return;
            // With 100 samples there are 2 chunks: chunk 0 covers samples 0 to 63, chunk 1 covers
            // 64 to 99, in batches of 16, 16 and 4.
            const std::uint64_t end = std::min(samples, (chunk + 1) * kChunk);
            for (std::uint64_t first = chunk * kChunk; first < end; first += kBatch) {
                if (stopped.load(std::memory_order_relaxed)
                    || (stop && stop->load(std::memory_order_relaxed))) {
                    // Copying the caller's request into the run's own flag makes wasStopped()
                    // report it, so a partly filled `tops` is never summarised.
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                // In a short last batch the remaining lanes keep older probabilities. They are
                // evaluated all the same, but only the first `lanes` values are copied out.
                const std::size_t lanes = std::size_t(std::min<std::uint64_t>(kBatch, end - first));
                for (std::size_t lane = 0; lane < lanes; ++lane)
                    draw(first + lane, lane, space, clamped);
                space.evaluate(plan.steps);
                std::copy_n(space.slot(plan.rootSlot), lanes, tops.begin() + first);
                if (samplesDone)
                    samplesDone->fetch_add(lanes, std::memory_order_relaxed);
            }
        }
    }

    // The stream is built from the seed and the sample's index, so a sample gets the same numbers
    // whichever thread and lane it falls to. Distributions draw first and the joint draw continues
    // on the same stream; swapping them would change the results.
    void draw(std::uint64_t sampleIndex, std::size_t lane, Workspace &space, std::uint64_t &clamped) const
    {
        SampleStream stream(options.seed, sampleIndex);
        for (const std::uint32_t event : plan.drawnEvents) {
            const double p = sample(*distributions[event], stream);
            // A NaN cannot come out of a distribution that was read; it would count, and read as 0.
            const double kept = p > 1.0 ? 1.0 : p >= 0.0 ? p : 0.0;
            clamped += kept != p;
            space.setProbability(event, kept, lane);
        }
        if (!joint)
            return;
        joint->draw(stream, space.scratch.data(), space.jointValues.data());
        const std::vector<std::uint32_t> &events = joint->events();
        for (std::size_t k = 0; k < events.size(); ++k) {
            const double p = space.jointValues[k];
            // An expression can give a NaN: it counts as clamped, and reads as 0.
            const double kept = p > 1.0 ? 1.0 : p >= 0.0 ? p : 0.0;
            clamped += !(kept == p);
            space.setProbability(events[k], kept, lane);
        }
    }

    const Plan &plan;
    const std::vector<double> &pointProbabilities;
    const std::vector<std::optional<Distribution>> &distributions;
    const UncertaintyOptions &options;
    const std::atomic<bool> *stop;
    std::atomic<std::uint64_t> *samplesDone;
    std::vector<double> &tops;
    const JointDraw *joint;
    std::atomic<std::uint64_t> nextChunk {0};
    std::atomic<bool> stopped {false};
    std::atomic<bool> outOfMemory {false};
    std::atomic<std::uint64_t> totalClamped {0};
};

// Neumaier's compensated sum: the order is fixed by the caller, the error stays near one rounding.
class CompensatedSum
{
public:
    // The rounding error of each addition is recovered from the larger operand and gathered
    // separately. Adding 1, 1e100, 1 and -1e100 leaves sum at 0 but compensation at 2, so value()
    // gives 2. Reordering this arithmetic as if it were exact would cancel the correction to zero.
    void add(double x)
    {
        const double total = sum + x;
        compensation += std::abs(sum) >= std::abs(x) ? (sum - total) + x : (x - total) + sum;
        sum = total;
    }
    double value() const { return sum + compensation; }

private:
    double sum = 0.0;
    double compensation = 0.0;
};

// Needs at least one value, in ascending order, and q in [0, 1]. For 5 values and q = 0.95, h is
// 3.8, so the result lies 0.8 of the way from sorted[3] to sorted[4].
double quantileOf(const std::vector<double> &sorted, double q)
{
    const double h = q * double(sorted.size() - 1);
    const std::size_t below = std::size_t(std::floor(h));
    // Reached for q = 1 and for a single value, where there is no next element to interpolate
    // towards.
    if (below + 1 >= sorted.size())
        return sorted.back();
    return sorted[below] + (h - double(below)) * (sorted[below + 1] - sorted[below]);
}

// Sorts `tops` in place, so the caller's sample order is lost.
UncertaintyResult summarise(std::vector<double> &tops, const UncertaintyOptions &options,
                            std::uint64_t clamped)
{
    UncertaintyResult result;
    result.samples = options.samples;
    result.seed = options.seed;
    result.clamped = clamped;
    const double n = double(tops.size());
    CompensatedSum sum;
    // The values are still in sample order here, so the rounding of the sums does not depend on
    // which thread computed what.
    for (const double top : tops)
        sum.add(top);
    result.mean = sum.value() / n;
    if (tops.size() > 1) {
        CompensatedSum squares;
        for (const double top : tops)
            squares.add((top - result.mean) * (top - result.mean));
        result.standardDeviation = std::sqrt(squares.value() / (n - 1.0));
    }

    std::sort(tops.begin(), tops.end());
    for (const double q : options.quantiles)
        result.quantiles.emplace_back(q, quantileOf(tops, q));
    const double median = quantileOf(tops, 0.5);
    const double upper = quantileOf(tops, 0.95);
    if (median > 0.0)
        result.errorFactor = upper / median;
    else
        result.errorFactor = upper > 0.0 ? std::numeric_limits<double>::infinity() : 1.0;

    const double least = tops.front();
    const double greatest = tops.back();
    // Happens with a single sample or when no draw affects the root. Equal-width bins would then
    // have zero width.
    if (least == greatest) {
        result.histogramBounds = {least, greatest};
        result.histogramCounts = {tops.size()};
        return result;
    }
    const int bins = options.bins;
    for (int k = 0; k < bins; ++k)
        result.histogramBounds.push_back(least + (greatest - least) * (double(k) / double(bins)));
    // The last bound is the greatest value itself rather than a computed one, so rounding cannot
    // leave it slightly off. There is one bound more than there are bins.
    result.histogramBounds.push_back(greatest);
    result.histogramCounts.assign(std::size_t(bins), 0);
    // One walk over the sorted values, so each lands in the bin its written bounds say.
    std::size_t bin = 0;
    for (const double top : tops) {
        // With bounds 0, 0.25, 0.5, 0.75 and 1, the value 0.5 moves on to bin 2, while 1 stops at
        // bin 3 because the index never passes the last bin.
        while (bin + 1 < std::size_t(bins) && top >= result.histogramBounds[bin + 1])
            ++bin;
        ++result.histogramCounts[bin];
    }
    return result;
}

// An integral JSON number in [least, most]; `number` is left alone when the value is not one.
bool readInteger(const QJsonValue &value, double least, double most, double &number)
{
    const double candidate = value.toDouble(-1.0);
    // The range test is written so that a NaN fails it; the floor test turns away fractions such
    // as 2.5.
    if (!value.isDouble() || !(candidate >= least && candidate <= most) || std::floor(candidate) != candidate)
        return false;
    number = candidate;
    return true;
}

} // namespace

UncertaintyOptions readUncertaintyOptions(const QJsonValue &value, QString &badKey)
{
    badKey.clear();
    UncertaintyOptions options;
    if (!value.isObject()) {
        badKey = QStringLiteral("uncertainty");
        return options;
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue member = it.value();
        double number = 0.0;
        bool valid = false;
        if (key == QLatin1String("samples")) {
            valid = readInteger(member, 1.0, kMostSamples, number);
            // After a failed read `number` is still 0, so the conversion is well defined even if
            // the JSON held 1e300. The value is discarded below.
            options.samples = std::uint64_t(number);
        } else if (key == QLatin1String("seed")) {
            valid = readInteger(member, 0.0, kLargestSeed, number);
            options.seed = std::uint64_t(number);
        } else if (key == QLatin1String("quantiles")) {
            const QJsonArray quantiles = member.toArray();
            valid = member.isArray() && !quantiles.isEmpty() && quantiles.size() <= kMostQuantiles;
            options.quantiles.clear();
            // An array that is empty or too long is not walked at all. Once one entry fails,
            // `valid` stays false whatever follows.
            for (const QJsonValue &quantile : valid ? quantiles : QJsonArray()) {
                const double q = quantile.toDouble(-1.0);
                valid = valid && quantile.isDouble() && q >= 0.0 && q <= 1.0;
                options.quantiles.push_back(q);
            }
        } else if (key == QLatin1String("bins")) {
            valid = readInteger(member, 1.0, kMostBins, number);
            options.bins = int(number);
        }
        // Also reached for an unknown key, as no branch has set `valid`. Fresh defaults are
        // returned so that keys already read do not leak into the result.
        if (!valid) {
            badKey = QStringLiteral("uncertainty.%1").arg(key);
            return UncertaintyOptions();
        }
    }
    return options;
}

std::optional<UncertaintyResult>
sampleTopProbability(const FlatDiagram &diagram, const std::vector<double> &pointProbabilities,
                     const std::vector<std::optional<Distribution>> &distributions,
                     const UncertaintyOptions &options, int threads, const std::atomic<bool> *stop,
                     std::atomic<std::uint64_t> *samplesDone, const JointDraw *joint)
{
    if (pointProbabilities.size() != distributions.size())
        throw std::invalid_argument("one point probability and one distribution slot per event");
    // Checked again because options need not come from the JSON reader. The code below relies on
    // it: zero samples would leave no values to summarise, and the negated test refuses a NaN
    // quantile.
    if (options.samples < 1 || options.bins < 1
        || std::any_of(options.quantiles.begin(), options.quantiles.end(),
                       [](double q) { return !(q >= 0.0 && q <= 1.0); }))
        throw std::invalid_argument("uncertainty options out of range");
    if (stop && stop->load())
        return std::nullopt;
    const Plan plan = makePlan(diagram, pointProbabilities, distributions, joint);
    std::vector<double> tops(options.samples);
    Run run(plan, pointProbabilities, distributions, options, stop, samplesDone, tops, joint);

    const std::uint64_t chunks = (options.samples + kChunk - 1) / kChunk;
    // hardware_concurrency() may return 0, which the clamp lifts to 1. The upper limit spares
    // threads that would find no chunk: 100 samples make 2 chunks, so at most 2 threads.
    std::uint64_t workers = threads > 0 ? std::uint64_t(threads) : std::thread::hardware_concurrency();
    workers = std::clamp<std::uint64_t>(workers, 1, chunks);
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread does a share itself, which also completes the run
    // when no other thread can be started.
    for (std::uint64_t w = 1; w < workers; ++w) {
        // Chunks are claimed, not assigned, so fewer threads than asked for give the same result.
        try {
            pool.emplace_back([&run] { run.work(); });
        } catch (const std::system_error &) {
            break;
        }
    }
    run.work();
    for (std::thread &thread : pool)
        thread.join();
    // Tested before wasStopped(), since running out of memory sets both flags and would otherwise
    // look like a cancelled run.
    if (run.ranOutOfMemory())
        throw std::bad_alloc();
    if (run.wasStopped())
        return std::nullopt;
    return summarise(tops, options, run.clamped());
}

QJsonObject toJson(const UncertaintyResult &result)
{
    QJsonArray quantiles;
    for (const auto &[quantile, value] : result.quantiles)
        quantiles.append(
            QJsonObject {{QStringLiteral("quantile"), quantile}, {QStringLiteral("value"), value}});
    QJsonArray bounds;
    for (const double bound : result.histogramBounds)
        bounds.append(bound);
    QJsonArray counts;
    // QJsonValue holds numbers as doubles; the counts stay exact as they are far below 2^53.
    for (const std::uint64_t count : result.histogramCounts)
        counts.append(double(count));
    const QJsonValue errorFactor
        = std::isfinite(result.errorFactor) ? QJsonValue(result.errorFactor) : QJsonValue(QJsonValue::Null);
    return QJsonObject {
        {QStringLiteral("samples"), double(result.samples)},
        {QStringLiteral("seed"), double(result.seed)},
        {QStringLiteral("mean"), result.mean},
        {QStringLiteral("standardDeviation"), result.standardDeviation},
        {QStringLiteral("quantiles"), quantiles},
        {QStringLiteral("errorFactor"), errorFactor},
        {QStringLiteral("histogram"),
         QJsonObject {{QStringLiteral("bounds"), bounds}, {QStringLiteral("counts"), counts}}},
        {QStringLiteral("clamped"), double(result.clamped)},
    };
}
