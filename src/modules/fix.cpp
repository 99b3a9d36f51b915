// ostrel.fix: the node that pins a factor to one instrument.  The engine
// computes the inner factor before any instrument is evaluated and hands every
// instrument the pinned instrument's values.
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

// Borrowed: the module keeps the class alive for the life of the process.
py::handle fixed_class;

}  // namespace

OSTREL_MODULE(fix, m) {
    py::object abstract = py::module_::import("ostrel.interface").attr("AbstractFactor");
    m.attr("AbstractFactor") = abstract;

    PyClass cls(m, "FixedFactor", py::make_tuple(abstract), kFixedFactorDoc);
    fixed_class = cls.type();
    cls.def("__hash__",
            [](py::object self) { return py::int_(reinterpret_cast<uintptr_t>(self.ptr())); })
        .def("__init__",
             [](py::object self, py::object factor, py::object order_book_id) {
                 self.attr("factor") = factor;
                 self.attr("order_book_id") = order_book_id;
                 return py::none();
             },
             py::arg("factor"), py::arg("order_book_id"))
        .def("__repr__",
             [](py::object self) {
                 return py::str("FIX({!r}, {})").format(self.attr("factor"),
                                                       self.attr("order_book_id"));
             })
        .property("shift", [](py::object self) { return self.attr("factor").attr("shift"); })
        .property("expr", [](py::object self) { return self; })
        .property("dependencies", [](py::object self) {
            py::list deps;
            deps.append(self);
            return deps;
        });

    ostrel::pyx::def_function(
        m, "FIX",
        [](py::object factor, py::object order_book_id) {
            if (py::isinstance(factor, fixed_class)) {
                throw py::value_error(
                    py::str("FIX: factor {} is already fixed").format(py::str(factor)));
            }
            return fixed_class(factor, order_book_id);
        },
        py::arg("factor"), py::arg("order_book_id"), py::doc(kFixDoc));

    py::list all;
    all.append("FIX");
    m.attr("__all__") = all;
}
