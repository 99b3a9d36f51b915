// Neutralising one cross-section: the least-squares residuals of one date's
// values on a few regressors and on industry dummies or, without industries,
// on a constant.  The dummies span the constant, so every fit has one: the
// residuals have mean 0 over the instruments fitted (within each industry),
// and do not depend on a regressor's level (the unit of a market cap, the
// mean exposure of a pool).
//
// Missing values: an instrument takes part in the fit only where its value and
// every regressor are finite (NaN and +-inf are missing alike); every other
// instrument is NaN in the result, and a cross-section with no instrument
// left is all NaN.  The instruments without an industry (group < 0) form one
// group of their own, with a dummy of its own: "no industry" is one more
// industry, so the dummies span the constant for every instrument.
//
// Scale: the residuals of y multiplied by a factor are its residuals
// multiplied by it, to rounding, for any factor that keeps y finite and clear
// of subnormals; a power of two gives them to the bit.  A regressor
// multiplied by a factor spans what it spanned: the residuals are the same,
// to rounding (to the bit for a power of two), however many regressors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/buffer.hpp"

namespace ostrel::analysis {

namespace py = pybind11;

// Residuals of y (length n) on the columns xs (each length n) and, when group
// is not null, on one dummy per group: group[i] in [0, ngroups), or < 0 for
// none (those instruments share one more dummy); when it is null, on a
// constant.  Dependent regressors are left out
// (the minimum-norm fit), so the residuals are the same whatever the rank of
// the design.
void neutralize(const double *y, const std::vector<const double *> &xs,
                const std::int64_t *group, std::int64_t ngroups, std::size_t n, double *out);

// Whether residuals (length n, NaN where an instrument took no part) are no
// more than the rounding noise of a fit that explains y entirely: the
// largest of them within kNoiseUlps units in the last place of the largest
// |y| among the instruments fitted.  A factor that is a combination of its
// regressors (log cap under "market") leaves residuals of some 1e-15, which
// ranked would give ICs of noise.  False where no instrument was fitted.
//
// The noise measured: up to 30 ulps over the sample market (a pool of every
// stock, log cap under the market fits, a combination of the ten style
// exposures and the industries under the style fits), up to 90 ulps over
// 5,000 stocks with ten correlated exposures; 512 leaves a margin above
// that, while a real signal of 1e-9 of the factor's scale is 4.5e6 ulps.
inline constexpr double kNoiseUlps = 512.0;
bool explained(const double *y, const double *residuals, std::size_t n);

// Whether each column of an (instruments x regressors) block has a value
// that can take part in a fit: a finite one.  A regressor that no instrument
// has leaves no instrument to fit on, so a cross-section neutralised on it has
// no residual at all.
std::vector<char> columns_with_values(const buf::Mat<double> &block);

// The natural logarithm of each of x[0 .. n), in place; a value without a
// finite one (zero, negative, missing) becomes missing.  The market fits take
// it of the capitalisation.
void logarithms(double *x, std::size_t n);

// Whether some value of `x` has a finite logarithm: a capitalisation the
// market fits can take (zero, negative and missing caps are none).
bool any_logarithm(const buf::Vec<double> &x);

}  // namespace ostrel::analysis
