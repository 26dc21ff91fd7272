// Reading expressions and parameters, ordering the parameters, and evaluating both with portable arithmetic.
#include "expression.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

#include "portablemath.h"
#include "reliabilityformulas.h"
#include "samplestream.h"

namespace {

// Nesting beyond this is no model's; it also bounds the evaluator's recursion.
constexpr int kMostDepth = 100;
constexpr double kPi = 3.14159265358979323846;
// Turns a natural logarithm into a decimal one: log10 of 100 is 4.60517 / 2.302585 = 2.
constexpr double kLn10 = 2.30258509299404568402;

struct Spelling {
    const char *name;
    int op;
    // Arguments: at least, at most (-1: no bound); periodic-test takes 4 or 5.
    int least;
    int most;
};

// The elementary functions the formulas take: the portable ones.
struct Portable {
    static double exp(double x) { return PortableMath::exp(x); }
    static double expm1(double x) { return PortableMath::expm1(x); }
    static double pow(double a, double b) { return PortableMath::pow(a, b); }
};

double exponential(double lambda, double t)
{
    return ReliabilityFormulas::exponential<Portable>(lambda, t);
}

double periodicTest(double lambda, double tau, double theta, double t)
{
    // Written as a negation so that a NaN interval is caught along with zero and negative ones.
    // The NaN result then carries through the arithmetic around it instead of stopping the
    // evaluation.
    if (!(tau > 0.0))
        return std::numeric_limits<double>::quiet_NaN();
    return ReliabilityFormulas::periodicTest<Portable>(lambda, tau, theta, t);
}

double periodicTest(double lambda, double mu, double tau, double theta, double t)
{
    if (!(tau > 0.0))
        return std::numeric_limits<double>::quiet_NaN();
    return ReliabilityFormulas::periodicTest<Portable>(lambda, mu, tau, theta, t);
}

double glm(double gamma, double lambda, double mu, double t)
{
    const double rate = lambda + mu;
    // With both rates zero nothing changes over time, so the starting value gamma stays; without
    // this case lambda / rate would be 0 / 0.
    if (rate == 0.0)
        return gamma;
    // The first term is what remains of the initial unavailability, the second the approach to the
    // steady value lambda / (lambda + mu). Using -expm1(-x) for 1 - exp(-x) keeps the digits that
    // the subtraction would lose when rate * t is tiny.
    return gamma * PortableMath::exp(-rate * t) + lambda / rate * -PortableMath::expm1(-rate * t);
}

double weibull(double alpha, double beta, double t0, double t)
{
    return ReliabilityFormulas::weibull<Portable>(alpha, beta, t0, t);
}

} // namespace

// Works in passes: register all names, parse each definition, order the parameters so that each
// follows those it uses, then settle their flags in that order. On failure, member is the
// parameter at fault, or "parameters" when the trouble is with the list or a cycle.
bool ExpressionSet::readParameters(const QJsonValue &parameters, QString &member, QString &reason)
{
    member = QStringLiteral("parameters");
    if (parameters.isUndefined())
        return true;
    if (!parameters.isArray()) {
        reason = QStringLiteral("must be an array");
        return false;
    }
    const QJsonArray list = parameters.toArray();
    std::vector<QJsonObject> entries;
    for (const QJsonValue &element : list) {
        const QJsonObject entry = element.toObject();
        const QJsonValue name = entry.value(QLatin1String("name"));
        if (!element.isObject() || !name.isString() || name.toString().isEmpty()) {
            reason = QStringLiteral("every parameter must be an object with a non-empty name");
            return false;
        }
        if (parameterIndex.count(name.toString())) {
            reason = QStringLiteral("%1 is defined twice").arg(name.toString());
            return false;
        }
        // All names are registered before any expression is parsed, so a parameter may refer to
        // one defined later in the array. The index is the parameter's position in the document.
        parameterIndex.emplace(name.toString(), int(entries.size()));
        entries.push_back(entry);
    }
    parameterRoots.assign(entries.size(), -1);
    for (std::size_t p = 0; p < entries.size(); ++p) {
        const QJsonObject &entry = entries[p];
        member = entry.value(QLatin1String("name")).toString();
        int given = 0;
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            const QString key = it.key();
            if (key == QLatin1String("value") || key == QLatin1String("distribution")
                || key == QLatin1String("expression")) {
                ++given;
            } else if (key != QLatin1String("name") && key != QLatin1String("description")
                       && key != QLatin1String("unit")) {
                reason = QStringLiteral("unknown key %1").arg(key);
                return false;
            }
        }
        // Exactly one of the three defining keys must be present: none leaves the parameter
        // without a value, and two would leave it open which counts.
        if (given != 1) {
            reason = QStringLiteral("give one of value, distribution and expression");
            return false;
        }
        QJsonValue expression = entry.value(QLatin1String("expression"));
        if (entry.contains(QLatin1String("value"))) {
            expression = entry.value(QLatin1String("value"));
            if (!expression.isDouble()) {
                reason = QStringLiteral("value must be a number");
                return false;
            }
        } else if (entry.contains(QLatin1String("distribution"))) {
            QString error;
            // The distribution is read here only to report an error under the key the user wrote;
            // parse reads it again and would word the same error with "deviate".
            if (!readDistribution(entry.value(QLatin1String("distribution")), error)) {
                reason = QStringLiteral("distribution: %1").arg(error);
                return false;
            }
            // A distribution is shorthand for an expression that consists of a single deviate, so
            // all three forms go through the same parser from here on.
            expression
                = QJsonObject {{QStringLiteral("deviate"), entry.value(QLatin1String("distribution"))}};
        }
        parameterRoots[p] = read(expression, reason);
        if (parameterRoots[p] < 0)
            return false;
    }

    // Depth-first from each parameter in document order; a parameter met again while on the path closes
    // a cycle.
    member = QStringLiteral("parameters");
    std::vector<QString> names(entries.size());
    for (const auto &[name, index] : parameterIndex)
        names[std::size_t(index)] = name;
    // For each parameter, the parameters its expression mentions directly, repeats included. A
    // repeat costs nothing more than a skip, because the second mention finds the state Done.
    std::vector<std::vector<int>> uses(entries.size());
    for (std::size_t p = 0; p < entries.size(); ++p)
        referencedParameters(parameterRoots[p], uses[p]);
    enum : std::uint8_t { Unseen, OnPath, Done };
    std::vector<std::uint8_t> state(entries.size(), Unseen);
    for (std::size_t start = 0; start < entries.size(); ++start) {
        if (state[start] != Unseen)
            continue;
        // (parameter, next use to follow)
        std::vector<std::pair<int, std::size_t>> path {{int(start), 0}};
        state[start] = OnPath;
        while (!path.empty()) {
            auto &[p, next] = path.back();
            if (next == uses[std::size_t(p)].size()) {
                // All the parameters this one uses are done, so appending it now puts dependencies
                // first. With A using B and B using C, the order becomes C, B, A.
                state[std::size_t(p)] = Done;
                order.push_back(p);
                path.pop_back();
                continue;
            }
            // The step is advanced through a reference into path, so this must happen before the
            // emplace_back below, which can move the elements.
            const int used = uses[std::size_t(p)][next++];
            if (state[std::size_t(used)] == Done)
                continue;
            if (state[std::size_t(used)] == OnPath) {
                QStringList cycle;
                bool inCycle = false;
                // Only the part of the path from the repeated parameter onwards belongs to the
                // cycle. If A uses B, B uses C and C uses B, the path is A, B, C and the message
                // reads "B -> C -> B form a cycle".
                for (const auto &step : path) {
                    inCycle = inCycle || step.first == used;
                    if (inCycle)
                        cycle.append(names[std::size_t(step.first)]);
                }
                cycle.append(names[std::size_t(used)]);
                reason = QStringLiteral("%1 form a cycle").arg(cycle.join(QStringLiteral(" -> ")));
                return false;
            }
            state[std::size_t(used)] = OnPath;
            path.emplace_back(used, 0);
        }
    }
    parameterTimed.assign(entries.size(), false);
    parameterDrawn.assign(entries.size(), false);
    // Settling in dependency order matters: a reference copies the flags of the parameter it
    // names, so those must be final before it is reached.
    for (const int p : order) {
        settle(parameterRoots[std::size_t(p)]);
        parameterTimed[std::size_t(p)] = nodes[std::size_t(parameterRoots[std::size_t(p)])].timed;
        parameterDrawn[std::size_t(p)] = nodes[std::size_t(parameterRoots[std::size_t(p)])].drawn;
    }
    return true;
}

int ExpressionSet::read(const QJsonValue &expression, QString &reason)
{
    const int root = parse(expression, 0, reason);
    // Parameters' own expressions are settled once all of them are read and ordered.
    if (root >= 0 && parameterTimed.size() == parameterRoots.size())
        settle(root);
    return root;
}

// Appends the expression's nodes with children before parents and returns the index of its root,
// or -1 with a reason. The flags timed and drawn stay unset until settle runs.
int ExpressionSet::parse(const QJsonValue &value, int depth, QString &reason)
{
    if (depth > kMostDepth) {
        reason = QStringLiteral("nested deeper than %1").arg(kMostDepth);
        return -1;
    }
    Node node;
    if (value.isDouble()) {
        node.constant = value.toDouble();
        if (!std::isfinite(node.constant)) {
            reason = QStringLiteral("a constant must be a finite number");
            return -1;
        }
        nodes.push_back(node);
        return int(nodes.size()) - 1;
    }
    const QJsonObject object = value.toObject();
    if (!value.isObject() || object.size() != 1) {
        reason = QStringLiteral("an expression is a number or an object with one key");
        return -1;
    }
    const QString key = object.begin().key();
    const QJsonValue body = object.begin().value();
    if (key == QLatin1String("parameter")) {
        const auto found = parameterIndex.find(body.toString());
        if (!body.isString() || found == parameterIndex.end()) {
            reason = QStringLiteral("unknown parameter %1").arg(body.isString() ? body.toString() : key);
            return -1;
        }
        node.op = Op::Parameter;
        node.index = found->second;
        nodes.push_back(node);
        return int(nodes.size()) - 1;
    }
    if (key == QLatin1String("deviate")) {
        QString error;
        const std::optional<Distribution> distribution = readDistribution(body, error);
        if (!distribution) {
            reason = QStringLiteral("deviate: %1").arg(error);
            return -1;
        }
        node.op = Op::Deviate;
        // Each deviate written in the document gets its own entry and its own draw, even when two
        // are spelled identically. To share one drawn value between expressions, it has to be put
        // in a parameter.
        node.index = int(deviates.size());
        deviates.push_back(*distribution);
        deviateMeans.push_back(mean(*distribution));
        nodes.push_back(node);
        return int(nodes.size()) - 1;
    }
    static const Spelling kSpellings[] = {
        {"system-mission-time", int(Op::MissionTime), 0, 0},
        {"pi", int(Op::Pi), 0, 0},
        {"neg", int(Op::Neg), 1, 1},
        {"abs", int(Op::Abs), 1, 1},
        {"sqrt", int(Op::Sqrt), 1, 1},
        {"exp", int(Op::Exp), 1, 1},
        {"log", int(Op::Log), 1, 1},
        {"log10", int(Op::Log10), 1, 1},
        {"add", int(Op::Add), 1, -1},
        {"sub", int(Op::Sub), 1, -1},
        {"mul", int(Op::Mul), 1, -1},
        {"div", int(Op::Div), 1, -1},
        {"min", int(Op::Min), 1, -1},
        {"max", int(Op::Max), 1, -1},
        {"mean", int(Op::Mean), 1, -1},
        {"pow", int(Op::Pow), 2, 2},
        {"exponential", int(Op::Exponential), 2, 2},
        {"GLM", int(Op::Glm), 4, 4},
        {"Weibull", int(Op::Weibull), 4, 4},
        {"periodic-test", int(Op::PeriodicTest), 4, 5},
    };
    const Spelling *spelling = nullptr;
    for (const Spelling &candidate : kSpellings) {
        if (key == QLatin1String(candidate.name))
            spelling = &candidate;
    }
    if (!spelling) {
        reason = QStringLiteral("unknown operation %1").arg(key);
        return -1;
    }
    const QJsonArray list = body.toArray();
    const int count = int(list.size());
    // The upper bound is checked only where one exists, since -1 stands for any number of
    // arguments. The lower bound of at least one for the folding operations lets evaluate read
    // argument 0 unconditionally.
    if (!body.isArray() || count < spelling->least || (spelling->most >= 0 && count > spelling->most)) {
        reason = spelling->least == spelling->most
            ? QStringLiteral("%1 takes an array of %2 arguments").arg(key).arg(spelling->least)
            : spelling->most < 0
            ? QStringLiteral("%1 takes an array of at least %2 arguments").arg(key).arg(spelling->least)
            : QStringLiteral("%1 takes an array of %2 or %3 arguments")
                  .arg(key)
                  .arg(spelling->least)
                  .arg(spelling->most);
        return -1;
    }
    std::vector<int> children;
    for (const QJsonValue &argument : list) {
        const int child = parse(argument, depth + 1, reason);
        if (child < 0)
            return -1;
        children.push_back(child);
    }
    node.op = Op(spelling->op);
    // The argument indices are stored only after all children are parsed, because children append
    // lists of their own and this node's must be contiguous. For add [1, mul [2, 3]], mul gets
    // first 0 with arguments 1 and 2, and add gets first 2 with arguments 0 and 3.
    node.first = std::uint32_t(arguments.size());
    node.count = std::uint32_t(children.size());
    arguments.insert(arguments.end(), children.begin(), children.end());
    nodes.push_back(node);
    return int(nodes.size()) - 1;
}

// Works out, from the leaves up, whether the value depends on the mission time (timed) and whether
// it contains a deviate (drawn). A parameter reference takes the flags recorded for that
// parameter, so the parameters must be settled first.
void ExpressionSet::settle(int root)
{
    Node &node = nodes[std::size_t(root)];
    node.timed = node.op == Op::MissionTime;
    node.drawn = node.op == Op::Deviate;
    if (node.op == Op::Parameter) {
        node.timed = parameterTimed[std::size_t(node.index)];
        node.drawn = parameterDrawn[std::size_t(node.index)];
    }
    for (std::uint32_t k = 0; k < node.count; ++k) {
        const int child = arguments[node.first + k];
        settle(child);
        nodes[std::size_t(root)].timed = nodes[std::size_t(root)].timed || nodes[std::size_t(child)].timed;
        nodes[std::size_t(root)].drawn = nodes[std::size_t(root)].drawn || nodes[std::size_t(child)].drawn;
    }
}

void ExpressionSet::referencedParameters(int root, std::vector<int> &out) const
{
    const Node &node = nodes[std::size_t(root)];
    if (node.op == Op::Parameter)
        out.push_back(node.index);
    for (std::uint32_t k = 0; k < node.count; ++k)
        referencedParameters(arguments[node.first + k], out);
}

// Fills values, one entry per parameter at its document position. Following order guarantees that
// an entry is written before another parameter's expression reads it. With a stream, each
// parameter is evaluated once, so everything that refers to it sees the same drawn value.
void ExpressionSet::evaluateParameters(double time, SampleStream *stream, double *values) const
{
    for (const int p : order)
        values[p] = evaluate(parameterRoots[std::size_t(p)], time, values, stream);
}

double ExpressionSet::argument(const Node &node, std::uint32_t k, double time, const double *values,
                               SampleStream *stream) const
{
    return evaluate(arguments[node.first + k], time, values, stream);
}

// values must already hold every parameter the expression refers to, normally from
// evaluateParameters with the same time and stream. References are looked up and not followed, so
// recursion stays within one expression.
double ExpressionSet::evaluate(int root, double time, const double *values, SampleStream *stream) const
{
    const Node &node = nodes[std::size_t(root)];
    switch (node.op) {
    case Op::Constant:
        return node.constant;
    case Op::Parameter:
        return values[node.index];
    case Op::MissionTime:
        return time;
    case Op::Pi:
        return kPi;
    case Op::Deviate:
        // Without a stream the deviate stands at its distribution's mean, which makes the
        // evaluation deterministic.
        return stream ? sample(deviates[std::size_t(node.index)], *stream)
                      : deviateMeans[std::size_t(node.index)];
    default:
        break;
    }
    // Arguments left to right, so a deviate inside is drawn in the same order every time.
    double a[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    // The folding operations can have more arguments than a holds, so they are evaluated one by
    // one further down. The range test relies on Add to Mean being consecutive in Op, with no
    // fixed-arity operation among them.
    const bool variadic = node.op >= Op::Add && node.op <= Op::Mean;
    if (!variadic) {
        for (std::uint32_t k = 0; k < node.count; ++k)
            a[k] = argument(node, k, time, values, stream);
    }
    switch (node.op) {
    case Op::Neg:
        return -a[0];
    case Op::Abs:
        return std::abs(a[0]);
    case Op::Sqrt:
        // The standard square root serves here because IEEE 754 requires it to be correctly
        // rounded, unlike exp, log and pow.
        return std::sqrt(a[0]);
    case Op::Exp:
        return PortableMath::exp(a[0]);
    case Op::Log:
        return PortableMath::log(a[0]);
    case Op::Log10:
        return PortableMath::log(a[0]) / kLn10;
    case Op::Pow:
        return PortableMath::pow(a[0], a[1]);
    case Op::Exponential:
        return exponential(a[0], a[1]);
    case Op::Glm:
        return glm(a[0], a[1], a[2], a[3]);
    case Op::Weibull:
        return weibull(a[0], a[1], a[2], a[3]);
    case Op::PeriodicTest:
        return node.count == 4 ? periodicTest(a[0], a[1], a[2], a[3])
                               : periodicTest(a[0], a[1], a[2], a[3], a[4]);
    default:
        break;
    }
    // Folds from the left: sub [10, 3, 2] is 5 and div [100, 5, 2] is 10. With one argument the
    // value passes through unchanged, so sub [3] is 3 and not -3.
    double result = argument(node, 0, time, values, stream);
    for (std::uint32_t k = 1; k < node.count; ++k) {
        const double next = argument(node, k, time, values, stream);
        switch (node.op) {
        case Op::Add:
        case Op::Mean:
            result += next;
            break;
        case Op::Sub:
            result -= next;
            break;
        case Op::Mul:
            result *= next;
            break;
        case Op::Div:
            result /= next;
            break;
        case Op::Min:
            result = std::min(result, next);
            break;
        case Op::Max:
            result = std::max(result, next);
            break;
        default:
            break;
        }
    }
    // A mean is accumulated as a sum and divided once at the end: mean [1, 2, 6] is 9 / 3 = 3.
    return node.op == Op::Mean ? result / double(node.count) : result;
}

// Tells whether intensity has a closed form for this root. A time-independent expression
// qualifies, with intensity 0. Otherwise the root must be one of the four reliability formulas,
// with the bare mission time as last argument and no other argument depending on time: a last
// argument of mul [2, mission time] is refused.
bool ExpressionSet::hasIntensity(int root) const
{
    const Node &node = nodes[std::size_t(root)];
    if (!node.timed)
        return true;
    if (node.op != Op::Exponential && node.op != Op::Glm && node.op != Op::Weibull
        && node.op != Op::PeriodicTest)
        return false;
    for (std::uint32_t k = 0; k + 1 < node.count; ++k) {
        if (nodes[std::size_t(arguments[node.first + k])].timed)
            return false;
    }
    return nodes[std::size_t(arguments[node.first + node.count - 1])].op == Op::MissionTime;
}

// Meant for roots that hasIntensity accepts; it does not repeat that check. Deviates stand at
// their means, as no stream is passed.
double ExpressionSet::intensity(int root, double time, const double *values) const
{
    const Node &node = nodes[std::size_t(root)];
    if (!node.timed)
        return 0.0;
    double a[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t k = 0; k < node.count; ++k)
        a[k] = argument(node, k, time, values, nullptr);
    if (node.op == Op::Weibull) {
        const double alpha = a[0];
        const double beta = a[1];
        // Before the location parameter nothing fails. The early return also keeps x above zero
        // for a positive scale, so the division by x below is defined.
        if (!(time > a[2]))
            return 0.0;
        const double x = (time - a[2]) / alpha;
        const double xBeta = PortableMath::pow(x, beta);
        // This is the Weibull density, with x^(beta - 1) obtained as x^beta / x to save a second
        // pow. With alpha 1000, beta 2, no offset and time 500, x is 0.5 and the result 0.002 *
        // 0.5 * exp(-0.25), about 7.8e-4.
        return beta / alpha * (xBeta / x) * PortableMath::exp(-xBeta);
    }
    const double lambda = node.op == Op::Glm ? a[1] : a[0];
    // Failures occur only while the component is available, so the rate is weighted by 1 - q: a
    // rate of 1e-3 at unavailability 0.2 gives 8e-4.
    return lambda * (1.0 - evaluate(root, time, values, nullptr));
}

// Bounds the absolute first and second time derivatives, and returns the failure rate, for the
// smooth stretches between jumps. False means that no bound is known here, as for Weibull, or that
// the rates have signs for which the bound does not hold.
bool ExpressionSet::derivativeBounds(int root, const double *values, double &slope, double &curvature,
                                     double &lambda) const
{
    const Node &node = nodes[std::size_t(root)];
    slope = curvature = lambda = 0.0;
    if (!node.timed)
        return true;
    double a[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    // The last argument, the time, is left out. The others are evaluated at time 0, which gives
    // their value at any time only if they do not depend on it, the condition hasIntensity checks.
    for (std::uint32_t k = 0; k + 1 < node.count; ++k)
        a[k] = argument(node, k, 0.0, values, nullptr);
    switch (node.op) {
    case Op::Exponential:
        // q' = lambda e^{-lambda t}, q'' = -lambda^2 e^{-lambda t}; between tests a 4-argument periodic test
        // is the same curve restarted.
        lambda = a[0];
        slope = std::abs(lambda);
        curvature = lambda * lambda;
        return lambda >= 0.0;
    case Op::PeriodicTest:
        lambda = a[0];
        if (node.count == 4) {
            slope = std::abs(lambda);
            curvature = lambda * lambda;
            return lambda >= 0.0;
        }
        // q = 1 - A(s): A falls at rate lambda and the share in repair comes back at rate mu, so |A'| is at
        // most lambda + mu and |A''| at most (lambda + mu)^2.
        slope = lambda + a[1];
        curvature = slope * slope;
        return lambda >= 0.0 && a[1] >= 0.0;
    case Op::Glm: {
        // q' = (lambda - (lambda + mu) gamma) e^{-(lambda + mu) t}.
        lambda = a[1];
        const double rate = a[1] + a[2];
        // The exponential is largest at time 0, so its factor alone is the bound. With gamma 0.01,
        // lambda 1e-4 and mu 0.01, the slope is |1e-4 - 0.0101 * 0.01| = 1e-6.
        slope = std::abs(a[1] - rate * a[0]);
        curvature = rate * slope;
        return lambda >= 0.0 && rate >= 0.0;
    }
    default:
        return false;
    }
}

// Collects the test times up to horizon at which a periodic test's curve can jump. Times from
// nested tests are appended one test after another, so out may be unsorted and hold duplicates.
// False means that out would exceed most entries, counting those it held before the call.
bool ExpressionSet::jumps(int root, double horizon, const double *values, std::vector<double> &out,
                          std::size_t most) const
{
    const Node &node = nodes[std::size_t(root)];
    for (std::uint32_t k = 0; k < node.count; ++k) {
        if (!jumps(arguments[node.first + k], horizon, values, out, most))
            return false;
    }
    if (node.op != Op::PeriodicTest || !node.timed)
        return true;
    // The five-argument form has the repair rate in second place, which moves the interval and the
    // first test time one position along.
    const double tau = argument(node, node.count == 4 ? 1 : 2, 0.0, values, nullptr);
    const double theta = argument(node, node.count == 4 ? 2 : 3, 0.0, values, nullptr);
    if (!(tau > 0.0) || !(theta >= 0.0))
        return true;
    for (double n = 0.0;; n += 1.0) {
        // Multiplying instead of adding tau repeatedly keeps rounding errors from building up.
        // With theta 100, tau 250 and horizon 700, the times are 100, 350 and 600; 850 ends the
        // loop.
        const double at = theta + n * tau;
        if (!(at <= horizon))
            return true;
        if (out.size() >= most)
            return false;
        out.push_back(at);
    }
}

ExpressionDraw::ExpressionDraw(const ExpressionSet &set, double time, std::vector<std::uint32_t> events,
                               std::vector<int> roots)
    : set(set), time(time), ordinals(std::move(events)), roots(std::move(roots))
{ }

// scratch needs room for every parameter of the set and probabilities for one value per root.
// Parameters are drawn first and then shared by all roots, which makes events that use the same
// parameter vary together, while a deviate written directly in a root is drawn for that root
// alone. The fixed order keeps a given stream reproducible.
void ExpressionDraw::draw(SampleStream &stream, double *scratch, double *probabilities) const
{
    set.evaluateParameters(time, &stream, scratch);
    for (std::size_t k = 0; k < roots.size(); ++k)
        probabilities[k] = set.evaluate(roots[k], time, scratch, &stream);
}
