// ostrel.analysis.neutralize: what is left of one cross-section after its
// least-squares fit on market capitalisation, industry membership or style
// exposures, and a constant (which industry dummies span).  The method is read
// by the factor test's rule (core/py/neutralization) and the arguments are
// aligned to the cross-section here; the fit is computed in core/analysis.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/neutralize.hpp"
#include "core/buffer.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/neutralization.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/series.hpp"
#include "core/py/values.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using ostrel::pyx::def_function;
using ostrel::pyx::float_values;
using ostrel::pyx::format;
using ostrel::pyx::raise;
using ostrel::pyx::series_like;

namespace {

struct Refs {
    py::object np, pd;
};
Refs *refs = nullptr;

// A method given None for what it fits on.  An AttributeError, the error
// the fit raised when it asked None for an attribute, so that a caller
// catching that still catches this; the message says what is missing.
[[noreturn]] void needs(py::handle method, const char *what) {
    raise(PyExc_AttributeError, format("neutralize: the method {!r} needs {}; got None", method, what));
}
constexpr const char *kTags = "industry_tag, the stocks' industry names (a Series by stock code)";
constexpr const char *kCaps = "data, the stocks' market caps (a Series by stock code)";
constexpr const char *kExposures =
    "data, the stocks' style exposures (a DataFrame by stock code, one column per style factor)";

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

// The industry of each instrument as a group number, -1 for no industry (a
// missing or blank tag; the fit groups those instruments as one more
// industry).
struct Groups {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes;
    std::int64_t count = 0;

    explicit Groups(py::handle tags) {
        // The values, not the Series: for a Series factorize wraps what it
        // found in an Index, which takes longer than the search for blanks.
        py::tuple factorized = refs->pd.attr("factorize")(tags.attr("values"));
        codes = refs->np.attr("asarray")(factorized[0], "dtype"_a = "int64")
                    .cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
        // factorize counts a text of blanks as a value like any other.  What
        // it found is read as an array of objects (in place where the tags
        // are objects already).
        const py::array names =
            refs->np.attr("ascontiguousarray")(factorized[1], "dtype"_a = "object");
        count = static_cast<std::int64_t>(names.size());
        const auto *name = static_cast<PyObject *const *>(names.data());
        std::vector<char> none(static_cast<std::size_t>(count), 0);
        bool any = false;
        for (std::int64_t k = 0; k < count; ++k)
            any |= (none[k] = ostrel::pyx::no_industry(name[k])) != 0;
        if (!any) return;
        std::int64_t *code = codes.mutable_data();  // factorize's own, new array
        for (py::ssize_t i = 0; i < codes.size(); ++i)
            if (code[i] >= 0 && none[code[i]]) code[i] = -1;
    }
};

enum class Method { None, Market, IndustryMarket, Industry, Style, IndustryStyle };

// The method of a name parse_neutralization took.
Method method_of(py::handle name) {
    static const std::pair<const char *, Method> names[] = {
        {"market", Method::Market}, {"industry_market", Method::IndustryMarket},
        {"industry", Method::Industry}, {"style", Method::Style},
        {"industry_style", Method::IndustryStyle},
    };
    for (const auto &[text, value] : names)
        if (ostrel::pyx::compare(name, py::str(text), Py_EQ)) return value;
    return Method::None;
}

py::object neutralize(py::object series, py::object method, py::object industry_tag,
                      py::object data) {
    // The names and pairs the factor test takes, by its rule and with its
    // messages: a misspelt method would return the values unneutralised.
    const py::tuple parsed = ostrel::pyx::parse_neutralization(method);
    const py::object name = parsed[0];
    const py::object wanted = ostrel::pyx::asked_names(parsed[1]);
    const Method how = method_of(name);
    py::object index = series.attr("index");
    if (!industry_tag.is_none()) industry_tag = industry_tag.attr("reindex")(index);
    if (!data.is_none()) data = data.attr("reindex")(index);
    if (how == Method::None) return series.attr("reindex")(index);
    const bool by_industry = how == Method::IndustryMarket || how == Method::Industry ||
                             how == Method::IndustryStyle;
    const bool logarithm = how == Method::Market || how == Method::IndustryMarket;
    // Without regression data the logarithm has nothing to take, and a style
    // fit nothing to fit on, nor one on the exposures it names; an
    // industry-and-style fit naming none falls back to the industries alone.
    if (data.is_none() && logarithm) needs(name, kCaps);
    if (data.is_none() && (how == Method::Style || !wanted.is_none())) needs(name, kExposures);
    if (industry_tag.is_none() && by_industry) needs(name, kTags);
    // The exposures named, in the order named; the factor test names them
    // here by the method alone, its data taken from them already.
    if (!data.is_none() && !wanted.is_none())
        data = ostrel::pyx::asked_exposures(data, wanted, "neutralize: ");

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
                "`data`; \"industry_style\", those columns and the dummies.  The style methods\n"
                "also take a pair with the style factors to fit, such as (\"style\", [\"size\",\n"
                "\"beta\"]): those columns of `data`, in that order (a ValueError names one it\n"
                "lacks).  \"none\" returns the values unchanged; any other method raises\n"
                "ValueError, as the factor test does.  The instruments without an industry (a\n"
                "missing tag, or a blank one such as \"\" or \"  \") form one industry of their\n"
                "own, so the dummies span the constant: the residuals of every fit have mean 0\n"
                "(within each industry) and are uncorrelated with each regressor, whatever its\n"
                "unit or level.  `industry_tag` and `data` are aligned to the series' index\n"
                "first; an instrument with a missing value, tag aside, is left out of the fit\n"
                "and missing in the result.  A method given None for the tags or the data it\n"
                "fits on raises AttributeError saying so; \"industry_style\" without data fits\n"
                "the dummies alone."));
}
