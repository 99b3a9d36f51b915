// The factor test's figures over all its dates, from the per-date figures of
// factor_test.hpp: the ICs' p-values, the IC decay, the compounded quantile
// and benchmark returns, the maximum drawdown of the long-short return.
// Plain C++; callers release the GIL.
//
// Missing values follow the per-date family: compounding steps over a missing
// return (stats::Compounder); a mean here is a plain mean, so a missing value
// among its terms makes it missing.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/analysis/factor_test.hpp"
#include "core/buffer.hpp"

namespace ostrel::analysis {

// scipy's p-value of each IC, computed by scipy's own formulas on the
// coefficient r and the pair count n, in two halves around the distribution
// function, which the caller takes from scipy:
// - Spearman: 2 stdtr(dof, -|r sqrt(dof / ((r + 1)(1 - r)))|), dof = n - 2;
// - Pearson: 2 betaincc(a, a, (|r| + 1) / 2), a = n / 2 - 1; two pairs
//   give 1 (NaN for a NaN coefficient).
// Fewer than two pairs have no p-value (NaN), like their coefficient.
struct TailArguments {
    std::vector<double> a, x;  // stdtr(a, x), or betaincc(a, a, x)
};
TailArguments ic_tail_arguments(const std::vector<Ic> &ics, Correlation how);
std::vector<double> ic_p_values(const std::vector<Ic> &ics, Correlation how, const double *tail);

// The IC decay: for each lag k from 1, the mean of the lag-k ICs of the dates
// that have lag k; then lag 0, the mean of the dates' ICs.
struct Decay {
    std::vector<double> mean;
    std::vector<std::int64_t> lag;
};
Decay ic_decay(const FactorTestFigures &figures);

// Each quantile's return compounded over the periods, row-major (quantile x
// periods).  Period 0 holds 0; period t > 0 the return of the period ending
// there: the quantile's mean return on the period before when that period's
// date was processed (`processed`: the period of each processed date,
// ascending, in the order of the figures), missing otherwise.
void compound_quantile_returns(const FactorTestFigures &figures,
                               const std::vector<std::int64_t> &processed, std::int64_t periods,
                               std::int64_t quantile, double *out);

// A benchmark's daily returns compounded from its day at[0] on, read on the
// day at[t] of each period t: 0 for the first period, missing where the day
// is not after the first one (at[t] = -1: not among the days).
void compound_benchmark(const buf::Vec<double> &daily, const std::int64_t *at,
                        std::int64_t periods, double *out);

// The maximum drawdown of the growth exp(cumsum(log1p(r))), the running peak
// taken from the first r on: a missing r (a period not tested) leaves the
// growth where it was, so the drawdowns after it still count; 0 when no
// drawdown is defined.
double max_drawdown(const std::vector<double> &r);

// The quantile numbers that have a turnover on some processed date after the
// first, in quantile order (as the returns rows: the turnover chart names its
// lines by position), and their turnovers, row-major (those quantiles x the
// `dates` - 1 later dates), a missing one as 0.
struct TurnoverRows {
    std::vector<std::int64_t> quantile;
    std::vector<double> values;
};
TurnoverRows turnover_rows(const FactorTestFigures &figures, std::size_t dates,
                           std::int64_t quantile);

// The long-short return of the period ending on each of the `periods`
// rebalancing dates, placed as each quantile's return is: 0 on the first,
// the return of the period before where its date was processed, missing
// where it was not (so a skipped date's period is missing, rather than the
// return of another period moved onto it); its maximum drawdown; and its
// volatility, the sample std of the periods that have a return (the first
// 0 included) over a year of 252 trading days, `period` trading days a
// period.  No processed date: no period at all.  Without a period that has
// a return (no date tested, or only the last) the drawdown and the
// volatility are NaN: a drawdown of 0 is a result, that of a growth that
// never fell.
struct LongShort {
    std::vector<double> total;
    double max_drawdown = NAN, volatility = NAN;
};
LongShort long_short(const FactorTestFigures &figures, const std::vector<std::int64_t> &processed,
                     std::int64_t periods, double period);

}  // namespace ostrel::analysis
