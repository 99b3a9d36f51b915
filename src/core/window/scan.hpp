// Window statistics that are exact whatever the grouping of their values:
// integer sums and products, counts, extremes and the positions of extremes
// (sum and product of booleans and integers, count, ts_max, ts_min,
// ts_argmax, ts_argmin).  Floating-point sums, means, products and moments
// are not exact, and take the dyadic scan of tree.hpp, which groups every
// window by its length alone.
//
// One pattern for the whole family, the block scan (van Herk / Gil-Werman):
// the series is cut into blocks of n values; a window that starts at offset r
// of block b is the tail of block b from r (a suffix scan, combined right to
// left) joined to the head of block b + 1 up to offset r - 1 (a prefix scan,
// combined left to right).  Every window is reduced from its own n values and
// from nothing else, at O(1) per value whatever the window length; where its
// blocks start changes only the grouping, which an exact operation does not
// see.  Integer sums and products wrap exactly as numpy's int64 arithmetic
// does, in any grouping.
//
// An operation supplies
//     using Acc;                              what is carried
//     Acc lift(T value, index)                one series value
//     Acc combine(Acc older, Acc newer)       associative; the older part is
//                                             always the left one
//     Out result(Acc, first index of window)
//
// NaN, stated once for the family: ts_max and ts_min propagate it (a window
// holding a NaN gives NaN); count counts NaN as true (it is not zero);
// ts_argmax and ts_argmin give the position of the window's first NaN.  Ties
// of ts_argmax / ts_argmin go to the oldest position.  A series shorter than
// the window has no complete window and gives an empty result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/interrupt.hpp"
#include "core/window/lanes.hpp"

namespace ostrel::window {

// The windows start .. start + last - 1 (last <= n) of one block: emit(i,
// result) takes window i's result.
template <typename Op, typename Series, typename Acc, typename Emit>
void scan_block(const Series &x, index_t start, index_t last, index_t n, const Op &op, Acc *tail,
                Emit emit) {
    // tail[r] reduces x[start + r .. start + n - 1]: the whole block is in range.
    Acc part = op.lift(x[start + n - 1], start + n - 1);
    tail[n - 1] = part;
    for (index_t r = n - 2; r >= 0; --r) {
        part = op.combine(op.lift(x[start + r], start + r), part);
        tail[r] = part;
    }
    emit(start, op.result(part, start));
    // head reduces x[start + n .. start + n + r - 1], the next block's first r values.
    if (last <= 1) return;
    Acc head = op.lift(x[start + n], start + n);
    emit(start + 1, op.result(op.combine(tail[1], head), start + 1));
    for (index_t r = 2; r < last; ++r) {
        head = op.combine(head, op.lift(x[start + n + r - 1], start + n + r - 1));
        emit(start + r, op.result(op.combine(tail[r], head), start + r));
    }
}

// out[i] = op over x[i .. i + n - 1], for the len - n + 1 complete windows.
template <typename Op, typename Series, typename Out>
void block_scan(const Series &x, index_t len, index_t n, Out *out, const Op &op) {
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    using Acc = decltype(op.lift(x[0], 0));
    std::unique_ptr<Acc[]> tail(new Acc[n]);
    interrupt::Ticker tick;
    for (index_t start = 0; start < windows; start += n) {
        scan_block(x, start, std::min(n, windows - start), n, op, tail.get(),
                   [&](index_t i, auto v) { out[i] = static_cast<Out>(v); });
        tick(n);
    }
}

// ---------------------------------------------------------------- element types

// Integer sums and products give int64 for booleans and signed integers and
// uint64 for unsigned ones, as numpy's reductions do.  They are carried as
// uint64, so an overflow wraps exactly as numpy's int64 arithmetic.
template <typename T>
struct Totals {
    static_assert(!std::is_floating_point_v<T>, "floating-point totals take the dyadic scan");
    static constexpr bool is_unsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
    using Acc = std::uint64_t;
    using Out = std::conditional_t<is_unsigned, std::uint64_t, std::int64_t>;
};

// ---------------------------------------------------------------- operations

template <typename T>
struct Sum {
    using Acc = typename Totals<T>::Acc;
    Acc lift(T v, index_t) const { return static_cast<Acc>(v); }
    Acc combine(Acc older, Acc newer) const { return older + newer; }
    typename Totals<T>::Out result(Acc a, index_t) const { return static_cast<typename Totals<T>::Out>(a); }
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
