#include "core/elementwise/fill.hpp"

#include <cmath>
#include <type_traits>

#include "core/stats/stats.hpp"

namespace ostrel::elementwise {

namespace {

using buf::Vec;
using buf::without_gil;

template <typename T>
constexpr bool holds_nan = std::is_floating_point_v<T>;

// First position from `from` on that is NaN, or the length when there is none.
template <typename T>
py::ssize_t first_nan(Vec<T> x, py::ssize_t from) {
    py::ssize_t found = x.size();
    without_gil([&] {
        for (py::ssize_t i = from; i < x.size(); ++i) {
            if (std::isnan(x[i])) {
                found = i;
                return;
            }
        }
    });
    return found;
}

// The shared frame of the family: nothing to fill from `start` on gives the
// input back; otherwise a new array holds the input's values before `start`
// and `fill(y)` writes the rest, with the GIL released.
template <typename T, typename Fill>
py::array fill_from(const py::array &s, Vec<T> x, py::ssize_t start, Fill &&fill) {
    if (start >= x.size()) return s;
    auto result = buf::empty<T>(x.size());
    T *y = buf::out(result);
    without_gil([&] {
        for (py::ssize_t i = 0; i < start; ++i) y[i] = x[i];
        fill(y);
    });
    return std::move(result);
}

// The mean of the values of x that are not NaN, where their plain sum left
// the range of doubles (1.7e308 + 1.7e308): taken again on the values brought
// near 1 by a power of two, so that their mean, 1.7e308, is not inf.  Kept
// out of line, so that the plain sum of every other window stays as cheap.
template <typename T>
[[gnu::noinline]] double far_mean(Vec<T> x, double sum, py::ssize_t count) {
    const auto n = static_cast<std::size_t>(x.size());
    const PowerOfTwo scale = stats::safe_scale(x, n);
    // Near 1 already: the sum passed the range through an inf among them.
    if (scale.identity()) return sum / static_cast<double>(count);
    const stats::Mean m = stats::mean(stats::ScaledDown<Vec<T>>{x, scale}, n, stats::Counted::Present);
    return scale.up(m.value);
}

}  // namespace

py::array fill_value(const py::array &s, double v) {
    return buf::visit(s, [&](auto x) -> py::array {
        using T = std::remove_const_t<decltype(x[0])>;
        auto result = buf::empty<T>(x.size());
        T *y = buf::out(result);
        without_gil([&] {
            interrupt::for_range(0, x.size(), [&](py::ssize_t i) {
                const T value = x[i];
                if constexpr (holds_nan<T>) {
                    y[i] = std::isnan(value) ? static_cast<T>(v) : value;
                } else {
                    y[i] = value;
                }
            });
        });
        return std::move(result);
    });
}

py::array fill_forward(const py::array &s, py::ssize_t limit) {
    return buf::visit(s, [&](auto x) -> py::array {
        using T = std::remove_const_t<decltype(x[0])>;
        if constexpr (!holds_nan<T>) {
            return s;
        } else {
            const py::ssize_t start = first_nan(x, 0);
            return fill_from(s, x, start, [&](T *y) {
                // Before the first valid value there is nothing to carry: NaN.
                T last = start > 0 ? x[start - 1] : x[start];
                py::ssize_t gap = 0;  // NaNs since `last`
                interrupt::for_range(start, x.size(), [&](py::ssize_t i) {
                    const T value = x[i];
                    if (!std::isnan(value)) {
                        y[i] = last = value;
                        gap = 0;
                    } else {
                        ++gap;
                        y[i] = gap <= limit ? last : value;
                    }
                });
            });
        }
    });
}

py::array fill_mean(const py::array &s, py::ssize_t window) {
    if (window < 1) throw py::value_error("fillna_mean: window should be at least 1");
    return buf::visit(s, [&](auto x) -> py::array {
        using T = std::remove_const_t<decltype(x[0])>;
        if constexpr (!holds_nan<T>) {
            return s;
        } else {
            const py::ssize_t start = window <= x.size() ? first_nan(x, window - 1) : x.size();
            return fill_from(s, x, start, [&](T *y) {
                interrupt::Ticker tick;
                for (py::ssize_t j = start; j < x.size(); ++j) {
                    const T value = x[j];
                    tick();
                    if (!std::isnan(value)) {
                        y[j] = value;
                        continue;
                    }
                    tick(window);
                    // Each window is summed afresh from the input: a running
                    // sum keeps the rounding of values long gone out of the
                    // window (1e16 in, then out again, and a 1 beside it is
                    // lost).  NaN is rare, so this costs little.
                    double sum = 0.0;
                    py::ssize_t count = 0;
                    for (py::ssize_t k = j - window + 1; k < j; ++k) {
                        const T w = x[k];
                        if (!std::isnan(w)) {
                            sum += static_cast<double>(w);
                            ++count;
                        }
                    }
                    if (!std::isfinite(sum)) [[unlikely]] {
                        const Vec<T> before{x.base + (j - window + 1) * x.stride, window - 1, x.stride};
                        y[j] = static_cast<T>(far_mean(before, sum, count));
                    } else {
                        y[j] = count > 0 ? static_cast<T>(sum / static_cast<double>(count)) : value;
                    }
                }
            });
        }
    });
}

}  // namespace ostrel::elementwise
