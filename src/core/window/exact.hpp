// Window sums and means of floating-point series, exact: each window's sum is
// worked out without rounding and rounded once, to the double nearest the
// true sum (ties to even).  So a window's value is a function of its own
// values alone, whatever the series around it, and is the most accurate
// value there is; identities of exact arithmetic survive (a 5-day and a
// 20-day mean that are equal come out equal: the sum of 20 values that is
// four times the sum of 5 rounds to four times its rounding).  ma divides the
// rounded sum by n, a second rounding.
//
// Every finite value is an integer multiple of its mantissa's lowest place,
// a power of two.  On the grid of the series' lowest such place, 2^e0, every
// value is an integer X = x / 2^e0, and a window's sum is the integer sum of
// its Xs: the difference of two running totals of the Xs, exact at O(1) per
// value whatever the window length (the totals are taken modulo 2^128; their
// difference is the window's sum however far they run).  For market data the
// span from the lowest place to the largest value is small (some 60 to 80
// bits for prices, fewer for volumes), so a window's sum fits a 128-bit
// integer with room for any window length; a series whose values span more
// takes a sliding sum in as many 64-bit limbs as its span needs.  Both round
// the same exact sum, so no window's value depends on which way its series
// was summed, nor on the grid.
//
// (A sum below the smallest normal double, 2.2e-308, is rounded twice: to 53
// bits, then to the fewer a subnormal holds.)
//
// NaN and infinities, stated once: a window holding a NaN gives NaN, +inf and
// -inf together give NaN, and one kind of infinity gives that infinity.  A
// finite sum beyond the largest double rounds to an infinity; its mean does
// not (window_means).  They are counted beside the sum; nothing of them
// enters it.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "core/window/lanes.hpp"

namespace ostrel::window {

// sums[i] = the exact sum of x[i .. i + n - 1] times 2^scale, rounded once,
// for the len - n + 1 complete windows.
void window_sums(const double *x, index_t len, index_t n, double *sums, int scale = 0);

// means[i] = the window sum from i, rounded once, divided by n: the values of
// `ma`.  A finite sum beyond the largest double does not make its mean inf:
// it is taken at a smaller scale.
void window_means(const double *x, index_t len, index_t n, double *means);

// out[i] = finish(the window sum from i, rounded once).
template <typename Out, typename Finish>
void exact_sums(const double *x, index_t len, index_t n, Out *out, Finish finish) {
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    if constexpr (std::is_same_v<Out, double>) {
        window_sums(x, len, n, out);
        for (index_t i = 0; i < windows; ++i) out[i] = finish(out[i]);
    } else {
        std::unique_ptr<double[]> sums(new double[windows]);
        window_sums(x, len, n, sums.get());
        for (index_t i = 0; i < windows; ++i) out[i] = static_cast<Out>(finish(sums[i]));
    }
}

}  // namespace ostrel::window
