// exp and log from plain IEEE operations, so that sampled values do not depend on which libm variant a CPU
// gets.
#pragma once

namespace PortableMath {

// Within about one unit in the last place of the true value; +infinity above 709.78, 0 below -745.13.
double exp(double x);
// Within about one unit in the last place; -infinity at 0, NaN below 0.
double log(double x);
// e^x - 1 within a few units in the last place, also where x is tiny (Kahan's (u - 1) x / log u, u = e^x).
double expm1(double x);
// a^b: by repeated squaring for an integral |b| up to 64 (any sign of a), else exp(b log |a|), negative for
// a < 0 and an odd b, within about |b log |a|| + 2 units in the last place; 0 or +infinity for a = 0, NaN
// for a < 0 and a b that is not whole.
double pow(double a, double b);

} // namespace PortableMath
