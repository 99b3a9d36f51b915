// The dummies never enter the design.  They span the values that are constant
// within each industry, so projecting them out is subtracting each industry's
// mean (over the instruments that take part), and the residual of the whole
// regression is the residual of the demeaned value on the demeaned regressors
// (Frisch-Waugh-Lovell).  The rotations then see only the few real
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

// Subtracts from each grouped entry of v (length m, entry p of row used[p])
// its group's mean, and returns the largest magnitude of v afterwards.  An
// industry of one instrument comes out exactly 0: the mean is kept as offsets
// from the group's first value.
double demean_groups(double *v, std::size_t m, const std::vector<std::uint32_t> &used,
                     const std::int64_t *group, std::vector<xs::FiniteMean> &means) {
    std::fill(means.begin(), means.end(), xs::FiniteMean{});
    for (std::size_t p = 0; p < m; ++p)
        if (group[used[p]] >= 0) means[group[used[p]]].add(v[p]);
    double largest = 0.0;
    for (std::size_t p = 0; p < m; ++p) {
        if (group[used[p]] >= 0) v[p] -= means[group[used[p]]].value();
        largest = std::max(largest, std::fabs(v[p]));
    }
    return largest;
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
    // The regressors are equilibrated, as the cross-sectional regression's
    // are: the rank decision compares the columns with each other, so an
    // exposure times 1e14 made the others look dependent and fitted another
    // model.  With no constant there is nothing to centre, and a power of two
    // changes neither the span nor the residuals.  A lone regressor (the
    // market fits) has nothing to be compared with and is left as it is.
    const bool equilibrating = k >= 2;
    std::vector<double> design(m * k), residual(m);
    // The residual is linear in y: it is found on y brought near 1 and scaled
    // back, since the industry means and the projections sum y's values and
    // their products, which leave the range of doubles for values near 1e308
    // or 1e-300.
    const double y_largest = xs::used_values(y, used, residual.data());
    const PowerOfTwo scale = stats::safe_scale(&y_largest, 1);
    if (!scale.identity())
        for (double &r : residual) r = scale.down(r);
    std::vector<xs::FiniteMean> means(group != nullptr ? static_cast<std::size_t>(ngroups) : 0);
    if (group != nullptr) demean_groups(residual.data(), m, used, group, means);
    for (std::size_t j = 0; j < k; ++j) {
        double *c = &design[j * m];
        double largest = xs::used_values(xs[j], used, c);
        if (!equilibrating) {
            if (group != nullptr) demean_groups(c, m, used, group, means);
            continue;
        }
        // By industry, what the fit compares is what is left once the
        // industry means are taken out; a column far from 1 is brought near
        // it first, so that its sums stay in range.
        if (group != nullptr) {
            const PowerOfTwo far = stats::safe_scale(&largest, 1);
            if (!far.identity())
                for (std::size_t p = 0; p < m; ++p) c[p] = far.down(c[p]);
            largest = demean_groups(c, m, used, group, means);
        }
        xs::equilibrate(c, m, largest);
    }
    if (k > 0) xs::remove_fit(design.data(), m, k, residual.data());
    for (std::size_t p = 0; p < m; ++p) out[used[p]] = scale.up(residual[p]);
}

}  // namespace ostrel::analysis
