#include "core/window/kernels.hpp"

#include <array>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/buffer.hpp"
#include "core/py/errors.hpp"
#include "core/window/exact.hpp"
#include "core/window/extremes.hpp"
#include "core/window/moments.hpp"
#include "core/window/reduce.hpp"
#include "core/window/scan.hpp"
#include "core/window/tree.hpp"

namespace ostrel::window {

namespace {

// The window as a count of values: anything with __index__ (a float such as
// 5.0 is refused with the interpreter's TypeError), at least 1.
index_t window_length(py::handle n) {
    const Py_ssize_t value = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (value < 1) {
        throw py::value_error(pyx::format("window length must be at least 1, got {}", value));
    }
    return value;
}

py::array series(py::handle x) {
    py::array a = buf::as_array(x);
    if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array");
    return a;
}

index_t windows(index_t len, index_t n) { return len >= n ? len - n + 1 : 0; }

// ---------------------------------------------------------------- block scans

// make(T{}, n) gives the operation for element type T; its result type is the
// output's element type.  Sums and products are exact in any grouping only
// for integers: their callers send floating-point series elsewhere, and
// IntegersOnly keeps them out of the block scan.
template <bool IntegersOnly = false, typename Make>
py::object scan(py::handle x, py::handle window, Make make) {
    const index_t n = window_length(window);
    const py::array a = series(x);
    return buf::visit(a, [&](auto v) -> py::object {
        using T = typename decltype(v)::value_type;
        if constexpr (IntegersOnly && std::is_floating_point_v<T>) {
            throw std::logic_error("a floating-point series reached an integer scan");
        } else {
            const auto op = make(T{}, n);
            using Op = std::remove_const_t<decltype(op)>;
            using Out = decltype(op.result(std::declval<typename Op::Acc>(), index_t{}));
            py::array_t<Out> out = buf::empty<Out>(windows(v.size(), n));
            Out *o = buf::out(out);
            buf::without_gil([&] {
                const buf::Dense<T> d(v);
                block_scan(d.data(), d.size(), n, o, op);
            });
            return std::move(out);
        }
    });
}

// ---------------------------------------------------------------- per-window reductions
//
// Nothing the size of the window (weights, reciprocals, a block's partial
// results) is made before a complete window is known to exist: a window of
// 2**27 over 50 values is an empty result, not a gigabyte of weights.  Past
// that test the window is no longer than the series.

// A series read as doubles, converted (or borrowed) once the GIL is released.
using Reader = std::function<buf::Dense<double>()>;

Reader doubles(const py::array &a) {
    return buf::visit(a, [](auto v) -> Reader { return [v] { return buf::Dense<double>(v); }; });
}

bool is_floating(const py::array &a) { return a.dtype().kind() == 'f'; }
bool is_float32(const py::array &a) { return is_floating(a) && a.itemsize() == 4; }

// run(data, size, n, out) fills the windows of one series read as doubles,
// converted (or borrowed) once the GIL is released.
template <typename Out, typename Run>
py::object over_doubles(const py::array &a, index_t n, const Run &run) {
    const Reader read = doubles(a);
    py::array_t<Out> out = buf::empty<Out>(windows(a.shape(0), n));
    if (out.shape(0) == 0) return std::move(out);
    Out *o = buf::out(out);
    buf::without_gil([&] {
        const buf::Dense<double> d = read();
        run(d.data(), d.size(), n, o);
    });
    return std::move(out);
}

// One input, computed in double.  Dispersion and shape keep a float32
// series' type; everything else gives float64.
enum class Keep { Float64, InputFloat };

template <typename Run>
py::object in_doubles(py::handle x, py::handle window, Keep keep, const Run &run) {
    const index_t n = window_length(window);
    const py::array a = series(x);
    if (keep == Keep::InputFloat && is_float32(a)) return over_doubles<float>(a, n, run);
    return over_doubles<double>(a, n, run);
}

// make(n) gives the statistic, reduced window by window.
template <typename Make>
py::object reduce(py::handle x, py::handle window, Keep keep, Make make) {
    return in_doubles(x, window, keep, [&](const double *d, index_t len, index_t n, auto *o) {
        per_window(d, len, n, o, make(n));
    });
}

// ---------------------------------------------------------------- dyadic scans

// A moment of one series, Op(series, n), scanned by its dyadic pieces; then
// its windows that hold a value that is not finite are NaN, and those far
// from 1 in magnitude are computed again, scaled (extremes.hpp).
template <typename Op>
py::object moment(py::handle x, py::handle window, Keep keep) {
    return in_doubles(x, window, keep, [&](const double *d, index_t len, index_t n, auto *o) {
        tree_scan(len - n + 1, n, o, Op(d, n));
        mend_extremes(std::array<const double *, 1>{d}, len, n, Op::scaling, o,
                      [n](const std::array<const double *, 1> &s, index_t count, double *r) {
                          tree_scan(count, n, r, Op(s[0], n));
                      });
    });
}

template <typename Op>
py::object pair_moments(py::handle window, py::handle first, py::handle second) {
    const index_t n = window_length(window);
    const py::array a = series(first), b = series(second);
    if (a.shape(0) != b.shape(0)) {
        throw py::value_error(
            pyx::format("the two series differ in length: {} and {}", a.shape(0), b.shape(0)));
    }
    const Reader read_a = doubles(a), read_b = doubles(b);
    py::array_t<double> out = buf::empty<double>(windows(a.shape(0), n));
    if (out.shape(0) == 0) return std::move(out);
    double *o = buf::out(out);
    buf::without_gil([&] {
        const buf::Dense<double> da = read_a(), db = read_b();
        tree_scan(out.shape(0), n, o, Op(da.data(), db.data(), n));
        mend_extremes(std::array<const double *, 2>{da.data(), db.data()}, da.size(), n, Op::scaling, o,
                      [n](const std::array<const double *, 2> &s, index_t count, double *r) {
                          tree_scan(count, n, r, Op(s[0], s[1], n));
                      });
    });
    return std::move(out);
}

// ---------------------------------------------------------------- exact sums

// fill(series, len, n, values) gives the windows' values of a series read as
// doubles: exact sums or means (exact.hpp), kept in a float32 series' type.
template <typename Fill>
py::object exact_sum(py::handle x, py::handle window, Fill fill) {
    return in_doubles(x, window, Keep::InputFloat, [&](const double *d, index_t len, index_t n, auto *o) {
        using Out = std::remove_pointer_t<decltype(o)>;
        if constexpr (std::is_same_v<Out, double>) {
            fill(d, len, n, o);
        } else {
            const index_t count = len - n + 1;
            std::unique_ptr<double[]> values(new double[count]);
            fill(d, len, n, values.get());
            for (index_t i = 0; i < count; ++i) o[i] = static_cast<Out>(values[i]);
        }
    });
}

}  // namespace

// ---------------------------------------------------------------- sums, products, counts, extremes

// Sums of floating-point series are exact sums rounded once, and products
// take the dyadic scan; sums and products of integers and booleans, the
// exact block scan.
py::object sum(py::handle x, py::handle n) {
    const py::array a = series(x);
    if (is_floating(a)) {
        return exact_sum(a, n, [](const double *d, index_t len, index_t w, double *o) {
            window_sums(d, len, w, o);
        });
    }
    return scan<true>(a, n, [](auto t, index_t) { return Sum<decltype(t)>{}; });
}
py::object product(py::handle x, py::handle n) {
    const py::array a = series(x);
    if (is_floating(a)) {
        return in_doubles(a, n, Keep::InputFloat, [](const double *d, index_t len, index_t w, auto *o) {
            tree_scan(len - w + 1, w, o, FloatProduct{d});
        });
    }
    return scan<true>(a, n, [](auto t, index_t) { return Product<decltype(t)>{}; });
}
py::object count(py::handle x, py::handle n) {
    return scan(x, n, [](auto t, index_t) { return Count<decltype(t)>{}; });
}
py::object ts_max(py::handle x, py::handle n) {
    return scan(x, n, [](auto t, index_t) { return Extreme<decltype(t), std::greater_equal<>>{}; });
}
py::object ts_min(py::handle x, py::handle n) {
    return scan(x, n, [](auto t, index_t) { return Extreme<decltype(t), std::less_equal<>>{}; });
}
py::object ts_argmax(py::handle x, py::handle n) {
    return scan(x, n, [](auto t, index_t) { return ExtremePosition<decltype(t), std::greater_equal<>>{}; });
}
py::object ts_argmin(py::handle x, py::handle n) {
    return scan(x, n, [](auto t, index_t) { return ExtremePosition<decltype(t), std::less_equal<>>{}; });
}

// ---------------------------------------------------------------- means and moments

py::object ma(py::handle x, py::handle n) {
    return exact_sum(x, n, [](const double *d, index_t len, index_t w, double *o) {
        window_means(d, len, w, o);
    });
}
py::object var(py::handle x, py::handle n) { return moment<Var>(x, n, Keep::InputFloat); }
py::object std(py::handle x, py::handle n) { return moment<Std>(x, n, Keep::InputFloat); }
py::object zscore(py::handle x, py::handle n) { return moment<ZScore>(x, n, Keep::InputFloat); }
py::object skew(py::handle x, py::handle n) { return moment<Skew>(x, n, Keep::InputFloat); }
py::object kurt(py::handle x, py::handle n) { return moment<Kurt>(x, n, Keep::InputFloat); }
py::object slope(py::handle x, py::handle n) { return moment<Slope>(x, n, Keep::Float64); }
py::object covariance(py::handle window, py::handle a, py::handle b) {
    return pair_moments<Covariance>(window, a, b);
}
py::object correlation(py::handle window, py::handle a, py::handle b) {
    return pair_moments<Correlation>(window, a, b);
}
py::object regression(py::handle window, py::handle x, py::handle y) {
    return pair_moments<Regression>(window, x, y);
}

// ---------------------------------------------------------------- per-window kernels

py::object ema(py::handle x, py::handle n) {
    return reduce(x, n, Keep::Float64, [](index_t w) { return ema_weights(w); });
}
py::object wma(py::handle x, py::handle n) {
    return reduce(x, n, Keep::Float64, [](index_t w) { return wma_weights(w); });
}
py::object avedev(py::handle x, py::handle n) {
    return in_doubles(x, n, Keep::InputFloat, [](const double *d, index_t len, index_t w, auto *o) {
        Survey seen;
        per_window(d, len, w, o, AveDev{}, &seen);
        // A NaN or an infinity makes its windows NaN through the arithmetic
        // already: only values outside the band call for mending.
        if (!seen.outside) return;
        mend_surveyed(std::array<const double *, 1>{d}, len, w, AveDev::scaling, seen, o,
                      [w](const std::array<const double *, 1> &s, index_t count, double *r) {
                          per_window(s[0], count + w - 1, w, r, AveDev{});
                      });
    });
}
py::object ts_rank(py::handle x, py::handle n) {
    return reduce(x, n, Keep::Float64, [](index_t) { return Rank{}; });
}

}  // namespace ostrel::window
