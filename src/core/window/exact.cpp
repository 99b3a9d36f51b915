#include "core/window/exact.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// GCC 12 reads the intrinsics' own "undefined" vectors as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/interrupt.hpp"
#include "core/power_of_two.hpp"

namespace ostrel::window {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using u128 = unsigned __int128;
using i128 = __int128;

bool finite_bits(u64 b) { return ((b >> 52) & 0x7ff) != 0x7ff; }

// A finite value as sign, integer mantissa and the biased exponent of the
// mantissa's lowest place: x = (-1)^negative * mantissa * 2^(exponent - 1075).
struct Decoded {
    u64 mantissa;
    int exponent;
    bool negative;
};

Decoded decode(u64 b) {
    const int e = static_cast<int>((b >> 52) & 0x7ff);
    const u64 fraction = b & ((u64{1} << 52) - 1);
    // A subnormal has no implicit bit and the exponent of the smallest normal.
    return Decoded{e ? fraction | (u64{1} << 52) : fraction, e ? e : 1, (b >> 63) != 0};
}

// The grid of a series: `low`, the biased exponent of the lowest mantissa
// place of any of its finite non-zero values (so that every value is an
// integer multiple of 2^(low - 1075)), and `high`, that of the place above
// the highest set bit (every |X| < 2^(high - low)).  A series of zeros and
// non-finite values has the empty grid high == low.
struct Grid {
    int low = INT_MAX, high = INT_MIN;
    bool non_finite = false;
};

Grid grid_of(const double *x, index_t len) {
    Grid g;
    for (index_t k = 0; k < len; ++k) {
        const u64 b = bits(x[k]);
        if (!finite_bits(b)) {
            g.non_finite = true;
            continue;
        }
        const Decoded d = decode(b);
        if (d.mantissa == 0) continue;
        g.low = std::min(g.low, d.exponent);
        g.high = std::max(g.high, d.exponent + 64 - __builtin_clzll(d.mantissa));
    }
    if (g.low == INT_MAX) g.low = g.high = 1;
    return g;
}

// The value at x on the grid: an integer below 2^127 in magnitude, or 0 for a
// value that is not finite (those are counted apart).
i128 on_grid(double x, int low) {
    const u64 b = bits(x);
    if (!finite_bits(b)) return 0;
    const Decoded d = decode(b);
    if (d.mantissa == 0) return 0;
    const i128 v = static_cast<i128>(static_cast<u128>(d.mantissa) << (d.exponent - low));
    return d.negative ? -v : v;
}

// The double nearest m * 2^(e - 1075) for m < 2^64 (ties to even), where
// `sticky` says that bits below m's lowest were dropped and not all zero.
// Rounding 64 bits to 53 sees m's lowest bit only as "something below", so
// the dropped bits join it there.  (A result below the smallest normal
// double, 2.2e-308, is rounded to 53 bits first and then again when scaled.)
double round_scaled(u64 m, bool sticky, int e) {
    if (m == 0) return 0.0;
    const double d = static_cast<double>(m | static_cast<u64>(sticky));
    return times_power_of_two(d, e - 1075);
}

// The double nearest s * 2^(low - 1075).
double round_scaled(i128 s, int low) {
    const bool negative = s < 0;
    const u128 u = negative ? -static_cast<u128>(s) : static_cast<u128>(s);
    const u64 high = static_cast<u64>(u >> 64);
    double d;
    if (high == 0) {
        d = round_scaled(static_cast<u64>(u), false, low);
    } else {
        const int shift = 64 - __builtin_clzll(high);  // bits of u below its top 64
        const u64 top = static_cast<u64>(u >> shift);
        const bool sticky = (u & ((u128{1} << shift) - 1)) != 0;
        d = round_scaled(top, sticky, low + shift);
    }
    return negative ? -d : d;
}

// ---------------------------------------------------------------- 128 bits

// Windows per stretch: a stretch's running totals stay in cache.
constexpr index_t kStretch = 4096;

// out[j] = the double nearest (total[j + n] - total[j]) * 2^(low - 1075), the
// totals kept as low and high halves, for j < count.
void round_differences(const u64 *lo, const i64 *hi, index_t n, index_t count, int low, double *out,
                       index_t from) {
    for (index_t j = from; j < count; ++j) {
        const u128 a = (static_cast<u128>(static_cast<u64>(hi[j + n])) << 64) | lo[j + n];
        const u128 b = (static_cast<u128>(static_cast<u64>(hi[j])) << 64) | lo[j];
        out[j] = round_scaled(static_cast<i128>(a - b), low);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, eight windows at a time: the differences, their magnitudes, the
// top 64 bits below the highest set bit with the rest as a sticky bit, and
// one correctly rounded conversion, as round_scaled does it one at a time.
// Only where every scale 2^(low - 1075 + shift), shift <= 64, keeps a
// conversion of up to 64 bits normal; returns how many windows it did.
__attribute__((target("avx512f,avx512dq,avx512cd"))) index_t round_differences_avx512(
    const u64 *lo, const i64 *hi, index_t n, index_t count, int low, double *out) {
    if (low - 1075 < -1022 || low - 1075 + 64 > 959) return 0;
    const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1),
                  sixty_four = _mm512_set1_epi64(64), bias = _mm512_set1_epi64(low - 1075 + 1023);
    index_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m512i alo = _mm512_loadu_si512(lo + j + n), ahi = _mm512_loadu_si512(hi + j + n);
        const __m512i blo = _mm512_loadu_si512(lo + j), bhi = _mm512_loadu_si512(hi + j);
        const __m512i dlo = _mm512_sub_epi64(alo, blo);
        const __mmask8 borrow = _mm512_cmplt_epu64_mask(alo, blo);
        __m512i dhi = _mm512_sub_epi64(ahi, bhi);
        dhi = _mm512_mask_sub_epi64(dhi, borrow, dhi, one);
        // The magnitude: -(hi:lo) is (~hi + (lo == 0) : -lo).
        const __mmask8 negative = _mm512_cmplt_epi64_mask(dhi, zero);
        const __mmask8 lo_zero = _mm512_cmpeq_epi64_mask(dlo, zero);
        const __m512i not_hi = _mm512_xor_si512(dhi, _mm512_set1_epi64(-1));
        const __m512i neg_hi = _mm512_mask_add_epi64(not_hi, lo_zero, not_hi, one);
        const __m512i ulo = _mm512_mask_sub_epi64(dlo, negative, zero, dlo);
        const __m512i uhi = _mm512_mask_mov_epi64(dhi, negative, neg_hi);
        // lz: 64 for a high half of 0, where the top is the low half itself.
        const __m512i lz = _mm512_lzcnt_epi64(uhi);
        const __m512i shift = _mm512_sub_epi64(sixty_four, lz);
        __m512i top = _mm512_or_si512(_mm512_sllv_epi64(uhi, lz), _mm512_srlv_epi64(ulo, shift));
        const __m512i dropped = _mm512_sllv_epi64(ulo, lz);
        top = _mm512_mask_or_epi64(top, _mm512_test_epi64_mask(dropped, dropped), top, one);
        const __m512d d = _mm512_cvtepu64_pd(top);
        const __m512d scale = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(bias, shift), 52));
        __m512d r = _mm512_mul_pd(d, scale);
        r = _mm512_mask_sub_pd(r, negative, _mm512_setzero_pd(), r);
        _mm512_storeu_pd(out + j, r);
    }
    return j;
}

bool have_avx512_integers() {
    static const bool yes = have_avx512() && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512cd");
    return yes;
}
#endif

// lo[t], hi[t] = the value x[t] on the grid, for t < count, as round_differences
// reads totals.
void to_grid(const double *x, index_t count, int low, u64 *lo, i64 *hi, index_t from) {
    for (index_t t = from; t < count; ++t) {
        const u128 v = static_cast<u128>(on_grid(x[t], low));
        lo[t] = static_cast<u64>(v);
        hi[t] = static_cast<i64>(static_cast<u64>(v >> 64));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, eight values at a time, as on_grid does it one at a time.
__attribute__((target("avx512f,avx512dq,avx512cd"))) index_t to_grid_avx512(const double *x, index_t count,
                                                                           int low, u64 *lo, i64 *hi) {
    const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1),
                  sixty_four = _mm512_set1_epi64(64), exponents = _mm512_set1_epi64(0x7ff),
                  fraction = _mm512_set1_epi64((i64{1} << 52) - 1),
                  implicit = _mm512_set1_epi64(i64{1} << 52), grid = _mm512_set1_epi64(low);
    index_t t = 0;
    for (; t + 8 <= count; t += 8) {
        const __m512i b = _mm512_loadu_si512(x + t);
        const __m512i e = _mm512_and_si512(_mm512_srli_epi64(b, 52), exponents);
        const __mmask8 finite = _mm512_cmpneq_epi64_mask(e, exponents);
        const __mmask8 normal = _mm512_cmpneq_epi64_mask(e, zero);
        __m512i m = _mm512_and_si512(b, fraction);
        m = _mm512_mask_or_epi64(m, normal, m, implicit);
        m = _mm512_maskz_mov_epi64(finite, m);  // what is not finite is counted apart
        // A zero mantissa shifts to 0 whatever the count (a count out of range gives 0).
        const __m512i shift = _mm512_sub_epi64(_mm512_max_epi64(e, one), grid);
        const __m512i vlo = _mm512_sllv_epi64(m, shift);
        const __m512i vhi = _mm512_or_si512(_mm512_srlv_epi64(m, _mm512_sub_epi64(sixty_four, shift)),
                                            _mm512_sllv_epi64(m, _mm512_sub_epi64(shift, sixty_four)));
        // Negative values: -(hi:lo) is (~hi + (lo == 0) : -lo).
        const __mmask8 negative = _mm512_cmplt_epi64_mask(b, zero);
        const __mmask8 lo_zero = _mm512_cmpeq_epi64_mask(vlo, zero);
        const __m512i not_hi = _mm512_xor_si512(vhi, _mm512_set1_epi64(-1));
        const __m512i neg_hi = _mm512_mask_add_epi64(not_hi, lo_zero, not_hi, one);
        _mm512_storeu_si512(lo + t, _mm512_mask_sub_epi64(vlo, negative, zero, vlo));
        _mm512_storeu_si512(hi + t, _mm512_mask_mov_epi64(vhi, negative, neg_hi));
    }
    return t;
}
#endif

// The window sums of a grid of at most 127 bits with the sign: the values on
// the grid, their running totals, and the rounded differences of totals n
// apart (times 2^scale), a stretch at a time.
void sums_in_128_bits(const double *x, index_t windows, index_t n, int low, int scale, double *sums) {
    const index_t m = std::min(windows, kStretch);
    std::vector<u64> lo(static_cast<std::size_t>(m + n));
    std::vector<i64> hi(static_cast<std::size_t>(m + n));
    interrupt::Ticker tick;
#if defined(__x86_64__) && defined(__GNUC__)
    const bool avx512 = have_avx512_integers();
#endif
    for (index_t start = 0; start < windows; start += m) {
        const index_t count = std::min(m, windows - start), values = count + n - 1;
        // The values go to slots 1 .. values, then each slot takes the total
        // of the values up to it (slot 0: none).  Totals run modulo 2^128:
        // their differences are exact.
        index_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (avx512) done = to_grid_avx512(x + start, values, low, lo.data() + 1, hi.data() + 1);
#endif
        to_grid(x + start, values, low, lo.data() + 1, hi.data() + 1, done);
        u128 total = 0;
        lo[0] = 0;
        hi[0] = 0;
        for (index_t t = 1; t <= values; ++t) {
            total += (static_cast<u128>(static_cast<u64>(hi[t])) << 64) | lo[t];
            lo[t] = static_cast<u64>(total);
            hi[t] = static_cast<i64>(static_cast<u64>(total >> 64));
        }
        done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (avx512) done = round_differences_avx512(lo.data(), hi.data(), n, count, low + scale, sums + start);
#endif
        round_differences(lo.data(), hi.data(), n, count, low + scale, sums + start, done);
        tick(values);
    }
}

// ---------------------------------------------------------------- any width

// A sum of as many 64-bit limbs as a grid needs, least significant first, in
// two's complement.
class Limbs {
public:
    explicit Limbs(std::size_t count) : limb_(count, 0), scratch_(count) {}

    // Adds (or subtracts) m * 2^shift.
    void add(u64 m, int shift, bool subtract) {
        const std::size_t k = static_cast<std::size_t>(shift / 64);
        const int b = shift % 64;
        u64 lo = m << b, hi = b ? m >> (64 - b) : 0;
        u64 above = 0;
        if (subtract) {  // the two's complement of (hi:lo), all ones above
            lo = ~lo + 1;
            hi = ~hi + (lo == 0 ? 1 : 0);
            above = ~u64{0};
        }
        u64 carry = 0;
        for (std::size_t j = k; j < limb_.size(); ++j) {
            const u64 v = j == k ? lo : j == k + 1 ? hi : above;
            const u64 s = limb_[j] + v;
            const u64 c = s < v;
            limb_[j] = s + carry;
            carry = c | (limb_[j] < carry);
        }
    }

    // The double nearest the sum times 2^(low - 1075).
    double rounded(int low) {
        const std::size_t n = limb_.size();
        const bool negative = (limb_[n - 1] >> 63) != 0;
        std::vector<u64> &u = scratch_;
        u = limb_;
        if (negative) {  // the magnitude: invert and add one
            u64 c = 1;
            for (auto &l : u) {
                l = ~l + c;
                c = (c && l == 0) ? 1 : 0;
            }
        }
        std::size_t top = n;
        while (top > 0 && u[top - 1] == 0) --top;
        if (top == 0) return 0.0;
        // The 64 bits from the highest set bit down, and whether anything below is set.
        const int shift = static_cast<int>(top - 1) * 64 - __builtin_clzll(u[top - 1]);
        u64 m;
        bool sticky = false;
        if (shift <= 0) {
            m = u[0];
        } else {
            const std::size_t k = static_cast<std::size_t>(shift / 64);
            const int b = shift % 64;
            m = b ? (u[k] >> b) | (u[k + 1] << (64 - b)) : u[k];
            sticky = b && (u[k] & ((u64{1} << b) - 1)) != 0;
            for (std::size_t j = 0; j < k && !sticky; ++j) sticky = u[j] != 0;
        }
        const double d = round_scaled(m, sticky, low + std::max(shift, 0));
        return negative ? -d : d;
    }

private:
    std::vector<u64> limb_, scratch_;
};

void sums_in_limbs(const double *x, index_t windows, index_t n, const Grid &g, int width, int scale,
                   double *sums) {
    Limbs sum(static_cast<std::size_t>((width + 63) / 64));
    auto move = [&](index_t k, bool leaving) {
        const u64 b = bits(x[k]);
        if (!finite_bits(b)) return;
        const Decoded d = decode(b);
        if (d.mantissa != 0) sum.add(d.mantissa, d.exponent - g.low, d.negative != leaving);
    };
    interrupt::Ticker tick;
    for (index_t k = 0; k < n - 1; ++k) move(k, false);
    for (index_t i = 0; i < windows; ++i) {
        move(i + n - 1, false);
        sums[i] = sum.rounded(g.low + scale);
        move(i, true);
        tick();
    }
}

}  // namespace

void window_sums(const double *x, index_t len, index_t n, double *sums, int scale) {
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    const Grid g = grid_of(x, len);
    int count_bits = 1;  // n < 2^count_bits
    while (count_bits < 63 && (index_t{1} << count_bits) <= n) ++count_bits;
    const int width = g.high - g.low + count_bits + 1;  // with the sign
    if (width <= 127) sums_in_128_bits(x, windows, n, g.low, scale, sums);
    else sums_in_limbs(x, windows, n, g, width, scale, sums);
    if (!g.non_finite) return;
    // The windows that hold a NaN or an infinity.
    index_t nan = 0, plus = 0, minus = 0;
    auto count = [&](index_t k, index_t by) {
        const u64 b = bits(x[k]);
        if (finite_bits(b)) return;
        if (b & ((u64{1} << 52) - 1)) nan += by;
        else if (b >> 63) minus += by;
        else plus += by;
    };
    for (index_t k = 0; k < n - 1; ++k) count(k, 1);
    for (index_t i = 0; i < windows; ++i) {
        count(i + n - 1, 1);
        if (nan || (plus && minus)) sums[i] = NAN;
        else if (plus) sums[i] = INFINITY;
        else if (minus) sums[i] = -INFINITY;
        count(i, -1);
    }
}

void window_means(const double *x, index_t len, index_t n, double *means) {
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    window_sums(x, len, n, means);
    const double count = static_cast<double>(n);
    bool beyond = false;
    for (index_t i = 0; i < windows; ++i) {
        beyond |= std::isinf(means[i]);
        means[i] /= count;
    }
    if (!beyond) return;
    // A finite sum beyond the largest double has a mean that is a double (the
    // mean of 1e308 and 1e308 is 1e308).  Those windows' sums are rounded
    // again times 2^-shift, below the largest double (|sum| < n 2^1024), then
    // divided and scaled back: scaling by a power of two is exact, so that is
    // the rounded sum divided by n, with an unbounded exponent.  A window that
    // holds an infinity gives that infinity (or NaN) whatever the scale.
    int shift = 1;
    while (shift < 63 && (index_t{1} << shift) <= n) ++shift;
    std::vector<double> scaled(static_cast<std::size_t>(windows));
    window_sums(x, len, n, scaled.data(), -shift);
    for (index_t i = 0; i < windows; ++i) {
        if (std::isinf(means[i]) && std::isfinite(scaled[i])) means[i] = times_power_of_two(scaled[i] / count, shift);
    }
}

}  // namespace ostrel::window
