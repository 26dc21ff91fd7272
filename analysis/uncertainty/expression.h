// Expressions over parameters and the mission time in the document's JSON form: read once, then evaluated
// at any time, with deviates at their means or drawn from a sample's stream.
#pragma once

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <map>
#include <vector>

#include "distribution.h"
#include "uncertaintysampler.h"

class SampleStream;

// An expression is a JSON number (a constant), {"parameter": NAME}, {"deviate": DISTRIBUTION} (a
// distribution of the event shapes) or {OPERATION: [arguments]}, with the operations named as in the model
// format: "system-mission-time" and "pi" (no arguments), "neg", "abs", "sqrt", "exp", "log", "log10" (one),
// "add", "sub", "mul", "div", "min", "max", "mean" (one or more, folded from the left), "pow" (two),
// "exponential" (lambda, t), "GLM" (gamma, lambda, mu, t), "Weibull" (alpha, beta, t0, t) and
// "periodic-test" (lambda, tau, theta, t, or lambda, mu, tau, theta, t). Every function is computed from
// IEEE operations and PortableMath, so a value is the same on every machine.
class ExpressionSet
{
public:
    // Reads the document's "parameters": an array of {"name", and one of "value" (a number),
    // "distribution" or "expression"}, with "description" and "unit" allowed beside them. On failure
    // returns false with `member` ("parameters", or the parameter's name) and `reason` set; a cycle among
    // parameters is named in the reason, "a -> b -> a".
    bool readParameters(const QJsonValue &parameters, QString &member, QString &reason);
    // Reads one expression over the parameters read before; its root, or -1 with `reason` set.
    int read(const QJsonValue &expression, QString &reason);

    std::size_t parameterCount() const { return parameterRoots.size(); }
    // Nodes of every expression read, a bound on what one evaluation of them all costs.
    std::size_t size() const { return nodes.size(); }
    // Every parameter's value at `time` into `values` (parameterCount() of them), dependencies first, in
    // the same order every time: a deviate is drawn once from `stream`, or taken at its mean when it is
    // null.
    void evaluateParameters(double time, SampleStream *stream, double *values) const;
    // The expression's value at `time` over the parameters' `values`, the deviates written inside it
    // drawn from `stream` (left to right) or taken at their means when it is null.
    double evaluate(int root, double time, const double *values, SampleStream *stream) const;

    // Whether the value can change with the mission time, or from one sample to the next.
    bool timeDependent(int root) const { return nodes[std::size_t(root)].timed; }
    bool uncertain(int root) const { return nodes[std::size_t(root)].drawn; }

    // The failure intensity of an event whose probability the expression is: defined for an expression
    // that does not depend on time (0) and for "exponential", "GLM", "Weibull" and "periodic-test" of the
    // mission time itself with arguments that do not depend on it.
    bool hasIntensity(int root) const;
    // lambda (1 - q) for "exponential", "GLM" and "periodic-test" (only a working component fails, at rate
    // lambda), the Weibull density for "Weibull", 0 for an expression that does not depend on time.
    double intensity(int root, double time, const double *values) const;
    // Where hasIntensity(): bounds over every time between jumps on |dq/dt| (`slope`) and |d2q/dt2|
    // (`curvature`), and the rate lambda of the intensity lambda (1 - q) (0 for a Weibull). False when no
    // bound is known (a Weibull, whose derivatives grow without bound near t0 for a shape below 2).
    bool derivativeBounds(int root, const double *values, double &slope, double &curvature,
                          double &lambda) const;
    // The instants in [0, horizon] at which a "periodic-test" inside the expression tests (where its value
    // jumps), appended to `out`; false when there would be more than `most` in `out`.
    bool jumps(int root, double horizon, const double *values, std::vector<double> &out,
               std::size_t most) const;

private:
    enum class Op : std::uint8_t {
        Constant,
        Parameter,
        MissionTime,
        Pi,
        Deviate,
        Neg,
        Abs,
        Sqrt,
        Exp,
        Log,
        Log10,
        Add,
        Sub,
        Mul,
        Div,
        Min,
        Max,
        Mean,
        Pow,
        Exponential,
        Glm,
        Weibull,
        PeriodicTest,
    };
    struct Node {
        Op op = Op::Constant;
        bool timed = false;
        bool drawn = false;
        double constant = 0.0;
        // A parameter's or a deviate's index.
        int index = 0;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

    int parse(const QJsonValue &value, int depth, QString &reason);
    // Sets the flags of the nodes below `root`, parameters' flags known.
    void settle(int root);
    void referencedParameters(int root, std::vector<int> &out) const;
    double argument(const Node &node, std::uint32_t k, double time, const double *values,
                    SampleStream *stream) const;

    std::vector<Node> nodes;
    std::vector<int> arguments;
    std::vector<Distribution> deviates;
    std::vector<double> deviateMeans;
    std::map<QString, int> parameterIndex;
    std::vector<int> parameterRoots;
    std::vector<bool> parameterTimed;
    std::vector<bool> parameterDrawn;
    // Parameters, each after the ones its expression uses.
    std::vector<int> order;
};

// Events whose probabilities are expressions: per sample, every parameter is drawn once and every event's
// expression evaluated at `time` with those draws, so events that share a parameter are correlated as the
// expressions say.
class ExpressionDraw : public JointDraw
{
public:
    ExpressionDraw(const ExpressionSet &set, double time, std::vector<std::uint32_t> events,
                   std::vector<int> roots);

    const std::vector<std::uint32_t> &events() const override { return ordinals; }
    std::size_t scratchSize() const override { return set.parameterCount(); }
    void draw(SampleStream &stream, double *scratch, double *probabilities) const override;

private:
    const ExpressionSet &set;
    double time;
    std::vector<std::uint32_t> ordinals;
    std::vector<int> roots;
};
