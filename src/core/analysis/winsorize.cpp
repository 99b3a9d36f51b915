#include "core/analysis/winsorize.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/stats/stats.hpp"

namespace ostrel::analysis {

namespace {

std::vector<double> present(const double *x, std::size_t n) {
    std::vector<double> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) v.push_back(x[i]);
    return v;
}

// The i-th smallest value and the one after it (i + 1 < size), reordering v.
std::pair<double, double> order_pair(std::vector<double> &v, std::size_t i) {
    std::nth_element(v.begin(), v.begin() + i, v.end());
    const double next = i + 1 < v.size() ? *std::min_element(v.begin() + i + 1, v.end()) : v[i];
    return {v[i], next};
}

// np.median: the middle value, or the mean of the two middle values.
double median(std::vector<double> &v) {
    const std::size_t m = v.size();
    if (m == 0) return NAN;
    if (m % 2 == 1) {
        std::nth_element(v.begin(), v.begin() + m / 2, v.end());
        return v[m / 2];
    }
    const auto [a, b] = order_pair(v, m / 2 - 1);
    return (a + b) / 2.0;
}

// np.quantile's 'linear' method over the values of v, reordering v: only the
// two neighbours of the level's position are found, not the whole order.
double quantile(std::vector<double> &v, double q) {
    if (v.empty()) return NAN;
    return stats::linear_quantile(
        v.size(), q, [&v](std::size_t i) { return order_pair(v, i); },
        [&v] { return *std::max_element(v.begin(), v.end()); });
}

// The bounds `rule` takes from x, taken on x brought near 1 by a power of
// two and scaled back (PowerOfTwo), so that they do not depend on the
// values' scale: the squares of the standard deviation, the sum of the two
// middle values of a median and the span between two neighbours of a
// percentile all leave the range of doubles at the extremes.  A bound past
// the largest double is +-inf, which limits nothing, as the true bound would.
template <typename Rule>
Bounds scaled(const double *x, std::size_t n, Rule &&rule) {
    const PowerOfTwo scale = stats::safe_scale(x, n);
    if (scale.identity()) return rule(x, n);
    std::vector<double> v(x, x + n);
    for (double &d : v) d = scale.down(d);
    const Bounds b = rule(v.data(), n);
    return {scale.up(b.lower), scale.up(b.upper)};
}

}  // namespace

Bounds std_bounds(const double *x, std::size_t n, double k) {
    return scaled(x, n, [k](const double *v, std::size_t m) {
        const stats::MeanStd s = stats::mean_std(v, m, stats::Counted::Present);
        return Bounds{s.mean - s.std * k, s.mean + s.std * k};
    });
}

Bounds percentile_bounds(const double *x, std::size_t n, double left, double right) {
    return scaled(x, n, [left, right](const double *values, std::size_t m) {
        std::vector<double> v = present(values, m);
        const double lower = quantile(v, left);
        return Bounds{lower, quantile(v, right)};
    });
}

Bounds mad_bounds(const double *x, std::size_t n, double k) {
    return scaled(x, n, [k](const double *values, std::size_t m) {
        std::vector<double> v = present(values, m);
        const double mid = median(v);
        for (double &d : v) d = std::fabs(d - mid);
        const double spread = median(v);
        return Bounds{mid - spread * k, mid + spread * k};
    });
}

void clip(const double *x, std::size_t n, Bounds bounds, double *out) {
    double lo = bounds.lower, hi = bounds.upper;
    if (!std::isnan(lo) && !std::isnan(hi) && hi < lo) std::swap(lo, hi);
    for (std::size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v < lo) v = lo;  // false for a NaN value or a NaN bound
        if (v > hi) v = hi;
        out[i] = v;
    }
}

}  // namespace ostrel::analysis
