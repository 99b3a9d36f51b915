#include "core/analysis/chart_data.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"
#include "core/window/exact.hpp"

namespace ostrel::chart {

namespace {

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDayNs = 86'400'000'000'000;

// 1.1 times the extreme if it lies on the bound's side of 0, else 0; NaN (no
// value at all) compares false and gives 0.
double low_bound(double smallest) { return 1.1 * smallest < 0 ? 1.1 * smallest : 0.0; }
double high_bound(double largest) { return 1.1 * largest > 0 ? 1.1 * largest : 0.0; }

// Smallest and largest present value of x[0 .. n) (NaN when there is none).
template <typename Values>
std::pair<double, double> extremes(const Values &x, std::size_t n) {
    double lo = NAN, hi = NAN;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        if (!(v >= lo)) lo = v;  // also true while lo is still NaN
        if (!(v <= hi)) hi = v;
    }
    return {lo, hi};
}

// Year, month and day of a count of days since 1970-01-01 in the proleptic
// Gregorian calendar (H. Hinnant's civil_from_days).
struct Civil {
    std::int64_t year, month, day;
};
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (month <= 2), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void rolling_mean(const double *x, index_t n, index_t window, double *out) {
    const index_t lead = std::min(n, window - 1);
    std::fill(out, out + lead, NAN);
    // The window family's exact sums: a NaN anywhere in a window gives NaN,
    // which is pandas' answer too (fewer than `window` observations).
    window::exact_sums(x, n, window, out + lead,
                       [window](double s) { return s / static_cast<double>(window); });
}

Boxes boxes(const buf::Mat<double> &table) {
    Boxes b;
    const auto rows = static_cast<std::size_t>(table.rows);
    for (auto *v : {&b.q1, &b.q2, &b.q3, &b.upper, &b.lower}) v->assign(rows, NAN);
    xs::RowOrder order;
    std::vector<double> sorted;
    interrupt::Ticker tick;
    for (index_t r = 0; r < table.rows; ++r) {
        tick(table.cols);
        const buf::Dense<double> row(table.row(r));
        const double *x = row.data();
        const std::size_t m = order.sort(x, static_cast<std::size_t>(row.size()), true);
        if (m == 0) continue;  // no value: quartiles and bounds stay NaN, no outlier
        sorted.resize(m);
        for (std::size_t p = 0; p < m; ++p) sorted[p] = x[order.index()[p]];
        const double q1 = stats::linear_quantile(sorted.data(), m, 0.25);
        const double q3 = stats::linear_quantile(sorted.data(), m, 0.75);
        const double iqr = q3 - q1;
        const double upper = q3 + 1.5 * iqr, lower = q1 - 1.5 * iqr;
        b.q1[r] = q1;
        b.q2[r] = stats::linear_quantile(sorted.data(), m, 0.5);
        b.q3[r] = q3;
        b.upper[r] = upper;
        b.lower[r] = lower;
        // Strictly outside: a value on a whisker's end is not an outlier.
        for (index_t c = 0; c < row.size(); ++c) {
            if (x[c] > upper || x[c] < lower) {
                b.outlier_row.push_back(r);
                b.outlier_value.push_back(x[c]);
            }
        }
    }
    return b;
}

Spread spread(const buf::Vec<double> &top, const buf::Vec<double> &bottom) {
    Spread s;
    const auto n = static_cast<std::size_t>(top.size());
    s.diff.resize(n);
    s.cumulative.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.diff[i] = top[i] - bottom[i];
    stats::compound(s.diff.data(), n, s.cumulative.data());
    const auto [dlo, dhi] = extremes(s.diff, n);
    const auto [clo, chi] = extremes(s.cumulative, n);
    s.diff_low = low_bound(dlo);
    s.diff_high = high_bound(dhi);
    s.cumulative_low = low_bound(clo);
    s.cumulative_high = high_bound(chi);
    return s;
}

Summary summarise(const buf::Vec<double> &x) {
    const auto n = static_cast<std::size_t>(x.size());
    const stats::MeanStd m = stats::mean_std(x, n, stats::Counted::Present);
    const auto [lo, hi] = extremes(x, n);
    return {m.mean, m.std, lo, hi};
}

void linspace(double first, double last, index_t n, double *out) {
    if (n <= 0) return;
    if (n == 1) {
        out[0] = first;
        return;
    }
    const double div = static_cast<double>(n - 1), delta = last - first, step = delta / div;
    for (index_t i = 0; i < n; ++i) {
        const double k = static_cast<double>(i);
        // numpy scales by the whole span when the step underflows to zero.
        out[i] = (step == 0 ? k / div * delta : k * step) + first;
    }
    out[n - 1] = last;
}

void normal_density(const double *x, index_t n, double mu, double sigma, double *out) {
    const double scale = 1.0 / (sigma * std::sqrt(2.0 * M_PI));
    if (!(sigma >= 0x1p-400 && sigma <= 0x1p400)) {
        // sigma squared and the squared distances would leave the range of
        // doubles (values near 1e200, or 1e-200): the exponent is taken from
        // the distance in deviations instead.
        for (index_t i = 0; i < n; ++i) {
            const double z = (x[i] - mu) / sigma;
            out[i] = scale * std::exp(-(z * z) / 2.0);
        }
        return;
    }
    const double spread = 2.0 * (sigma * sigma);
    for (index_t i = 0; i < n; ++i) {
        const double d = x[i] - mu;
        out[i] = scale * std::exp(-(d * d) / spread);
    }
}

void bin_centres(const double *edges, index_t bins, double *out) {
    for (index_t i = 0; i < bins; ++i) out[i] = 0.5 * (edges[i] + edges[i + 1]);
}

MonthCells month_cells(const std::int64_t *stamps, const buf::Vec<double> &values) {
    const index_t n = values.size();
    std::vector<std::int64_t> key(static_cast<std::size_t>(n));
    std::vector<index_t> order;
    order.reserve(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i) {
        if (stamps[i] == kNaT) continue;
        const Civil c = civil_from_days(floor_div(stamps[i], kDayNs));
        key[i] = stamps[i] - (c.day - 1) * kDayNs;
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](index_t a, index_t b) { return key[a] < key[b]; });
    MonthCells cells;
    for (std::size_t i = 0, j; i < order.size(); i = j) {
        double sum = 0.0;
        std::int64_t count = 0;
        for (j = i; j < order.size() && key[order[j]] == key[order[i]]; ++j) {
            const double v = values[order[j]];
            if (std::isnan(v)) continue;
            sum += v;
            ++count;
        }
        const Civil c = civil_from_days(floor_div(key[order[i]], kDayNs));
        cells.year.push_back(c.year);
        cells.month.push_back(c.month);
        cells.mean.push_back(count > 0 ? sum / static_cast<double>(count) : NAN);
    }
    return cells;
}

}  // namespace ostrel::chart
