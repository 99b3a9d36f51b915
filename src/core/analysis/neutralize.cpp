// Neither the dummies nor the constant enter the design.  They span the
// values that are constant within each industry (the constant: within the
// whole cross-section), so projecting them out is subtracting each
// industry's mean (the mean of all) over the instruments that take part, and
// the residual of the whole regression is the residual of the demeaned value
// on the demeaned regressors (Frisch-Waugh-Lovell).  The rotations then see
// only the few real regressors: thirty industries beside the market cap would
// otherwise make a 31-column design, swept pair by pair.
#include "core/analysis/neutralize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/cross_section/cross_section.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::analysis {

namespace {

// What the fixed part of the fit spans, taken out of a column of the
// instruments fitted: each industry's mean where there are industries, else
// the mean of all, which the constant spans.  The instruments without an
// industry form one group of their own, as if "no industry" were one more:
// the dummies then span the constant for every instrument (an all-zero dummy
// row would leave the whole fit without one, its residuals moving with a
// regressor's unit and level).  An industry of one instrument, or equal
// values, come out exactly 0: the means are summed as offsets from the first
// value.  The instruments fitted are the same for every column, so their
// industries, each industry's count and first member are read once; a
// column then costs a pass to sum and one to subtract.
class FixedPart {
public:
    FixedPart(const std::int64_t *group, std::int64_t ngroups,
              const std::vector<std::uint32_t> &used)
        : grouped_(group != nullptr) {
        if (!grouped_) return;
        // Slot ngroups holds the instruments without an industry.
        const std::size_t m = used.size(), none = static_cast<std::size_t>(ngroups);
        slot_.resize(m);
        count_.assign(none + 1, 0);
        first_.assign(none + 1, 0);
        for (std::size_t p = 0; p < m; ++p) {
            const std::int64_t g = group[used[p]];
            const std::size_t s = g >= 0 ? static_cast<std::size_t>(g) : none;
            slot_[p] = static_cast<std::uint32_t>(s);
            if (count_[s]++ == 0) first_[s] = static_cast<std::uint32_t>(p);
        }
        for (std::size_t s = 0; s <= none; ++s)
            if (count_[s] > 0) filled_.push_back(static_cast<std::uint32_t>(s));
        ref_.assign(none + 1, 0.0);
        sum_.assign(none + 1, 0.0);
        mean_.assign(none + 1, 0.0);
    }

    void take_out(double *v, std::size_t m) {
        if (!grouped_) return xs::centre(v, m);
        for (const std::uint32_t s : filled_) {
            ref_[s] = v[first_[s]];
            sum_[s] = 0.0;
        }
        for (std::size_t p = 0; p < m; ++p) sum_[slot_[p]] += v[p] - ref_[slot_[p]];
        for (const std::uint32_t s : filled_)
            mean_[s] = ref_[s] + sum_[s] / static_cast<double>(count_[s]);
        for (std::size_t p = 0; p < m; ++p) v[p] -= mean_[slot_[p]];
    }

private:
    bool grouped_;
    std::vector<std::uint32_t> slot_, first_, filled_;
    std::vector<std::int64_t> count_;
    std::vector<double> ref_, sum_, mean_;
};

}  // namespace

bool explained(const double *y, const double *residuals, std::size_t n) {
    double scale = 0.0, noise = 0.0;
    bool fitted = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(residuals[i])) continue;
        fitted = true;
        scale = std::max(scale, std::abs(y[i]));
        noise = std::max(noise, std::abs(residuals[i]));
    }
    // scale * eps is within a factor 2 of the ulp of the largest |y|.
    return fitted && noise <= kNoiseUlps * std::numeric_limits<double>::epsilon() * scale;
}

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

bool any_logarithm(const buf::Vec<double> &x) {
    for (py::ssize_t i = 0; i < x.size(); ++i)
        if (x[i] > 0 && std::isfinite(x[i])) return true;
    return false;
}

void neutralize(const double *y, const std::vector<const double *> &xs,
                const std::int64_t *group, std::int64_t ngroups, std::size_t n, double *out) {
    std::fill(out, out + n, NAN);
    std::vector<const double *> columns{y};
    columns.insert(columns.end(), xs.begin(), xs.end());
    std::vector<double> zeros;
    std::vector<std::uint32_t> used;
    xs::finite_rows(columns.data(), columns.size(), n, zeros, used);
    const std::size_t m = used.size(), k = xs.size();
    if (m == 0) return;
    // Every entry is written before it is read: no zeroing pass.
    const std::unique_ptr<double[]> design(new double[m * k]), residual(new double[m]);
    FixedPart fixed(group, ngroups, used);
    // The residual is linear in y: it is found on y brought near 1 where it
    // is far from it, and scaled back, since the means and the projections
    // sum y's values and their products, which leave the range of doubles
    // for values near 1e308 or 1e-300.  The regressors are brought near 1
    // for the same reason; the fit compares them on one scale of its own.
    const PowerOfTwo scale = xs::fit_values(y, used, residual.get());
    fixed.take_out(residual.get(), m);
    for (std::size_t j = 0; j < k; ++j) {
        double *c = &design[j * m];
        xs::fit_values(xs[j], used, c);
        fixed.take_out(c, m);
    }
    if (k > 0) xs::remove_fit(design.get(), m, k, residual.get());
    for (std::size_t p = 0; p < m; ++p) out[used[p]] = scale.up(residual[p]);
}

}  // namespace ostrel::analysis
