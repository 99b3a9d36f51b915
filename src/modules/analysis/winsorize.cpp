// ostrel.analysis.winsorize: clipping one cross-section into bounds taken from
// its own values, by standard deviations, percentiles or median absolute
// deviations, chosen by name through WINSORIZE_METHODS.  The bounds and the
// clip are computed in core/analysis.
#include <cmath>
#include <string>

#include "core/analysis/winsorize.hpp"
#include "core/buffer.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/series.hpp"
#include "core/py/values.hpp"

namespace py = pybind11;
namespace an = ostrel::analysis;
using ostrel::pyx::as_double;
using ostrel::pyx::def_function;
using ostrel::pyx::float_values;
using ostrel::pyx::format;
using ostrel::pyx::raise;
using ostrel::pyx::series_like;

namespace {

// Kept for the life of the process, never destroyed: module objects must not
// be released after the interpreter has gone.
struct Refs {
    py::object invalid_argument;
    py::dict methods;
};
Refs *refs = nullptr;

// The series clipped into the bounds `rule` takes from its values.
template <typename Rule>
py::object clipped(py::handle series, Rule &&rule) {
    // `values` must stay alive while `x` is read without the GIL, and this local keeps it until
    // the function returns.
    const auto values = float_values(series);
    const std::size_t n = static_cast<std::size_t>(values.size());
    auto out = ostrel::buf::empty<double>(values.size());
    const double *x = values.data();
    double *y = out.mutable_data();
    // The bounds are computed from the same `x` that is clipped, all outside the GIL. This is why
    // each rule captures only doubles and touches no Python object.
    ostrel::buf::without_gil([&] { an::clip(x, n, rule(x, n), y); });
    // The input's own name is passed on, so the clipped series comes back under the same name as
    // the one given.
    return series_like(series, out, series.attr("name"));
}

py::object winsorize_std(py::object series, py::object n) {
    // The number is read while the GIL is still held; a non-numeric `n` fails here, before any
    // buffer is made.
    const double k = as_double(n);
    return clipped(series, [k](const double *x, std::size_t size) {
        return an::std_bounds(x, size, k);
    });
}

py::object winsorize_percentile(py::object series, py::object left, py::object right) {
    // np.percentile's fractions: the percentage divided by 100 again.
    const double lq = as_double(left) * 100.0 / 100.0, rq = as_double(right) * 100.0 / 100.0;
    // Written as a negation so that a NaN fraction, for which every comparison is false, also
    // raises. For example, left 0.025 and right 0.975 pass.
    if (!(lq >= 0.0 && lq <= 1.0 && rq >= 0.0 && rq <= 1.0))
        raise(PyExc_ValueError, "Percentiles must be in the range [0, 100]");
    return clipped(series, [lq, rq](const double *x, std::size_t size) {
        return an::percentile_bounds(x, size, lq, rq);
    });
}

py::object winsorize_mad(py::object series, py::object n) {
    const double k = as_double(n);
    return clipped(series, [k](const double *x, std::size_t size) {
        return an::mad_bounds(x, size, k);
    });
}

py::object winsorize(py::object series, py::object how) {
    // This is a dict lookup, so `how` must be hashable. An unknown name such as "foo" raises
    // InvalidArgument, listing the dict's current keys.
    if (!refs->methods.contains(how))
        raise(refs->invalid_argument, format("invalid winsorize method: {}. valid methods: {}",
                                             how, py::list(refs->methods)));
    // The chosen function gets the series alone, so its other parameters keep their defaults: n =
    // 3 for std and mad, and 0.025 and 0.975 for percentile.
    return refs->methods[how](series);
}

}  // namespace

OSTREL_MODULE(winsorize, m) {
    m.attr("np") = py::module_::import("numpy");
    // Allocated before any function is registered, because the dict filled below lives in it.
    refs = new Refs();
    refs->invalid_argument = ostrel::pyx::ostrel_exception("InvalidArgument");
    m.attr("InvalidArgument") = refs->invalid_argument;

    py::object by_std = def_function(m, "winsorize_std", &winsorize_std, py::arg("series"),
                                     py::arg("n") = 3,
                                     py::doc("Clips the series to its mean -+ n sample standard "
                                             "deviations (over the values present)."));
    py::object by_percentile = def_function(
        m, "winsorize_percentile", &winsorize_percentile, py::arg("series"),
        py::arg("left") = 0.025, py::arg("right") = 0.975,
        py::doc("Clips the series to its left and right percentiles (fractions of one, linear "
                "interpolation), taken over the values present."));
    py::object by_mad = def_function(
        m, "winsorize_mad", &winsorize_mad, py::arg("series"), py::arg("n") = 3,
        py::doc("Clips the series to its median -+ n median absolute deviations (unscaled)."));

    py::dict &methods = refs->methods;
    methods["std"] = by_std;
    methods["percentile"] = by_percentile;
    methods["mad"] = by_mad;
    // Returns the input object itself, not a copy, so "none" hands the series back untouched.
    methods["none"] = py::cpp_function([](py::object series) { return series; },
                                       py::name("<lambda>"), py::arg("series"));
    // Publishes the same dict object that winsorize looks names up in, so entries a caller adds or
    // removes here change what winsorize accepts.
    m.attr("WINSORIZE_METHODS") = methods;

    def_function(m, "winsorize", &winsorize, py::arg("series"), py::arg("how"),
                 py::doc("Winsorises one cross-section with the method named `how`, a key of "
                         "WINSORIZE_METHODS."));
}
