// The numbers behind the analysis charts: rolling means, box-plot statistics,
// the top-minus-bottom spread, normal densities and monthly cells.  Plain C++
// on raw buffers, callable with the GIL released; the chart module gathers
// the arrays and turns the results into figures.
//
// NaN is a missing value throughout, as in pandas: statistics leave it out
// (a row, month or series without any value gives NaN), element-wise results
// keep it in its place.
#pragma once

#include <cstdint>
#include <vector>

#include "core/buffer.hpp"

namespace ostrel::chart {

using index_t = std::ptrdiff_t;

// pandas' rolling(window).mean(): out[i] is the mean of x[i - window + 1 .. i];
// the first window - 1 entries, and every window holding a NaN, give NaN.
void rolling_mean(const double *x, index_t n, index_t window, double *out);

// Per row of a dates-by-instruments table: the quartiles of the present
// values (numpy's linear interpolation, as DataFrame.quantile(axis=1)), the
// whisker ends at 1.5 inter-quartile ranges beyond the box, and every cell
// strictly outside them, in row order and then column order.
struct Boxes {
    std::vector<double> q1, q2, q3, upper, lower;
    std::vector<index_t> outlier_row;
    std::vector<double> outlier_value;
};
Boxes boxes(const buf::Mat<double> &table);

// The spread of two rows of returns, date by date: diff = top - bottom, and
// cumulative = the running product of 1 + diff minus 1, a missing spread
// leaving a gap that the product steps over (pandas' cumprod).  Each axis
// bound reaches 10 % past the extreme on its side of 0 and is 0 where no
// value lies on that side.
struct Spread {
    std::vector<double> diff, cumulative;
    double diff_low, diff_high, cumulative_low, cumulative_high;
};
Spread spread(const buf::Vec<double> &top, const buf::Vec<double> &bottom);

// Mean, sample standard deviation (divisor n - 1; NaN below two values),
// smallest and largest of the present values.
struct Summary {
    double mean, sd, min, max;
};
Summary summarise(const buf::Vec<double> &x);

// np.linspace(first, last, n): both ends included.
void linspace(double first, double last, index_t n, double *out);

// The normal density with mean mu and standard deviation sigma at each x.
void normal_density(const double *x, index_t n, double mu, double sigma, double *out);

// The middle of each of the `bins` bins between bins + 1 edges.
void bin_centres(const double *edges, index_t bins, double *out);

// Monthly means of values stamped with wall-clock nanoseconds since the epoch:
// one cell per distinct month key (the stamp moved to the first day of its
// month, time of day kept), in ascending key order.  NaT stamps are left out.
struct MonthCells {
    std::vector<std::int64_t> year, month;
    std::vector<double> mean;
};
MonthCells month_cells(const std::int64_t *stamps, const buf::Vec<double> &values);

}  // namespace ostrel::chart
