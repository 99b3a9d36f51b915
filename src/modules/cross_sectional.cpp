// ostrel.cross_sectional: nodes evaluated on whole dates-by-instruments tables
// instead of one instrument at a time, and the ten operators that build them.
// The kernels take a table and return a new one with the same dates and
// instruments; the numbers are computed in core/cross_section.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/nodes.hpp"
#include "core/cross_section/cross_section.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/series.hpp"
#include "core/py/values.hpp"
#include "modules/cross_sectional_docs.hpp"

namespace py = pybind11;
namespace xs = ostrel::xs;
using namespace pybind11::literals;
using ostrel::pyx::as_double;
using ostrel::pyx::def_function;
using ostrel::pyx::format;
using ostrel::pyx::frame_values;
using ostrel::pyx::PyClass;
using ostrel::pyx::raise;
using ostrel::pyx::raise_bare;
using ostrel::pyx::truth;

namespace {

// Python objects reused on every call: the three modules, the AbstractFactor class, the two node
// classes, and the kernel functions that the operators store inside the nodes they build.
struct Refs {
    py::object np, pd, builtins;
    py::object abstract, unary, combined;
    py::object rank, scale, demean, zscore, quantile, top, bottom, industry_neutralize, fillna,
        regression;
};
// Null until module init; every helper below dereferences it without a check.
Refs *refs = nullptr;

// ---------------------------------------------------------------- tables

py::object frame_like(py::handle df, py::handle values) {
    // copy=False: the array is ours and new; pandas 3 would copy it otherwise.
    return refs->pd.attr("DataFrame")(values, "index"_a = df.attr("index"),
                                      "columns"_a = df.attr("columns"), "copy"_a = false);
}

// Runs kernel(view, out) on the table's values without the GIL and returns a
// new frame like `df` holding `out`.
template <typename Out, typename Kernel>
py::object per_date(py::handle df, Kernel &&kernel) {
    // `in` owns the array that `view` points into, and it stays alive across the GIL-free kernel
    // call below.
    py::array in = frame_values(df);
    const ostrel::buf::Mat<double> view = ostrel::buf::mat<double>(in);
    // The output has the same rows × cols as the input and is allocated while the GIL is held; the
    // kernel writes its results through `data`.
    auto out = ostrel::buf::empty_columns<Out>(view.rows, view.cols);
    Out *data = out.mutable_data();
    // The kernel runs without the GIL, so the lambdas passed in capture only plain C++ values and
    // pointers.
    ostrel::buf::without_gil([&] { kernel(view, data); });
    return frame_like(df, out);
}

// ---------------------------------------------------------------- node classes

using ostrel::nodes::Layout;
using ostrel::nodes::operand;
using ostrel::nodes::Part;
using ostrel::nodes::text;

// A cross-sectional node stands for itself in trees and dependencies; only
// its look-back and printed form reach into its sub-factors.
const Layout kUnaryNode{
    nullptr,
    [](py::handle n, py::object &, py::object &factor, py::object &, py::object &) {
        // Hands the single sub-factor back through `factor` and returns false. The combined layout
        // instead hands back an already stored look-back through `stored` and returns true.
        factor = n.attr("_factor");
        return false;
    },
    [](py::handle n, std::vector<Part> &parts) {
        // Uses the kernel's __name__, so a unary kernel must have one; RANK on Factor('close')
        // prints as CrossSectional(rank, Factor('close')).
        py::object name = n.attr("_func").attr("__name__");
        parts.push_back(text(py::str("CrossSectional({}, ").format(name)));
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(text(")"));
    },
};

const Layout kCombinedNode{
    nullptr,
    [](py::handle n, py::object &stored, py::object &, py::object &, py::object &) {
        stored = n.attr("_shift");
        return true;
    },
    [](py::handle n, std::vector<Part> &parts) {
        // "CrossSectional({}, {})" over the kernel and the tuple of sub-factors.
        py::tuple factors = n.attr("_factors");
        // Formats the function itself rather than its __name__, since the regression kernel
        // arrives as a functools.partial, which has no __name__.
        parts.push_back(text(py::str("CrossSectional({}, (").format(n.attr("_func"))));
        for (std::size_t i = 0; i < factors.size(); ++i) {
            if (i) parts.push_back(text(", "));
            parts.push_back(operand(factors[i]));
        }
        // A single sub-factor gets Python's one-tuple comma, giving "(Factor('close'),))".
        parts.push_back(text(factors.size() == 1 ? ",))" : "))"));
    },
};

void define_nodes(py::module_ &m, py::handle abstract) {
    PyClass base(m, "CrossSectionalFactor", py::make_tuple(abstract),
                 "横截面因子的抽象基类：在整张表（交易日 × 股票）上计算的因子节点。\n\n"
                 "对表达式的其余部分而言，它和叶子因子一样：``expr`` 是节点本身，\n"
                 "``dependencies`` 只含节点本身。执行引擎先把每个子因子 ``sub_factors``\n"
                 "算成整张表，再以这些表调用 ``execute``。\n");
    base.def("__hash__", [](py::object self) {
            // Hashes by object address, so two nodes built from the same expression are still
            // distinct dictionary keys. The new reference from PyLong_FromVoidPtr is stolen, not
            // added to.
            return py::reinterpret_steal<py::int_>(PyLong_FromVoidPtr(self.ptr()));
        })
        .def("execute", [](py::object, py::args) -> py::object { raise_bare(PyExc_NotImplementedError); })
        .property("sub_factors",
                  [](py::object) -> py::object { raise_bare(PyExc_NotImplementedError); })
        .property("expr", [](py::object self) { return self; })
        .property("dependencies", [](py::object self) {
            // Each node lists only itself as a dependency, so the engine treats it as a leaf.
            py::list deps;
            deps.append(self);
            return deps;
        });

    PyClass unary(m, "UnaryCrossSectionalFactor", py::make_tuple(base.type()),
                  "单个子因子上的横截面因子节点。\n\n"
                  "Parameters\n----------\n"
                  "func : callable\n    核函数，第一个参数为子因子的表，返回同样形状的表\n"
                  "factor : AbstractFactor\n    子因子\n"
                  "*args, **kwargs\n    在表之后传给核函数的参数\n");
    // Kept so that the operators can build nodes through refs->unary.
    refs->unary = unary.type();
    unary
        .def("__init__",
             [](py::object self, py::object func, py::object factor, py::args args,
                py::kwargs kwargs) {
                 self.attr("_func") = func;
                 self.attr("_factor") = factor;
                 // Extra positional arguments after func and factor; execute passes them after the
                 // table.
                 self.attr("_args") = args;
                 self.attr("_kwargs") = kwargs;
                 return py::none();
             },
             py::arg("func"), py::arg("factor"))
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kUnaryNode); })
        .def("execute",
             [](py::object self, py::args tables) {
                 // Builds tables + _args as one new tuple, with the tables first; for example,
                 // INDUSTRY_NEUTRALIZE's source reaches the kernel as its second positional
                 // argument.
                 py::object args = py::reinterpret_steal<py::object>(
                     PySequence_Concat(tables.ptr(), self.attr("_args").ptr()));
                 // A null result means Python has already set an error, which is rethrown as a C++
                 // exception.
                 if (!args) throw py::error_already_set();
                 // Stored keywords are unpacked at each run: RANK's node calls rank(df,
                 // method=..., ascending=...).
                 return self.attr("_func")(*args, **self.attr("_kwargs"));
             })
        .property("sub_factors",
                  [](py::object self) {
                      py::list subs;
                      subs.append(self.attr("_factor"));
                      return subs;
                  })
        .property("shift", [](py::object self) { return ostrel::nodes::shift(self, kUnaryNode); });
    ostrel::nodes::define_layout(unary.type(), kUnaryNode);

    PyClass combined(m, "CombinedCrossSectionalFactor", py::make_tuple(base.type()),
                     "多个子因子上的横截面因子节点。\n\n"
                     "Parameters\n----------\n"
                     "func : callable\n    核函数，按子因子顺序每个子因子一张表，返回同样形状的表\n"
                     "*factors : AbstractFactor\n    子因子；回看期取其中最大者\n");
    refs->combined = combined.type();
    combined
        .def("__init__",
             [](py::object self, py::object func, py::args factors) {
                 self.attr("_func") = func;
                 self.attr("_factors") = factors;
                 py::list shifts;
                 // The look-back is the largest of the sub-factors' shifts. For example, shifts 0
                 // and 5 give 5. A node built with no sub-factors fails in max with a ValueError.
                 for (py::handle f : factors) shifts.append(f.attr("shift"));
                 self.attr("_shift") = refs->builtins.attr("max")(shifts);
                 return py::none();
             },
             py::arg("func"))
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .property("sub_factors", [](py::object self) { return self.attr("_factors"); })
        .def("execute",
             [](py::object self, py::args tables) { return self.attr("_func")(*tables); })
        .def("__repr__",
             [](py::object self) { return ostrel::nodes::printed(self, kCombinedNode); });
    ostrel::nodes::define_layout(combined.type(), kCombinedNode);
}

// ---------------------------------------------------------------- kernels

constexpr const char *kRankMethods = "first, min, max, average, dense";

std::optional<xs::RankMethod> rank_method(py::handle method) {
    // Matched with Python equality, so only strings equal to one of these names map to a native
    // method.
    static const std::pair<const char *, xs::RankMethod> methods[] = {
        {"average", xs::RankMethod::Average}, {"min", xs::RankMethod::Min},
        {"max", xs::RankMethod::Max},         {"first", xs::RankMethod::First},
        {"dense", xs::RankMethod::Dense},
    };
    for (const auto &[name, value] : methods)
        if (py::reinterpret_borrow<py::object>(method).equal(py::str(name))) return value;
    return std::nullopt;
}

py::object rank_kernel(py::object df, py::kwargs kwargs) {
    py::object method = kwargs.contains("method") ? kwargs["method"] : py::str("average");
    py::object ascending = kwargs.contains("ascending") ? kwargs["ascending"] : py::bool_(true);
    // Counts which of the two recognised keywords were given, from 0 to 2; the bools add as 0 or
    // 1.
    std::size_t own = kwargs.contains("method") + kwargs.contains("ascending");
    const std::optional<xs::RankMethod> native = rank_method(method);
    // Any keyword besides method and ascending, or a method not in the table, goes to pandas. For
    // example, method="dense" with na_option="bottom" gives len 2 against own 1.
    if (!native || py::len(kwargs) != own) {
        // Any other keyword of pandas' rank (na_option, ...): pandas itself.
        for (const char *fixed : {"axis", "pct"})
            if (kwargs.contains(fixed))
                raise(PyExc_TypeError,
                      format("rank() got multiple values for keyword argument '{}'", fixed));
        // axis=1 and pct=True are fixed here, which is why a caller's own axis or pct was rejected
        // above with the error Python gives for a repeated keyword.
        return df.attr("rank")("axis"_a = 1, "pct"_a = true, **kwargs);
    }
    // Converted while the GIL is held, since the kernel below cannot evaluate a Python object.
    const bool up = truth(ascending);
    return per_date<double>(df, [&](const auto &in, double *out) {
        xs::rank(in, out, *native, up);
    });
}

py::object scale_kernel(py::object df, py::object to) {
    const double factor = as_double(to);
    return per_date<double>(df, [&](const auto &in, double *out) { xs::scale(in, out, factor); });
}

py::object demean_kernel(py::object df) {
    return per_date<double>(df, [](const auto &in, double *out) { xs::demean(in, out); });
}

py::object zscore_kernel(py::object df) {
    return per_date<double>(df, [](const auto &in, double *out) { xs::zscore(in, out); });
}

// The number of groups: an integer (2.5 groups is a TypeError, as for
// range()) from 1 to below 2**48, past which the kernel cannot cut.  Returns
// it as an int: a numpy integer becomes the int it holds.
py::object group_count(py::handle bins) {
    using ostrel::pyx::Range;
    // count_argument accepts integers from 1 to xs::kMostBins and otherwise calls back with where
    // the value fell. For example, 2.5 gives a TypeError, and 0 or -3 reach the last branch.
    return ostrel::pyx::count_argument(bins, 1, xs::kMostBins, [&](Range where) {
        if (where == Range::not_integer)
            raise(PyExc_TypeError, format("bins should be an integer, got {!r} of type {}", bins,
                                          py::type::of(bins).attr("__name__")));
        if (where == Range::above)
            raise(PyExc_ValueError, format("bins should be less than 2**48, got {}", bins));
        raise(PyExc_ValueError, format("bins should be greater than 0, got {}", bins));
    });
}

py::object quantile_kernel(py::object df, py::object bins, py::object ascending) {
    // Already checked to lie in range, so the cast to int64 cannot overflow.
    const std::int64_t n = group_count(bins).cast<std::int64_t>();
    const bool up = truth(ascending);
    return per_date<double>(df, [&](const auto &in, double *out) { xs::quantile(in, out, n, up); });
}

py::object flag_kernel(py::object df, py::object threshold, py::object pct, bool largest) {
    const bool percent = truth(pct);
    double limit = as_double(threshold);
    // With pct the threshold becomes a fraction, so 50 becomes 0.5; without pct, 50 stays a count
    // of 50 instruments.
    if (percent) limit /= 100.0;
    // Integer output: the kernel writes flags rather than doubles.
    return per_date<std::int64_t>(df, [&](const auto &in, std::int64_t *out) {
        xs::top(in, out, limit, percent, largest);
    });
}

// Industry groups of the table's instruments, as of its last date, matched to
// the columns by instrument code: a missing, extra or reordered row of the
// classification cannot put a stock into another stock's industry, and a stock
// without an industry name belongs to no group.
std::pair<py::array, std::int64_t> industry_groups(py::handle df, py::handle source) {
    // Uses the label of the last row, so an empty table raises IndexError here.
    py::object date = df.attr("index")[py::int_(-1)];
    py::object columns = df.attr("columns");
    py::object velmio = py::module_::import("velmio");
    py::object table = velmio.attr("get_instrument_industry")(columns.attr("tolist")(),
                                                               "source"_a = source, "date"_a = date);
    // Reindexing by the table's own columns lines up one name per column, in column order;
    // instruments the lookup lacks get a missing name.
    py::object names = table[py::str("first_industry_name")].attr("reindex")(columns);
    py::tuple factorized = refs->pd.attr("factorize")(names);  // no name: -1
    py::array codes = refs->np.attr("asarray")(factorized[0], "dtype"_a = "int64");
    // The group count is the number of distinct names; code -1 marks a column without one.
    return {codes, static_cast<std::int64_t>(py::len(factorized[1]))};
}

template <typename GroupKernel>
py::object by_industry(py::object df, py::object source, GroupKernel kernel) {
    // `codes` lives in this frame for the whole per_date call, so `group` stays valid inside the
    // GIL-free kernel.
    auto [codes, ngroups] = industry_groups(df, source);
    const std::int64_t *group = static_cast<const std::int64_t *>(codes.data());
    return per_date<double>(df, [&](const auto &in, double *out) {
        kernel(in, group, ngroups, out);
    });
}

py::object regression_kernel(py::object Y, py::args X, py::object add_const) {
    const bool constant = truth(add_const);
    // Holds every input array alive while the views below point into them without the GIL.
    std::vector<py::array> keep{frame_values(Y)};
    for (py::handle x : X) keep.push_back(frame_values(x));
    const auto y = ostrel::buf::mat<double>(keep[0]);
    std::vector<ostrel::buf::Mat<double>> xs_views;
    for (std::size_t j = 1; j < keep.size(); ++j) {
        xs_views.push_back(ostrel::buf::mat<double>(keep[j]));
        // Each X must match Y's shape exactly. The message counts X tables from 1, since index 0
        // is Y.
        if (xs_views.back().rows != y.rows || xs_views.back().cols != y.cols)
            raise(PyExc_ValueError,
                  format("regression: X table {} has shape {}, Y has {}", j,
                         keep[j].attr("shape"), keep[0].attr("shape")));
    }
    auto out = ostrel::buf::empty_columns<double>(y.rows, y.cols);
    double *data = out.mutable_data();
    ostrel::buf::without_gil([&] { xs::regression_residual(y, xs_views, constant, data); });
    return frame_like(Y, out);
}

// ---------------------------------------------------------------- operators

// The operators take factor expressions: anything else would only fail deep
// inside a run, in terms of the engine's internals.
void check_factor(const char *op, const char *argument, py::handle value) {
    // An isinstance test, so cross-sectional nodes and any other AbstractFactor subclass pass as
    // sub-factors.
    if (!py::isinstance(value, refs->abstract)) {
        raise(PyExc_TypeError, std::string(op) + ": " + argument +
                                   " should be a factor expression, got " +
                                   ostrel::pyx::describe(value));
    }
}

py::object RANK(py::object factor, py::object method, py::object ascending) {
    check_factor("RANK", "factor", factor);
    // Checked when the node is built, because the kernel would otherwise hand an unknown method to
    // pandas only at run time.
    if (!rank_method(method))
        raise(PyExc_ValueError, format("invalid method value({}), valid: {}", method, kRankMethods));
    // Only a real Python bool passes; 1 or numpy.bool_ are rejected.
    if (!py::isinstance<py::bool_>(ascending))
        raise(PyExc_ValueError, format("invalid ascending value({}), should be True/False", ascending));
    return refs->unary(refs->rank, factor, "method"_a = method, "ascending"_a = ascending);
}

py::object SCALE(py::object factor, py::object to) {
    check_factor("SCALE", "factor", factor);
    // The comparison returns -1 when `to` cannot be compared with 0, for example a string. That
    // case is turned into a TypeError, while 0 or -2 give the ValueError below.
    const int not_positive = PyObject_RichCompareBool(to.ptr(), py::int_(0).ptr(), Py_LE);
    if (not_positive < 0) {
        ostrel::pyx::reraise_as(PyExc_TypeError, [&] {
            return "SCALE: to should be a number greater than 0, got " + ostrel::pyx::describe(to);
        });
    }
    if (not_positive) raise(PyExc_ValueError, "scale target should be greater than 0");
    return refs->unary(refs->scale, factor, "to"_a = to);
}

py::object QUANTILE(py::object factor, py::object bins, py::object ascending) {
    check_factor("QUANTILE", "factor", factor);
    // The node stores bins as already validated by group_count, so a bad count fails at build time
    // and a numpy integer is kept as int.
    return refs->unary(refs->quantile, factor, "bins"_a = group_count(bins),
                       "ascending"_a = ascending);
}

// A threshold the kernel can scale and compare with ranks: a real number.
// Returns the threshold the node keeps: a numpy integer becomes the int it
// holds, any other number is kept as given.
py::object checked_threshold(const char *op, py::handle threshold) {
    // -1.0 with no error set is a genuine value; only a set error means the threshold is not a
    // number, as with "50".
    if (PyFloat_AsDouble(threshold.ptr()) == -1.0 && PyErr_Occurred()) {
        ostrel::pyx::reraise_as(PyExc_TypeError, [&] {
            return std::string(op) + ": threshold should be a number, got " +
                   ostrel::pyx::describe(threshold);
        });
    }
    // `integer` yields nothing for a non-integer, so 12.5 is kept as given while numpy.int64(10)
    // becomes 10.
    py::object count = ostrel::pyx::integer(threshold);
    return count ? count : py::reinterpret_borrow<py::object>(threshold);
}

// Compared with Python equality in known_source.
const char *const kSources[] = {"sws", "citics", "citics_2019", "jy"};

bool known_source(py::handle source) {
    for (const char *s : kSources)
        if (py::reinterpret_borrow<py::object>(source).equal(py::str(s))) return true;
    return false;
}

void require_known_source(const char *op, py::handle source) {
    // The message is built only when the source is rejected.
    ostrel::pyx::require_with(known_source(source), [&] {
        return std::string(op) + ": source should be one of sws, citics, citics_2019, jy, got " +
               ostrel::pyx::describe(source);
    });
}

py::object INDUSTRY_NEUTRALIZE(py::object factor, py::object source) {
    // Printed on every call, whatever the source: users' logs look for it.
    refs->builtins.attr("print")(">>> industry nuetralize with source = citics 2019");
    check_factor("INDUSTRY_NEUTRALIZE", "factor", factor);
    require_known_source("INDUSTRY_NEUTRALIZE", source);
    // source is passed positionally, so it lands in _args and follows the table in execute.
    return refs->unary(refs->industry_neutralize, factor, source);
}

py::object CS_FILLNA(py::object factor, py::object source) {
    check_factor("CS_FILLNA", "factor", factor);
    require_known_source("CS_FILLNA", source);
    return refs->unary(refs->fillna, factor, source);
}

py::object CS_REGRESSION_RESIDUAL(py::object Y, py::args X, py::object add_const) {
    check_factor("CS_REGRESSION_RESIDUAL", "Y", Y);
    for (py::handle x : X) check_factor("CS_REGRESSION_RESIDUAL", "X", x);
    // The type checks run first, so a non-factor X raises TypeError before an empty X is reported.
    if (py::len(X) == 0) raise(PyExc_ValueError, "CS_REGRESSION: at least one X required");
    // add_const is bound into the kernel, because the combined node's execute passes tables only;
    // the bound partial is also what its repr prints.
    py::object func = py::module_::import("functools")
                          .attr("partial")(refs->regression, "add_const"_a = add_const);
    py::list args;
    args.append(func);
    args.append(Y);
    for (py::handle x : X) args.append(x);
    // Y goes first, so at run time Y's table is the regression's first positional argument.
    return refs->combined(*args);
}

}  // namespace

OSTREL_MODULE(cross_sectional, m) {
    // Created before define_nodes and the kernel definitions, since both store objects into it.
    refs = new Refs();
    refs->np = py::module_::import("numpy");
    refs->pd = py::module_::import("pandas");
    refs->builtins = py::module_::import("builtins");
    m.attr("np") = refs->np;
    m.attr("pd") = refs->pd;
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("partial") = py::module_::import("functools").attr("partial");
    py::object abstract = py::module_::import("ostrel.interface").attr("AbstractFactor");
    m.attr("AbstractFactor") = abstract;
    refs->abstract = abstract;

    // Must run before any operator is called, because the operators build nodes through
    // refs->unary and refs->combined.
    define_nodes(m, abstract);

    // Kernels: public functions of the module, not in __all__.
    refs->rank = def_function(m, "rank", &rank_kernel, py::arg("df"), py::doc(docs::rank));
    refs->scale = def_function(m, "scale", &scale_kernel, py::arg("df"), py::arg("to") = 1,
                               py::doc(docs::scale));
    refs->demean = def_function(m, "demean", &demean_kernel, py::arg("df"), py::doc(docs::demean));
    refs->zscore = def_function(m, "zscore", &zscore_kernel, py::arg("df"), py::doc(docs::zscore));
    refs->quantile = def_function(m, "quantile", &quantile_kernel, py::arg("df"),
                                  py::arg("bins") = 5, py::arg("ascending") = true,
                                  py::doc(docs::quantile));
    refs->top = def_function(
        m, "top",
        [](py::object df, py::object threshold, py::object pct) {
            // top and bottom share flag_kernel and differ only in `largest`.
            return flag_kernel(df, threshold, pct, true);
        },
        py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false, py::doc(docs::top));
    refs->bottom = def_function(
        m, "bottom",
        [](py::object df, py::object threshold, py::object pct) {
            return flag_kernel(df, threshold, pct, false);
        },
        py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false, py::doc(docs::bottom));
    // The kernels whose every row depends on the same row of their input
    // alone: the engine may leave out rows whose answer it would drop.
    m.attr("_PER_DATE_KERNELS") = py::make_tuple(refs->rank, refs->scale, refs->demean,
                                                 refs->zscore, refs->quantile, refs->top,
                                                 refs->bottom);
    refs->industry_neutralize = def_function(
        m, "industry_neutralize",
        [](py::object df, py::object source) { return by_industry(df, source, xs::group_demean); },
        py::arg("df"), py::arg("source") = "citics_2019", py::doc(docs::industry_neutralize));
    refs->fillna = def_function(
        m, "fillna",
        [](py::object df, py::object source) { return by_industry(df, source, xs::group_fill); },
        py::arg("df"), py::arg("source") = "citics_2019", py::doc(docs::fillna));
    // add_const defaults to True here too, but CS_REGRESSION_RESIDUAL always binds its own value.
    refs->regression = def_function(m, "regression", &regression_kernel, py::arg("Y"),
                                    py::arg("add_const") = true,
                                    py::doc(docs::regression));

    // Operators: they only build nodes.
    def_function(m, "RANK", &RANK, py::arg("factor"), py::arg("method") = "average",
                 py::arg("ascending") = true, py::doc(docs::RANK));
    def_function(m, "SCALE", &SCALE, py::arg("factor"), py::arg("to") = 1, py::doc(docs::SCALE));
    def_function(
        m, "DEMEAN",
        [](py::object factor) {
            check_factor("DEMEAN", "factor", factor);
            return refs->unary(refs->demean, factor);
        },
        py::arg("factor"), py::doc(docs::DEMEAN));
    def_function(
        m, "CS_ZSCORE",
        [](py::object factor) {
            check_factor("CS_ZSCORE", "factor", factor);
            return refs->unary(refs->zscore, factor);
        },
        py::arg("factor"), py::doc(docs::CS_ZSCORE));
    def_function(m, "QUANTILE", &QUANTILE, py::arg("factor"), py::arg("bins") = 5,
                 py::arg("ascending") = true, py::doc(docs::QUANTILE));
    def_function(
        m, "TOP",
        [](py::object factor, py::object threshold, py::object pct) {
            check_factor("TOP", "factor", factor);
            return refs->unary(refs->top, factor,
                               "threshold"_a = checked_threshold("TOP", threshold), "pct"_a = pct);
        },
        py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false, py::doc(docs::TOP));
    def_function(
        m, "BOTTOM",
        [](py::object factor, py::object threshold, py::object pct) {
            check_factor("BOTTOM", "factor", factor);
            return refs->unary(refs->bottom, factor,
                               "threshold"_a = checked_threshold("BOTTOM", threshold), "pct"_a = pct);
        },
        py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        py::doc(docs::BOTTOM));
    def_function(m, "INDUSTRY_NEUTRALIZE", &INDUSTRY_NEUTRALIZE, py::arg("factor"),
                 py::arg("source") = "citics_2019", py::doc(docs::INDUSTRY_NEUTRALIZE));
    def_function(m, "CS_REGRESSION_RESIDUAL", &CS_REGRESSION_RESIDUAL, py::arg("Y"),
                 py::arg("add_const") = true,
                 py::doc(docs::CS_REGRESSION_RESIDUAL));
    def_function(m, "CS_FILLNA", &CS_FILLNA, py::arg("factor"), py::arg("source") = "citics_2019",
                 py::doc(docs::CS_FILLNA));

    // Exports only the ten operators; the lower-case kernels stay reachable as module attributes.
    m.attr("__all__") = py::list(py::make_tuple("RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP",
                                       "BOTTOM", "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL",
                                       "CS_FILLNA"));
}
