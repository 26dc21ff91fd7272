// Reading the model's numbers from the document, and the top probability and SIL figures over time.
#include "modelnumbers.h"

#include "analysiscancelled.h"
#include "analysiserror.h"
#include "analysisoptions.h"
#include "bddmanager.h"
#include "uncertaintystage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Evaluation times a SIL request may make the grid hold, test instants included.
constexpr std::size_t kMostGridTimes = 1000000;
// Inclusive upper limit, in hours. The error text in readModelNumbers spells out 1e9, so the two
// must change together.
constexpr double kLargestMissionTime = 1e9;

// The top probability, and on request its derivative by every event probability, at one time.
class TimeEvaluator
{
public:
    // Flattens the diagram once, so that each later evaluation is a plain sweep over an array.
    // `values` takes its size from `flat`, so `flat` must stay declared before it: members are
    // initialised in order of declaration.
    TimeEvaluator(const BddManager &bdd, const Encoding &encoding, const ModelNumbers &numbers,
                  const QString &option)
        : bdd(bdd), encoding(encoding), numbers(numbers), option(option), flat(flattenDiagram(encoding.top)),
          parameters(numbers.expressions.parameterCount()), probabilities(encoding.events.infos.size()),
          roots(encoding.events.infos.size(), -1), values(flat.nodes.size())
    {
        // Resolves serials to expression roots up front, by event ordinal, so the loops run for
        // every time need no string lookup. An event left at -1 has no expression and keeps its
        // point value.
        for (std::size_t e = 0; e < roots.size(); ++e) {
            const auto found = numbers.roots.find(encoding.events.infos[e].eventSn);
            if (found != numbers.roots.end())
                roots[e] = found->second;
        }
    }

    const std::vector<int> &eventRoots() const { return roots; }

    // Refuses `times` evaluations that would take more than the analysis's bound of work.
    void checkWork(std::size_t times, const char *fewer) const
    {
        // The factor 2 stands for one pass up and one down the diagram, and is charged for a curve
        // too. With 1000 nodes in all and 501 times the work counted is 1000 * 2 * 501 = 1002000.
        // The product is formed in double so that it cannot wrap.
        const std::size_t evaluated = flat.nodes.size() + numbers.expressions.size();
        if (double(evaluated) * 2.0 * double(times) > kMostNodeEvaluations)
            throw AnalysisError(QStringLiteral("The %1 would evaluate %2 diagram and expression nodes %3 "
                                               "times; fewer %4 give an answer.")
                                    .arg(option == QLatin1String("sil") ? QStringLiteral("SIL figures")
                                                                        : QStringLiteral("curve"))
                                    .arg(evaluated)
                                    .arg(times)
                                    .arg(QLatin1String(fewer))
                                    .toStdString());
    }
    // Holds zeros until top() has run, then the parameters at the time top() last evaluated.
    const std::vector<double> &parameterValues() const { return parameters; }

    // Fills `parameters`, then `probabilities`, then `values`, each from the one before. All three
    // stay in place afterwards, and frequency() reads them.
    double top(double time)
    {
        // Polled once per time, so a long curve or grid can be stopped between two evaluations.
        if (const std::atomic<bool> *flag = bdd.cancelFlagInForce(); flag && flag->load())
            throw AnalysisCancelled();
        numbers.expressions.evaluateParameters(time, nullptr, parameters.data());
        for (std::size_t e = 0; e < roots.size(); ++e) {
            if (roots[e] < 0) {
                probabilities[e] = encoding.events.infos[e].probability;
                continue;
            }
            const double p = numbers.expressions.evaluate(roots[e], time, parameters.data(), nullptr);
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused as well.
            if (!(p >= 0.0 && p <= 1.0))
                throw InvalidOptionError(option,
                                         QStringLiteral("Invalid expression of event %1: it gives %2 at "
                                                        "time %3, outside [0, 1]")
                                             .arg(encoding.events.infos[e].eventSn)
                                             .arg(p, 0, 'g', 17)
                                             .arg(time, 0, 'g', 17));
            probabilities[e] = p;
        }
        // One forward sweep is enough because the nodes are stored with children before parents;
        // another order would read values of the previous time. A node with p = 0.1, low end false
        // and a high child worth 0.2 gets 0.9 * 0 + 0.1 * 0.2 = 0.02.
        for (std::size_t n = 0; n < flat.nodes.size(); ++n) {
            const FlatDiagram::Node &node = flat.nodes[n];
            const double p = probabilities[node.variable];
            values[n] = (1.0 - p) * valueOf(node.low) + p * valueOf(node.high);
        }
        return valueOf(flat.root);
    }

    // The failure frequency at the time top() was last called for: sum_i dQ/dq_i w_i, the derivatives
    // taken back from the root through the diagram (exact, Q being linear in each q_i).
    double frequency(double time)
    {
        // Both arrays accumulate with +=, so they must start from zero at each call.
        adjoints.assign(flat.nodes.size(), 0.0);
        gradient.assign(probabilities.size(), 0.0);
        // A constant top has no node to start from; every adjoint then stays 0 and the frequency
        // comes out as 0.
        if (flat.root >= 0)
            adjoints[std::size_t(flat.root)] = 1.0;
        // Backwards, so that a node has received the shares of all its parents before it passes
        // its own on. The decrement inside the condition lets the unsigned index reach 0 without
        // wrapping.
        for (std::size_t n = flat.nodes.size(); n-- > 0;) {
            const double a = adjoints[n];
            if (a == 0.0)
                continue;
            const FlatDiagram::Node &node = flat.nodes[n];
            const double p = probabilities[node.variable];
            if (node.low >= 0)
                adjoints[std::size_t(node.low)] += a * (1.0 - p);
            if (node.high >= 0)
                adjoints[std::size_t(node.high)] += a * p;
            // The derivative of (1 - p) * low + p * high by p is high - low, weighted by the
            // node's adjoint and summed over all nodes of the variable. For two events in an AND
            // with q = 0.1 and 0.2, the root gives 1 * (0.2 - 0) = 0.2 and hands on 0.1, so the
            // second gets 0.1 * (1 - 0) = 0.1.
            gradient[node.variable] += a * (valueOf(node.high) - valueOf(node.low));
        }
        double w = 0.0;
        for (std::size_t e = 0; e < roots.size(); ++e) {
            // Events without an expression add nothing to the frequency, though their point values
            // do shape the gradients of the others.
            if (roots[e] >= 0 && gradient[e] != 0.0)
                w += gradient[e] * numbers.expressions.intensity(roots[e], time, parameters.data());
        }
        return w;
    }

private:
    // Constants are negative references with no slot in `values`, so they must be answered before
    // the array is indexed.
    double valueOf(std::int32_t reference) const
    {
        return reference == FlatDiagram::kFalse ? 0.0
            : reference == FlatDiagram::kTrue   ? 1.0
                                                : values[std::size_t(reference)];
    }

    // Used only to reach the cancel flag. This and the next two are references, so their objects
    // must outlive the evaluator.
    const BddManager &bdd;
    const Encoding &encoding;
    const ModelNumbers &numbers;
    QString option;
    FlatDiagram flat;
    std::vector<double> parameters;
    std::vector<double> probabilities;
    std::vector<int> roots;
    std::vector<double> values;
    // By node: the derivative of the top probability by that node's value. `gradient` below is by
    // event ordinal.
    std::vector<double> adjoints;
    std::vector<double> gradient;
};

// Band 0, no band met, becomes JSON null.
QJsonValue bandValue(int band)
{
    return band == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(band);
}

// The upper ends of the SIL 4, 3, 2 and 1 bands.
int band(double value, const double (&upper)[4])
{
    // The comparison is strict, so a value equal to an upper end falls in the next weaker band.
    // NaN is below no end and gives 0.
    for (int k = 0; k < 4; ++k) {
        if (value < upper[k])
            return 4 - k;
    }
    return 0;
}

} // namespace

// Stops at the first fault by throwing, at which point `numbers` may already be partly filled.
void readModelNumbers(const FaultTreeDocument &document, ModelNumbers &numbers)
{
    const QJsonValue &time = document.missionTime();
    if (!time.isUndefined()) {
        if (!time.isDouble() || !(time.toDouble() > 0.0 && time.toDouble() <= kLargestMissionTime))
            throw InvalidOptionError(QStringLiteral("missionTime"),
                                     QStringLiteral("Invalid mission time: missionTime must be a number "
                                                    "above 0 and at most 1e9"));
        numbers.missionTime = time.toDouble();
    }
    QString member;
    QString reason;
    // On failure `member` is either the word parameters, for a fault of the block as a whole, or
    // the name of the parameter at fault, which decides the wording.
    if (!numbers.expressions.readParameters(document.parameters(), member, reason)) {
        throw InvalidOptionError(QStringLiteral("parameters"),
                                 member == QLatin1String("parameters")
                                     ? QStringLiteral("Invalid parameters: %1").arg(reason)
                                     : QStringLiteral("Invalid parameter %1: %2").arg(member, reason));
    }
    for (const FaultTreeNode *node : document.inIdOrder()) {
        // The first node in id order that gives an expression wins its serial; expressions on
        // later nodes of that serial are neither read nor checked. A node without one does not
        // claim the serial.
        if (!node->isEvent() || node->expression.isUndefined() || numbers.roots.count(node->serial))
            continue;
        const auto fail = [node](const QString &why) {
            return InvalidOptionError(
                QStringLiteral("expression"),
                QStringLiteral("Invalid expression of event %1: %2").arg(node->serial, why));
        };
        if (!node->distribution.isUndefined())
            throw fail(QStringLiteral("give distribution or expression, not both"));
        const int root = numbers.expressions.read(node->expression, reason);
        if (root < 0)
            throw fail(reason);
        numbers.roots.emplace(node->serial, root);
    }
}

QJsonArray topCurve(const BddManager &bdd, const Encoding &encoding, const ModelNumbers &numbers,
                    const std::vector<double> &times)
{
    TimeEvaluator evaluator(bdd, encoding, numbers, QStringLiteral("missionTimes"));
    // Checked before the first evaluation, so an oversized request fails at once and not after
    // long work.
    evaluator.checkWork(times.size(), "times");
    QJsonArray curve;
    for (const double time : times)
        curve.append(QJsonObject {{QStringLiteral("probability"), evaluator.top(time)},
                                  {QStringLiteral("time"), time}});
    return curve;
}

// Checks each event and collects its test instants, sums the derivative bounds, builds the grid,
// integrates Q and w over it in one pass, and last turns the integrals into means, bands and error
// bounds.
QJsonObject silFigures(const BddManager &bdd, const Encoding &encoding, const ModelNumbers &numbers,
                       int intervals)
{
    TimeEvaluator evaluator(bdd, encoding, numbers, QStringLiteral("sil"));
    const std::vector<int> &roots = evaluator.eventRoots();
    const double horizon = numbers.missionTime;
    std::vector<double> jumps;
    // Test instants do not depend on time: the parameters at time 0 place them.
    evaluator.top(0.0);
    for (std::size_t e = 0; e < roots.size(); ++e) {
        if (roots[e] < 0)
            continue;
        // Required of every event with an expression, even when the top is not monotone and no
        // frequency is computed.
        if (!numbers.expressions.hasIntensity(roots[e]))
            throw InvalidOptionError(
                QStringLiteral("sil"),
                QStringLiteral(
                    "Invalid expression of event %1 for the SIL figures: it depends on the mission "
                    "time other than as exponential, GLM, Weibull or periodic-test of it, so its "
                    "failure frequency is not defined")
                    .arg(encoding.events.infos[e].eventSn));
        if (!numbers.expressions.jumps(roots[e], horizon, evaluator.parameterValues().data(), jumps,
                                       kMostGridTimes))
            throw InvalidOptionError(QStringLiteral("sil"),
                                     QStringLiteral("Invalid analysis option: sil (the periodic tests hold "
                                                    "more than %1 test instants over the mission)")
                                         .arg(kMostGridTimes));
    }
    // The trapezoidal rule's error bounds need bounds on each event's derivatives (see the README): with
    // A = sum |q_i'|, B = sum |q_i''|, L = sum lambda_i, |Q''| <= B + 2 A^2 and |w''| <= L (2 B + 4 A^2) +
    // 4 A sum lambda_i |q_i'| + sum lambda_i |q_i''|.
    bool bounded = true;
    // In the formula above, `slopes` is A, `curvatures` B and `rates` L; `rateSlopes` and
    // `rateCurvatures` are the two sums weighted by lambda_i.
    double slopes = 0.0;
    double curvatures = 0.0;
    double rates = 0.0;
    double rateSlopes = 0.0;
    double rateCurvatures = 0.0;
    for (std::size_t e = 0; e < roots.size() && bounded; ++e) {
        if (roots[e] < 0)
            continue;
        double slope = 0.0;
        double curvature = 0.0;
        double lambda = 0.0;
        // One event without a bound ends the loop; the sums are then incomplete, and both error
        // bounds are reported as null.
        bounded = numbers.expressions.derivativeBounds(roots[e], evaluator.parameterValues().data(), slope,
                                                       curvature, lambda);
        slopes += slope;
        curvatures += curvature;
        rates += lambda;
        rateSlopes += lambda * slope;
        rateCurvatures += lambda * curvature;
    }
    // Sorted for the binary search below; instants shared by several events collapse into one.
    std::sort(jumps.begin(), jumps.end());
    jumps.erase(std::unique(jumps.begin(), jumps.end()), jumps.end());
    std::vector<double> grid;
    // The last point is the horizon itself, not a product that rounding could move off it.
    for (int k = 0; k <= intervals; ++k)
        grid.push_back(k == intervals ? horizon : horizon * double(k) / double(intervals));
    // With a horizon of 8760, two intervals and a test at 1000, the grid becomes 0, 1000, 4380,
    // 8760.
    grid.insert(grid.end(), jumps.begin(), jumps.end());
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    if (grid.size() > kMostGridTimes)
        throw InvalidOptionError(
            QStringLiteral("sil"),
            QStringLiteral("Invalid analysis option: sil (the grid would hold more than %1 times)")
                .arg(kMostGridTimes));

    // Every time on both sides of a test, each a pass down and one up the diagram.
    evaluator.checkWork(grid.size() + jumps.size(), "intervals");
    const bool monotone = encoding.monotone;
    // The integrals of Q and w, each interval from the value just after its start to the value just
    // before its end (which differ only at a test instant).
    double pfd = 0.0;
    double pfh = 0.0;
    // top() must come before frequency() for the same time, here and in the loop, since
    // frequency() works from the values top() leaves behind.
    double startQ = evaluator.top(grid[0]);
    double startW = monotone ? evaluator.frequency(grid[0]) : 0.0;
    for (std::size_t k = 1; k < grid.size(); ++k) {
        const double t = grid[k];
        // An exact match is reliable, because the grid holds unaltered copies of the jump times.
        const bool jump = std::binary_search(jumps.begin(), jumps.end(), t);
        // The largest double below t, so the interval ends on the value that holds before the test
        // takes effect.
        const double before = jump ? std::nextafter(t, -std::numeric_limits<double>::infinity()) : t;
        const double endQ = evaluator.top(before);
        const double endW = monotone ? evaluator.frequency(before) : 0.0;
        // Measured to t and not to `before`, so that the intervals join without gaps.
        const double width = t - grid[k - 1];
        pfd += width * 0.5 * (startQ + endQ);
        pfh += width * 0.5 * (startW + endW);
        // After a test the next interval starts from the value at t itself; elsewhere the end
        // value is reused, which saves an evaluation.
        startQ = jump ? evaluator.top(t) : endQ;
        startW = jump && monotone ? evaluator.frequency(t) : endW;
    }
    pfd /= horizon;
    pfh /= horizon;
    double widest = 0.0;
    for (std::size_t k = 1; k < grid.size(); ++k)
        widest = std::max(widest, grid[k] - grid[k - 1]);
    // An interval of width h errs by at most h^3 / 12 times the bound on the second derivative.
    // Summed over the horizon and divided by it, that leaves h^2 / 12, with the widest interval
    // standing in for all. For h = 100 the factor is about 833.3.
    const double step = widest * widest / 12.0;
    const double pfdBound = step * (curvatures + 2.0 * slopes * slopes);
    const double pfhBound = step
        * (rates * (2.0 * curvatures + 4.0 * slopes * slopes) + 4.0 * slopes * rateSlopes + rateCurvatures);
    // `intervals` reports the refined grid, so it can exceed the number asked for.
    QJsonObject sil {{QStringLiteral("pfdAvg"), pfd},
                     {QStringLiteral("lowDemandSil"), bandValue(lowDemandBand(pfd))},
                     {QStringLiteral("missionTime"), horizon},
                     {QStringLiteral("intervals"), double(grid.size() - 1)},
                     {QStringLiteral("method"), QStringLiteral("trapezoidal")}};
    sil.insert(QStringLiteral("pfhAvg"), monotone ? QJsonValue(pfh) : QJsonValue(QJsonValue::Null));
    sil.insert(QStringLiteral("pfdAvgErrorBound"),
               bounded ? QJsonValue(pfdBound) : QJsonValue(QJsonValue::Null));
    sil.insert(QStringLiteral("pfhAvgErrorBound"),
               bounded && monotone ? QJsonValue(pfhBound) : QJsonValue(QJsonValue::Null));
    // Null has two causes here: a top that is not monotone, or a PFH that meets no band.
    sil.insert(QStringLiteral("highDemandSil"),
               monotone ? bandValue(highDemandBand(pfh)) : QJsonValue(QJsonValue::Null));
    return sil;
}

int lowDemandBand(double pfdAvg)
{
    // A PFDavg of 5e-4 is not below 1e-4 but is below 1e-3, the second end, so it gives 4 - 1 = 3;
    // 0.1 gives 0.
    return band(pfdAvg, {1e-4, 1e-3, 1e-2, 1e-1});
}

int highDemandBand(double pfh)
{
    // A PFH of 5e-7 is first below the third end, 1e-6, and gives 4 - 2 = 2.
    return band(pfh, {1e-8, 1e-7, 1e-6, 1e-5});
}
