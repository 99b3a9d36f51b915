// Views over numpy buffers, dtype dispatch and new output arrays: the one
// place where kernels meet numpy.
//
// Inputs are read-only (pandas' copy-on-write hands out read-only views) and
// may be strided; kernels read them through Vec/Mat and never write into them.
// Outputs are always new arrays.
//
// What numpy allows and a C++ read does not, settled here once for every
// kernel:
// - a boolean element is a byte, and numpy lets any byte be viewed as one
//   (np.uint8 data .view(bool)): it is read as a byte tested against 0, never
//   as a C++ bool, whose only values are 0 and 1;
// - elements in the other byte order ('>f8' on this machine) or off their
//   natural alignment (a field of a packed record, np.frombuffer at an odd
//   offset) would be misread in place: readable() copies such an array,
//   as_array() does so for every argument, and the views refuse one that
//   arrives some other way.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/interrupt.hpp"

namespace ostrel::buf {

namespace py = pybind11;

// The element of type T at p (aligned, in the machine's byte order).
template <typename T>
T element(const char *p) {
    return *reinterpret_cast<const T *>(p);
}
template <>
inline bool element<bool>(const char *p) {
    return *reinterpret_cast<const unsigned char *>(p) != 0;
}

// Read-only strided view of a one-dimensional buffer.
template <typename T>
struct Vec {
    using value_type = T;
    const char *base = nullptr;
    py::ssize_t n = 0;
    py::ssize_t stride = sizeof(T);  // in bytes

    py::ssize_t size() const { return n; }
    T operator[](py::ssize_t i) const { return element<T>(base + i * stride); }
};

// Read-only strided view of a two-dimensional buffer (rows are dates in the
// cross-sectional kernels).
template <typename T>
struct Mat {
    const char *base = nullptr;
    py::ssize_t rows = 0, cols = 0;
    py::ssize_t row_stride = 0, col_stride = sizeof(T);  // in bytes

    T operator()(py::ssize_t r, py::ssize_t c) const {
        return element<T>(base + r * row_stride + c * col_stride);
    }
    Vec<T> row(py::ssize_t r) const { return Vec<T>{base + r * row_stride, cols, col_stride}; }
    Vec<T> col(py::ssize_t c) const { return Vec<T>{base + c * col_stride, rows, row_stride}; }
};

// Whether the views below can read the array in place: its elements in the
// machine's byte order and at their natural alignment.
bool in_place(const py::array &a);

// The array itself where it can be read in place, else an aligned copy in the
// machine's byte order (same values, same dtype otherwise).
py::array readable(py::array a);

// Anything array-like as a numpy array the views can read, without a copy
// where numpy can avoid one.  A pandas Series becomes its values: kernels
// work by position and never align by index.
py::array as_array(py::handle obj);

// ValueError for an array that cannot be read in place.
[[noreturn]] void refuse_unreadable(const py::array &a);

// The element kinds kernels tell apart.
enum class Kind { Float, Bool, Signed, Unsigned };
Kind kind_of(const py::array &a);

template <typename T>
Vec<T> vec(const py::array &a) {
    if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array");
    if (!in_place(a)) refuse_unreadable(a);
    return Vec<T>{static_cast<const char *>(a.data()), a.shape(0), a.strides(0)};
}

template <typename T>
Mat<T> mat(const py::array &a) {
    if (a.ndim() != 2) throw py::value_error("expected a two-dimensional array");
    if (!in_place(a)) refuse_unreadable(a);
    return Mat<T>{static_cast<const char *>(a.data()), a.shape(0), a.shape(1), a.strides(0),
                  a.strides(1)};
}

// Calls fn(Vec<T>) with T the element type of the 1-D array `a`: double,
// float, bool or one of the fixed-width integers.  Any other dtype (objects,
// datetimes, complex) is refused with TypeError.
template <typename Fn>
decltype(auto) visit(const py::array &a, Fn &&fn) {
    const char code = a.dtype().kind();
    const auto size = a.itemsize();
    switch (code) {
        case 'f':
            if (size == 8) return fn(vec<double>(a));
            if (size == 4) return fn(vec<float>(a));
            break;
        case 'b':
            return fn(vec<bool>(a));
        case 'i':
            if (size == 8) return fn(vec<std::int64_t>(a));
            if (size == 4) return fn(vec<std::int32_t>(a));
            if (size == 2) return fn(vec<std::int16_t>(a));
            if (size == 1) return fn(vec<std::int8_t>(a));
            break;
        case 'u':
            if (size == 8) return fn(vec<std::uint64_t>(a));
            if (size == 4) return fn(vec<std::uint32_t>(a));
            if (size == 2) return fn(vec<std::uint16_t>(a));
            if (size == 1) return fn(vec<std::uint8_t>(a));
            break;
        default:
            break;
    }
    throw py::type_error("unsupported array dtype: " + std::string(py::str(a.dtype())));
}

// Unit-stride access to a view: the view's own memory where it is contiguous
// already, else a packed copy (converted to To on the way when To differs
// from the view's element type).  Tight loops, and the compiler's vectoriser,
// want unit stride.  Plain C++: may be built with the GIL released.
template <typename To>
class Dense {
public:
    template <typename From>
    explicit Dense(const Vec<From> &v) : n_(v.n) {
        // Booleans are always copied: their bytes are tested against 0 on the way.
        if constexpr (std::is_same_v<From, To> && !std::is_same_v<To, bool>) {
            if (v.stride == static_cast<py::ssize_t>(sizeof(To))) {
                data_ = reinterpret_cast<const To *>(v.base);
                return;
            }
        }
        copy_.reset(new To[n_ > 0 ? n_ : 1]);
        for (py::ssize_t i = 0; i < n_; ++i) copy_[i] = static_cast<To>(v[i]);
        data_ = copy_.get();
    }

    const To *data() const { return data_; }
    py::ssize_t size() const { return n_; }

private:
    py::ssize_t n_;
    std::unique_ptr<To[]> copy_;
    const To *data_ = nullptr;
};

// A new, writable, C-contiguous array.
template <typename T>
py::array_t<T> empty(py::ssize_t n) {
    return py::array_t<T>(n);
}
template <typename T>
py::array_t<T> empty(py::ssize_t rows, py::ssize_t cols) {
    return py::array_t<T>({rows, cols});
}

// A new, writable, column-major array: each column (one instrument of a
// dates-by-instruments table) contiguous, as in a pandas block.
template <typename T>
py::array_t<T, py::array::f_style> empty_columns(py::ssize_t rows, py::ssize_t cols) {
    return py::array_t<T, py::array::f_style>({rows, cols});
}

template <typename T>
T *out(py::array_t<T> &a) {
    return a.mutable_data();
}

// Runs a pure C++ loop with the GIL released.  Nothing inside may touch a
// Python object, not even to copy a handle: allocate outputs before, wrap
// them after.  A long loop calls interrupt::check() (or a Ticker) between
// units of work, so that Ctrl-C stops it.
template <typename Fn>
void without_gil(Fn &&fn) {
    interrupt::Released nogil;
    fn();
}

}  // namespace ostrel::buf
