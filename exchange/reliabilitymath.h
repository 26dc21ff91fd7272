// The model format's built-in probability formulas, distributions and common-cause models, as plain
// functions of numbers.
#pragma once

#include <QJsonObject>
#include <QString>

#include <vector>

namespace Reliability {

// 1 - exp(-lambda t).
double exponential(double lambda, double t);
// Repairable component with failure-on-demand probability gamma, failure rate lambda and repair rate mu.
double glm(double gamma, double lambda, double mu, double t);
// Scale alpha, shape beta, time shift t0; 0 before t0.
double weibull(double alpha, double beta, double t0, double t);
// Tested every tau from the first test at theta on; a test finds a failure and the repair is instantaneous.
double periodicTest(double lambda, double tau, double theta, double t);
// The same with repairs that take an exponential time of rate mu, during which the component is down.
double periodicTest(double lambda, double mu, double tau, double theta, double t);

// The full model of a periodically tested component, solved as a Markov chain over its phases: failure rate
// lambda in operation and lambdaTest under test, repair rate mu once a test has found a failure, tests every
// tau from theta on that last testTime; a test's start fails a working component with probability
// startFailure, a test finds a failure with probability coverage (then the repair starts at once), a
// repaired component restarts failed with probability badRestart; during a test the component is available
// with probability availableInTest when it works. A component repaired during a test works, untested.
// Requires rates of at least 0, tau > 0, theta >= 0, 0 <= testTime <= tau and probabilities in [0, 1].
double periodicTest(double lambda, double lambdaTest, double mu, double tau, double theta,
                    double startFailure, double testTime, double availableInTest, double coverage,
                    double badRestart, double t);

// The z-value of the one-sided 95 % level, at which an error factor is given when no level is.
constexpr double kErrorFactorZ95 = 1.6448536269514722;

// The distribution shapes of the document's "distribution" key.
QJsonObject lognormal(double mean, double errorFactor, double level);
QJsonObject normal(double mean, double sd);
QJsonObject uniform(double min, double max);
QJsonObject gamma(double k, double theta);
QJsonObject beta(double alpha, double beta);
QJsonObject histogram(const std::vector<double> &bounds, const std::vector<double> &weights);

// The mean of a distribution of one of those shapes, with its parameters checked; empty `error` on
// success, else what is wrong with it.
double distributionMean(const QJsonObject &distribution, QString *error);

enum class CommonCauseModel { BetaFactor, MultipleGreekLetters, AlphaFactor, PhiFactor };

// The probability that one given combination of k members fails together, for k = 1 .. members (index
// k - 1), from the members' total failure probability and the model's factors: beta-factor takes one
// factor (beta, for all members together), the multiple Greek letters factors for the levels 2 .. m,
// alpha- and phi-factor for the levels 1 .. m, with m at most the number of members; no combination of more
// than m members fails together. Phi factors are the probabilities themselves, as shares of the total.
// Empty `error` on success.
std::vector<double> commonCauseProbabilities(CommonCauseModel model, int members, double total,
                                             const std::vector<double> &factors, QString *error);

} // namespace Reliability
