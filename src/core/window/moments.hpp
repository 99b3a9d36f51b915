// Window moments as operations of the dyadic scan (tree.hpp): var, std,
// zscore, skew, kurt and slope over one series; covariance, correlation and
// regression over two.  Every window is joined from its dyadic pieces, by its
// length alone, so its value depends on its own values only.
//
// A part (a run of consecutive values) has a centre, the value at its first
// position (for two series, one centre per series), which is read from the
// series and never stored.  It carries the sum of its values' deviations from
// that centre and the centred power sums M2 = sum (x - mean)^2, M3 and M4; for
// two series a deviation sum per series, the two M2 and the co-moment
// C = sum (x - mean x)(y - mean y).
// - Deviations are taken from the centre, a value of every window the part
//   serves, before anything is summed: values near 1e8 with spread 1 deviate
//   from it exactly (x - c is exact when x and c are within a factor of two),
//   and everything after works at the scale of the spread, where deviations
//   from 0 would lose 27 bits of every value before the first sum.
// - Two parts join by the pairwise formulas (Chan et al. for M2 and C, Pebay
//   for M3 and M4), the older part's centre staying the centre.  Nothing is
//   subtracted back out: a running sum that drops the value leaving the
//   window keeps its rounding (pandas' running var of values near 1e8 with
//   spread 1 is off by 7e-7), and raw power sums cancel (the excess kurtosis
//   of 1, 2, 3, 4, 6 shifted by 1e4 comes out -13.5 from raw moments, not
//   -1.2).  The rounding is that of a pairwise reduction of the window.
// - A part's mean is its deviation sum over its count; a count is the same
//   at every position of a pass, so every reciprocal is worked out once per
//   pass, outside the loop.
// Every moment is a population moment (divisor n).
//
// NaN, extreme magnitudes and degenerate windows, stated once for the family:
// - No value is skipped: a window holding a NaN or an infinity gives NaN, and
//   no other window does.  The joins do not track them (an infinity in x
//   alone would leave a co-moment of inf); mend_extremes() (extremes.hpp)
//   blanks those windows afterwards.
// - The joins raise deviations to the power of the statistic's order, which
//   overflows or underflows for values far from 1 in magnitude (std of
//   values near 1e160, kurt of values near 1e77, correlation of values near
//   1e-170): mend_extremes() computes such windows again from scaled values,
//   and gives NaN where the value lies beyond the normal range of doubles.
//   Each statistic states its order and how it scales (Scaling).
// - A window of equal values has zero spread, exactly: each deviation from a
//   centre that is one of those values is 0.  var and std give 0 there;
//   zscore, skew, kurt, correlation and the regression on a constant x give
//   0/0, NaN; covariance, the regression of a constant y and the slope of a
//   constant series give 0.
// - A correlation is clamped to [-1, 1]: rounding alone takes |C| / (sqrt(xx)
//   sqrt(yy)) past 1 (to 1.0000000000000004 in windows of two prices).
// - A series shorter than the window gives an empty result.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/window/extremes.hpp"
#include "core/window/lanes.hpp"
#include "core/window/tree.hpp"

namespace ostrel::window {

// A series read at consecutive positions, a lane group at a time.
// shift(i, j): the values at j less those at i.
struct Values {
    const double *x;
    template <typename V>
    OSTREL_LANE V at(index_t i) const { return load<V>(x + i); }
    template <typename V>
    OSTREL_LANE V shift(index_t i, index_t j) const { return at<V>(j) - at<V>(i); }
};
// The positions themselves, as abscissae: only their differences reach a
// statistic, and those are exact and the same in every lane.
struct Positions {
    template <typename V>
    OSTREL_LANE V shift(index_t i, index_t j) const { return V{} + static_cast<double>(j - i); }
};

inline double reciprocal(index_t k) { return 1.0 / static_cast<double>(k); }

// ---------------------------------------------------------------- one series

// m[0] = M2, m[1] = M3, m[2] = M4: the sums of the powers of the deviations
// from the part's mean, up to Order.
template <int Order, typename V>
struct Powers {
    V sum;  // of the deviations from the centre
    V m[Order - 1];
};

template <int Order>
struct Moments {
    Values x;
    index_t n;
    Moments(const double *series, index_t window) : x{series}, n(window) {}

    template <typename V>
    using Part = Powers<Order, V>;

    template <typename V>
    OSTREL_LANE Part<V> lift(index_t) const { return Part<V>{}; }

    // Two values d apart: their deviations from the mean are -d/2 and d/2.
    template <typename V>
    OSTREL_LANE Part<V> pair(index_t i) const {
        const V d = x.shift<V>(i, i + 1), h = 0.5 * d, t = d * h;
        Part<V> p{d, {t}};
        if constexpr (Order >= 3) p.m[1] = V{};
        if constexpr (Order >= 4) p.m[2] = t * h * h;
        return p;
    }

    template <typename V>
    OSTREL_LANE Part<V> join(const Part<V> &a, index_t i, index_t na, const Part<V> &b, index_t j,
                             index_t nb) const {
        const V shift = x.shift<V>(i, j);
        if (na == nb) return join_equal(a, b, shift, na);
        const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
        const V delta = shift + (b.sum * reciprocal(nb) - a.sum * reciprocal(na));
        Part<V> p{a.sum + (b.sum + fb * shift), {}};
        const V dn = delta * reciprocal(na + nb);  // delta / n
        const V t = delta * dn * (fa * fb);
        p.m[0] = (a.m[0] + b.m[0]) + t;
        if constexpr (Order >= 3) {
            p.m[1] = (a.m[1] + b.m[1]) + (t * dn * (fa - fb) + 3.0 * dn * (fa * b.m[0] - fb * a.m[0]));
        }
        if constexpr (Order >= 4) {
            p.m[2] = (a.m[2] + b.m[2]) + (t * dn * dn * (fa * fa - fa * fb + fb * fb) +
                                          6.0 * dn * dn * (fa * fa * b.m[0] + fb * fb * a.m[0]) +
                                          4.0 * dn * (fa * b.m[1] - fb * a.m[1]));
        }
        return p;
    }

    // The same formulas for two parts of c values each, where the terms in
    // na - nb vanish and the rest share h = delta / 2.
    template <typename V>
    OSTREL_LANE static Part<V> join_equal(const Part<V> &a, const Part<V> &b, const V &shift, index_t c) {
        const double fc = static_cast<double>(c);
        const V delta = shift + (b.sum - a.sum) * reciprocal(c);
        Part<V> p{a.sum + (b.sum + fc * shift), {}};
        const V h = 0.5 * delta;
        const V t = delta * h * fc;
        p.m[0] = (a.m[0] + b.m[0]) + t;
        if constexpr (Order >= 3) p.m[1] = (a.m[1] + b.m[1]) + 3.0 * h * (b.m[0] - a.m[0]);
        if constexpr (Order >= 4) {
            const V hh = h * h;
            p.m[2] = (a.m[2] + b.m[2]) + ((t * hh + 6.0 * hh * (a.m[0] + b.m[0])) + 4.0 * h * (b.m[1] - a.m[1]));
        }
        return p;
    }
};

struct Var : Moments<2> {
    static constexpr Scaling scaling{2, {2}};
    using Moments::Moments;
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const { return p.m[0] * reciprocal(n); }
};

struct Std : Moments<2> {
    static constexpr Scaling scaling{2, {1}};
    using Moments::Moments;
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const { return root(p.m[0] * reciprocal(n)); }
};

// The newest value against its own window.
struct ZScore : Moments<2> {
    static constexpr Scaling scaling{2, {0}};
    using Moments::Moments;
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t i) const {
        const V newest = x.shift<V>(i, i + n - 1);
        const V mean = p.sum * reciprocal(n);
        return (newest - mean) / root(p.m[0] * reciprocal(n));
    }
};

// Skewness, times the bias correction sqrt(n (n - 1)) / (n - 2) when n > 2.
struct Skew : Moments<3> {
    static constexpr Scaling scaling{3, {0}};
    double correction = 1.0;
    Skew(const double *series, index_t window) : Moments(series, window) {
        // In double: n (n - 1) overflows an index past three billion.
        const double dn = static_cast<double>(n);
        if (n > 2) correction = std::sqrt(dn * (dn - 1.0)) / (dn - 2.0);
    }
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const {
        const V sd = root(p.m[0] * reciprocal(n));
        return correction * ((p.m[1] * reciprocal(n)) / (sd * sd * sd));
    }
};

// Excess kurtosis; bias-corrected (the sample G2) when n > 3:
// ((n^2 - 1) ratio - 3 (n - 1)^2) / ((n - 2)(n - 3)), with both terms' factors
// worked out once.
struct Kurt : Moments<4> {
    static constexpr Scaling scaling{4, {0}};
    double scale = 1.0, offset = 3.0;
    Kurt(const double *series, index_t window) : Moments(series, window) {
        const double dn = static_cast<double>(n);
        if (n > 3) {
            const double denominator = (dn - 2.0) * (dn - 3.0);
            scale = (dn * dn - 1.0) / denominator;
            offset = 3.0 * (dn - 1.0) * (dn - 1.0) / denominator;
        }
    }
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const {
        const V m2 = p.m[0] * reciprocal(n), ratio = (p.m[2] * reciprocal(n)) / (m2 * m2);
        return scale * ratio - offset;
    }
};

// ---------------------------------------------------------------- two series

// m[0] = C, the co-moment; m[1] and m[2], the M2 of x and of y, where a
// statistic reads them (Sums 2 or 3).
template <int Sums, typename V>
struct CoPowers {
    V sx, sy;  // the deviations from the centres, summed
    V m[Sums];
};

template <int Sums, typename X = Values>
struct CoMoments {
    X x;
    Values y;
    index_t n;
    CoMoments(X first, const double *second, index_t window) : x(first), y{second}, n(window) {}

    template <typename V>
    using Part = CoPowers<Sums, V>;

    template <typename V>
    OSTREL_LANE Part<V> lift(index_t) const { return Part<V>{}; }

    template <typename V>
    OSTREL_LANE Part<V> pair(index_t i) const {
        const V dx = x.template shift<V>(i, i + 1), dy = y.shift<V>(i, i + 1);
        const V hx = 0.5 * dx;
        Part<V> p{dx, dy, {hx * dy}};
        if constexpr (Sums > 1) p.m[1] = hx * dx;
        if constexpr (Sums > 2) p.m[2] = 0.5 * dy * dy;
        return p;
    }

    template <typename V>
    OSTREL_LANE Part<V> join(const Part<V> &a, index_t i, index_t na, const Part<V> &b, index_t j,
                             index_t nb) const {
        const double fb = static_cast<double>(nb);
        const V shift_x = x.template shift<V>(i, j), shift_y = y.shift<V>(i, j);
        // Two parts of c values each: na nb / (na + nb) is c / 2, and the means
        // differ by the deviation sums' difference over c.
        const bool equal = na == nb;
        const V dx = shift_x + (equal ? (b.sx - a.sx) * reciprocal(nb) : b.sx * reciprocal(nb) - a.sx * reciprocal(na));
        const V dy = shift_y + (equal ? (b.sy - a.sy) * reciprocal(nb) : b.sy * reciprocal(nb) - a.sy * reciprocal(na));
        const double f = equal ? 0.5 * fb : static_cast<double>(na) * fb * reciprocal(na + nb);
        Part<V> p{a.sx + (b.sx + fb * shift_x), a.sy + (b.sy + fb * shift_y), {}};
        p.m[0] = (a.m[0] + b.m[0]) + dx * dy * f;
        if constexpr (Sums > 1) p.m[1] = (a.m[1] + b.m[1]) + dx * dx * f;
        if constexpr (Sums > 2) p.m[2] = (a.m[2] + b.m[2]) + dy * dy * f;
        return p;
    }
};

struct Covariance : CoMoments<1> {
    static constexpr Scaling scaling{2, {1, 1}};
    Covariance(const double *a, const double *b, index_t window) : CoMoments(Values{a}, b, window) {}
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const { return p.m[0] * reciprocal(n); }
};

// The n of the means cancels: C / (sqrt(xx) sqrt(yy)), within [-1, 1].
struct Correlation : CoMoments<3> {
    static constexpr Scaling scaling{2, {0, 0}};
    Correlation(const double *a, const double *b, index_t window) : CoMoments(Values{a}, b, window) {}
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const {
        return clamp_unit(p.m[0] / (root(p.m[1]) * root(p.m[2])));
    }
};

// Slope of y on x.
struct Regression : CoMoments<2> {
    static constexpr Scaling scaling{2, {-1, 1}};
    Regression(const double *a, const double *b, index_t window) : CoMoments(Values{a}, b, window) {}
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const { return p.m[0] / p.m[1]; }
};

// Least-squares slope of one series against its positions 0 .. n-1: the
// co-moment of position and value over n (n^2 - 1) / 12, the positions' M2.
// Window 1 gives 0/0, NaN.
struct Slope : CoMoments<1, Positions> {
    static constexpr Scaling scaling{2, {1}};  // of the series; the positions are never scaled
    double positions_m2;
    Slope(const double *series, index_t window) : CoMoments(Positions{}, series, window) {
        const double dn = static_cast<double>(n);
        positions_m2 = dn * (dn * dn - 1.0) / 12.0;
    }
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const { return p.m[0] / positions_m2; }
};

}  // namespace ostrel::window
