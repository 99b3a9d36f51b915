// ostrel._corvi: the typed kernels of the dynamic moving average.  They take
// float64 series only; a list, an integer or a boolean array is refused, never
// converted.
#include "core/elementwise/recursive.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/values.hpp"

#include <string>

namespace py = pybind11;

namespace {

constexpr const char *kDmaDoc = R"(动态移动平均内核（固定权重）

Y[0] = s[0]，Y[i] = alpha * s[i] + (1 - alpha) * Y[i-1]

Parameters
----------
s : numpy.ndarray
    一维 float64 数组，不做任何类型转换
alpha : float

Returns
-------
numpy.ndarray
    新的一维 float64 数组，长度与 s 相同；s 中出现 nan 后的结果均为 nan
)";

constexpr const char *kDmaArrayDoc = R"(动态移动平均内核（逐日权重）

Y[0] = s[0]，Y[i] = alpha[i] * s[i] + (1 - alpha[i]) * Y[i-1]

Parameters
----------
s : numpy.ndarray
    一维 float64 数组，不做任何类型转换
alpha : numpy.ndarray
    一维 float64 数组，长度与 s 相同；alpha[0] 不参与计算

Returns
-------
numpy.ndarray
    新的一维 float64 数组，长度与 s 相同
)";

// An ndarray as it is, a pandas Series as its values (by position, never by
// index); anything else is refused here rather than turned into an array.
py::array series_argument(py::handle obj, const char *kernel) {
    if (py::isinstance<py::array>(obj)) {
        // A misaligned float64 array (a packed record's field) is copied;
        // any other dtype, '>f8' too, is the kernel's to refuse.
        auto a = py::reinterpret_borrow<py::array>(obj);
        return a.dtype().equal(py::dtype::of<double>()) ? ostrel::buf::readable(a) : a;
    }
    if (py::isinstance(obj, py::module_::import("pandas").attr("Series"))) {
        return ostrel::buf::as_array(obj);
    }
    throw py::type_error(std::string(kernel) + ": expected a one-dimensional float64 array, got " +
                         std::string(py::str(py::type::of(obj).attr("__name__"))));
}

}  // namespace

OSTREL_MODULE(_corvi, m) {
    m.attr("np") = py::module_::import("numpy");
    ostrel::pyx::def_function(
        m, "dma",
        [](py::object s, py::object alpha) {
            py::array x = series_argument(s, "dma");
            return ostrel::elementwise::dma(x, ostrel::pyx::as_double(alpha));
        },
        py::arg("s"), py::arg("alpha"), py::doc(kDmaDoc));
    ostrel::pyx::def_function(
        m, "dma_array",
        [](py::object s, py::object alpha) {
            return ostrel::elementwise::dma_array(series_argument(s, "dma_array"),
                                                  series_argument(alpha, "dma_array"));
        },
        py::arg("s"), py::arg("alpha"), py::doc(kDmaArrayDoc));
}
