#include "core/py/series.hpp"

#include "core/buffer.hpp"

namespace ostrel::pyx {

using namespace pybind11::literals;

FloatArray float_values(py::handle values) {
    static py::handle asarray = py::object(py::module_::import("numpy").attr("asarray")).release();
    // Aligned too: FloatArray's own conversion leaves a misaligned array as it is.
    return buf::readable(asarray(values, "dtype"_a = "float64")).cast<FloatArray>();
}

py::array frame_values(py::handle frame) {
    return buf::readable(frame.attr("to_numpy")("dtype"_a = "float64").cast<py::array>());
}

py::object series_like(py::handle like, py::handle values, py::handle name) {
    static py::handle series = py::object(py::module_::import("pandas").attr("Series")).release();
    // copy=False: the array is ours and new; pandas 3 would copy it otherwise.
    return series(values, "index"_a = like.attr("index"), "name"_a = name, "copy"_a = false);
}

}  // namespace ostrel::pyx
