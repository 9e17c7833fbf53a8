// Floats as shortest round-trip decimal text, in the report's JSON form and in the %g form.
#pragma once

#include <string>

namespace vantor {

// A finite `v` in JSON: the shortest digits that read back to `v`, laid out without exponent
// (25, 0.5, 100000000000000000000) unless its magnitude is non-zero and below 1e-6 or at least
// 1e21, then as mantissa, "e", sign and exponent without leading zeros (1e-7, 1.5e+21).
std::string jsonFloatText(double v);

// `v` as %g with the shortest digits that read back to `v`: exponent form ("1.5e+06", two
// exponent digits at least) when the decimal exponent is below -4 or at least 6, plain digits
// otherwise (25, 0.1, 12.5); "+Inf", "-Inf" and "NaN" for the non-finite values.
std::string shortestGText(double v);

}  // namespace vantor
