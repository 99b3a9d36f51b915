// Window statistics served by an associative operation: sums, products,
// counts, extremes and the positions of extremes (ma, sum, product, count,
// ts_max, ts_min, ts_argmax, ts_argmin).
//
// One pattern for the whole family, the block scan (van Herk / Gil-Werman):
// the series is cut into blocks of n values; a window that starts at offset r
// of block b is the tail of block b from r (a suffix scan, combined right to
// left) joined to the head of block b + 1 up to offset r - 1 (a prefix scan,
// combined left to right).  Every window is reduced from its own n values and
// from nothing else, at O(1) per value whatever the window length.  Nothing is
// ever subtracted back out of a running total, so a huge value that leaves the
// window leaves no residue behind: a running sum over [1e20, 1, 1, 1] with
// window 2 gives [1e20, 0, 0], the block scan [1e20, 2, 2].  Integer sums and
// products, counts, extremes and positions come out exact; a floating-point
// sum or product differs from a left-to-right reduction of the window only in
// the order of its roundings.
//
// An operation supplies
//     using Acc;                              what is carried
//     Acc lift(T value, index)                one series value
//     Acc combine(Acc older, Acc newer)       associative; the older part is
//                                             always the left one
//     Out result(Acc, first index of window)
// and, where one value joins a part for less than lift and combine cost,
//     Acc grow(Acc part, T value, index)      the part with one more value, older
//                                             (the suffixes) or newer (the prefixes)
// The series is anything indexed by position: a pointer, or the two series of
// a two-input statistic side by side.
//
// NaN, stated once for the family: sum, product, ts_max and ts_min propagate
// it (a window holding a NaN gives NaN, and +inf with -inf sums to NaN);
// count counts NaN as true (it is not zero); ts_argmax and ts_argmin give the
// position of the window's first NaN.  Ties of ts_argmax / ts_argmin go to the
// oldest position.  A series shorter than the window has no complete window
// and gives an empty result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace ostrel::window {

using index_t = std::ptrdiff_t;

template <typename Op, typename = void>
struct has_grow : std::false_type {};
template <typename Op>
struct has_grow<Op, std::void_t<decltype(&Op::grow)>> : std::true_type {};

// out[i] = op over x[i .. i + n - 1], for the len - n + 1 complete windows.
template <typename Op, typename Series, typename Out>
void block_scan(const Series &x, index_t len, index_t n, Out *out, const Op &op) {
    using Acc = typename Op::Acc;
    const auto older = [&](index_t i, const Acc &part) {
        if constexpr (has_grow<Op>::value) return op.grow(part, x[i], i);
        else return op.combine(op.lift(x[i], i), part);
    };
    const auto newer = [&](const Acc &part, index_t i) {
        if constexpr (has_grow<Op>::value) return op.grow(part, x[i], i);
        else return op.combine(part, op.lift(x[i], i));
    };
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    std::unique_ptr<Acc[]> tail(new Acc[n]);
    for (index_t start = 0; start < windows; start += n) {
        // tail[r] reduces x[start + r .. start + n - 1]: the whole block is in range.
        tail[n - 1] = op.lift(x[start + n - 1], start + n - 1);
        for (index_t r = n - 2; r >= 0; --r) {
            tail[r] = older(start + r, tail[r + 1]);
        }
        out[start] = op.result(tail[0], start);
        // head reduces x[start + n .. start + n + r - 1], the next block's first r values.
        const index_t last = std::min(n, windows - start);
        if (last <= 1) continue;
        Acc head = op.lift(x[start + n], start + n);
        out[start + 1] = op.result(op.combine(tail[1], head), start + 1);
        for (index_t r = 2; r < last; ++r) {
            head = newer(head, start + n + r - 1);
            out[start + r] = op.result(op.combine(tail[r], head), start + r);
        }
    }
}

// ---------------------------------------------------------------- element types

// Sums and products keep a floating-point series' type (carried in double)
// and give integers for boolean and integer series, as numpy's reductions do:
// bool and signed integers give int64, unsigned integers uint64.  Integers are
// carried as uint64, so an overflow wraps exactly as numpy's int64 arithmetic.
template <typename T>
struct Totals {
    static constexpr bool floating = std::is_floating_point_v<T>;
    static constexpr bool is_unsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
    using Acc = std::conditional_t<floating, double, std::uint64_t>;
    using Out = std::conditional_t<floating, T, std::conditional_t<is_unsigned, std::uint64_t, std::int64_t>>;
};

// Averages are floating point: a float32 series keeps float32, every other
// series gives float64.
template <typename T>
using mean_t = std::conditional_t<std::is_same_v<T, float>, float, double>;

// ---------------------------------------------------------------- operations

template <typename T>
struct Sum {
    using Acc = typename Totals<T>::Acc;
    Acc lift(T v, index_t) const { return static_cast<Acc>(v); }
    Acc combine(Acc older, Acc newer) const { return older + newer; }
    typename Totals<T>::Out result(Acc a, index_t) const { return static_cast<typename Totals<T>::Out>(a); }
};

template <typename T>
struct Mean {
    double n;
    using Acc = double;
    Acc lift(T v, index_t) const { return static_cast<double>(v); }
    Acc combine(Acc older, Acc newer) const { return older + newer; }
    mean_t<T> result(Acc a, index_t) const { return static_cast<mean_t<T>>(a / n); }
};

template <typename T>
struct Product {
    using Acc = typename Totals<T>::Acc;
    Acc lift(T v, index_t) const { return static_cast<Acc>(v); }
    Acc combine(Acc older, Acc newer) const { return older * newer; }
    typename Totals<T>::Out result(Acc a, index_t) const { return static_cast<typename Totals<T>::Out>(a); }
};

// Counts true values: every non-zero value is true, NaN and the infinities included.
template <typename T>
struct Count {
    using Acc = std::int64_t;
    Acc lift(T v, index_t) const { return v != T(0) ? 1 : 0; }
    Acc combine(Acc older, Acc newer) const { return older + newer; }
    std::int64_t result(Acc a, index_t) const { return a; }
};

// Keeps the older of two values unless the newer one is strictly better; NaN
// beats every number and the first NaN stays.  `Keep` is >= for the maximum,
// <= for the minimum (false whenever the newer value is NaN).
template <typename T, typename Keep>
bool keep_older(T older, T newer) {
    return older != older || Keep()(older, newer);
}

template <typename T, typename Keep>
struct Extreme {
    using Acc = T;
    Acc lift(T v, index_t) const { return v; }
    Acc combine(Acc older, Acc newer) const {
        return keep_older<T, Keep>(older, newer) ? older : newer;
    }
    T result(Acc a, index_t) const { return a; }
};

template <typename T, typename Keep>
struct ExtremePosition {
    struct Acc {
        T value;
        index_t at;
    };
    Acc lift(T v, index_t i) const { return Acc{v, i}; }
    Acc combine(Acc older, Acc newer) const {
        return keep_older<T, Keep>(older.value, newer.value) ? older : newer;
    }
    double result(Acc a, index_t start) const { return static_cast<double>(a.at - start); }
};

}  // namespace ostrel::window
