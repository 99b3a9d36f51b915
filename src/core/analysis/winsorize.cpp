#include "core/analysis/winsorize.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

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

// np.quantile's 'linear' method on the sorted order of v.  Interpolating from
// whichever neighbour is nearer, as numpy does, keeps a quantile that lands on
// a value exactly that value.
double quantile(std::vector<double> &v, double q) {
    const std::size_t m = v.size();
    if (m == 0) return NAN;
    const double at = static_cast<double>(m - 1) * q;
    double a, b, gamma;
    if (at < static_cast<double>(m - 1)) {
        const auto below = static_cast<std::size_t>(std::floor(at));
        std::tie(a, b) = order_pair(v, below);
        gamma = at - static_cast<double>(below);
    } else {
        // At or past the last value numpy takes the last value for both
        // neighbours and measures the weight from index -1.
        a = b = *std::max_element(v.begin(), v.end());
        gamma = at + 1.0;
    }
    const double diff = b - a;
    return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

}  // namespace

Bounds std_bounds(const double *x, std::size_t n, double k) {
    // Two passes, as pandas: the mean, then the squared deviations from it
    // (raw moments cancel when the level is large against the spread).
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) {
            sum += x[i];
            ++count;
        }
    if (count == 0) return {};
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) squares += (mean - x[i]) * (mean - x[i]);
    const double sd = count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : NAN;
    return {mean - sd * k, mean + sd * k};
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
