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
//     void grow(Acc &part, T value, index)    one more value joins the part, older
//                                             (the suffixes) or newer (the prefixes)
// The series is anything indexed by position: a pointer, or the two series of
// a two-input statistic side by side.  An operation written over vector
// lanes as well (in_lanes, see moments.hpp) runs as many whole blocks at once
// as the processor's vectors hold doubles (four with AVX2, else two), one to
// a lane: the same operations in the same order, so the same bits.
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
#include <utility>

#include "core/interrupt.hpp"
#include "core/window/lanes.hpp"

namespace ostrel::window {

// Two series of equal length read side by side (the two-input statistics).
template <typename V>
struct Both {
    V x, y;
};
struct Zip {
    const double *x, *y;
    Both<double> operator[](index_t i) const { return Both<double>{x[i], y[i]}; }
};

// The values at i, i + stride, ..., one to a lane.
template <typename V>
OSTREL_LANE V side_by_side(const double *x, index_t i, index_t stride) {
    return gather<V>(x + i, stride);
}
template <typename V>
OSTREL_LANE Both<V> side_by_side(const Zip &z, index_t i, index_t stride) {
    return Both<V>{gather<V>(z.x + i, stride), gather<V>(z.y + i, stride)};
}

template <typename Op, typename Acc, typename Value, typename = void>
struct grows : std::false_type {};
template <typename Op, typename Acc, typename Value>
struct grows<Op, Acc, Value,
             std::void_t<decltype(std::declval<const Op &>().grow(std::declval<Acc &>(),
                                                                   std::declval<Value>(), index_t{}))>>
    : std::true_type {};

template <typename Op, typename = void>
struct runs_in_lanes : std::false_type {};
template <typename Op>
struct runs_in_lanes<Op, std::void_t<decltype(Op::in_lanes)>>
    : std::bool_constant<Op::in_lanes> {};

// The value v at i joins the part: Older, before it (the suffixes), or newer,
// after it (the prefixes).
template <bool Older, typename Op, typename Acc, typename Value>
OSTREL_LANE void join(const Op &op, Acc &part, const Value &v, index_t i) {
    if constexpr (grows<Op, Acc, Value>::value) op.grow(part, v, i);
    else if constexpr (Older) part = op.combine(op.lift(v, i), part);
    else part = op.combine(part, op.lift(v, i));
}

// The windows start .. start + last - 1 (last <= n) of one block: load(i)
// gives the value at i, emit(i, result) takes window i's result.
template <typename Op, typename Acc, typename Load, typename Emit>
OSTREL_LANE void scan_block(index_t start, index_t last, index_t n, const Op &op, Acc *tail, Load load,
                Emit emit) {
    // tail[r] reduces x[start + r .. start + n - 1]: the whole block is in range.
    Acc part = op.lift(load(start + n - 1), start + n - 1);
    tail[n - 1] = part;
    for (index_t r = n - 2; r >= 0; --r) {
        join<true>(op, part, load(start + r), start + r);
        tail[r] = part;
    }
    emit(start, op.result(part, start));
    // head reduces x[start + n .. start + n + r - 1], the next block's first r values.
    if (last <= 1) return;
    Acc head = op.lift(load(start + n), start + n);
    emit(start + 1, op.result(op.combine(tail[1], head), start + 1));
    for (index_t r = 2; r < last; ++r) {
        join<false>(op, head, load(start + n + r - 1), start + n + r - 1);
        emit(start + r, op.result(op.combine(tail[r], head), start + r));
    }
}

// Reads and writes a lane's worth of blocks stride apart.
template <typename V, typename Series>
struct Gather {
    const Series &x;
    index_t stride;
    OSTREL_LANE auto operator()(index_t i) const { return side_by_side<V>(x, i, stride); }
};
template <typename Out>
struct Scatter {
    Out *out;
    index_t stride;
    template <typename V>
    OSTREL_LANE void operator()(index_t i, const V &v) const { scatter(out + i, stride, v); }
};

// The whole blocks that fit, as many side by side as V has lanes (block
// start + l n in lane l); gives the start of the first block left over.
template <typename V, typename Op, typename Series, typename Out>
OSTREL_LANE index_t side_by_side_blocks(const Series &x, index_t windows, index_t n, Out *out,
                                        const Op &op) {
    const index_t group = static_cast<index_t>(sizeof(V) / sizeof(double)) * n;
    if (windows < group) return 0;
    using Acc = decltype(op.lift(side_by_side<V>(x, 0, n), 0));
    std::unique_ptr<Acc[]> tail(new Acc[n]);
    interrupt::Ticker tick;
    index_t start = 0;
    for (; start + group <= windows; start += group) {
        scan_block(start, n, n, op, tail.get(), Gather<V, Series>{x, n}, Scatter<Out>{out, n});
        tick(group);
    }
    return start;
}

template <typename Op, typename Series, typename Out>
__attribute__((noinline)) index_t two_blocks_at_once(const Series &x, index_t windows, index_t n,
                                                    Out *out, const Op &op) {
    return side_by_side_blocks<Pair>(x, windows, n, out, op);
}
#ifdef OSTREL_QUADS
template <typename Op, typename Series, typename Out>
OSTREL_AVX2 __attribute__((noinline)) index_t four_blocks_at_once(const Series &x, index_t windows,
                                                                  index_t n, Out *out, const Op &op) {
    return side_by_side_blocks<Quad>(x, windows, n, out, op);
}
#endif

// out[i] = op over x[i .. i + n - 1], for the len - n + 1 complete windows.
template <typename Op, typename Series, typename Out>
void block_scan(const Series &x, index_t len, index_t n, Out *out, const Op &op) {
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    index_t start = 0;
    if constexpr (runs_in_lanes<Op>::value) {
#ifdef OSTREL_QUADS
        if (have_avx2()) start = four_blocks_at_once(x, windows, n, out, op);
        else
#endif
            start = two_blocks_at_once(x, windows, n, out, op);
    }
    using Acc = decltype(op.lift(x[0], 0));
    std::unique_ptr<Acc[]> tail(new Acc[n]);
    interrupt::Ticker tick;
    for (; start < windows; start += n) {
        scan_block(start, std::min(n, windows - start), n, op, tail.get(),
                   [&](index_t i) { return x[i]; },
                   [&](index_t i, auto v) { out[i] = static_cast<Out>(v); });
        tick(n);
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
