// The built-in probability formulas of the model's expressions, over the elementary functions of the caller.
#pragma once

#include <cmath>

// `Math` gives exp, expm1 and pow: the sampler takes the portable ones, so that its bits are the same on
// every machine; the model import takes the C library's, whose values it has always given.
namespace ReliabilityFormulas {

// 1 - exp(-lambda t).
template<class Math> double exponential(double lambda, double t)
{
    return -Math::expm1(-lambda * t);
}

// (e^{-mu s} - e^{-lambda s}) / (lambda - mu), the share of a repair started at 0 that is over and not
// followed by a new failure at s, divided by mu; its limit where the rates are equal.
template<class Math> double repairedAndWorking(double lambda, double mu, double s)
{
    if (lambda == mu)
        return s * Math::exp(-lambda * s);
    return (Math::exp(-mu * s) - Math::exp(-lambda * s)) / (lambda - mu);
}

// Tested every tau (> 0) from the first test at theta on; a test finds a failure and the repair is
// instantaneous.
template<class Math> double periodicTest(double lambda, double tau, double theta, double t)
{
    if (t < theta)
        return exponential<Math>(lambda, t);
    return exponential<Math>(lambda, std::fmod(t - theta, tau));
}

// The same with repairs that take an exponential time of rate mu, during which the component is down. At
// every test a failed component goes into repair, so the state just after a test is the chance w that it
// works; one test interval maps w to a w + b.
template<class Math> double periodicTest(double lambda, double mu, double tau, double theta, double t)
{
    if (t < theta)
        return exponential<Math>(lambda, t);
    const double periods = std::floor((t - theta) / tau);
    const double s = (t - theta) - periods * tau;
    const double carried = mu * repairedAndWorking<Math>(lambda, mu, tau);
    const double a = Math::exp(-lambda * tau) - carried;
    const double b = carried;
    const double w0 = Math::exp(-lambda * theta);
    double w = 0.0;
    if (a == 1.0) {
        w = w0 + periods * b;
    } else {
        const double an = Math::pow(a, periods);
        w = an * w0 + b * (1.0 - an) / (1.0 - a);
    }
    const double working
        = w * Math::exp(-lambda * s) + mu * (1.0 - w) * repairedAndWorking<Math>(lambda, mu, s);
    return 1.0 - working;
}

// Scale alpha, shape beta, time shift t0; 0 before t0.
template<class Math> double weibull(double alpha, double beta, double t0, double t)
{
    if (t <= t0)
        return 0.0;
    return -Math::expm1(-Math::pow((t - t0) / alpha, beta));
}

} // namespace ReliabilityFormulas
