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
                    // lost).  NaN is rare, so this costs little.  A sum that
                    // left the range of doubles (1.7e308 + 1.7e308) is taken
                    // again on the values brought near 1 by a power of two,
                    // so that their mean, 1.7e308, is not inf.
                    const Vec<T> before{x.base + (j - window + 1) * x.stride, window - 1, x.stride};
                    double mean = NAN;
                    py::ssize_t count = 0;
                    stats::scale_free(before, static_cast<std::size_t>(before.n),
                                      [&](const auto &v, PowerOfTwo scale) {
                        double sum = 0.0;
                        count = 0;
                        for (py::ssize_t k = 0; k < before.n; ++k) {
                            const double w = static_cast<double>(v[k]);
                            if (!std::isnan(w)) {
                                sum += w;
                                ++count;
                            }
                        }
                        if (count > 0) mean = scale.up(sum / static_cast<double>(count));
                        return std::isfinite(sum);
                    });
                    y[j] = count > 0 ? static_cast<T>(mean) : value;
                }
            });
        }
    });
}

}  // namespace ostrel::elementwise
