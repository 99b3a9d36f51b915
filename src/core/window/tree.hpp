// The floating-point window statistics that split into parts which join but
// cannot be summed exactly (products here; the moments in moments.hpp),
// reduced so that a window's value is a function of that window's values
// alone, bit for bit: k(x[s:], n) == k(x, n)[s:] for every offset s.
//
// Floating-point arithmetic is not associative, so a statistic's bits depend
// on how its window's values are grouped.  A scan that shares work between
// windows by cutting the series into blocks counted from its first value
// groups each window according to where it sits in the array: start the
// series one day later and every window's roundings change, and with them
// the last bits of every value, which ties and signs downstream amplify
// (correlation(x, y, 2) is +-1 or +-0.9999999999999998 by position, and RANK
// of it across stocks is anything).  Here every window is grouped the same
// way, by its length alone.  Write n in binary, n = 2^k1 + 2^k2 + ...
// (k1 > k2 > ...); the window from i is joined from its dyadic pieces in that
// order, oldest first,
//     D_k1[i], then D_k2[i + 2^k1], then D_k3[i + 2^k1 + 2^k2], ...
// (each join takes the older part on the left), where D_k[j], the part of the
// 2^k values from j, is D_(k-1)[j] joined with D_(k-1)[j + 2^(k-1)] and D_0[j]
// is the value at j, lifted.  A D_k[j] depends on its own values only and is
// made once for every window that uses it: the scan builds the levels in
// place, D_0, D_1, ..., and folds each level whose bit is set in n into the
// windows' parts.  That costs about log2(n) + popcount(n) joins per value,
// where a scan by blocks costs three (scan.hpp, for the statistics that are
// exact in any grouping); the first levels are joined in registers straight
// from the values, and every pass runs eight (AVX-512), four (AVX2) or two
// consecutive positions side by side in vector lanes, each lane doing the
// one-position arithmetic, so the bits do not depend on the lanes either.
//
// An operation supplies, for a value type V (double, or a vector of lanes
// holding consecutive positions):
//     Part<V> lift<V>(i)                   the value at i, as a part
//     Part<V> pair<V>(i)                   optional: the values at i, i + 1
//     Part<V> join<V>(a, i, na, b, j, nb)  the na values from i (part a)
//                                          followed by the nb values from
//                                          j = i + na (part b)
//     V result<V>(part, i)                 the statistic of the window from i
// Part<V> is a struct of V members only: the scan keeps a level member by
// member, one array each, and reads a lane group at a time.  An operation
// holds its own series and reads a position's value itself (a part's centre
// is the value at its first position, so it is never stored); it may use a
// position's index only through differences of indices (the slope's
// abscissae), which are exact.  A join may take other formulas for other
// counts (two parts of equal length share terms): the counts are the same
// for a window of n wherever it sits.
//
// The windows are taken a stretch at a time, so that a stretch's levels stay
// in cache; a stretch's levels are made from its own values only, so the
// stretches change nothing but the memory used.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/interrupt.hpp"
#include "core/window/lanes.hpp"

namespace ostrel::window {

namespace tree {

template <typename Op, typename V>
using Part = decltype(std::declval<const Op &>().template lift<V>(index_t{}));

// The part at p (member f at p[f * cap]), for the positions of V's lanes.
template <typename P, typename V>
OSTREL_LANE P load_part(const double *p, index_t cap) {
    constexpr int members = sizeof(P) / sizeof(V);
    P a;
    V *m = reinterpret_cast<V *>(&a);
#pragma GCC unroll 16
    for (int f = 0; f < members; ++f) m[f] = load<V>(p + f * cap);
    return a;
}
template <typename P, typename V>
OSTREL_LANE void store_part(double *p, index_t cap, const P &a) {
    constexpr int members = sizeof(P) / sizeof(V);
    const V *m = reinterpret_cast<const V *>(&a);
#pragma GCC unroll 16
    for (int f = 0; f < members; ++f) std::memcpy(p + f * cap, &m[f], sizeof(V));
}

template <typename Op, typename V, typename = void>
struct pairs_directly : std::false_type {};
template <typename Op, typename V>
struct pairs_directly<Op, V, std::void_t<decltype(std::declval<const Op &>().template pair<V>(index_t{}))>>
    : std::true_type {};

// D_k[i], for k <= kBase, joined straight from the values.  An operation may
// give the part of two values directly (pair<V>(i)), where joining two lifted
// values would spend most of its work on zeros.
template <int K, typename V, typename Op>
OSTREL_LANE Part<Op, V> dyadic(const Op &op, index_t i) {
    if constexpr (K == 0) {
        return op.template lift<V>(i);
    } else if constexpr (K == 1 && pairs_directly<Op, V>::value) {
        return op.template pair<V>(i);
    } else {
        constexpr index_t h = index_t{1} << (K - 1);
        return op.template join<V>(dyadic<K - 1, V>(op, i), i, h, dyadic<K - 1, V>(op, i + h), i + h, h);
    }
}
constexpr int kBase = 3;

// The part of the r values from i, 0 < r < 2^(K + 1), joined as a window's
// low bits are: the piece of r's highest bit first.
template <int K, typename V, typename Op>
OSTREL_LANE Part<Op, V> low_bits(const Op &op, index_t i, index_t r) {
    constexpr index_t size = index_t{1} << K;
    if constexpr (K == 0) {
        return dyadic<0, V>(op, i);
    } else {
        if (!(r & size)) return low_bits<K - 1, V>(op, i, r);
        const Part<Op, V> a = dyadic<K, V>(op, i);
        const index_t rest = r - size;
        if (!rest) return a;
        return op.template join<V>(a, i, size, low_bits<K - 1, V>(op, i + size, rest), i + size, rest);
    }
}

// What one pass does at each position j of a stretch (absolute position
// first + j), over the level D (parts of `size` values) and the windows'
// parts so far W (parts of `done` values):
enum class Pass {
    Start,   // D[j] = D_kBase[j]
    Low,     // W[j] = the part of n's low bits (below kBase) from j
    Fold,    // W[j] = D[j] then W[j + size] (D[j] alone while W is empty)
    Double,  // D[j] = D[j] then D[j + size]
    Finish,  // out[j] = the result of D[j] then W[j + size] (W may be empty)
    Small,   // out[j] = the result of the low bits' part: n < 2^kBase
};

struct Shape {
    index_t cap, first, size, done, n;
};

template <Pass What, typename V, typename Op, typename Out>
OSTREL_LANE void at(const Op &op, double *d, double *w, const Shape &s, index_t j, Out *out) {
    using P = Part<Op, V>;
    const index_t i = s.first + j;
    if constexpr (What == Pass::Start) {
        store_part<P, V>(d + j, s.cap, dyadic<kBase, V>(op, i));
    } else if constexpr (What == Pass::Low) {
        store_part<P, V>(w + j, s.cap, low_bits<kBase - 1, V>(op, i, s.done));
    } else if constexpr (What == Pass::Small) {
        scatter(out + j, 1, op.template result<V>(low_bits<kBase - 1, V>(op, i, s.n), i));
    } else {
        const P a = load_part<P, V>(d + j, s.cap);
        if constexpr (What == Pass::Double) {
            const P b = load_part<P, V>(d + j + s.size, s.cap);
            store_part<P, V>(d + j, s.cap, op.template join<V>(a, i, s.size, b, i + s.size, s.size));
        } else {
            P whole = a;
            if (s.done) {
                const P b = load_part<P, V>(w + j + s.size, s.cap);
                whole = op.template join<V>(a, i, s.size, b, i + s.size, s.done);
            }
            if constexpr (What == Pass::Fold) store_part<P, V>(w + j, s.cap, whole);
            else scatter(out + j, 1, op.template result<V>(whole, i));
        }
    }
}

// Positions [0, count) in ascending order, a lane group at a time.  Every
// in-place pass reads a group before writing it, and later groups read
// nothing an earlier one wrote (they read at or after their own position).
template <Pass What, typename V, typename Op, typename Out>
OSTREL_LANE index_t lanes(const Op &op, double *d, double *w, const Shape &s, index_t count, Out *out) {
    constexpr index_t width = sizeof(V) / sizeof(double);
    index_t j = 0;
    for (; j + width <= count; j += width) at<What, V>(op, d, w, s, j, out);
    return j;
}
template <Pass What, typename Op, typename Out>
__attribute__((noinline)) index_t pairs(const Op &op, double *d, double *w, const Shape &s, index_t count,
                                        Out *out) {
    return lanes<What, Pair>(op, d, w, s, count, out);
}
#ifdef OSTREL_QUADS
template <Pass What, typename Op, typename Out>
OSTREL_AVX2 __attribute__((noinline)) index_t quads(const Op &op, double *d, double *w, const Shape &s,
                                                    index_t count, Out *out) {
    return lanes<What, Quad>(op, d, w, s, count, out);
}
template <Pass What, typename Op, typename Out>
OSTREL_AVX512 __attribute__((noinline)) index_t octs(const Op &op, double *d, double *w, const Shape &s,
                                                     index_t count, Out *out) {
    return lanes<What, Oct>(op, d, w, s, count, out);
}
#endif

template <Pass What, typename Op, typename Out>
void pass(const Op &op, double *d, double *w, const Shape &s, index_t count, Out *out) {
    index_t j;
#ifdef OSTREL_QUADS
    if (have_avx512()) j = octs<What>(op, d, w, s, count, out);
    else if (have_avx2()) j = quads<What>(op, d, w, s, count, out);
    else
#endif
        j = pairs<What>(op, d, w, s, count, out);
    for (; j < count; ++j) at<What, double>(op, d, w, s, j, out);
}

// Windows per stretch.
inline index_t stretch(index_t n) { return std::max<index_t>(4096, 2 * n); }

}  // namespace tree

// out[i] = the statistic of the window of n values from i, for the
// `windows` complete windows of a series of windows + n - 1 values, each
// joined from its dyadic pieces as told above.
template <typename Op, typename Out>
void tree_scan(index_t windows, index_t n, Out *out, const Op &op) {
    using namespace tree;
    if (windows <= 0) return;
    using P = Part<Op, double>;
    constexpr index_t members = sizeof(P) / sizeof(double);
    static_assert(sizeof(P) == members * sizeof(double), "a part is a struct of doubles");
    interrupt::Ticker tick;
    int top = 0;  // n's highest bit
    while ((n >> top) > 1) ++top;
    if (top < kBase) {
        for (index_t start = 0; start < windows; start += 4096) {
            const index_t count = std::min<index_t>(4096, windows - start);
            pass<Pass::Small>(op, nullptr, nullptr, Shape{0, start, 0, 0, n}, count, out + start);
            tick(count * n);
        }
        return;
    }
    const index_t m = std::min(windows, stretch(n)), cap = m + n - 1;
    std::unique_ptr<double[]> levels(new double[2 * members * cap]);
    double *d = levels.get(), *w = d + members * cap;  // D_k, and the windows' parts so far
    const index_t low = n & ((index_t{1} << kBase) - 1);
    for (index_t start = 0; start < windows; start += m) {
        const index_t count = std::min(m, windows - start), values = count + n - 1;
        // The positions whose parts of `size` values lie in the stretch.
        auto fitting = [&](index_t size) { return values - size + 1; };
        Shape s{cap, start, index_t{1} << kBase, low, n};
        pass<Pass::Start>(op, d, w, s, fitting(s.size), out);
        if (low) pass<Pass::Low>(op, d, w, s, fitting(low), out);
        tick(values);
        for (int k = kBase; k < top; ++k) {
            s.size = index_t{1} << k;
            if (n & s.size) {
                pass<Pass::Fold>(op, d, w, s, fitting(s.size + s.done), out);
                s.done += s.size;
            }
            pass<Pass::Double>(op, d, w, s, fitting(2 * s.size), out);
            tick(values);
        }
        s.size = index_t{1} << top;
        pass<Pass::Finish>(op, d, w, s, count, out + start);
    }
}

// ---------------------------------------------------------------- products

// Floating-point products, carried in double: a part is the product of its
// values.  NaN and the infinities take their course through the arithmetic
// (a window holding a NaN gives NaN, inf times 0 is NaN), and nothing leaves
// a trace in a window it is not in.  (Sums and means are exact: exact.hpp.)
struct FloatProduct {
    const double *x;
    template <typename V>
    struct Part {
        V value;
    };
    template <typename V>
    OSTREL_LANE Part<V> lift(index_t i) const { return {load<V>(x + i)}; }
    template <typename V>
    OSTREL_LANE Part<V> join(const Part<V> &a, index_t, index_t, const Part<V> &b, index_t, index_t) const {
        return {a.value * b.value};
    }
    template <typename V>
    OSTREL_LANE V result(const Part<V> &p, index_t) const { return p.value; }
};

}  // namespace ostrel::window
