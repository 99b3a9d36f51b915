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

}  // namespace

Bounds std_bounds(const double *x, std::size_t n, double k) {
    const stats::MeanStd m = stats::mean_std(x, n, stats::Counted::Present);
    return {m.mean - m.std * k, m.mean + m.std * k};
}

Bounds percentile_bounds(const double *x, std::size_t n, double left, double right) {
    std::vector<double> v = present(x, n);
    const double lower = quantile(v, left);
    return {lower, quantile(v, right)};
}

Bounds mad_bounds(const double *x, std::size_t n, double k) {
    std::vector<double> v = present(x, n);
    const double mid = median(v);
    for (double &d : v) d = std::fabs(d - mid);
    const double spread = median(v);
    return {mid - spread * k, mid + spread * k};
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
