// The numbers of a factor test: per rebalancing date, the information
// coefficient (IC) of the preprocessed factor against forward returns, the
// quantile groups with their mean returns and turnover, the long-short return
// and the IC decay; over all dates, the pooled IC of each industry.
//
// The dates' cross-sections come in as one flat table of members (see
// `CrossSections`); returns as a column-major (periods x instruments) block,
// NaN where an instrument has none.  Everything here is plain C++ on those
// arrays; callers release the GIL.
//
// Missing values, for the whole family:
// - NaN is a missing value.  A pair whose factor value is missing takes no
//   part in an IC.  Fewer than two pairs left give an IC of NaN with a NaN
//   p-value: there is no correlation to measure, and a 0 with p-value 0 would
//   count as a positive, significant date.  A missing return among the pairs
//   left makes the IC NaN (the correlation propagates it), and so does a
//   constant side.
// - A missing factor value has no rank and no quantile; a missing return
//   is skipped by a quantile's mean return and propagates into the
//   long-short return (a plain sum).
// - Compounding over periods skips a missing return: that period's value is
//   missing and the product goes on after it as if the period returned 0.
//
// Scale: no figure depends on the factor's scale.  Ranks and quantile groups
// cannot; the Pearson IC and the long-short weights are taken on the values
// brought near 1 by a power of two (PowerOfTwo), since their sums
// leave the range of doubles for factors near 1e160 or 1e-165.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/buffer.hpp"

namespace ostrel::analysis {

namespace py = pybind11;

enum class Correlation { Spearman, Pearson };

// One IC.  `pairs` counts the pairs with a factor value.
struct Ic {
    double coef = 0.0;
    std::int64_t pairs = 0;
};

// Buffers one thread reuses from one IC to the next.
struct IcScratch {
    std::vector<double> y, ry;
};

// The IC of x against y (n values each); pairs whose x is missing are left
// out.  Spearman: the Pearson correlation of the average ranks; both clip
// the coefficient to [-1, 1] and give NaN for fewer than two pairs, a
// constant side or a missing y.
Ic information_coefficient(const double *x, const double *y, std::size_t n, Correlation how,
                           IcScratch &scratch);

// (x - mean) / std with the cross-section's mean and sample standard
// deviation as given; all 0 (missing values included) when the deviation is
// exactly 0 or the present values are two or more and all equal.  A mean
// summed from 0.1, 0.1, 0.1 is one unit off, which leaves a deviation of
// 1.7e-17 instead of 0 and would z-score the date to +-0.8.
void normalize(const buf::Vec<double> &x, double mean, double std, double *out);

// The quantile group (0 .. quantile - 1) of each present value among the n
// present ones, from its "first" rank r (ties in position order, r = 1 the
// smallest when ascending, the largest otherwise):
//     group = max(0, ceil(quantile * (r - 1) / (n - 1)) - 1),
// the equal-frequency cut of the ranks 1..n at the edges
// 1 + (n - 1) * j / quantile, the lowest edge included, in integers.
// Missing values get -1.  Needs n >= 2 unless quantile is 1, and 1 <=
// quantile <= kMostQuantiles.
void quantile_groups(const double *x, std::size_t n, std::int64_t quantile, bool ascending,
                     std::int32_t *group);

// The most quantile groups a factor test cuts.  Every group takes a row of
// each dates x groups table (about 32 bytes per tested date), and past a group
// for each stock of the largest market nearly all of them are empty on every
// date; the group numbers (int32) stay far from wrapping.
inline constexpr std::int64_t kMostQuantiles = std::int64_t{1} << 16;

// The processed dates' cross-sections, in date order.  Date d's members are
// positions offset[d] .. offset[d + 1] - 1 of the member arrays, in ascending
// code order; `column` is the member's instrument (a column of the returns
// block), `factor` its preprocessed value, `industry` its industry (-1: none).
struct CrossSections {
    std::vector<std::int64_t> offset{0};
    std::vector<std::int64_t> row;  // each date's period (row of the returns block)
    std::vector<std::int32_t> column;
    std::vector<double> factor;
    std::vector<std::int32_t> industry;

    std::size_t dates() const { return row.size(); }
};

// Column-major forward returns: value(period, column), NaN where missing.
struct ReturnsBlock {
    const double *data = nullptr;
    std::int64_t periods = 0, columns = 0;
    double at(std::int64_t period, std::int64_t column) const {
        return data[column * periods + period];
    }
};

struct FactorTestOptions {
    std::int64_t quantile = 5;
    bool ascending = true;
    Correlation how = Correlation::Spearman;
    std::int64_t industries = 0;            // industry ids run 0 .. industries - 1
    std::vector<std::int64_t> industry_order;  // sort position of each industry's name
};

// The IC decay looks this many periods ahead at most (lags 1 .. kDecayPeriods - 1).
inline constexpr std::int64_t kDecayPeriods = 20;

struct FactorTestFigures {
    std::vector<Ic> ic;                        // per date
    std::vector<double> long_short;            // per date
    std::vector<double> quantile_return;       // dates x quantile, row-major; NaN: empty group
    std::vector<double> turnover;              // dates x quantile; NaN: no entry
    std::vector<double> decay;                 // dates x (kDecayPeriods - 1); NaN beyond a date's lags
    std::vector<std::int64_t> decay_lags;      // per date: the number of lags it has
    std::vector<std::int64_t> industry_seen;   // industries in order of first appearance
    std::vector<double> industry_ic;           // coefficient per industry id
};

// Every per-date figure and the pooled industry ICs.  Turnover compares each
// date with the date before it in `sections`; the first date has none.
FactorTestFigures factor_test_figures(const CrossSections &sections, const ReturnsBlock &returns,
                                      const FactorTestOptions &options);

// The long-short return of one cross-section: weights proportional to the
// demeaned factor (negated when ascending), scaled to unit gross exposure,
// (S1 + 1) / (S2 + 1) - 1 with S1 = sum w (r + 1), S2 = sum w; 0 when no
// weight is defined.
double long_short_return(const double *factor, const double *ret, std::size_t n, bool ascending);

// The factor row each tested date reads: `tested[t]`, the date's own row in
// the factor table (-1: none), moved back by `lag` rows (-1 before the first),
// and whether that row holds any value (not NaN).
struct TestedRows {
    std::vector<std::int64_t> source;
    std::vector<char> has_value;
};
TestedRows tested_rows(const buf::Mat<double> &factor, const std::int64_t *tested,
                       std::int64_t dates, std::int64_t lag);

// The first `periods` rows of the forward returns of each instrument i, read
// from column column[i] of `returns` (-1: none, all NaN), as a column-major
// (periods x instruments) block for ReturnsBlock.
std::vector<double> gather_returns(const buf::Mat<double> &returns, const std::int64_t *column,
                                   std::size_t instruments, std::int64_t periods);

// The smallest and largest finite values of a table (NaN without any), and
// whether it holds +inf and -inf.
struct FiniteRange {
    double lowest = NAN, highest = NAN;
    bool plus_inf = false, minus_inf = false;
};
FiniteRange finite_range(const buf::Mat<double> &table);

// One yes/no per (row, column) of a table, a bit each, rows side by side: the
// factor test holds one per stock and period over the whole test, which as
// bytes was as much again as a column of its closes.
class FlagTable {
public:
    FlagTable() = default;
    FlagTable(std::int64_t rows, std::int64_t cols)
        : cols_(cols), words_(static_cast<std::size_t>((rows * cols + 63) / 64), 0) {}
    void set(std::int64_t row, std::int64_t col) {
        const auto k = static_cast<std::uint64_t>(row * cols_ + col);
        words_[k >> 6] |= std::uint64_t{1} << (k & 63);
    }
    bool operator()(std::int64_t row, std::int64_t col) const {
        const auto k = static_cast<std::uint64_t>(row * cols_ + col);
        return (words_[k >> 6] >> (k & 63)) & 1;
    }

private:
    std::int64_t cols_ = 0;
    std::vector<std::uint64_t> words_;
};

// Whether a close is a price: a positive finite number.  Anything else (a
// vendor's 0 or -1 for a missing close, NaN, inf) is a missing close: a 0
// would count -100 % into one period and +inf into the next.
inline bool is_price(double v) { return v > 0.0 && std::isfinite(v); }

// The last row of a close table holding a price, -1 for none.
std::int64_t last_priced_row(const buf::Mat<double> &close);

// The rows of a table whose day (`days`, ascending, one per row) lies within
// a calendar's first and last day (`calendar`, ascending) but is not one of
// its days: one merge of the two.
std::vector<std::int64_t> rows_off_calendar(const std::int64_t *days, std::int64_t rows,
                                            const std::int64_t *calendar, std::int64_t calendar_days);

// Of `rows`, those where some column holds a value: a price (`prices`), or
// anything but NaN.
std::vector<std::int64_t> rows_with_values(const buf::Mat<double> &table,
                                           const std::vector<std::int64_t> &rows, bool prices);

// The forward returns between consecutive dates of an index, from closes:
// `at[i]` is the last close row on or before date i (-1: none), `exact[i]`
// whether that row is date i's own.  A close that is not a positive finite
// number counts as missing.  Date i's close is its own; or, after the
// column's first own close, the last own close before it, as a store keeps a
// suspended day, where date i lies before another own close or before the
// stock's delisting (`listed_rows[c]`: how many leading dates of the index
// lie before column c's delisting, `rows` or more for a stock still listed;
// none given: 0 for every column); or, before the first close and from the
// delisting on after the last, none.  Each column is then filled forward
// over the index's dates, and row i holds close(i) / close(i - 1) - 1 (NaN
// for i = 0); the table is moved by `shift` rows (row i takes row i -
// shift), rows left empty filled with 0.  Output column-major,
// rows x close.cols.
//
// `own_start`, when given, is made rows x close.cols and tells of each row
// whether its period starts on a date with a close, its own or one inside
// its closes (set; rows left empty count as such).  A period that starts
// after the stock's last close (its closes have stopped) starts on no close
// of the stock's: its return, 0 or a move from an earlier date, is none the
// factor test may set against the date's value.  The returns themselves stay
// measured from the carried closes, so that returns compounded over several
// periods still run from close to close.
void index_returns(const buf::Mat<double> &close, const std::int64_t *at, const char *exact,
                   std::int64_t rows, std::int64_t shift, double *out, FlagTable *own_start = nullptr,
                   const std::int64_t *listed_rows = nullptr);

}  // namespace ostrel::analysis
