// Expressions worked out to their value at the mission time, parameters first.
#pragma once

#include <vector>

#include "mefscope.h"

namespace MefReading {

class MefEvaluation : public MefScope
{
public:
    using MefScope::MefScope;

protected:
    Value evaluate(int element, int container);
    // Every parameter's value (or its failure, an error only where it is used), each before the parameters
    // that name it; a cycle of parameters is an error.
    void evaluateParameters();
    // The mean, with the distribution kept for an uncertainty analysis.
    Value deviate(int element, int container);

private:
    std::vector<Value> arguments(int element, int container, int least, int most);
    Value combine(int element, const std::vector<Value> &args, double number) const;
    // <neg>, <add> to <mean>, the functions of one argument, <mod> and <pow>.
    Value arithmetic(int element, int container);
    // The function of one argument the tag names.
    static double function(int tag, double x);
    // <not>, <and>, <or> and the comparisons.
    Value truthValue(int element, int container);
    // <ite> and <switch>: only the value chosen is worked out.
    Value condition(int element, int container);
    // <exponential>, <GLM>, <Weibull> and <periodic-test>.
    Value formula(int element, int container);
    Value periodicTest(int element, int container);
};

} // namespace MefReading
