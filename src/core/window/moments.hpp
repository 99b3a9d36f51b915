// Window moments as operations of the block scan (scan.hpp): var, std,
// zscore, skew, kurt and slope over one series; covariance, correlation and
// regression over two.  Every window costs O(1), whatever its length.
//
// A part of a window (a block's suffix, or the next block's prefix) carries
// its count, a centre, the sum of its values' deviations from the centre and
// the centred power sums M2 = sum (x - mean)^2, M3 and M4; for two series a
// centre and a deviation sum per series, the two M2 and the co-moment
// C = sum (x - mean x)(y - mean y).  It also counts its NaN and infinities.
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
// Every moment is a population moment (divisor n).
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
#include <limits>
#include <vector>

#include "core/window/scan.hpp"

namespace ostrel::window {

// 1 / k for k = 1 .. n: a part's mean is its deviation sum times these.
class Reciprocals {
public:
    explicit Reciprocals(index_t n) : r_(n + 1) {
        for (index_t k = 1; k <= n; ++k) r_[k] = 1.0 / static_cast<double>(k);
    }
    double operator[](index_t k) const { return r_[k]; }

private:
    std::vector<double> r_;
};

inline index_t non_finite(double v) { return std::isfinite(v) ? 0 : 1; }

// The statistic, or NaN where the window holds a NaN or an infinity.
inline double unless_bad(index_t bad, double value) {
    return bad ? std::numeric_limits<double>::quiet_NaN() : value;
}

// ---------------------------------------------------------------- one series

struct Part {
    index_t count, bad;
    double centre, sum;  // deviations from the centre, summed
    double m2, m3, m4;   // sums of the powers of the deviations from the part's mean
};

// The moments up to Order (2, 3 or 4); the statistics below read them.
template <int Order>
struct Moments {
    using Acc = Part;
    index_t n;
    Reciprocals inverse;
    explicit Moments(index_t window) : n(window), inverse(window) {}

    Part lift(double v, index_t) const { return Part{1, non_finite(v), v, 0.0, 0.0, 0.0, 0.0}; }

    Part grow(Part p, double v, index_t) const {
        const double d = v - p.centre, k = static_cast<double>(p.count);
        const double delta = d - p.sum * inverse[p.count];  // from the mean of the k values
        p.count += 1;
        p.bad += non_finite(v);
        p.sum += d;
        const double dn = delta * inverse[p.count];  // delta / (k + 1)
        const double t = delta * dn * k;              // M2's increment
        // Each sum adds one term built from the old sums: one addition per value on its chain.
        if constexpr (Order >= 4) {
            const double k1 = k + 1.0;
            p.m4 += (t * dn * dn * (k1 * k1 - 3.0 * k1 + 3.0) + 6.0 * dn * dn * p.m2) - 4.0 * dn * p.m3;
        }
        if constexpr (Order >= 3) p.m3 += t * dn * (k - 1.0) - 3.0 * dn * p.m2;
        p.m2 += t;
        return p;
    }

    // The older part's centre stays the centre.
    Part combine(const Part &a, const Part &b) const {
        const double na = static_cast<double>(a.count), nb = static_cast<double>(b.count);
        const double shift = b.centre - a.centre;
        const double delta = shift + (b.sum * inverse[b.count] - a.sum * inverse[a.count]);
        Part p{a.count + b.count, a.bad + b.bad, a.centre, a.sum + (b.sum + nb * shift), 0.0, 0.0, 0.0};
        const double dn = delta * inverse[p.count];  // delta / n
        const double t = delta * dn * na * nb;
        p.m2 = (a.m2 + b.m2) + t;
        if constexpr (Order >= 3) {
            p.m3 = (a.m3 + b.m3) + (t * dn * (na - nb) + 3.0 * dn * (na * b.m2 - nb * a.m2));
        }
        if constexpr (Order >= 4) {
            p.m4 = (a.m4 + b.m4) + (t * dn * dn * (na * na - na * nb + nb * nb) +
                                    6.0 * dn * dn * (na * na * b.m2 + nb * nb * a.m2) +
                                    4.0 * dn * (na * b.m3 - nb * a.m3));
        }
        return p;
    }

    // The window's mean, as a deviation from its centre.
    double mean(const Part &p) const { return p.sum * inverse[n]; }
};

struct Var : Moments<2> {
    using Moments::Moments;
    double result(const Part &p, index_t) const { return unless_bad(p.bad, p.m2 / n); }
};

struct Std : Moments<2> {
    using Moments::Moments;
    double result(const Part &p, index_t) const { return unless_bad(p.bad, std::sqrt(p.m2 / n)); }
};

// The newest value against its own window.
struct ZScore : Moments<2> {
    const double *x;
    ZScore(index_t window, const double *series) : Moments(window), x(series) {}
    double result(const Part &p, index_t start) const {
        const double newest = x[start + n - 1] - p.centre;
        return unless_bad(p.bad, (newest - mean(p)) / std::sqrt(p.m2 / n));
    }
};

// Skewness, times the bias correction sqrt(n (n - 1)) / (n - 2) when n > 2.
struct Skew : Moments<3> {
    double correction = 1.0;
    explicit Skew(index_t window) : Moments(window) {
        if (n > 2) correction = std::sqrt(static_cast<double>(n * (n - 1))) / static_cast<double>(n - 2);
    }
    double result(const Part &p, index_t) const {
        const double sd = std::sqrt(p.m2 / n);
        return unless_bad(p.bad, correction * ((p.m3 / n) / (sd * sd * sd)));
    }
};

// Excess kurtosis; bias-corrected (the sample G2) when n > 3.
struct Kurt : Moments<4> {
    using Moments::Moments;
    double result(const Part &p, index_t) const {
        const double m2 = p.m2 / n, ratio = (p.m4 / n) / (m2 * m2);
        if (n <= 3) return unless_bad(p.bad, ratio - 3.0);
        const double dn = static_cast<double>(n);
        return unless_bad(p.bad, ((dn * dn - 1.0) * ratio - 3.0 * (dn - 1.0) * (dn - 1.0)) /
                                     ((dn - 2.0) * (dn - 3.0)));
    }
};

// ---------------------------------------------------------------- two series

// The values of two series at one position.
struct Both {
    double x, y;
};

// Two series of equal length, read side by side.
struct Zip {
    const double *x, *y;
    Both operator[](index_t i) const { return Both{x[i], y[i]}; }
};

struct PairPart {
    index_t count, bad;
    double cx, cy, sx, sy;  // centres, and the deviations from them summed
    double xx, yy, xy;      // M2 of x and of y, and the co-moment
};

// The co-moment, and the M2 of x and of y where asked (XX, YY).
template <bool XX, bool YY>
struct CoMoments {
    using Acc = PairPart;
    index_t n;
    Reciprocals inverse;
    explicit CoMoments(index_t window) : n(window), inverse(window) {}

    PairPart lift(Both v, index_t) const {
        return PairPart{1, non_finite(v.x) + non_finite(v.y), v.x, v.y, 0.0, 0.0, 0.0, 0.0, 0.0};
    }

    PairPart grow(PairPart p, Both v, index_t) const {
        const double ex = v.x - p.cx, ey = v.y - p.cy;
        const double dx = ex - p.sx * inverse[p.count], dy = ey - p.sy * inverse[p.count];
        const double f = static_cast<double>(p.count) * inverse[p.count + 1];  // k / (k + 1)
        p.count += 1;
        p.bad += non_finite(v.x) + non_finite(v.y);
        p.sx += ex;
        p.sy += ey;
        p.xy += dx * dy * f;
        if constexpr (XX) p.xx += dx * dx * f;
        if constexpr (YY) p.yy += dy * dy * f;
        return p;
    }

    PairPart combine(const PairPart &a, const PairPart &b) const {
        const double na = static_cast<double>(a.count), nb = static_cast<double>(b.count);
        const double shift_x = b.cx - a.cx, shift_y = b.cy - a.cy;
        const double dx = shift_x + (b.sx * inverse[b.count] - a.sx * inverse[a.count]);
        const double dy = shift_y + (b.sy * inverse[b.count] - a.sy * inverse[a.count]);
        const double f = na * nb * inverse[a.count + b.count];
        PairPart p{a.count + b.count, a.bad + b.bad, a.cx, a.cy,
                   a.sx + (b.sx + nb * shift_x), a.sy + (b.sy + nb * shift_y), 0.0, 0.0, 0.0};
        p.xy = (a.xy + b.xy) + dx * dy * f;
        if constexpr (XX) p.xx = (a.xx + b.xx) + dx * dx * f;
        if constexpr (YY) p.yy = (a.yy + b.yy) + dy * dy * f;
        return p;
    }
};

struct Covariance : CoMoments<false, false> {
    using CoMoments::CoMoments;
    double result(const PairPart &p, index_t) const { return unless_bad(p.bad, p.xy / n); }
};

struct Correlation : CoMoments<true, true> {
    using CoMoments::CoMoments;
    double result(const PairPart &p, index_t) const {
        return unless_bad(p.bad, (p.xy / n) / (std::sqrt(p.xx / n) * std::sqrt(p.yy / n)));
    }
};

// Slope of y on x.
struct Regression : CoMoments<true, false> {
    using CoMoments::CoMoments;
    double result(const PairPart &p, index_t) const { return unless_bad(p.bad, p.xy / p.xx); }
};

// Least-squares slope of one series against its positions 0 .. n-1: the
// co-moment of position and value over n (n^2 - 1) / 12, the positions' M2.
// Window 1 gives 0/0, NaN.
struct Slope : CoMoments<false, false> {
    double positions;
    explicit Slope(index_t window) : CoMoments(window) {
        const double dn = static_cast<double>(n);
        positions = dn * (dn * dn - 1.0) / 12.0;
    }
    PairPart lift(double v, index_t i) const { return CoMoments::lift(Both{static_cast<double>(i), v}, i); }
    PairPart grow(const PairPart &p, double v, index_t i) const {
        return CoMoments::grow(p, Both{static_cast<double>(i), v}, i);
    }
    double result(const PairPart &p, index_t) const { return unless_bad(p.bad, p.xy / positions); }
};

}  // namespace ostrel::window
