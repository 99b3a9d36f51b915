// Window moments as operations of the block scan (scan.hpp): var, std,
// zscore, skew, kurt and slope over one series; covariance, correlation and
// regression over two.  Every window costs O(1), whatever its length.
//
// A part of a window (a block's suffix, or the next block's prefix) carries
// its count, a centre, the sum of its values' deviations from the centre and
// the centred power sums M2 = sum (x - mean)^2, M3 and M4; for two series a
// centre and a deviation sum per series, the two M2 and the co-moment
// C = sum (x - mean x)(y - mean y).  It also carries a poison: the sum of
// v - v over its values (of (x + y) - (x + y) for two series), 0 while they
// are finite and NaN from the first NaN or infinity on.  Added to the
// statistic, it makes NaN every window that holds one, whatever else its
// arithmetic gave (an infinity in x alone would leave a co-moment of inf).
// - The centre is the first value the part's scan takes (a block's last value
//   for the suffixes, the next block's first for the prefixes), so it is a
//   value of every window the part serves.  Deviations are taken from it before
//   anything is summed: values near 1e8 with spread 1 deviate from it exactly
//   (x - c is exact when x and c are within a factor of two), and everything
//   after works at the scale of the spread, where deviations from 0 would
//   lose 27 bits of every value before the first sum.
// - A value joins a part by Welford's update, carried on to M3 and M4
//   (Terriberry); the two parts of a window join by the pairwise formulas
//   (Chan et al. for M2 and C, Pebay for M3 and M4).  Nothing is subtracted
//   back out: a running sum that drops the value leaving the window keeps its
//   rounding (pandas' running var of values near 1e8 with spread 1 is off by
//   7e-7), and raw power sums cancel (the excess kurtosis of 1, 2, 3, 4, 6
//   shifted by 1e4 comes out -13.5 from raw moments, not -1.2).  The rounding
//   is that of a pairwise reduction of the window's values.
// - A part's mean is its deviation sum over its count.  Welford's own
//   recurrence, mean += (x - mean) / k, chains a subtraction, a product and an
//   addition from one value to the next, and that chain would set the pace
//   of the whole scan; the sum chains one addition.
// Every operation is written once over V: double, or a vector of two or four
// lanes, so that the scan runs whole blocks side by side (scan.hpp).  Every
// moment is a population moment (divisor n).
//
// NaN and degenerate windows, stated once for the family:
// - No value is skipped: a window holding a NaN or an infinity gives NaN (the
//   deviation of an infinity from its window's mean is NaN), and no other
//   window does.
// - A window of equal values has zero spread, exactly: each deviation from a
//   centre that is one of those values is 0.  var and std give 0 there;
//   zscore, skew, kurt, correlation and the regression on a constant x give
//   0/0, NaN; covariance, the regression of a constant y and the slope of a
//   constant series give 0.
// - A series shorter than the window gives an empty result.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/window/lanes.hpp"
#include "core/window/scan.hpp"

namespace ostrel::window {

// 1 / k for the counts k = 1 .. n: a part's mean is its deviation sum times
// these.  A count is carried as a double, in every lane.
class Reciprocals {
public:
    explicit Reciprocals(index_t n) : r_(n + 1) {
        for (index_t k = 1; k <= n; ++k) r_[k] = 1.0 / static_cast<double>(k);
    }
    double operator[](index_t k) const { return r_[k]; }
    double operator[](double k) const { return r_[static_cast<index_t>(k)]; }

private:
    std::vector<double> r_;
};

// ---------------------------------------------------------------- one series

// m[0] = M2, m[1] = M3, m[2] = M4: the sums of the powers of the deviations
// from the part's mean, up to Order.
template <int Order, typename V>
struct Part {
    V count;                // the same in every lane
    V centre, sum, poison;  // sum: of the deviations from the centre
    V m[Order - 1];
};

template <int Order>
struct Moments {
    static constexpr bool in_lanes = true;
    index_t n;
    Reciprocals inverse;
    explicit Moments(index_t window) : n(window), inverse(window) {}

    template <typename V>
    OSTREL_LANE Part<Order, V> lift(const V &v, index_t) const {
        Part<Order, V> p{V{} + 1.0, v, V{}, v - v, {}};
        return p;
    }

    template <typename V>
    OSTREL_LANE void grow(Part<Order, V> &p, const V &v, index_t) const {
        const V d = v - p.centre;
        const double k = first(p.count);
        const V delta = d - p.sum * inverse[k];  // from the mean of the k values
        p.count += 1.0;
        p.poison += v - v;
        p.sum += d;
        const V dn = delta * inverse[k + 1.0];  // delta / (k + 1)
        const V t = delta * dn * k;              // M2's increment
        // Each sum adds one term built from the old sums: one addition per value on its chain.
        if constexpr (Order >= 4) {
            const double k1 = k + 1.0;
            p.m[2] += (t * dn * dn * (k1 * k1 - 3.0 * k1 + 3.0) + 6.0 * dn * dn * p.m[0]) -
                      4.0 * dn * p.m[1];
        }
        if constexpr (Order >= 3) p.m[1] += t * dn * (k - 1.0) - 3.0 * dn * p.m[0];
        p.m[0] += t;
    }

    // The older part's centre stays the centre.
    template <typename V>
    OSTREL_LANE Part<Order, V> combine(const Part<Order, V> &a, const Part<Order, V> &b) const {
        const double na = first(a.count), nb = first(b.count);
        const V shift = b.centre - a.centre;
        const V delta = shift + (b.sum * inverse[nb] - a.sum * inverse[na]);
        Part<Order, V> p{a.count + b.count, a.centre, a.sum + (b.sum + nb * shift),
                         a.poison + b.poison, {}};
        const V dn = delta * inverse[na + nb];  // delta / n
        const V t = delta * dn * (na * nb);
        p.m[0] = (a.m[0] + b.m[0]) + t;
        if constexpr (Order >= 3) {
            p.m[1] = (a.m[1] + b.m[1]) + (t * dn * (na - nb) + 3.0 * dn * (na * b.m[0] - nb * a.m[0]));
        }
        if constexpr (Order >= 4) {
            p.m[2] = (a.m[2] + b.m[2]) + (t * dn * dn * (na * na - na * nb + nb * nb) +
                                          6.0 * dn * dn * (na * na * b.m[0] + nb * nb * a.m[0]) +
                                          4.0 * dn * (na * b.m[1] - nb * a.m[1]));
        }
        return p;
    }
};

struct Var : Moments<2> {
    using Moments::Moments;
    template <typename V>
    OSTREL_LANE V result(const Part<2, V> &p, index_t) const { return p.m[0] * inverse[n] + p.poison; }
};

struct Std : Moments<2> {
    using Moments::Moments;
    template <typename V>
    OSTREL_LANE V result(const Part<2, V> &p, index_t) const {
        return root(p.m[0] * inverse[n]) + p.poison;
    }
};

// The newest value against its own window.
struct ZScore : Moments<2> {
    const double *x;
    ZScore(index_t window, const double *series) : Moments(window), x(series) {}
    template <typename V>
    OSTREL_LANE V result(const Part<2, V> &p, index_t start) const {
        const V newest = gather<V>(x + start + n - 1, n) - p.centre;
        const V mean = p.sum * inverse[n];
        return (newest - mean) / root(p.m[0] / static_cast<double>(n)) + p.poison;
    }
};

// Skewness, times the bias correction sqrt(n (n - 1)) / (n - 2) when n > 2.
struct Skew : Moments<3> {
    double correction = 1.0;
    explicit Skew(index_t window) : Moments(window) {
        // In double: n (n - 1) overflows an index past three billion.
        const double dn = static_cast<double>(n);
        if (n > 2) correction = std::sqrt(dn * (dn - 1.0)) / (dn - 2.0);
    }
    template <typename V>
    OSTREL_LANE V result(const Part<3, V> &p, index_t) const {
        const double dn = static_cast<double>(n);
        const V sd = root(p.m[0] / dn);
        return correction * ((p.m[1] / dn) / (sd * sd * sd)) + p.poison;
    }
};

// Excess kurtosis; bias-corrected (the sample G2) when n > 3.
struct Kurt : Moments<4> {
    using Moments::Moments;
    template <typename V>
    OSTREL_LANE V result(const Part<4, V> &p, index_t) const {
        const double dn = static_cast<double>(n);
        const V m2 = p.m[0] / dn, ratio = (p.m[2] / dn) / (m2 * m2);
        if (n <= 3) return (ratio - 3.0) + p.poison;
        return ((dn * dn - 1.0) * ratio - 3.0 * (dn - 1.0) * (dn - 1.0)) / ((dn - 2.0) * (dn - 3.0)) +
               p.poison;
    }
};

// ---------------------------------------------------------------- two series

// m[0] = C, the co-moment; m[1] and m[2], the M2 of x and of y, where a
// statistic reads them (Sums 2 or 3).
template <int Sums, typename V>
struct PairPart {
    V count;  // the same in every lane
    V cx, cy, sx, sy, poison;  // centres, and the deviations from them summed
    V m[Sums];
};

template <int Sums>
struct CoMoments {
    static constexpr bool in_lanes = true;
    index_t n;
    Reciprocals inverse;
    explicit CoMoments(index_t window) : n(window), inverse(window) {}

    // x + y is not finite when x or y is not.
    template <typename V>
    OSTREL_LANE static V poison(const Both<V> &v) {
        const V s = v.x + v.y;
        return s - s;
    }

    template <typename V>
    OSTREL_LANE PairPart<Sums, V> lift(const Both<V> &v, index_t) const {
        return PairPart<Sums, V>{V{} + 1.0, v.x, v.y, V{}, V{}, poison(v), {}};
    }

    template <typename V>
    OSTREL_LANE void grow(PairPart<Sums, V> &p, const Both<V> &v, index_t) const {
        const V ex = v.x - p.cx, ey = v.y - p.cy;
        const double k = first(p.count);
        const V dx = ex - p.sx * inverse[k], dy = ey - p.sy * inverse[k];
        const double f = k * inverse[k + 1.0];  // k / (k + 1)
        p.count += 1.0;
        p.poison += poison(v);
        p.sx += ex;
        p.sy += ey;
        p.m[0] += dx * dy * f;
        if constexpr (Sums > 1) p.m[1] += dx * dx * f;
        if constexpr (Sums > 2) p.m[2] += dy * dy * f;
    }

    template <typename V>
    OSTREL_LANE PairPart<Sums, V> combine(const PairPart<Sums, V> &a, const PairPart<Sums, V> &b) const {
        const double na = first(a.count), nb = first(b.count);
        const V shift_x = b.cx - a.cx, shift_y = b.cy - a.cy;
        const V dx = shift_x + (b.sx * inverse[nb] - a.sx * inverse[na]);
        const V dy = shift_y + (b.sy * inverse[nb] - a.sy * inverse[na]);
        const double f = na * nb * inverse[na + nb];
        PairPart<Sums, V> p{a.count + b.count, a.cx, a.cy, a.sx + (b.sx + nb * shift_x),
                            a.sy + (b.sy + nb * shift_y), a.poison + b.poison, {}};
        p.m[0] = (a.m[0] + b.m[0]) + dx * dy * f;
        if constexpr (Sums > 1) p.m[1] = (a.m[1] + b.m[1]) + dx * dx * f;
        if constexpr (Sums > 2) p.m[2] = (a.m[2] + b.m[2]) + dy * dy * f;
        return p;
    }
};

struct Covariance : CoMoments<1> {
    using CoMoments::CoMoments;
    template <typename V>
    OSTREL_LANE V result(const PairPart<1, V> &p, index_t) const { return p.m[0] * inverse[n] + p.poison; }
};

// The n of the means cancels: C / (sqrt(xx) sqrt(yy)).
struct Correlation : CoMoments<3> {
    using CoMoments::CoMoments;
    template <typename V>
    OSTREL_LANE V result(const PairPart<3, V> &p, index_t) const {
        return p.m[0] / (root(p.m[1]) * root(p.m[2])) + p.poison;
    }
};

// Slope of y on x.
struct Regression : CoMoments<2> {
    using CoMoments::CoMoments;
    template <typename V>
    OSTREL_LANE V result(const PairPart<2, V> &p, index_t) const { return p.m[0] / p.m[1] + p.poison; }
};

// Least-squares slope of one series against its positions 0 .. n-1: the
// co-moment of position and value over n (n^2 - 1) / 12, the positions' M2.
// Window 1 gives 0/0, NaN.
struct Slope : CoMoments<1> {
    double positions_m2;
    explicit Slope(index_t window) : CoMoments(window) {
        const double dn = static_cast<double>(n);
        positions_m2 = dn * (dn * dn - 1.0) / 12.0;
    }
    template <typename V>
    OSTREL_LANE PairPart<1, V> lift(const V &v, index_t i) const {
        return CoMoments::lift(Both<V>{positions<V>(i, n), v}, i);
    }
    template <typename V>
    OSTREL_LANE void grow(PairPart<1, V> &p, const V &v, index_t i) const {
        CoMoments::grow(p, Both<V>{positions<V>(i, n), v}, i);
    }
    template <typename V>
    OSTREL_LANE V result(const PairPart<1, V> &p, index_t) const { return p.m[0] / positions_m2 + p.poison; }
};

}  // namespace ostrel::window
