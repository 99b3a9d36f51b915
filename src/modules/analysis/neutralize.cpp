// ostrel.analysis.neutralize: what is left of one cross-section after its
// least-squares fit on market capitalisation, industry membership or style
// exposures, and a constant (which industry dummies span).  The arguments are
// aligned to the cross-section here; the fit is computed in core/analysis.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/neutralize.hpp"
#include "core/buffer.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/series.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using ostrel::pyx::def_function;
using ostrel::pyx::float_values;
using ostrel::pyx::raise;
using ostrel::pyx::series_like;

namespace {

struct Refs {
    py::object np, pd;
};
Refs *refs = nullptr;

// The interpreter's error for an attribute asked of None.
[[noreturn]] void none_has_no(const char *attribute) {
    raise(PyExc_AttributeError,
          std::string("'NoneType' object has no attribute '") + attribute + "'");
}

// Regressor columns: a Series is one, a frame one per column, float64 and
// each contiguous.  The market fits take the logarithm in place, in a copy of
// our own (`logs`, `size` values); a frame of floats is read where it lies.
struct Regressors {
    py::array_t<double, py::array::f_style> block;
    std::vector<const double *> columns;
    double *logs = nullptr;
    std::size_t size = 0;

    Regressors(py::handle data, std::size_t n, bool logarithm) {
        py::array values = data.attr("to_numpy")("dtype"_a = "float64");
        if (values.ndim() == 1) values = values.attr("reshape")(py::int_(n), py::int_(1));
        block = refs->np.attr(logarithm ? "array" : "asarray")(values, "order"_a = "F")
                    .cast<py::array_t<double, py::array::f_style>>();
        const std::size_t k = static_cast<std::size_t>(block.shape(1));
        const double *base = block.data();
        for (std::size_t j = 0; j < k; ++j) columns.push_back(base + j * n);
        if (logarithm) logs = block.mutable_data();
        size = n * k;
    }
};

// The industry of each instrument as a group number, -1 for a missing tag
// (the fit groups those instruments as one more industry).
struct Groups {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes;
    std::int64_t count = 0;

    explicit Groups(py::handle tags) {
        py::tuple factorized = refs->pd.attr("factorize")(tags);
        codes = refs->np.attr("asarray")(factorized[0], "dtype"_a = "int64")
                    .cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
        count = static_cast<std::int64_t>(py::len(factorized[1]));
    }
};

enum class Method { None, Market, IndustryMarket, Industry, Style, IndustryStyle };

Method method_of(py::handle method) {
    static const std::pair<const char *, Method> names[] = {
        {"market", Method::Market}, {"industry_market", Method::IndustryMarket},
        {"industry", Method::Industry}, {"style", Method::Style},
        {"industry_style", Method::IndustryStyle},
    };
    for (const auto &[name, value] : names)
        if (py::reinterpret_borrow<py::object>(method).equal(py::str(name))) return value;
    return Method::None;
}

py::object neutralize(py::object series, py::object method, py::object industry_tag,
                      py::object data) {
    py::object index = series.attr("index");
    if (!industry_tag.is_none()) industry_tag = industry_tag.attr("reindex")(index);
    if (!data.is_none()) data = data.attr("reindex")(index);

    const Method how = method_of(method);
    if (how == Method::None) return series.attr("reindex")(index);
    const bool by_industry = how == Method::IndustryMarket || how == Method::Industry ||
                             how == Method::IndustryStyle;
    const bool logarithm = how == Method::Market || how == Method::IndustryMarket;
    // Without regression data the logarithm has nothing to take, and a style
    // fit nothing to fit on; an industry-and-style fit falls back to the
    // industries alone.
    if (data.is_none() && logarithm) none_has_no("apply");
    if (data.is_none() && how == Method::Style) none_has_no("shape");
    if (industry_tag.is_none() && by_industry) none_has_no("values");

    const auto y = float_values(series);
    const std::size_t n = static_cast<std::size_t>(y.size());
    std::optional<Regressors> regressors;
    if (!data.is_none() && how != Method::Industry) regressors.emplace(data, n, logarithm);
    std::optional<Groups> groups;
    if (by_industry) groups.emplace(industry_tag);

    std::vector<const double *> columns;
    if (regressors) columns = regressors->columns;
    double *logs = regressors ? regressors->logs : nullptr;
    const std::size_t nlogs = regressors ? regressors->size : 0;
    const std::int64_t *group = groups ? groups->codes.data() : nullptr;
    const std::int64_t ngroups = groups ? groups->count : 0;
    auto out = ostrel::buf::empty<double>(y.size());
    const double *values = y.data();
    double *residuals = out.mutable_data();
    ostrel::buf::without_gil([&] {
        if (logs) ostrel::analysis::logarithms(logs, nlogs);
        ostrel::analysis::neutralize(values, columns, group, ngroups, n, residuals);
    });
    return series_like(series, out, py::none());
}

}  // namespace

OSTREL_MODULE(neutralize, m) {
    refs = new Refs();
    refs->np = py::module_::import("numpy");
    refs->pd = py::module_::import("pandas");
    m.attr("np") = refs->np;
    m.attr("pd") = refs->pd;

    def_function(
        m, "neutralize", &neutralize, py::arg("series"), py::arg("method"),
        py::arg("industry_tag") = py::none(), py::arg("data") = py::none(),
        py::doc("Residuals of the cross-section's least-squares fit on: \"market\", a constant\n"
                "and the logarithm of `data`; \"industry_market\", that logarithm and industry\n"
                "dummies; \"industry\", the dummies; \"style\", a constant and the columns of\n"
                "`data`; \"industry_style\", those columns and the dummies.  The instruments\n"
                "without a tag form one industry of their own, so the dummies span the\n"
                "constant: the residuals of every fit have mean 0 (within each industry) and\n"
                "are uncorrelated with each regressor, whatever its unit or level.\n"
                "`industry_tag` and `data` are aligned to the series' index first; an\n"
                "instrument with a missing value, tag aside, is left out of the fit and missing\n"
                "in the result.  Any other method returns the values unchanged."));
}
