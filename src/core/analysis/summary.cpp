/*
 * Turns a factor test's per-date figures into whole-run summaries: IC p-value inputs, IC means by
 * lag, compounded quantile, benchmark and long-short returns, and turnover rows. processed_dates
 * maps each rebalancing period to its processed date. period_return then reads the return of the
 * period ending at t from the date of period t - 1, so a skipped date leaves its period missing
 * instead of shifting later returns. The p-values take two calls: ic_tail_arguments gives the
 * distribution function's arguments, the caller evaluates it, and ic_p_values doubles the result
 * and sets the small-sample cases.
 */
#include "core/analysis/summary.hpp"

#include <algorithm>
#include <cmath>

#include "core/stats/stats.hpp"

namespace ostrel::analysis {

namespace {

// The processed date of each of the `periods` rebalancing periods, -1 where
// the period's date was not processed.
std::vector<std::int64_t> processed_dates(const std::vector<std::int64_t> &processed,
                                          std::int64_t periods) {
    // Each processed[d] must be a period in [0, periods); a period that no processed date names
    // stays -1.
    std::vector<std::int64_t> at(periods, -1);
    for (std::size_t d = 0; d < processed.size(); ++d) at[processed[d]] = static_cast<std::int64_t>(d);
    return at;
}

// The return of the period ending on period t: 0 for the first, the one
// recorded (recorded(d), d a processed date) on the period before where that
// was processed, missing otherwise.
template <typename Recorded>
double period_return(const std::vector<std::int64_t> &at, std::int64_t t, Recorded &&recorded) {
    // Period 0 is where the growth starts, so it has no return of its own.
    if (t == 0) return 0.0;
    return at[t - 1] < 0 ? NAN : recorded(at[t - 1]);
}

double plain_mean(const std::vector<double> &v) {
    // No NaN is skipped: a NaN term makes the sum and the mean NaN.
    if (v.empty()) return NAN;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

}  // namespace

TailArguments ic_tail_arguments(const std::vector<Ic> &ics, Correlation how) {
    const std::size_t n = ics.size();
    TailArguments out{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double r = ics[i].coef, pairs = static_cast<double>(ics[i].pairs);
        if (how == Correlation::Spearman) {
            const double dof = pairs - 2.0;
            // v is negative when dof < 0 or |r| > 1, and clamping it to 0 keeps the square root
            // real; at r = 1 with dof > 0 the division gives inf, so x is -inf.
            double v = dof / ((r + 1.0) * (1.0 - r));
            if (v < 0.0) v = 0.0;
            out.a[i] = dof;
            out.x[i] = -std::abs(r * std::sqrt(v));
        } else {
            out.a[i] = pairs / 2.0 - 1.0;
            // Subtracting -1 adds 1: r = -0.4 gives x = (0.4 + 1) / 2 = 0.7.
            out.x[i] = (std::abs(r) - -1.0) / 2.0;
        }
    }
    return out;
}

std::vector<double> ic_p_values(const std::vector<Ic> &ics, Correlation how, const double *tail) {
    std::vector<double> p(ics.size());
    for (std::size_t i = 0; i < ics.size(); ++i) {
        p[i] = 2.0 * tail[i];
        // Two points fit a line exactly, hence p = 1; the pairs < 2 check comes after and
        // overrides both cases.
        if (how == Correlation::Pearson && ics[i].pairs == 2)
            p[i] = std::isnan(ics[i].coef) ? NAN : 1.0;
        if (ics[i].pairs < 2) p[i] = NAN;
    }
    return p;
}

Decay ic_decay(const FactorTestFigures &figures) {
    const std::size_t dates = figures.ic.size();
    std::int64_t lags = 0;
    // The deepest lag any date reaches bounds the lags averaged.
    for (std::int64_t n : figures.decay_lags) lags = std::max(lags, n);
    Decay out;
    std::vector<double> at;
    for (std::int64_t k = 1; k <= lags; ++k) {
        at.clear();
        for (std::size_t d = 0; d < dates; ++d)
            if (figures.decay_lags[d] >= k)
                at.push_back(figures.decay[d * (kDecayPeriods - 1) + (k - 1)]);
        out.mean.push_back(plain_mean(at));
        out.lag.push_back(k);
    }
    at.clear();
    for (const Ic &ic : figures.ic) at.push_back(ic.coef);
    // Lag 0 is appended after every positive lag, not first.
    out.mean.push_back(plain_mean(at));
    out.lag.push_back(0);
    return out;
}

void compound_quantile_returns(const FactorTestFigures &figures,
                               const std::vector<std::int64_t> &processed, std::int64_t periods,
                               std::int64_t quantile, double *out) {
    const std::vector<std::int64_t> at = processed_dates(processed, periods);
    for (std::int64_t k = 0; k < quantile; ++k) {
        // A fresh Compounder per quantile, so each row compounds its own growth.
        stats::Compounder growth;
        for (std::int64_t t = 0; t < periods; ++t)
            out[k * periods + t] = growth.step(period_return(
                at, t, [&](std::int64_t d) { return figures.quantile_return[d * quantile + k]; }));
    }
}

void compound_benchmark(const buf::Vec<double> &daily, const std::int64_t *at,
                        std::int64_t periods, double *out) {
    // Compounding starts the day after at[0], which is the base, so day at[0]'s own return is left
    // out; with no periods or at[0] < 0 nothing is compounded.
    const std::int64_t start = periods > 0 ? at[0] : -1;
    std::vector<double> compounded(static_cast<std::size_t>(daily.size()), NAN);
    stats::Compounder growth;
    for (py::ssize_t i = start + 1; start >= 0 && i < daily.size(); ++i)
        compounded[i] = growth.step(daily[i]);
    for (std::int64_t t = 0; t < periods; ++t) {
        const std::int64_t i = at[t];
        // A day at or before the start, including at[t] = -1, gives NaN.
        out[t] = t == 0 ? 0.0 : (i > start ? compounded[i] : NAN);
    }
}

double max_drawdown(const std::vector<double> &r) {
    double sum = 0.0, peak = NAN, worst = NAN;
    for (const double v : r) {
        const double l = std::log1p(v);
        if (std::isnan(l)) continue;  // a missing period: the growth stays where it was
        sum += l;
        // With r = {0, 0.1, -0.2} the growth runs 1, 1.1, 0.88 and the peak is 1.1, so the
        // drawdown is (1.1 - 0.88) / 1.1 = 0.2.
        const double growth = std::exp(sum);
        if (std::isnan(peak) || growth > peak) peak = growth;
        const double drawdown = (peak - growth) / peak;
        if (std::isnan(worst) || drawdown > worst) worst = drawdown;
    }
    // worst stays NaN only when every r was skipped.
    return std::isnan(worst) ? 0.0 : worst;
}

TurnoverRows turnover_rows(const FactorTestFigures &figures, std::size_t dates,
                           std::int64_t quantile) {
    TurnoverRows rows;
    for (std::int64_t k = 0; k < quantile; ++k)
        for (std::size_t d = 1; d < dates; ++d)
            if (!std::isnan(figures.turnover[d * quantile + k])) {
                rows.quantile.push_back(k);
                break;
            }
    for (const std::int64_t k : rows.quantile)
        for (std::size_t d = 1; d < dates; ++d) {
            const double v = figures.turnover[d * quantile + k];
            rows.values.push_back(std::isnan(v) ? 0.0 : v);
        }
    return rows;
}

LongShort long_short(const FactorTestFigures &figures, const std::vector<std::int64_t> &processed,
                     std::int64_t periods, double period) {
    LongShort out;
    if (processed.empty()) return out;
    const std::vector<std::int64_t> at = processed_dates(processed, periods);
    out.total.resize(periods);
    for (std::int64_t t = 0; t < periods; ++t)
        out.total[t] = period_return(at, t, [&](std::int64_t d) { return figures.long_short[d]; });
    // The first entry, 0, is where the growth starts, no period's return.
    if (std::all_of(out.total.begin() + 1, out.total.end(), [](double r) { return std::isnan(r); }))
        return out;
    out.max_drawdown = max_drawdown(out.total);
    const stats::MeanStd spread =
        stats::mean_std(out.total, static_cast<std::size_t>(periods), stats::Counted::Present);
    // The std is scaled by sqrt(252 / period), so period = 21 gives sqrt(12); one present value
    // has no sample std, so the volatility stays NaN.
    if (spread.count > 1) out.volatility = spread.std * std::pow(252.0 / period, 0.5);
    return out;
}

}  // namespace ostrel::analysis
