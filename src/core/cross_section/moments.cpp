// scale, demean, zscore: statistics over each row's finite values, applied to
// every cell, infinite cells included (see cross_section.hpp).
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::xs {

void scale(const Mat<double> &in, double *out, double to) {
    for_each_row(in, out, [to](const double *x, double *y, std::size_t n) {
        double total = 0.0;  // an empty row sums to 0, and x / 0 follows IEEE
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(x[i])) total += std::fabs(x[i]);
        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] / total * to;
    });
}

void demean(const Mat<double> &in, double *out) {
    for_each_row(in, out, [](const double *x, double *y, std::size_t n) {
        FiniteMean mean;
        for (std::size_t i = 0; i < n; ++i) mean.add(x[i]);
        const double mu = mean.value();
        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] - mu;
    });
}

void zscore(const Mat<double> &in, double *out) {
    for_each_row(in, out, [](const double *x, double *y, std::size_t n) {
        FiniteMean mean;
        for (std::size_t i = 0; i < n; ++i) mean.add(x[i]);
        const double mu = mean.value();
        // Sample form, two passes about that mean; fewer than two values have
        // no deviation (NaN).
        const double sd = stats::sample_std(x, n, mu, stats::Counted::Finite);
        for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mu) / sd;
    });
}

}  // namespace ostrel::xs
