// The rolling kernels, as numpy meets them: kernel(x, n) for one series,
// kernel(window, a, b) for two.  Each takes any one-dimensional array of
// floats, booleans or integers (read-only and strided ones too), never writes
// into it, and returns a new array of len - n + 1 values, value i belonging to
// the window that ends at position i + n - 1.  A window below 1 raises
// ValueError; a window that is not an integer raises TypeError.
//
// Every window's value is a function of that window's values alone, bit for
// bit: k(x[s:], n) == k(x, n)[s:] for every offset s.  The statistics
// themselves live in scan.hpp (the exact ones: integer sums and products,
// counts, extremes and their positions), exact.hpp (floating-point sums and
// means), tree.hpp (floating-point products) and moments.hpp (moments), both
// over the dyadic scan, and reduce.hpp (everything reduced window by window);
// their NaN rules are stated there.  extremes.hpp mends the windows of the
// moments and avedev whose values lie far from 1 in magnitude.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::window {

namespace py = pybind11;

// scan.hpp, and tree.hpp for floating-point series
py::object ma(py::handle x, py::handle n);
py::object sum(py::handle x, py::handle n);
py::object product(py::handle x, py::handle n);
py::object count(py::handle x, py::handle n);
py::object ts_max(py::handle x, py::handle n);
py::object ts_min(py::handle x, py::handle n);
py::object ts_argmax(py::handle x, py::handle n);
py::object ts_argmin(py::handle x, py::handle n);

// moments.hpp
py::object var(py::handle x, py::handle n);
py::object std(py::handle x, py::handle n);
py::object zscore(py::handle x, py::handle n);
py::object skew(py::handle x, py::handle n);
py::object kurt(py::handle x, py::handle n);
py::object slope(py::handle x, py::handle n);
py::object covariance(py::handle window, py::handle a, py::handle b);
py::object correlation(py::handle window, py::handle a, py::handle b);
py::object regression(py::handle window, py::handle x, py::handle y);

// reduce.hpp
py::object ema(py::handle x, py::handle n);
py::object wma(py::handle x, py::handle n);
py::object avedev(py::handle x, py::handle n);
py::object ts_rank(py::handle x, py::handle n);

}  // namespace ostrel::window
