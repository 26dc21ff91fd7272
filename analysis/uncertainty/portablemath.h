// exp and log from plain IEEE operations, so that sampled values do not depend on which libm variant a CPU
// gets.
#pragma once

namespace PortableMath {

// Within about one unit in the last place of the true value; +infinity above 709.78, 0 below -745.13.
double exp(double x);
// Within about one unit in the last place; -infinity at 0, NaN below 0.
double log(double x);

} // namespace PortableMath
