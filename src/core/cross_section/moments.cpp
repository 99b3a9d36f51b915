// scale, demean, zscore: statistics over each row's finite values, applied to
// every cell, infinite cells included (see cross_section.hpp).
//
// Each row is computed as it is first.  A row whose sums or squares left the
// range of doubles (a sum of |x| past the largest double, a mean that
// overflowed, squared deviations past it or down among the subnormals) is
// computed again from its values brought near 1 by a power of two
// (stats::scale_free): z-scores and scaled weights do not depend on the
// values' scale, and a mean scales back exactly.  Other rows keep every bit.
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::xs {

void scale(const Mat<double> &in, double *out, double to) {
    for_each_row(in, out, [to](const double *x, double *y, std::size_t n) {
        stats::scale_free(x, n, [to, y, n](const auto &v, PowerOfTwo) {
            double total = 0.0;  // an empty row sums to 0, and x / 0 follows IEEE
            for (std::size_t i = 0; i < n; ++i)
                if (std::isfinite(v[i])) total += std::fabs(v[i]);
            for (std::size_t i = 0; i < n; ++i) y[i] = v[i] / total * to;
            return total != INFINITY;
        });
    });
}

void demean(const Mat<double> &in, double *out) {
    for_each_row(in, out, [](const double *x, double *y, std::size_t n) {
        stats::scale_free(x, n, [x, y, n](const auto &v, PowerOfTwo scale) {
            FiniteMean mean;
            for (std::size_t i = 0; i < n; ++i) mean.add(v[i]);
            // The mean lies within the values' range, so it scales back.
            const double mu = scale.up(mean.value());
            for (std::size_t i = 0; i < n; ++i) y[i] = x[i] - mu;
            return std::isfinite(mu) || mean.n == 0;
        });
    });
}

void zscore(const Mat<double> &in, double *out) {
    for_each_row(in, out, [](const double *x, double *y, std::size_t n) {
        stats::scale_free(x, n, [y, n](const auto &v, PowerOfTwo) {
            FiniteMean mean;
            for (std::size_t i = 0; i < n; ++i) mean.add(v[i]);
            const double mu = mean.value();
            // Sample form, two passes about that mean; fewer than two values
            // have no deviation (NaN).
            const stats::Squares squares =
                stats::squared_deviations(v, n, mu, stats::Counted::Finite);
            const double sd = squares.sample_std();
            for (std::size_t i = 0; i < n; ++i) y[i] = (v[i] - mu) / sd;
            return squares.in_range();
        });
    });
}

}  // namespace ostrel::xs
