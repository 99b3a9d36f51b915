#include "core/elementwise/recursive.hpp"

#include <string>

#include "core/py/errors.hpp"

namespace ostrel::elementwise {

namespace {

using buf::Vec;

buf::Vec<double> float64_vector(const py::array &a, const char *what) {
    if (!a.dtype().equal(py::dtype::of<double>())) {
        throw py::type_error(std::string(what) + ": expected a float64 array, got " +
                             std::string(py::str(a.dtype())));
    }
    if (a.ndim() != 1) {
        throw py::value_error(std::string(what) + ": expected a one-dimensional array, got " +
                              std::to_string(a.ndim()) + " dimensions");
    }
    return buf::vec<double>(a);
}

// The weight of day i and the weight kept of the previous result.
struct ConstantWeight {
    double alpha, keep;  // keep = 1 − alpha, computed once
    double at(py::ssize_t) const { return alpha; }
    double kept(py::ssize_t) const { return keep; }
};

struct SeriesWeight {
    Vec<double> alpha;
    double at(py::ssize_t i) const { return alpha[i]; }
    double kept(py::ssize_t i) const { return 1.0 - alpha[i]; }
};

// The one loop of the family.  Two products and one sum per element, each
// rounded on its own (the build forbids contraction into fused multiply-add),
// so the bits are the same on every machine.
template <typename Weight>
py::array_t<double> recurse(Vec<double> x, const Weight &w) {
    const py::ssize_t n = x.size();
    auto result = buf::empty<double>(n);
    double *y = buf::out(result);
    if (n == 0) return result;
    buf::without_gil([&] {
        y[0] = x[0];
        interrupt::for_range(1, n, [&](py::ssize_t i) {
            const double fresh = w.at(i) * x[i];
            const double carried = w.kept(i) * y[i - 1];
            y[i] = fresh + carried;
        });
    });
    return result;
}

}  // namespace

py::array_t<double> dma(const py::array &s, double alpha) {
    return recurse(float64_vector(s, "dma"), ConstantWeight{alpha, 1.0 - alpha});
}

py::array_t<double> dma_array(const py::array &s, const py::array &alpha) {
    Vec<double> x = float64_vector(s, "dma_array");
    Vec<double> a = float64_vector(alpha, "dma_array");
    if (x.size() != a.size()) {
        pyx::raise(PyExc_AssertionError,
                   "dma_array: s and alpha should have the same length, got " +
                       std::to_string(x.size()) + " and " + std::to_string(a.size()));
    }
    return recurse(x, SeriesWeight{a});
}

}  // namespace ostrel::elementwise
