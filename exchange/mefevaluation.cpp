// The value of an expression at the mission time, and of every parameter before the expressions naming it.
#include "mefevaluation.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "cyclepath.h"
#include "mefvocabulary.h"
#include "reliabilitymath.h"

namespace MefReading {

namespace {

// Works out the numbers of a model's expressions, with the distributions of those that are random
// deviates. evaluateParameters has to run first: it walks the parameters so that each is evaluated
// after those it names, and stores a value or a failure in its definition. evaluate then picks a
// helper by the element's tag, and the helpers call back into it for their arguments, so the
// recursion goes as deep as the elements nest. Results of operations pass through combine, which
// refuses numbers that are not finite and notes when a distribution was reduced to its mean;
// deviate builds its own result because it keeps the distribution.
constexpr double kPi = 3.14159265358979323846;

} // namespace

// The count is checked before anything is evaluated, so a wrong count is reported ahead of errors
// inside the arguments. Values keep the order of the child elements, which lets callers use the
// same index for both.
std::vector<Value> MefEvaluation::arguments(int element, int container, int least, int most)
{
    const std::vector<int> &list = children(element);
    const int count = int(list.size());
    if (count < least || count > most)
        fail(element,
             QStringLiteral("wrong number of arguments: <%1> takes %2, has %3")
                 .arg(tree.at(element).tag, takesText(least, most))
                 .arg(count));
    std::vector<Value> values;
    values.reserve(list.size());
    for (int child : list)
        values.push_back(evaluate(child, container));
    return values;
}

// Nothing is checked here: the logarithm of 0 or the root of a negative number gives an infinity
// or a NaN, which combine then refuses.
double MefEvaluation::function(int tag, double x)
{
    switch (tag) {
    case TagExp:
        return std::exp(x);
    case TagLog:
        return std::log(x);
    case TagLog10:
        return std::log10(x);
    case TagSqrt:
        return std::sqrt(x);
    case TagAbs:
        return std::abs(x);
    case TagCeil:
        return std::ceil(x);
    case TagFloor:
        return std::floor(x);
    case TagCos:
        return std::cos(x);
    case TagSin:
        return std::sin(x);
    case TagTan:
        return std::tan(x);
    case TagAcos:
        return std::acos(x);
    case TagAsin:
        return std::asin(x);
    case TagAtan:
        return std::atan(x);
    case TagCosh:
        return std::cosh(x);
    case TagSinh:
        return std::sinh(x);
    // Only <tanh> is left for this branch, given the tags that evaluate and arithmetic let
    // through.
    default:
        return std::tanh(x);
    }
}

// The arguments serve only to work out the approximated flag, and the result carries no
// distribution. Adding 2 to a normal deviate of mean 3 gives the number 5, marked as approximated.
Value MefEvaluation::combine(int element, const std::vector<Value> &args, double value) const
{
    if (!std::isfinite(value))
        fail(element, QStringLiteral("the value of <%1> is not a finite number").arg(tree.at(element).tag));
    Value result;
    // +0.0 turns a negative zero into the zero the document writes.
    result.number = value + 0.0;
    // An argument's own flag is carried on too, so a mean taken deep inside an expression still
    // shows at its top.
    for (const Value &arg : args)
        result.approximated = result.approximated || arg.approximated || !arg.distribution.isEmpty();
    return result;
}

// A first pass finds each parameter's expression and the parameters it names; a second walks them
// depth first. A definition's state is 0 before it is reached, 1 while it is on the walk's path
// and 2 once it has a value or a failure.
void MefEvaluation::evaluateParameters()
{
    // Every parameter before any expression that names it, in an order found without recursion: a chain
    // of parameters may be as long as the model is large. An expression itself nests no deeper than the
    // elements do.
    std::vector<int> expressions(definitions.size(), -1);
    // Indices into definitions, in document order; a parameter named twice is listed twice, which
    // does no harm because the second visit finds it finished.
    std::vector<std::vector<int>> named(definitions.size());
    for (std::size_t p = 0; p < definitions.size(); ++p) {
        const Definition &parameter = definitions[p];
        if (parameter.kind != Kind::Parameter)
            continue;
        // What cannot be worked out is kept as the parameter's failure, an error only where it is used.
        try {
            expressions[p] = onlyContent(
                parameter.element, QStringLiteral("the expression of parameter \"%1\"").arg(parameter.name),
                false);
        } catch (const ModelError &error) {
            // The expression stays -1 and no names are collected. The second pass sees the failure
            // and does not evaluate it.
            definitions[p].failure = error;
            continue;
        }
        std::vector<int> open {expressions[p]};
        while (!open.empty()) {
            const int element = open.back();
            open.pop_back();
            if (code(element) == TagParameter) {
                // A name that cannot be resolved is passed over here; evaluate reports it if the
                // expression is really reached.
                const int found = resolve(parameters, token(tree.at(element).attribute(word(AttrName))),
                                          parameter.container);
                if (found >= 0)
                    named[p].push_back(found);
            }
            // The scan goes into every child, including branches that <ite> or <switch> would not
            // take, so a name in such a branch still counts as a dependency and can close a cycle.
            const std::vector<int> &inside = children(element);
            // Pushed in reverse so that the first child is popped first and the names come out in
            // document order.
            open.insert(open.end(), inside.rbegin(), inside.rend());
        }
    }
    for (std::size_t start = 0; start < definitions.size(); ++start) {
        if (definitions[start].kind != Kind::Parameter || definitions[start].state != 0)
            continue;
        // Each entry is a parameter and the position of the next name in its list to look at.
        std::vector<std::pair<int, std::size_t>> stack {{int(start), 0}};
        definitions[start].state = 1;
        while (!stack.empty()) {
            const int p = stack.back().first;
            if (stack.back().second < named[std::size_t(p)].size()) {
                // The position moves on before the dependency is pushed, so the walk resumes with
                // the following name when it comes back.
                const int next = named[std::size_t(p)][stack.back().second++];
                Definition &dependency = definitions[std::size_t(next)];
                // State 1 means the dependency is still on the path, so it leads back to itself.
                // If A names B and B names A, the message reads "A -> B -> A". Unlike an
                // evaluation failure, this is not kept with the parameter but ends the whole
                // method.
                if (dependency.state == 1) {
                    const QString path
                        = cyclePath(stack, next, [this](int d) { return definitions[std::size_t(d)].name; });
                    fail(definitions[std::size_t(p)].element,
                         QStringLiteral("cycle: parameters %1").arg(path));
                }
                if (dependency.state == 0) {
                    // Set together with the push, so state 1 and being on the stack mean the same
                    // thing.
                    dependency.state = 1;
                    stack.emplace_back(next, 0);
                }
                continue;
            }
            Definition &parameter = definitions[std::size_t(p)];
            // Reached only when every parameter named has state 2, so evaluate can read their
            // stored values. If it uses one that failed, that failure is thrown again and becomes
            // this parameter's own.
            if (!parameter.failure) {
                try {
                    Value value = evaluate(expressions[std::size_t(p)], parameter.container);
                    // A distribution belongs to the first parameter that holds it. If B is just a
                    // reference to A, the value copied from A already has A as its origin and
                    // keeps it, so the two can be recognised as the same random quantity.
                    if (!value.distribution.isEmpty() && value.origin < 0)
                        value.origin = p;
                    parameter.value = value;
                } catch (const ModelError &error) {
                    parameter.failure = error;
                }
            }
            // Failed parameters are finished as well, so they are not tried again.
            parameter.state = 2;
            stack.pop_back();
        }
    }
}

// The container is where parameter names are looked up from; it is handed down unchanged to nested
// expressions.
Value MefEvaluation::evaluate(int element, int container)
{
    const int tag = code(element);
    switch (tag) {
    case TagFloat:
    case TagInt:
        // Constants go through combine too, for its finite check and its handling of negative
        // zero; with no arguments the flag stays false.
        return combine(element, {}, attributeNumber(element, word(AttrValue)));
    case TagBool:
        return combine(element, {}, attributeTruth(element) ? 1 : 0);
    case TagPi:
        return combine(element, {}, kPi);
    case TagSystemMissionTime:
        return combine(element, {}, options.missionTime);
    case TagParameter: {
        const QString name = requiredName(element);
        const int found = resolve(parameters, name, container);
        if (found < 0)
            fail(element, QStringLiteral("undefined parameter \"%1\"").arg(name));
        // Parameters are all evaluated before anything else that names them.
        if (definitions[std::size_t(found)].failure)
            throw *definitions[std::size_t(found)].failure;
        // The whole value is returned, with distribution and origin, so a plain reference to a
        // random parameter loses nothing. The mean is taken only when an operation uses it.
        return definitions[std::size_t(found)].value;
    }
    // Arithmetic: the distributions of the arguments are taken at their means.
    case TagNeg:
    case TagAdd:
    case TagSub:
    case TagMul:
    case TagDiv:
    case TagMin:
    case TagMax:
    case TagMean:
    case TagExp:
    case TagLog:
    case TagLog10:
    case TagSqrt:
    case TagAbs:
    case TagCeil:
    case TagFloor:
    case TagCos:
    case TagSin:
    case TagTan:
    case TagAcos:
    case TagAsin:
    case TagAtan:
    case TagCosh:
    case TagSinh:
    case TagTanh:
    case TagMod:
    case TagPow:
        return arithmetic(element, container);
    // Truth values: any number but 0 is true; true is 1 and false 0.
    case TagNot:
    case TagAnd:
    case TagOr:
    case TagEq:
    case TagDf:
    case TagLt:
    case TagGt:
    case TagLeq:
    case TagGeq:
        return truthValue(element, container);
    // Conditions: only the value chosen is worked out, so a branch that cannot be is no error unless taken.
    case TagIte:
    case TagSwitch:
        return condition(element, container);
    // The calls to fail in this switch do not return, so control does not run on into the next
    // case.
    case TagExternFunction:
        fail(element,
             QStringLiteral("<extern-function> cannot be evaluated: no external function is called"));
    case TagTestInitiatingEvent:
    case TagTestFunctionalEvent:
        fail(element,
             QStringLiteral("<%1> cannot be evaluated: it tests an event tree's path, and a fault-tree "
                            "document has none")
                 .arg(tree.at(element).tag));
    // Built-in probability formulas, at the time their last argument gives.
    case TagExponential:
    case TagGlm:
    case TagWeibull:
    case TagPeriodicTest:
        return formula(element, container);
    case TagUniformDeviate:
    case TagNormalDeviate:
    case TagLognormalDeviate:
    case TagGammaDeviate:
    case TagBetaDeviate:
    case TagHistogram:
        return deviate(element, container);
    default:
        fail(element, QStringLiteral("unsupported element <%1> in an expression").arg(tree.at(element).tag));
    }
}

// Folds the arguments from left to right, so <sub> of 10, 3 and 2 is 5.
Value MefEvaluation::arithmetic(int element, int container)
{
    const int tag = code(element);
    switch (tag) {
    case TagNeg: {
        const std::vector<Value> a = arguments(element, container, 1, 1);
        return combine(element, a, -a[0].number);
    }
    case TagAdd:
    case TagSub:
    case TagMul:
    case TagDiv:
    case TagMin:
    case TagMax:
    case TagMean: {
        // Each of these combines at least two values.
        const std::vector<Value> a = arguments(element, container, 2, INT_MAX);
        // Starting from the first argument rather than 0 or 1 lets the same loop serve
        // subtraction, division, minimum and maximum.
        double result = a[0].number;
        for (std::size_t i = 1; i < a.size(); ++i) {
            const double x = a[i].number;
            switch (tag) {
            case TagAdd:
            case TagMean:
                result += x;
                break;
            case TagSub:
                result -= x;
                break;
            case TagMul:
                result *= x;
                break;
            case TagDiv:
                // Tested for each divisor, so the error points at the argument that is zero and
                // not at the whole division.
                if (x == 0)
                    fail(children(element)[i], QStringLiteral("division by zero"));
                result /= x;
                break;
            case TagMin:
                result = std::min(result, x);
                break;
            // Only <max> remains here.
            default:
                result = std::max(result, x);
            }
        }
        // The loop has only summed: 2, 4 and 9 give 15, divided here by 3 to make 5.
        if (tag == TagMean)
            result /= double(a.size());
        return combine(element, a, result);
    }
    case TagMod: {
        // The remainder has the sign of the dividend, as in C.
        const std::vector<Value> a = arguments(element, container, 2, 2);
        // The remainder by zero would be a NaN that combine refuses anyway, but this message names
        // the cause and the argument.
        if (a[1].number == 0)
            fail(children(element)[1], QStringLiteral("division by zero"));
        return combine(element, a, std::fmod(a[0].number, a[1].number));
    }
    case TagPow: {
        const std::vector<Value> a = arguments(element, container, 2, 2);
        // A negative base with a fractional exponent gives a NaN, and 0 to a negative power an
        // infinity; combine refuses both.
        return combine(element, a, std::pow(a[0].number, a[1].number));
    }
    default: {
        // The functions of one argument.
        const std::vector<Value> a = arguments(element, container, 1, 1);
        return combine(element, a, function(tag, a[0].number));
    }
    }
}

// All arguments are evaluated before the operator is applied, so there is no short circuit: <and>
// of 0 and a division by zero is an error, not false.
Value MefEvaluation::truthValue(int element, int container)
{
    const int tag = code(element);
    switch (tag) {
    case TagNot: {
        const std::vector<Value> a = arguments(element, container, 1, 1);
        return combine(element, a, a[0].number == 0 ? 1 : 0);
    }
    case TagAnd:
    case TagOr: {
        const std::vector<Value> a = arguments(element, container, 1, INT_MAX);
        // Starts at the value that leaves the first argument to decide: true for <and>, false for
        // <or>.
        bool result = tag == TagAnd;
        for (const Value &arg : a)
            result = tag == TagAnd ? result && arg.number != 0 : result || arg.number != 0;
        return combine(element, a, result ? 1 : 0);
    }
    default: {
        // The comparisons.
        const std::vector<Value> a = arguments(element, container, 2, 2);
        const double x = a[0].number;
        const double y = a[1].number;
        // Numbers are compared exactly, without a tolerance, so 0.1 + 0.2 does not equal 0.3 here.
        // The last arm is <geq>.
        const bool result = tag == TagEq ? x == y
            : tag == TagDf               ? x != y
            : tag == TagLt               ? x < y
            : tag == TagGt               ? x > y
            : tag == TagLeq              ? x <= y
                                         : x >= y;
        return combine(element, a, result ? 1 : 0);
    }
    }
}

// Only evaluated parts go to combine, so a distribution in a branch not taken does not mark the
// result as approximated. A distribution in the chosen branch is reduced to its mean.
Value MefEvaluation::condition(int element, int container)
{
    if (code(element) == TagIte) {
        const std::vector<int> &list = children(element);
        if (list.size() != 3)
            fail(element,
                 QStringLiteral("wrong number of arguments: <ite> takes 3, has %1").arg(list.size()));
        const Value condition = evaluate(list[0], container);
        const Value chosen = evaluate(list[condition.number != 0 ? 1 : 2], container);
        // The condition is passed along with the chosen value because a condition decided on a
        // mean makes the choice approximate as well.
        return combine(element, {condition, chosen}, chosen.number);
    }
    const std::vector<int> &list = children(element);
    // The last child has to be the default value. A <switch> with nothing but a default is
    // accepted and gives that value.
    if (list.empty() || code(list.back()) == TagCase)
        fail(element, QStringLiteral("wrong number of arguments: <switch> takes cases and a default value"));
    std::vector<Value> taken;
    // Stops before the default. Cases are checked as they are reached, so those after the one
    // taken are not looked at.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        if (code(list[i]) != TagCase)
            fail(list[i],
                 QStringLiteral("<%1> in <switch>, which takes <case> and a default value")
                     .arg(tree.at(list[i]).tag));
        const std::vector<int> &parts = children(list[i]);
        if (parts.size() != 2)
            fail(list[i],
                 QStringLiteral("wrong number of arguments: <case> takes 2, has %1").arg(parts.size()));
        // Conditions that turn out false are kept too, since they had a part in which case was
        // reached.
        taken.push_back(evaluate(parts[0], container));
        if (taken.back().number != 0) {
            taken.push_back(evaluate(parts[1], container));
            return combine(element, taken, taken.back().number);
        }
    }
    taken.push_back(evaluate(list.back(), container));
    return combine(element, taken, taken.back().number);
}

Value MefEvaluation::formula(int element, int container)
{
    switch (code(element)) {
    case TagExponential: {
        const std::vector<Value> a = arguments(element, container, 2, 4);
        // The range lets 3 through, so that count is refused separately below.
        if (a.size() == 3)
            fail(element, QStringLiteral("wrong number of arguments: <exponential> takes 2 or 4, has 3"));
        // With four arguments <exponential> is worked out by the same function as <GLM>, with the
        // arguments in the same order.
        if (a.size() == 4)
            return combine(element, a, Reliability::glm(a[0].number, a[1].number, a[2].number, a[3].number));
        return combine(element, a, Reliability::exponential(a[0].number, a[1].number));
    }
    case TagGlm: {
        const std::vector<Value> a = arguments(element, container, 4, 4);
        return combine(element, a, Reliability::glm(a[0].number, a[1].number, a[2].number, a[3].number));
    }
    case TagWeibull: {
        const std::vector<Value> a = arguments(element, container, 4, 4);
        // Checked before the call so that the error names the scale and shape, not just a result
        // that is not finite.
        if (!(a[0].number > 0 && a[1].number > 0))
            fail(element, QStringLiteral("the scale and shape of <Weibull> must be positive"));
        return combine(element, a, Reliability::weibull(a[0].number, a[1].number, a[2].number, a[3].number));
    }
    // Only <periodic-test> is left of the tags that evaluate sends here.
    default:
        return periodicTest(element, container);
    }
}

// The number of arguments decides what each position means, so it is checked before any is read by
// index.
Value MefEvaluation::periodicTest(int element, int container)
{
    const std::vector<Value> a = arguments(element, container, 4, 11);
    const std::size_t n = a.size();
    if (n != 4 && n != 5 && n != 11)
        fail(element,
             QStringLiteral("wrong number of arguments: <periodic-test> takes 4, 5 or 11, has %1").arg(n));
    // lambda, [lambda in a test, mu,] tau, theta, [gamma, test time, available in a test, coverage,
    // bad restart,] t.
    const double lambda = a[0].number;
    // With 5 arguments mu, tau, theta and t are at 1, 2, 3 and 4; with 11 they are at 2, 3, 4 and
    // 10. With 4 there is no mu, and the 0 only serves to pass the check below.
    const double mu = n == 5 ? a[1].number : n == 11 ? a[2].number : 0;
    const double tau = a[n == 4 ? 1 : n == 5 ? 2 : 3].number;
    const double theta = a[n == 4 ? 2 : n == 5 ? 3 : 4].number;
    const double t = a[n - 1].number;
    if (!(lambda >= 0 && mu >= 0 && tau > 0 && theta >= 0))
        fail(element,
             QStringLiteral("<periodic-test> takes rates of at least 0, a test interval above 0 and "
                            "a first test at 0 or later"));
    // These limits concern arguments that only the longest form has.
    if (n == 11) {
        const double lambdaTest = a[1].number;
        const double testTime = a[6].number;
        bool probabilities = true;
        // Index 6 is left out because it is the test's duration, not a probability; it is held to
        // the range from 0 to tau below.
        for (std::size_t i : {std::size_t(5), std::size_t(7), std::size_t(8), std::size_t(9)})
            probabilities = probabilities && a[i].number >= 0 && a[i].number <= 1;
        if (!(lambdaTest >= 0 && testTime >= 0 && testTime <= tau && probabilities))
            fail(element,
                 QStringLiteral("<periodic-test> takes a rate under test of at least 0, a test "
                                "duration from 0 to the test interval, and probabilities in "
                                "[0, 1] for a failure at the test's start, the availability "
                                "during a test, the test's coverage and a bad restart"));
        return combine(element, a,
                       Reliability::periodicTest(lambda, lambdaTest, mu, tau, theta, a[5].number, testTime,
                                                 a[7].number, a[8].number, a[9].number, t));
    }
    return combine(element, a,
                   n == 4 ? Reliability::periodicTest(lambda, tau, theta, t)
                          : Reliability::periodicTest(lambda, mu, tau, theta, t));
}

// Unlike the other helpers this one returns a distribution, with its mean as the number, so
// callers that need only a number can use it directly.
Value MefEvaluation::deviate(int element, int container)
{
    // The mean is the value; the distribution goes with it for an uncertainty analysis.
    Value result;
    // Collects the evaluated arguments of whichever deviate it is, so that the loop at the end can
    // look at them all.
    std::vector<Value> a;
    // A deviate of two parameters, as its two arguments give them.
    const auto twoParameters = [&](QJsonObject (*distribution)(double, double)) {
        a = arguments(element, container, 2, 2);
        result.distribution = distribution(a[0].number, a[1].number);
    };
    switch (code(element)) {
    case TagUniformDeviate:
        twoParameters(Reliability::uniform);
        break;
    case TagNormalDeviate:
        twoParameters(Reliability::normal);
        break;
    case TagLognormalDeviate:
        a = arguments(element, container, 2, 3);
        // The three-argument form is handed on as it stands; the two-argument form is first
        // converted to the same three quantities.
        if (a.size() == 3) {
            result.distribution = Reliability::lognormal(a[0].number, a[1].number, a[2].number);
        } else {
            // mu and sigma of the logarithm, as the mean and the error factor at 95 %.
            const double mu = a[0].number;
            const double sigma = a[1].number;
            // A sigma of 0 is accepted: the mean is then exp(mu) and the error factor 1. With mu =
            // 0 and sigma = 1 the mean is exp(0.5), about 1.65.
            if (!(sigma >= 0))
                fail(element, QStringLiteral("the sigma of <lognormal-deviate> must not be negative"));
            result.distribution = Reliability::lognormal(
                std::exp(mu + sigma * sigma / 2), std::exp(Reliability::kErrorFactorZ95 * sigma), 0.95);
        }
        break;
    case TagGammaDeviate:
        twoParameters(Reliability::gamma);
        break;
    case TagBetaDeviate:
        twoParameters(Reliability::beta);
        break;
    default: {
        // A lower bound, then bins of an upper bound and a weight.
        const std::vector<int> &list = children(element);
        // Counted by hand because the children are not all expressions: the bins have to be opened
        // one by one.
        if (list.size() < 2)
            fail(element,
                 QStringLiteral("wrong number of arguments: <histogram> takes a lower bound and at least "
                                "one <bin>, has %1")
                     .arg(list.size()));
        std::vector<double> bounds;
        std::vector<double> weights;
        a.push_back(evaluate(list[0], container));
        bounds.push_back(a.back().number);
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (code(list[i]) != TagBin)
                unsupported(list[i]);
            // Each bin adds one bound and one weight, so there is one bound more than weights. A
            // lower bound of 0 with bins (1, 2) and (3, 1) gives the bounds 0, 1, 3 and the
            // weights 2, 1.
            const std::vector<Value> bin = arguments(list[i], container, 2, 2);
            bounds.push_back(bin[0].number);
            weights.push_back(bin[1].number);
            // The bin's values join the other arguments so that a distribution inside a bin also
            // marks the result.
            a.insert(a.end(), bin.begin(), bin.end());
        }
        result.distribution = Reliability::histogram(bounds, weights);
    }
    }
    QString error;
    // An error text from the library is reported at the deviate's own element. Adding 0.0 removes
    // a negative zero, as in combine.
    result.number = Reliability::distributionMean(result.distribution, &error) + 0.0;
    if (!error.isEmpty())
        fail(element, error);
    // Repeats combine's check, because this result does not pass through it.
    if (!std::isfinite(result.number))
        fail(element, QStringLiteral("the mean of <%1> is not a finite number").arg(tree.at(element).tag));
    // Arguments with distributions of their own are taken at their means.
    for (const Value &arg : a)
        result.approximated = result.approximated || arg.approximated || !arg.distribution.isEmpty();
    // The flag and a distribution can both be set: the deviate keeps its own spread while its
    // parameters were taken at their means.
    return result;
}

} // namespace MefReading
