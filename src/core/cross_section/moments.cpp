// scale, demean, zscore: statistics over each row's finite values, applied to
// every cell, infinite cells included (see cross_section.hpp).
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"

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
        // Two passes: the squared deviations from the mean, not the raw
        // moments, which cancel when the level is large against the spread
        // (values near 1e8 moving by 1e-2 lose every digit of the variance).
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(x[i])) squares += (x[i] - mu) * (x[i] - mu);
        // Sample form: n - 1; fewer than two values have no deviation (NaN).
        const double sd = mean.n < 2 ? NAN : std::sqrt(squares / static_cast<double>(mean.n - 1));
        for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mu) / sd;
    });
}

}  // namespace ostrel::xs
