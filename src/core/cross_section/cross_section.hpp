// Cross-sectional kernels: every statistic is taken across the instruments of
// one date (one row of a dates-by-instruments table), row by row.
//
// Inputs are read-only float64 views (any strides); each kernel writes a new
// column-major rows x cols output (out[c * rows + r]), the layout of the
// engine's tables and of a pandas block, so that one instrument's column is
// contiguous.  No kernel touches a Python object; callers release the GIL.
//
// Missing and infinite values, for the whole family:
// - NaN is a missing value.  No statistic counts it, and it stays NaN in the
//   result, except where a kernel exists to replace it: `top` gives it 0, the
//   group fill gives it its group's mean.
// - +-inf is a value in the rank-based kernels (rank, top): the largest and
//   the smallest value of its date.  The quantile groups leave it out (NaN,
//   like a missing value): np.quantile's interpolation next to an infinite
//   value gives NaN edges (inf * 0, inf - inf), with which qcut either refuses
//   the date or drops a whole group, so the groups are cut from finite values.
// - The moment-based kernels (scale, demean, zscore) leave +-inf out of the
//   row statistics, while the infinite cell itself still goes through the
//   arithmetic (inf - mean is inf).
// - The group kernels treat +-inf as missing (neutralising gives NaN, the fill
//   fills it), and the regression leaves out every instrument whose Y or any X
//   is not finite on that date (NaN in the result).
#pragma once

#include <cstdint>
#include <vector>

#include "core/buffer.hpp"
#include "core/power_of_two.hpp"

namespace ostrel::xs {

using buf::Mat;

enum class RankMethod { Average, Min, Max, First, Dense };

// Percentage rank within the row: rank / number of present values (for Dense,
// / number of distinct present values); rank 1 is the smallest value when
// ascending, the largest otherwise; ties by `method`, First in column order.
void rank(const Mat<double> &in, double *out, RankMethod method, bool ascending);

// x / (sum of |x| over the row's finite values) * to.
void scale(const Mat<double> &in, double *out, double to);

// x - mean of the row's finite values.
void demean(const Mat<double> &in, double *out);

// (x - mean) / sample standard deviation (divisor n - 1), finite values only.
void zscore(const Mat<double> &in, double *out);

// The most groups quantile() cuts.  Group numbers are float64, which count
// one by one up to 2**53, but the edges give out first: at 2**48 groups and
// more, neighbouring edges lie closer than a level's position can be known
// (see SparseEdges), and every date would be left out as having repeated
// edges.
inline constexpr std::int64_t kMostBins = (std::int64_t{1} << 48) - 1;

// Equal-frequency group number 1..bins (reversed when !ascending) among the
// row's finite values, with pandas.qcut's edges; NaN where the input is not
// finite, and a whole row of NaN on a date whose edges are not distinct (no
// values, or too few distinct values to cut) when bins > 1.  1 <= bins <=
// kMostBins; time and memory grow with the row's values, not with bins.
void quantile(const Mat<double> &in, double *out, std::int64_t bins, bool ascending);

// 1 where the cell's "first" rank (from the largest value when `largest`, else
// from the smallest) is at most `threshold` (rank / present count when `pct`),
// 0 elsewhere, missing cells included.
void top(const Mat<double> &in, std::int64_t *out, double threshold, bool pct, bool largest);

// Column c belongs to group group[c] (0 <= g < ngroups) or to none (g < 0).
// group_demean: x - mean of its group's finite values that date; ungrouped
// cells keep their value.  group_fill: a missing cell takes that mean, or 0.0
// when the group has no finite value that date; ungrouped cells stay missing.
void group_demean(const Mat<double> &in, const std::int64_t *group, std::int64_t ngroups,
                  double *out);
void group_fill(const Mat<double> &in, const std::int64_t *group, std::int64_t ngroups,
                double *out);

// The rows i < n where each of the k columns is finite (NaN and +-inf are
// missing alike), ascending, into `used`: the instruments that take part in a fit.
// `zeros` is scratch space, kept by the caller from one date to the next.
void finite_rows(const double *const *columns, std::size_t k, std::size_t n,
                 std::vector<double> &zeros, std::vector<std::uint32_t> &used);

// Copies x[used[p]] into c[p] for each p: the values a fit uses.  Their
// sums of squares leave the range of doubles long before the values do, so
// values whose largest magnitude lies outside stats::safe_scale's band are
// copied brought near 1 by a power of two, which is returned (an identity
// for every other column, copied as it is).
PowerOfTwo fit_values(const double *x, const std::vector<std::uint32_t> &used, double *c);

// Subtracts from c[0 .. m) (m > 0) its mean, summed as offsets from the
// first value: equal values centre to exact zeros.
void centre(double *c, std::size_t m);

// Removes from r (length m) its least-squares fit on the k columns of a
// (column-major m x k; overwritten by an orthogonal basis of their span).  No
// constant is added; dependent columns are left out (the minimum-norm fit).
// The columns need only keep their squares in range (their largest
// magnitudes within stats::safe_scale's band): the rank decision sees them
// brought to one scale, so a column multiplied by a power of two gives the
// same residuals to the bit, and by any other factor to rounding.
void remove_fit(double *a, std::size_t m, std::size_t k, double *r);

// Per date: least-squares residuals of y on the columns xs (and a constant when
// add_const) over the instruments where y and every x are finite.  Every
// matrix has y's shape.
void regression_residual(const Mat<double> &y, const std::vector<Mat<double>> &xs,
                         bool add_const, double *out);

}  // namespace ostrel::xs
