// Winsorising one cross-section (one date's values across instruments): the
// bounds three rules take from the values, and the clip into them.
//
// Missing and infinite values, for the whole family:
// - NaN is a missing value.  Every bound is taken over the values present, and
//   a missing value stays missing through the clip.
// - +-inf is a value, as in pandas' reductions: a mean with +inf is +inf, a
//   standard deviation beside an infinity is NaN, a median or a percentile may
//   be infinite.
// - A NaN bound limits nothing on its side; bounds given the wrong way round
//   are swapped, as Series.clip does.
//
// Scale: the bounds of values multiplied by a positive factor are the bounds
// multiplied by it, to rounding, for any factor that keeps the values finite
// and clear of subnormals (1e-300 or 1e300 alike); a power of two gives them
// to the bit.
#pragma once

#include <cmath>
#include <cstddef>

namespace ostrel::analysis {

struct Bounds {
    double lower = NAN, upper = NAN;
};

// mean -+ k sample standard deviations (divisor: count - 1).
Bounds std_bounds(const double *x, std::size_t n, double k);

// The left and right quantiles (fractions of one, in [0, 1]) with numpy's
// default linear interpolation, bit for bit.
Bounds percentile_bounds(const double *x, std::size_t n, double left, double right);

// median -+ k median absolute deviations from the median (raw, unscaled).
Bounds mad_bounds(const double *x, std::size_t n, double k);

void clip(const double *x, std::size_t n, Bounds bounds, double *out);

}  // namespace ostrel::analysis
