// Neither the dummies nor the constant enter the design.  They span the
// values that are constant within each industry (the constant: within the
// whole cross-section), so projecting them out is subtracting each
// industry's mean (the mean of all) over the instruments that take part, and
// the residual of the whole regression is the residual of the demeaned value
// on the demeaned regressors (Frisch-Waugh-Lovell).  The rotations then see only the few real
// regressors: thirty industries beside the market cap would otherwise make a
// 31-column design, swept pair by pair.
#include "core/analysis/neutralize.hpp"

#include <algorithm>
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::analysis {

namespace {

// Takes out of v (length m, entry p of row used[p]) what the fixed part of
// the fit spans: each industry's mean where there are industries (an
// instrument without one keeps its value), else the mean of all, which the
// constant spans.  An industry of one instrument, or equal values, come out
// exactly 0: the means are summed as offsets from the first value.
void take_out_means(double *v, std::size_t m, const std::vector<std::uint32_t> &used,
                    const std::int64_t *group, std::vector<xs::FiniteMean> &means) {
    if (group == nullptr) {
        const double mean = xs::offset_mean(v, m);
        for (std::size_t p = 0; p < m; ++p) v[p] -= mean;
        return;
    }
    std::fill(means.begin(), means.end(), xs::FiniteMean{});
    for (std::size_t p = 0; p < m; ++p)
        if (group[used[p]] >= 0) means[group[used[p]]].add(v[p]);
    for (std::size_t p = 0; p < m; ++p)
        if (group[used[p]] >= 0) v[p] -= means[group[used[p]]].value();
}

}  // namespace

std::vector<char> columns_with_values(const buf::Mat<double> &block) {
    std::vector<char> out(static_cast<std::size_t>(block.cols), 0);
    for (py::ssize_t c = 0; c < block.cols; ++c)
        for (py::ssize_t r = 0; r < block.rows && !out[c]; ++r) out[c] = std::isfinite(block(r, c));
    return out;
}

void logarithms(double *x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::log(x[i]);
        x[i] = std::isfinite(v) ? v : NAN;
    }
}

void neutralize(const double *y, const std::vector<const double *> &xs,
                const std::int64_t *group, std::int64_t ngroups, std::size_t n, double *out) {
    std::vector<std::uint32_t> used;
    for (std::size_t i = 0; i < n; ++i) {
        bool finite = std::isfinite(y[i]);
        for (const double *x : xs) finite = finite && std::isfinite(x[i]);
        if (finite) used.push_back(static_cast<std::uint32_t>(i));
        out[i] = NAN;
    }
    const std::size_t m = used.size(), k = xs.size();
    if (m == 0) return;
    std::vector<double> design(m * k), residual(m);
    std::vector<xs::FiniteMean> means(group != nullptr ? static_cast<std::size_t>(ngroups) : 0);
    // The residual is linear in y: it is found on y brought near 1 where it
    // is far from it, and scaled back, since the means and the projections
    // sum y's values and their products, which leave the range of doubles
    // for values near 1e308 or 1e-300.  The regressors are brought near 1
    // for the same reason; the fit compares them on one scale of its own.
    const PowerOfTwo scale = xs::fit_values(y, used, residual.data());
    take_out_means(residual.data(), m, used, group, means);
    for (std::size_t j = 0; j < k; ++j) {
        double *c = &design[j * m];
        xs::fit_values(xs[j], used, c);
        take_out_means(c, m, used, group, means);
    }
    if (k > 0) xs::remove_fit(design.data(), m, k, residual.data());
    for (std::size_t p = 0; p < m; ++p) out[used[p]] = scale.up(residual[p]);
}

}  // namespace ostrel::analysis
