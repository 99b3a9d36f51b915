// rank, quantile, top: kernels that only use the order of each row's present
// values (see cross_section.hpp for +-inf).
#include <algorithm>
#include <cmath>

#include "core/cross_section/cross_section.hpp"
#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::xs {

void rank(const Mat<double> &in, double *out, RankMethod method, bool ascending) {
    for_each_row(in, out, [=, order = RowOrder()](const double *x, double *y,
                                                  std::size_t n) mutable {
        std::fill(y, y + n, NAN);
        const std::size_t m = order.sort(x, n, ascending);
        const std::uint32_t *idx = order.index();
        // Percentages: dense ranks run up to the number of distinct values,
        // known once every rank is; the others, to the number of values.
        const bool dense = method == RankMethod::Dense;
        const double present = static_cast<double>(m);
        std::size_t groups = 0;
        order.for_each_tie(m, [&](std::size_t i, std::size_t j) {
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
        });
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
class Levels {
public:
    explicit Levels(std::int64_t bins) : bins_(bins), step_(1.0 / static_cast<double>(bins)) {}
    double operator()(std::int64_t k) const {
        double level = k == bins_ ? 1.0 : static_cast<double>(k) * step_ + 0.0;
        if (static_cast<double>(bins_) * level != static_cast<double>(k))
            level = std::nextafter(level, 1.0);
        return level;
    }

private:
    std::int64_t bins_;
    double step_;
};

std::vector<double> qcut_levels(std::int64_t bins) {
    const Levels level(bins);
    std::vector<double> levels(static_cast<std::size_t>(bins) + 1);
    for (std::int64_t k = 0; k <= bins; ++k) levels[k] = level(k);
    return levels;
}

// A row cut into many more groups than it has values.  Its bins + 1 edges are
// not made: nearly all of them fall between two neighbouring values, where
// they decide nothing, and making them would cost time and memory in
// proportion to bins (10**9 groups over 3 values, 8 GB).  Only the edges that
// decide something are worked out, each exactly as qcut's own:
// - the first level at or past each value's position j (level k / bins lies
//   at position k (m - 1) / bins of the sorted values), found from that whole-
//   number estimate and the levels beside it;
// - a value's group: the first edge at or above it, found from there down;
// - whether two neighbouring edges are equal: the edges around each value,
//   and every level between two equal values.  Between two different values
//   (a and b, m - 1 positions over bins levels) the edges step by about
//   (b - a) (m - 1) / bins; where that step is not clearly more than their
//   rounding (a few units in the last place of a and b), the edges are taken
//   as equal, and the date is left out like a date with repeated edges.
//   Floating point cannot cut finer than that; past 2**48 groups it cannot
//   cut at all.
// Used only when every stretch between two values holds more than
// kEdgesPerValue levels; with fewer, all edges are made.
constexpr std::int64_t kEdgesPerValue = 64;

class SparseEdges {
public:
    // 1 < m, kEdgesPerValue * m <= bins.
    SparseEdges(const double *sorted, std::size_t m, std::int64_t bins)
        : sorted_(sorted), m_(m), last_(m - 1), bins_(bins), level_(bins), first_(m) {
        // j bins / (m - 1) = j whole + j part / (m - 1), in 64 bits for m < 2**32.
        const std::uint64_t whole = static_cast<std::uint64_t>(bins) / last_;
        const std::uint64_t part = static_cast<std::uint64_t>(bins) % last_;
        for (std::uint64_t j = 0; j <= last_; ++j) {
            auto k = static_cast<std::int64_t>(j * whole + (j * part + last_ - 1) / last_);
            const double at = static_cast<double>(j);
            while (k > 0 && position(k - 1) >= at) --k;
            while (k < bins_ && position(k) < at) ++k;
            first_[j] = k;
        }
    }

    bool distinct() const {
        for (std::size_t j = 0; j <= last_; ++j) {
            const std::int64_t from = std::max<std::int64_t>(first_[j] - 2, 0);
            const std::int64_t to = std::min<std::int64_t>(first_[j] + 2, bins_);
            for (std::int64_t k = from; k < to; ++k)
                if (edge(k) == edge(k + 1)) return false;
            if (j < last_ && first_[j + 1] - first_[j] >= 2 && !apart(sorted_[j], sorted_[j + 1]))
                return false;
        }
        return true;
    }

    // The group of the value whose run of equal values starts at position f.
    std::int64_t group(std::size_t f) const {
        if (f == 0) return 1;
        const double v = sorted_[f];
        std::int64_t k = first_[f];
        while (edge(k - 1) >= v) --k;
        return k;
    }

private:
    double position(std::int64_t k) const { return static_cast<double>(last_) * level_(k); }
    double edge(std::int64_t k) const { return stats::linear_quantile(sorted_, m_, level_(k)); }

    // Whether the edges between a and b step clearly apart: the step against
    // the rounding of an edge and the error of a level's position.
    bool apart(double a, double b) const {
        const double span = std::max(std::fabs(a), std::fabs(b));
        const double unit = std::nextafter(span, INFINITY) - span;
        const double d = b - a, positions = static_cast<double>(last_);
        return d * (positions / static_cast<double>(bins_)) >
               8.0 * unit + d * positions * 0x1p-48;
    }

    const double *sorted_;
    std::size_t m_;
    std::uint64_t last_;
    std::int64_t bins_;
    Levels level_;
    std::vector<std::int64_t> first_;  // first level at or past each value's position
};

}  // namespace

void quantile(const Mat<double> &in, double *out, std::int64_t bins, bool ascending) {
    // Group numbers of a row cut too finely for its edges to be made.
    auto sparse_groups = [bins, ascending](const double *sorted, const std::uint32_t *idx,
                                           std::size_t m, double *y) {
        if (m == 1) {
            if (bins == 1) y[idx[0]] = 1.0;  // more groups: every edge is the one value
            return;
        }
        const SparseEdges edges(sorted, m, bins);
        if (!edges.distinct()) return;
        for (std::size_t j = 0, j2; j < m; j = j2 + 1) {
            for (j2 = j; j2 + 1 < m && sorted[j2 + 1] == sorted[j];) ++j2;  // equal values j..j2
            const std::int64_t id = edges.group(j);
            for (std::size_t p = j; p <= j2; ++p)
                y[idx[p]] = static_cast<double>(ascending ? id : bins + 1 - id);
        }
    };
    // All the edges are made for rows with fewer than kEdgesPerValue levels
    // per value; a row holds at most in.cols values.
    const std::vector<double> levels = bins < kEdgesPerValue * in.cols
                                           ? qcut_levels(bins)
                                           : std::vector<double>();
    auto row = [&levels, &sparse_groups, bins, ascending, order = RowOrder(),
                sorted = std::vector<double>(),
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
        if (bins >= kEdgesPerValue * static_cast<std::int64_t>(m)) {
            sparse_groups(sorted.data(), idx, m, y);
            return;
        }
        for (std::size_t k = 0; k < levels.size(); ++k)
            edges[k] = stats::linear_quantile(sorted.data(), m, levels[k]);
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
