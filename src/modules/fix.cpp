// ostrel.fix: the node that pins a factor to one instrument.  The engine
// computes the inner factor before any instrument is evaluated and hands every
// instrument the pinned instrument's values.
#include "core/nodes.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"

namespace py = pybind11;
using ostrel::pyx::PyClass;

namespace {

constexpr const char *kFixedFactorDoc = R"(锁定因子值类

将因子锁定在某一只股票上：对任意股票计算该因子时，得到的都是被锁定股票的因子值。

Parameters
----------
factor : AbstractFactor
    被锁定的因子
order_book_id : str
    股票代码

Examples
--------
>>> f = FIX(Factor('close'), '000001.XSHE')
>>> f
FIX(Factor('close'), 000001.XSHE)
>>> execute_factor(f, ['000001.XSHE', '600000.XSHG'], '2020-01-02', '2020-01-10')
每一列都是 000001.XSHE 的收盘价
)";

constexpr const char *kFixDoc = R"(创建一个锁定股票的因子对象

Parameters
----------
factor : AbstractFactor
    因子
order_book_id : str
    锁定的股票代码

Returns
-------
FixedFactor
)";

// Borrowed: the module keeps the classes alive for the life of the process.
py::handle fixed_class, abstract_class;

// The node stands for itself in trees and dependencies; its look-back and
// printed form are its inner factor's.
const ostrel::nodes::Layout kFixed{
    nullptr,
    [](py::handle n, py::object &, py::object &factor, py::object &, py::object &) {
        factor = n.attr("factor");
        return false;
    },
    [](py::handle n, std::vector<ostrel::nodes::Part> &parts) {
        parts.push_back(ostrel::nodes::text("FIX("));
        parts.push_back(ostrel::nodes::operand(n.attr("factor")));
        parts.push_back(ostrel::nodes::text(py::str(", {})").format(n.attr("order_book_id"))));
    },
};

py::object fix(py::object factor, py::object order_book_id) {
    if (py::isinstance(factor, fixed_class)) {
        throw py::value_error(py::str("FIX: factor {} is already fixed").format(py::str(factor)));
    }
    // Anything else would fail only when a run computes the node.
    if (!py::isinstance(factor, abstract_class)) {
        ostrel::pyx::raise(PyExc_TypeError, "FIX: factor should be a factor expression, got " +
                                                ostrel::pyx::describe(factor));
    }
    if (!PyUnicode_Check(order_book_id.ptr())) {
        ostrel::pyx::raise(PyExc_TypeError,
                           "FIX: order_book_id should be an instrument code such as "
                           "'000001.XSHE', got " +
                               ostrel::pyx::describe(order_book_id));
    }
    return fixed_class(factor, order_book_id);
}

}  // namespace

OSTREL_MODULE(fix, m) {
    py::object abstract = py::module_::import("ostrel.interface").attr("AbstractFactor");
    m.attr("AbstractFactor") = abstract;

    PyClass cls(m, "FixedFactor", py::make_tuple(abstract), kFixedFactorDoc);
    fixed_class = cls.type();
    abstract_class = abstract;
    cls.def("__hash__",
            [](py::object self) { return py::int_(reinterpret_cast<uintptr_t>(self.ptr())); })
        .def("__init__",
             [](py::object self, py::object factor, py::object order_book_id) {
                 self.attr("factor") = factor;
                 self.attr("order_book_id") = order_book_id;
                 return py::none();
             },
             py::arg("factor"), py::arg("order_book_id"))
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kFixed); })
        .property("shift", [](py::object self) { return ostrel::nodes::shift(self, kFixed); })
        .property("expr", [](py::object self) { return self; })
        .property("dependencies", [](py::object self) {
            py::list deps;
            deps.append(self);
            return deps;
        });

    ostrel::nodes::define_layout(cls.type(), kFixed);

    ostrel::pyx::def_function(m, "FIX", &fix, py::arg("factor"), py::arg("order_book_id"),
                              py::doc(kFixDoc));

    py::list all;
    all.append("FIX");
    m.attr("__all__") = all;
}
