// rank, quantile, top: kernels that only use the order of each row's present
// values (see cross_section.hpp for +-inf).
#include <algorithm>
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"

namespace ostrel::xs {

void rank(const Mat<double> &in, double *out, RankMethod method, bool ascending) {
    for_each_row(in, out, [=, order = RowOrder()](const double *x, double *y,
                                                  std::size_t n) mutable {
        std::fill(y, y + n, NAN);
        const std::size_t m = order.sort(x, n, ascending);
        const std::uint32_t *idx = order.index();
        const std::uint64_t *key = order.keys();
        // Percentages: dense ranks run up to the number of distinct values,
        // known once every rank is; the others, to the number of values.
        const bool dense = method == RankMethod::Dense;
        const double present = static_cast<double>(m);
        std::size_t groups = 0;
        for (std::size_t i = 0, j; i < m; i = j + 1) {
            for (j = i; j + 1 < m && key[j + 1] == key[i];) ++j;  // ties: i..j
            ++groups;
            for (std::size_t p = i; p <= j; ++p) {
                double r = 0.0;
                switch (method) {
                    case RankMethod::Average: r = static_cast<double>(i + j + 2) * 0.5; break;
                    case RankMethod::Min: r = static_cast<double>(i + 1); break;
                    case RankMethod::Max: r = static_cast<double>(j + 1); break;
                    case RankMethod::First: r = static_cast<double>(p + 1); break;
                    case RankMethod::Dense: r = static_cast<double>(groups); break;
                }
                y[idx[p]] = dense ? r : r / present;
            }
        }
        if (dense) {
            const double distinct = static_cast<double>(groups);
            for (std::size_t p = 0; p < m; ++p) y[idx[p]] /= distinct;
        }
    }, kSortWeight);
}

void top(const Mat<double> &in, std::int64_t *out, double threshold, bool pct, bool largest) {
    for_each_row(in, out, [=, order = RowOrder()](const double *x, std::int64_t *y,
                                                  std::size_t n) mutable {
        std::fill(y, y + n, std::int64_t{0});
        const std::size_t m = order.sort(x, n, !largest);
        const std::uint32_t *idx = order.index();
        const double count = static_cast<double>(m);
        for (std::size_t p = 0; p < m; ++p) {
            const double r = static_cast<double>(p + 1);  // "first" rank: ties in column order
            if ((pct ? r / count : r) <= threshold) y[idx[p]] = 1;
        }
    }, kSortWeight);
}

namespace {

// The levels pandas' qcut asks np.quantile for: np.linspace(0, 1, bins + 1)
// (k * (1 / bins), the last exactly 1), each nudged up by one unit where
// bins * level misses k, so that no level falls just short of its fraction.
std::vector<double> qcut_levels(std::int64_t bins) {
    std::vector<double> level(static_cast<std::size_t>(bins) + 1);
    const double step = 1.0 / static_cast<double>(bins);
    for (std::int64_t k = 0; k <= bins; ++k) level[k] = static_cast<double>(k) * step + 0.0;
    level[bins] = 1.0;
    for (std::int64_t k = 0; k <= bins; ++k)
        if (static_cast<double>(bins) * level[k] != static_cast<double>(k))
            level[k] = std::nextafter(level[k], 1.0);
    return level;
}

}  // namespace

// np.quantile's default ("linear") rule at level q over m sorted values,
// operation for operation, so that edges equal pandas' to the last bit.
double linear_quantile(const double *sorted, std::size_t m, double q) {
    const double last = static_cast<double>(m - 1);
    const double v = last * q;
    if (v >= last) return sorted[m - 1];
    const double below = std::floor(v);
    const double t = v - below;
    const double a = sorted[static_cast<std::size_t>(below)];
    const double b = sorted[static_cast<std::size_t>(below) + 1];
    const double d = b - a;
    return t >= 0.5 ? b - d * (1 - t) : a + d * t;  // numpy's two forms: monotone edges
}

void quantile(const Mat<double> &in, double *out, std::int64_t bins, bool ascending) {
    const std::vector<double> levels = qcut_levels(bins);
    auto row = [&levels, bins, ascending, order = RowOrder(), sorted = std::vector<double>(),
                edges = std::vector<double>(levels.size())](const double *x, double *y,
                                                            std::size_t n) mutable {
        std::fill(y, y + n, NAN);
        // Infinite values sort to the two ends; the groups are cut from the
        // finite values between them.
        std::size_t end = order.sort(x, n, true), begin = 0;
        const std::uint32_t *all = order.index();
        while (begin < end && std::isinf(x[all[begin]])) ++begin;
        while (end > begin && std::isinf(x[all[end - 1]])) --end;
        const std::size_t m = end - begin;
        if (m == 0) return;
        const std::uint32_t *idx = all + begin;
        sorted.resize(m);
        for (std::size_t p = 0; p < m; ++p) sorted[p] = x[idx[p]];
        for (std::size_t k = 0; k < levels.size(); ++k)
            edges[k] = linear_quantile(sorted.data(), m, levels[k]);
        // Equal edges leave a group empty: qcut refuses the date, and so does
        // this kernel, with a row of NaN (the edges are non-decreasing, so
        // equal edges are neighbours).  One group has nothing to refuse.
        if (bins > 1 && std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return;
        // Right-closed groups, the lowest edge included.
        for (std::size_t p = 0; p < m; ++p) {
            const double v = sorted[p];
            std::int64_t id = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
            if (v == edges[0]) id = 1;
            if (id == 0 || id == bins + 1) continue;
            y[idx[p]] = static_cast<double>(ascending ? id : bins + 1 - id);
        }
    };
    for_each_row(in, out, row, kSortWeight);
}

}  // namespace ostrel::xs
