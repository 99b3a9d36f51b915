#include "core/analysis/factor_test.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cross_section/row.hpp"
#include "core/stats/stats.hpp"

namespace ostrel::analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Average ranks (1-based, ties share the mean of their positions) of n values
// without NaN.
void average_ranks(const double *v, std::size_t n, xs::RowOrder &order, double *rank) {
    order.sort(v, n, true);
    const std::uint32_t *idx = order.index();
    order.for_each_tie(n, [&](std::size_t i, std::size_t j) {
        const double r = static_cast<double>(i + j + 2) * 0.5;
        for (std::size_t p = i; p <= j; ++p) rank[idx[p]] = r;
    });
}

bool constant(const std::vector<double> &v) {
    for (double x : v)
        if (!(x == v.front())) return false;
    return true;
}

// Sums of the products of deviations from the means: ab, aa, bb.
struct Deviations {
    double ab = 0.0, aa = 0.0, bb = 0.0;

    Deviations(const std::vector<double> &a, const std::vector<double> &b) {
        const std::size_t n = a.size();
        double ma = 0.0, mb = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            ma += a[i];
            mb += b[i];
        }
        ma /= static_cast<double>(n);
        mb /= static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double da = a[i] - ma, db = b[i] - mb;
            ab += da * db;
            aa += da * da;
            bb += db * db;
        }
    }
};

// numpy's corrcoef of two rows, operation for operation: covariance and
// variances over n - 1, the covariance divided by each deviation in turn.
double corrcoef(const std::vector<double> &a, const std::vector<double> &b) {
    const Deviations s(a, b);
    const double dof = static_cast<double>(a.size() - 1);
    double r = s.ab / dof;
    r /= std::sqrt(s.aa / dof);
    r /= std::sqrt(s.bb / dof);
    return std::clamp(r, -1.0, 1.0);
}

// Brings v near 1 (PowerOfTwo), in place.  A correlation does not
// depend on either side's scale, but its sums of squared deviations do leave
// the range of doubles: values near 1e160 overflow them, near 1e-165 they
// underflow to 0.
void rescale(std::vector<double> &v) {
    const PowerOfTwo scale = stats::safe_scale(v.data(), v.size());
    if (!scale.identity())
        for (double &x : v) x = scale.down(x);
}

// scipy's pearsonr: the dot product of the deviations over the product of
// their norms, clipped; two pairs give exactly +-1.  Both sides near 1.
double pearson(const std::vector<double> &a, const std::vector<double> &b) {
    const Deviations s(a, b);
    const double r = std::clamp(s.ab / (std::sqrt(s.aa) * std::sqrt(s.bb)), -1.0, 1.0);
    return a.size() == 2 ? std::round(r) : r;
}

// One factor cross-section correlated with several return vectors: the
// factor's mask (and, for Spearman, its ranks) are taken once.
class IcAgainst {
public:
    IcAgainst(const double *x, std::size_t n, Correlation how) : how_(how) {
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(x[i])) continue;
            keep_.push_back(static_cast<std::uint32_t>(i));
            x_.push_back(x[i]);
        }
        x_constant_ = constant(x_);
        if (how_ == Correlation::Pearson) rescale(x_);
        if (how_ == Correlation::Spearman && keep_.size() >= 2 && !x_constant_) {
            rank_.resize(x_.size());
            average_ranks(x_.data(), x_.size(), order_, rank_.data());
        }
    }

    std::size_t pairs() const { return keep_.size(); }

    Ic with(const double *y, IcScratch &s) {
        const std::size_t m = keep_.size();
        Ic ic{kNaN, static_cast<std::int64_t>(m)};
        if (m < 2 || x_constant_) return ic;
        s.y.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            s.y[i] = y[keep_[i]];
            if (std::isnan(s.y[i])) return ic;
        }
        if (constant(s.y)) return ic;
        if (how_ == Correlation::Spearman) {
            s.ry.resize(m);
            average_ranks(s.y.data(), m, order_, s.ry.data());
            ic.coef = corrcoef(rank_, s.ry);
        } else {
            rescale(s.y);
            ic.coef = pearson(x_, s.y);
        }
        return ic;
    }

private:
    Correlation how_;
    std::vector<std::uint32_t> keep_;
    std::vector<double> x_, rank_;
    bool x_constant_ = false;
    xs::RowOrder order_;
};

}  // namespace

Ic information_coefficient(const double *x, const double *y, std::size_t n, Correlation how,
                           IcScratch &scratch) {
    return IcAgainst(x, n, how).with(y, scratch);
}

void normalize(const buf::Vec<double> &x, double mean, double std, double *out) {
    const py::ssize_t n = x.size();
    std::size_t present = 0;
    bool equal = true;
    double first = kNaN;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        if (present++ == 0) first = v;
        equal = equal && v == first;
    }
    if (std == 0.0 || (present >= 2 && equal)) {
        std::fill(out, out + n, 0.0);
        return;
    }
    for (py::ssize_t i = 0; i < n; ++i) out[i] = (x[i] - mean) / std;
}

void quantile_groups(const double *x, std::size_t n, std::int64_t quantile, bool ascending,
                     std::int32_t *group) {
    std::fill(group, group + n, -1);
    xs::RowOrder order;
    const std::size_t m = order.sort(x, n, ascending);
    const std::uint32_t *idx = order.index();
    const std::int64_t den = static_cast<std::int64_t>(m) - 1;
    for (std::size_t p = 0; p < m; ++p) {
        std::int64_t g = 0;
        if (quantile > 1 && den > 0) {
            const std::int64_t num = quantile * static_cast<std::int64_t>(p);  // q * (r - 1)
            g = std::max<std::int64_t>(0, (num + den - 1) / den - 1);
        }
        group[idx[p]] = static_cast<std::int32_t>(g);
    }
}

double long_short_return(const double *factor, const double *ret, std::size_t n, bool ascending) {
    // The weights do not depend on the factor's scale, but its mean and the
    // gross exposure sum its values, which overflows near 1e308.
    const PowerOfTwo scale = stats::safe_scale(factor, n);
    std::vector<double> scaled;
    if (!scale.identity()) {
        scaled.resize(n);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = scale.down(factor[i]);
        factor = scaled.data();
    }
    const stats::Mean m = stats::mean(factor, n, stats::Counted::Present);
    if (m.count == 0) return 0.0;
    const double mean = m.value;
    double gross = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(factor[i])) gross += std::abs(factor[i] - mean);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(factor[i])) continue;
        double w = (factor[i] - mean) / gross;
        if (std::isnan(w)) continue;  // 0 / 0: no weight
        if (ascending) w = -w;
        s1 += w * (ret[i] + 1.0);
        s2 += w;
    }
    return (s1 + 1.0) / (s2 + 1.0) - 1.0;
}

FactorTestFigures factor_test_figures(const CrossSections &sections, const ReturnsBlock &returns,
                                      const FactorTestOptions &options) {
    const std::size_t dates = sections.dates();
    const std::int64_t q = options.quantile;
    constexpr std::int64_t kLags = kDecayPeriods - 1;
    const std::size_t members = sections.factor.size();

    FactorTestFigures out;
    out.ic.resize(dates);
    out.long_short.assign(dates, kNaN);
    out.quantile_return.assign(dates * q, kNaN);
    out.turnover.assign(dates * q, kNaN);
    out.decay.assign(dates * kLags, kNaN);
    out.decay_lags.assign(dates, 0);
    std::vector<std::int32_t> group(members, -1);

    const std::size_t per_date = dates ? members / dates + 1 : 1;
    xs::for_each_index(dates, per_date * kDecayPeriods, [&](std::size_t d) {
        const std::int64_t a = sections.offset[d], b = sections.offset[d + 1];
        const std::size_t m = static_cast<std::size_t>(b - a);
        const double *f = sections.factor.data() + a;
        const std::int32_t *col = sections.column.data() + a;
        const std::int64_t row = sections.row[d];
        IcScratch scratch;
        std::vector<double> r(m);
        for (std::size_t i = 0; i < m; ++i) r[i] = returns.at(row, col[i]);

        IcAgainst against(f, m, options.how);
        out.ic[d] = against.with(r.data(), scratch);

        std::int32_t *g = group.data() + a;
        quantile_groups(f, m, q, options.ascending, g);
        std::vector<double> sum(q, 0.0);
        std::vector<std::int64_t> count(q, 0);
        for (std::size_t i = 0; i < m; ++i) {
            if (g[i] < 0 || std::isnan(r[i])) continue;
            sum[g[i]] += r[i];
            ++count[g[i]];
        }
        for (std::int64_t k = 0; k < q; ++k)
            if (count[k] > 0) out.quantile_return[d * q + k] = sum[k] / static_cast<double>(count[k]);

        out.long_short[d] = long_short_return(f, r.data(), m, options.ascending);

        // Lag k correlates with the return compounded over periods row .. row + k.
        const std::int64_t lags = std::min(kDecayPeriods, returns.periods - row) - 1;
        out.decay_lags[d] = std::max<std::int64_t>(lags, 0);
        std::vector<stats::Compounder> growth(m);
        std::vector<double> compounded(m);
        for (std::size_t i = 0; i < m; ++i) growth[i].step(r[i]);
        for (std::int64_t k = 1; k <= lags; ++k) {
            for (std::size_t i = 0; i < m; ++i)
                compounded[i] = growth[i].step(returns.at(row + k, col[i]));
            out.decay[d * kLags + (k - 1)] = against.with(compounded.data(), scratch).coef;
        }
    });

    // Turnover: the share of each group's members that were not in the same
    // group on the date before.
    xs::for_each_index(dates > 0 ? dates - 1 : 0, per_date, [&](std::size_t i) {
        const std::size_t d = i + 1;
        std::vector<std::int32_t> before(static_cast<std::size_t>(returns.columns), -1);
        for (std::int64_t p = sections.offset[d - 1]; p < sections.offset[d]; ++p)
            before[sections.column[p]] = group[p];
        std::vector<std::int64_t> now(q, 0), fresh(q, 0);
        for (std::int64_t p = sections.offset[d]; p < sections.offset[d + 1]; ++p) {
            const std::int32_t g = group[p];
            if (g < 0) continue;
            ++now[g];
            if (before[sections.column[p]] != g) ++fresh[g];
        }
        for (std::int64_t k = 0; k < q; ++k)
            if (now[k] > 0)
                out.turnover[d * q + k] = static_cast<double>(fresh[k]) / static_cast<double>(now[k]);
    });

    // Industries in order of first appearance: a date brings its new ones in
    // the order of their names.
    const std::int64_t ni = options.industries;
    std::vector<char> seen(ni, 0);
    std::vector<std::int64_t> today;
    for (std::size_t d = 0; d < dates; ++d) {
        today.clear();
        for (std::int64_t p = sections.offset[d]; p < sections.offset[d + 1]; ++p) {
            const std::int32_t k = sections.industry[p];
            if (k >= 0 && !seen[k]) {
                seen[k] = 1;
                today.push_back(k);
            }
        }
        std::sort(today.begin(), today.end(), [&](std::int64_t u, std::int64_t v) {
            return options.industry_order[u] < options.industry_order[v];
        });
        out.industry_seen.insert(out.industry_seen.end(), today.begin(), today.end());
    }
    // Each industry's factor values and returns pooled over every date, in
    // date order and code order within a date.
    out.industry_ic.assign(ni, kNaN);
    const std::size_t per_industry = members / (ni ? ni : 1) + 1;
    xs::for_each_index(static_cast<std::size_t>(ni), per_industry, [&](std::size_t k) {
        std::vector<double> x, y;
        for (std::size_t d = 0; d < dates; ++d) {
            for (std::int64_t p = sections.offset[d]; p < sections.offset[d + 1]; ++p) {
                if (sections.industry[p] != static_cast<std::int32_t>(k)) continue;
                x.push_back(sections.factor[p]);
                y.push_back(returns.at(sections.row[d], sections.column[p]));
            }
        }
        IcScratch scratch;
        out.industry_ic[k] = information_coefficient(x.data(), y.data(), x.size(), options.how,
                                                     scratch).coef;
    });
    return out;
}

TestedRows tested_rows(const buf::Mat<double> &factor, const std::int64_t *tested,
                       std::int64_t dates, std::int64_t lag) {
    TestedRows out;
    out.source.assign(dates, -1);
    out.has_value.assign(dates, 0);
    for (std::int64_t t = 0; t < dates; ++t) {
        const std::int64_t j = tested[t];
        if (j < lag) continue;
        const std::int64_t row = out.source[t] = j - lag;
        for (py::ssize_t c = 0; c < factor.cols && !out.has_value[t]; ++c)
            out.has_value[t] = !std::isnan(factor(row, c));
    }
    return out;
}

std::vector<double> gather_returns(const buf::Mat<double> &returns, const std::int64_t *column,
                                   std::size_t instruments, std::int64_t periods) {
    std::vector<double> block(static_cast<std::size_t>(periods) * instruments, kNaN);
    for (std::size_t i = 0; i < instruments; ++i) {
        const std::int64_t c = column[i];
        if (c < 0) continue;
        for (std::int64_t t = 0; t < periods; ++t) block[i * periods + t] = returns(t, c);
    }
    return block;
}

FiniteRange finite_range(const buf::Mat<double> &table) {
    FiniteRange r;
    for (py::ssize_t c = 0; c < table.cols; ++c) {
        for (py::ssize_t row = 0; row < table.rows; ++row) {
            const double v = table(row, c);
            if (std::isfinite(v)) {
                if (!(v >= r.lowest)) r.lowest = v;  // also true while lowest is NaN
                if (!(v <= r.highest)) r.highest = v;
            } else if (v == INFINITY) {
                r.plus_inf = true;
            } else if (v == -INFINITY) {
                r.minus_inf = true;
            }
        }
    }
    return r;
}

std::int64_t last_priced_row(const buf::Mat<double> &close) {
    for (std::int64_t r = close.rows - 1; r >= 0; --r)
        for (py::ssize_t c = 0; c < close.cols; ++c)
            if (is_price(close(r, c))) return r;
    return -1;
}

std::vector<std::int64_t> rows_off_calendar(const std::int64_t *days, std::int64_t rows,
                                            const std::int64_t *calendar, std::int64_t calendar_days) {
    std::vector<std::int64_t> off;
    if (calendar_days == 0) return off;
    const std::int64_t first = calendar[0], last = calendar[calendar_days - 1];
    std::int64_t k = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t day = days[r];
        if (day < first || day > last) continue;
        while (calendar[k] < day) ++k;  // stops at `last` at the latest
        if (calendar[k] != day) off.push_back(r);
    }
    return off;
}

std::vector<std::int64_t> rows_with_values(const buf::Mat<double> &table,
                                           const std::vector<std::int64_t> &rows, bool prices) {
    std::vector<std::int64_t> out;
    for (const std::int64_t r : rows) {
        for (py::ssize_t c = 0; c < table.cols; ++c) {
            const double v = table(r, c);
            if (prices ? is_price(v) : !std::isnan(v)) {
                out.push_back(r);
                break;
            }
        }
    }
    return out;
}

void index_returns(const buf::Mat<double> &close, const std::int64_t *at, const char *exact,
                   std::int64_t rows, std::int64_t shift, double *out, FlagTable *own_start,
                   const std::int64_t *listed_rows) {
    if (own_start) *own_start = FlagTable(rows, close.cols);
    std::vector<double> change(static_cast<std::size_t>(rows));
    std::vector<char> priced(static_cast<std::size_t>(rows)), opens(static_cast<std::size_t>(rows));
    for (py::ssize_t c = 0; c < close.cols; ++c) {
        // The dates before the stock's delisting, where it is known.
        const std::int64_t listed = listed_rows ? listed_rows[c] : 0;
        // The column's last own close, looked for once and only when a date
        // lacks its own: a date after it has no close, unless the stock is
        // still listed on it.
        py::ssize_t last_own = -2;
        const auto last_own_row = [&] {
            if (last_own == -2)
                for (last_own = close.rows - 1; last_own >= 0 && !is_price(close(last_own, c));)
                    --last_own;
            return last_own;
        };
        // The last own close on or before row `seen`: each date scans back
        // only over the rows the date before it did not, so the column is
        // read at most once (more for an index out of order).
        std::int64_t seen = -1;
        double seen_close = kNaN;
        double last = kNaN, previous = kNaN;
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t r = at[i];
            priced[i] = opens[i] = 0;
            if (r >= 0 && exact[i] && is_price(close(r, c))) {
                // The date's own close.
                last = seen_close = close(r, c);
                seen = r;
                priced[i] = opens[i] = 1;
            } else if (r >= 0) {
                // A date inside the stock's closes without one of its own (a
                // suspended day a data source leaves empty, a value it lost),
                // or after its last close while it is still listed (halted to
                // the answer's end, or up to its delisting), holds the close
                // before it, as the store keeps a suspended day.
                if (r < seen) {
                    seen = -1;
                    seen_close = kNaN;
                }
                double found = seen_close;
                for (std::int64_t k = r; k > seen; --k) {
                    if (is_price(close(k, c))) {
                        found = close(k, c);
                        break;
                    }
                }
                seen = r;
                seen_close = found;
                // After the last close a period may end on the carried close
                // (the move to it is the stock's), but none starts there: it
                // would return 0 in every later period while the stock's
                // closes stay away, where a store has the stock suspended.
                const bool inside = !std::isnan(found) && last_own_row() > r;
                priced[i] = inside || (!std::isnan(found) && i < listed);
                opens[i] = inside;
                if (priced[i]) last = found;
            }
            change[i] = i == 0 ? kNaN : last / previous - 1.0;
            previous = last;
        }
        double *column = out + c * rows;
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t from = i - shift;
            const bool moved = from >= 0 && from < rows;
            column[i] = moved ? change[from] : 0.0;
            // change[from] runs from date from - 1.
            if (own_start && (!moved || (from > 0 && opens[from - 1]))) own_start->set(i, c);
        }
    }
}

}  // namespace ostrel::analysis
