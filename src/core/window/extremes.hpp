// Windows at extreme magnitudes, for the statistics that raise deviations to
// a power (the moments of moments.hpp, avedev of reduce.hpp).
//
// A moment's arithmetic leaves the range of doubles long before its values
// do: it squares its deviations (var, correlation), cubes them (skew) or
// raises them to the fourth power (kurt).  The std of (1, 2, 4, 3, 5) times
// 1e160 squared its deviations past 1.8e308 and came out inf; times 1e-170,
// below 4.9e-324, and came out 0; its correlation with (2, 1, 3, 5, 4) came
// out inf and 0 (the true value is 0.6); kurt was NaN from 1e77 on.  Such
// values are rare, so they are mended after the scan, not guarded inside it:
// - One pass over each series surveys its magnitudes: the largest, and the
//   smallest that is not zero.  Where every finite value lies in the band of
//   its statistic's order (band_of), no deviation's power can leave the
//   normal range of doubles, and the scan's values stand.  For ordinary data
//   that pass is all this costs; it also finds the values that are not
//   finite, which the moments need anyway.
// - Otherwise each window that holds a value outside the band is computed
//   again from its values scaled by a power of two chosen from its own values
//   (2^-64q, where 2^64q is the power of 2^64 at or below its largest
//   magnitude, which comes to [1, 2^64)), where nothing overflows or
//   underflows, and the statistic is scaled back by the power its degree
//   gives (var by the square, std by the scale itself, correlation not at
//   all).  Scaling by a power of two is exact, so the value is the one the
//   scan would give with an unbounded exponent.  Consecutive windows of the
//   same scales go through one scan together (steps of 64 in the exponent
//   keep runs of one magnitude on one scale): a series of 1e-170s costs a
//   few passes more than the scan, not a window's length more per window.
//   The choice and the scale come from the window's own values, so its value
//   is still a function of its values alone.
// - A value scaled back beyond the normal range of doubles (above 1.8e308, or
//   below 2.2e-308 and not 0) has no double within the stated accuracy: it is
//   NaN, never inf, and never 0 for a window whose values differ.  The var of
//   (1, 2) times 1e200 is NaN.
// - A window holding a NaN or an infinity is NaN.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupt.hpp"
#include "core/power_of_two.hpp"
#include "core/window/lanes.hpp"

namespace ostrel::window {

// How a statistic scales: times 2^(degree[s] k) when series s is scaled by
// 2^k; `order` is the highest power of a deviation it sums (1 for avedev, 2
// for var and the two-series moments, 3 for skew, 4 for kurt).
struct Scaling {
    int order;
    int degree[2];
};

// The magnitudes, as the bits of |v|, that a statistic of a given order takes
// without scaling: 0, and low <= |v| <= high.
struct Band {
    std::uint64_t low, high;
};

// With every value in the band, a window's range R (largest less smallest
// value) is 0 or between low 2^-53 (two distinct doubles of magnitude at
// least low differ by that) and 2 high.  The bands keep R^order times the
// window length (up to 2^40) and the joins' factors of n^3 below 2^1000, and
// R^order over n^2 above 2^-900, so that no power, sum or denominator of the
// statistic overflows and none loses precision below the normal range.
inline Band band_of(int order) {
    auto magnitude_bits = [](int exponent) { return bits(std::ldexp(1.0, exponent)); };
    switch (order) {
        case 1: return {magnitude_bits(-860), magnitude_bits(960)};
        case 2: return {magnitude_bits(-390), magnitude_bits(400)};
        case 3: return {magnitude_bits(-240), magnitude_bits(300)};
        default: return {magnitude_bits(-170), magnitude_bits(220)};
    }
}

// What a series holds: a value that is not finite; a finite value outside the
// band.  One pass, eight (AVX-512) or four (AVX2) values at a time.
struct Survey {
    bool non_finite = false, outside = false;
};
Survey survey(const double *x, index_t len, const Band &band);

namespace extremes {

constexpr std::uint64_t kMagnitude = ~std::uint64_t{0} >> 1, kInfinity = 0x7ff0000000000000;

enum class Kind { Inside, Outside, NonFinite };

inline Kind kind(double v, const Band &band) {
    const std::uint64_t a = bits(v) & kMagnitude;
    if (a >= kInfinity) return Kind::NonFinite;
    return a > band.high || (a != 0 && a < band.low) ? Kind::Outside : Kind::Inside;
}

// s, a statistic of scaled values, scaled back by 2^e; NaN beyond the normal range.
inline double scaled_back(double s, int e) {
    if (s == 0.0 || !std::isfinite(s)) return s;
    const double r = times_power_of_two(s, e);
    return std::isinf(r) || std::fabs(r) < DBL_MIN ? NAN : r;
}

// floor(e / 64) of the binary exponent e of v (that of its leading bit);
// INT_MIN for 0.
inline int octave_of(double v) {
    const std::uint64_t a = bits(v) & kMagnitude;
    if (a == 0) return INT_MIN;
    const int biased = static_cast<int>(a >> 52);
    const int e = biased ? biased - 1023 : std::ilogb(v);  // a subnormal's from its leading bit
    return e >= 0 ? e / 64 : -((63 - e) / 64);
}

// The scales of windows [first, end) of n values of a series: k[i - first] is
// the exponent of the power of two each window's values are multiplied by,
// -64 q for q the largest octave_of of its values (0 for a window of zeros):
// the sliding maximum of the values' q, kept in a queue of positions whose q
// fall.  The buffers are kept from one call to the next.
struct Scales {
    std::vector<int> q, k;
    std::vector<index_t> queue;

    void find(const double *x, index_t first, index_t end, index_t n) {
        const index_t values = end - first + n - 1;
        q.resize(static_cast<std::size_t>(values));
        for (index_t j = 0; j < values; ++j) q[j] = octave_of(x[first + j]);
        k.resize(static_cast<std::size_t>(end - first));
        queue.clear();
        std::size_t head = 0;
        for (index_t j = 0; j < values; ++j) {
            while (queue.size() > head && q[queue.back()] <= q[j]) queue.pop_back();
            queue.push_back(j);
            if (j < n - 1) continue;
            while (queue[head] < j - n + 1) ++head;
            const int top = q[queue[head]];
            k[j - n + 1] = top == INT_MIN ? 0 : -64 * top;
        }
    }
};

// Windows per scan of scaled values: the copies stay small.
constexpr index_t kPiece = index_t{1} << 14;

// The windows [first, end) of the series x, computed again from scaled values,
// a piece at a time: compute(scaled series, count, results) gives the
// statistic of `count` windows of a series of count + n - 1 values.
template <std::size_t S, typename Out, typename Compute>
void rescale(const std::array<const double *, S> &x, index_t first, index_t end, index_t n,
             const Scaling &scaling, Out *out, const Compute &compute) {
    std::array<Scales, S> scales;
    std::array<std::vector<double>, S> scaled;
    std::vector<double> results;
    for (index_t piece = first; piece < end; piece += kPiece) {
        const index_t stop = std::min(end, piece + kPiece);
        for (std::size_t s = 0; s < S; ++s) scales[s].find(x[s], piece, stop, n);
        auto k = [&](std::size_t s, index_t i) { return scales[s].k[static_cast<std::size_t>(i - piece)]; };
        for (index_t a = piece; a < stop;) {
            // The windows from a on with a's scales.
            index_t b = a + 1;
            auto same = [&](index_t i) {
                for (std::size_t s = 0; s < S; ++s) {
                    if (k(s, i) != k(s, a)) return false;
                }
                return true;
            };
            while (b < stop && same(b)) ++b;
            const index_t count = b - a, values = count + n - 1;
            std::array<const double *, S> series;
            int e = 0;
            for (std::size_t s = 0; s < S; ++s) {
                scaled[s].resize(static_cast<std::size_t>(values));
                const int by = k(s, a);
                for (index_t j = 0; j < values; ++j) scaled[s][j] = times_power_of_two(x[s][a + j], by);
                series[s] = scaled[s].data();
                e -= scaling.degree[s] * k(s, a);
            }
            results.resize(static_cast<std::size_t>(count));
            compute(series, count, results.data());
            for (index_t j = 0; j < count; ++j) out[a + j] = static_cast<Out>(scaled_back(results[j], e));
            a = b;
        }
    }
}

}  // namespace extremes

// After a scan of the statistic over the series x (S of them, each of len
// values) has filled out with the value of every window of n: windows that
// hold a value that is not finite become NaN, and windows that hold one
// outside the band of the statistic's order are computed again, scaled, as
// told above.  `all` is what a survey of the series against that band found.
template <std::size_t S, typename Out, typename Compute>
void mend_surveyed(const std::array<const double *, S> &x, index_t len, index_t n, const Scaling &scaling,
                   const Survey &all, Out *out, const Compute &compute) {
    using namespace extremes;
    if (len < n || (!all.non_finite && !all.outside)) return;
    const Band band = band_of(scaling.order);
    interrupt::Ticker tick;
    if (!all.outside) {  // NaN and infinities only
        index_t last = -1;  // the last position, so far, of a value that is not finite
        for (index_t k = 0; k < len; ++k) {
            for (const double *series : x) {
                if (!std::isfinite(series[k])) last = k;
            }
            if (k >= n - 1 && last > k - n) out[k - n + 1] = static_cast<Out>(NAN);
        }
        return;
    }
    index_t last_non_finite = -1, last_outside = -1, run = -1;  // run: the first window to rescale, or -1
    for (index_t k = 0; k < len; ++k) {
        for (const double *series : x) {
            const Kind v = kind(series[k], band);
            if (v == Kind::NonFinite) last_non_finite = k;
            else if (v == Kind::Outside) last_outside = k;
        }
        if (k < n - 1) continue;
        const index_t i = k - n + 1;
        const bool non_finite = last_non_finite >= i, outside = !non_finite && last_outside >= i;
        if (non_finite) out[i] = static_cast<Out>(NAN);
        if (outside && run < 0) run = i;
        if (!outside && run >= 0) {
            rescale(x, run, i, n, scaling, out, compute);
            run = -1;
        }
        tick();
    }
    if (run >= 0) rescale(x, run, len - n + 1, n, scaling, out, compute);
}

// The same, surveying the series first.
template <std::size_t S, typename Out, typename Compute>
void mend_extremes(const std::array<const double *, S> &x, index_t len, index_t n, const Scaling &scaling,
                   Out *out, const Compute &compute) {
    const Band band = band_of(scaling.order);
    Survey all;
    for (const double *series : x) {
        const Survey one = survey(series, len, band);
        all.non_finite |= one.non_finite;
        all.outside |= one.outside;
    }
    mend_surveyed(x, len, n, scaling, all, out, compute);
}

}  // namespace ostrel::window
