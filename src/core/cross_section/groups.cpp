// Industry groups: each column belongs to one group or to none; means are
// taken per date over a group's finite values (+-inf counts as missing).
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::xs {

namespace {

// Per date, the mean of each group's finite values; a grouped cell becomes
// cell(value, its group's mean, its group's count), with +-inf passed as NaN;
// an ungrouped cell keeps its value (+-inf becomes NaN).
//
// A group's sum leaves the range of doubles long before its values do: an
// industry's prices times 1e305 sum past 1.8e308 (values of 1e308 and -1e308
// differ by more already), and its mean came out inf.  Such a group's mean is
// taken again from the date's values brought near 1 by a power of two
// (stats::safe_scale) and scaled back, which is exact; the other groups of
// that date, and every date whose sums stayed in range, keep the mean as it
// was summed.
template <typename Cell>
void by_group(const Mat<double> &in, const std::int64_t *group, std::int64_t ngroups,
              double *out, Cell &&cell) {
    const auto size = static_cast<std::size_t>(ngroups);
    for_each_row(in, out, [group, ngroups, &cell, means = std::vector<FiniteMean>(size),
                           mean = std::vector<double>(size)](const double *x, double *y,
                                                             std::size_t n) mutable {
        auto sum_groups = [&](const auto &v) {
            std::fill(means.begin(), means.end(), FiniteMean{});
            for (std::size_t i = 0; i < n; ++i)
                if (group[i] >= 0) means[group[i]].add(v[i]);
        };
        sum_groups(x);
        bool beyond = false;  // a group with finite values and no finite mean
        for (std::int64_t g = 0; g < ngroups; ++g) {
            mean[g] = means[g].value();
            beyond |= !std::isfinite(mean[g]) && means[g].n > 0;
        }
        if (beyond) {
            const PowerOfTwo scale = stats::safe_scale(x, n);
            sum_groups(stats::ScaledDown<const double *>{x, scale});
            for (std::int64_t g = 0; g < ngroups; ++g)
                if (!std::isfinite(mean[g]) && means[g].n > 0) mean[g] = scale.up(means[g].value());
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double v = std::isfinite(x[i]) ? x[i] : NAN;
            y[i] = group[i] >= 0 ? cell(v, mean[group[i]], means[group[i]].n) : v;
        }
    });
}

}  // namespace

void group_demean(const Mat<double> &in, const std::int64_t *group, std::int64_t ngroups,
                  double *out) {
    by_group(in, group, ngroups, out,
             [](double v, double mean, std::int64_t) { return v - mean; });
}

void group_fill(const Mat<double> &in, const std::int64_t *group, std::int64_t ngroups,
                double *out) {
    by_group(in, group, ngroups, out, [](double v, double mean, std::int64_t count) {
        if (!std::isnan(v)) return v;
        return count == 0 ? 0.0 : mean;  // a group with nothing that date fills with 0.0
    });
}

}  // namespace ostrel::xs
