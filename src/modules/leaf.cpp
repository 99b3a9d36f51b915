// ostrel.leaf: the stored-field leaf, its one-leaf-per-name registry and the
// field catalogue.
#include "core/catalogue.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"

namespace py = pybind11;
using ostrel::pyx::PyClass;

namespace {

// Docstring attached to the module-level Factor function when it is registered below.
constexpr const char *kFactorDoc = R"(基础叶子节点因子。

Parameters
----------
name : str
    字段名称，可以是以下几类之一：

    - 价格字段，默认为后复权价格，字段名后加 ``_unadjusted`` 表示不复权：
      open, close, high, low, volume, total_turnover；
    - 财务字段，如 num_trades, pb_ratio, pe_ratio, market_cap 等；
    - 私有字段，写作 ``private.`` 加字段名。

Notes
-----
财务字段的名称可以通过 ``velmio.get_all_factor_names()`` 查询。
同一字段名在进程内始终返回同一个因子对象。
)";

// Shared between the Factor function and the _Factor methods: the class that builds new leaves and
// the dict that maps each field name to its one leaf.
struct Refs {
    py::object factor_class;  // _Factor
    py::dict registry;        // _factors
};
Refs *refs = nullptr;

// Looks the name up in the registry and builds a leaf only on a miss, so repeated calls such as
// Factor("close") return the very same object, and the catalogue attributes share it too.
py::object factor(py::object name) {
    // Only a missing key registers a new leaf; an unhashable name fails the
    // lookup with its own TypeError and registers nothing.
    PyObject *found = PyDict_GetItemWithError(refs->registry.ptr(), name.ptr());
    // The dict returns a borrowed reference, so it must be borrowed, not stolen, to stay alive
    // after return.
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    // A null result with no error set means the key is simply absent.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object leaf = refs->factor_class(name);
    refs->registry[name] = leaf;
    return leaf;
}

void define_stored_leaf(py::module_ &m, py::object leaf_base) {
    PyClass cls(m, "_Factor", py::make_tuple(leaf_base));
    refs->factor_class = cls.type();
    cls.def("__init__",
            [](py::object self, py::object name) {
                self.attr("name") = name;
                return py::none();
            },
            py::arg("name"))
        .def("__hash__", [](py::object self) { return py::int_(py::hash(self.attr("name"))); })
        .def("__repr__",
             [](py::object self) { return py::str("Factor({!r})").format(self.attr("name")); })
        .def("get_series",
             [](py::object self, py::object data_source, py::object order_book_id,
                py::object end_date, py::object length) {
                 // Delegates to the data source, asking for this leaf's field by name.
                 return data_source.attr("get_factor")(order_book_id, self.attr("name"), end_date,
                                                       length);
             },
             py::arg("data_source"), py::arg("order_book_id"), py::arg("end_date"),
             py::arg("length"))
        .def("__eq__", [](py::object self, py::object other) -> py::object {
            // False, never NotImplemented: Python must not go on to ask `other`.
            if (!py::isinstance(other, refs->factor_class)) return py::bool_(false);
            return other.attr("name").attr("__eq__")(self.attr("name"));
        });
}

// Builds a plain class via type(name, (), ns) whose attributes are the registered leaves for each
// listed field.
template <size_t N>
void define_catalogue(py::module_ &m, const char *name, const char *const (&fields)[N]) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    for (const char *field : fields) ns[field] = factor(py::str(field));
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        py::str(name), py::tuple(), ns);
    m.add_object(name, cls);
}

}  // namespace

OSTREL_MODULE(leaf, m) {
    // Must come first: define_stored_leaf writes factor_class, and the catalogues call factor,
    // which needs both the class and the registry.
    refs = new Refs();
    py::object leaf_base = py::module_::import("ostrel.interface").attr("LeafFactor");
    m.attr("LeafFactor") = leaf_base;
    define_stored_leaf(m, leaf_base);
    // The same dict object as the registry, so leaves registered later also appear here.
    m.attr("_factors") = refs->registry;
    ostrel::pyx::def_function(m, "Factor", &factor, py::arg("name"), py::pos_only(),
                              py::doc(kFactorDoc));
    define_catalogue(m, "Pricing", ostrel::catalogue::kPricing);
    define_catalogue(m, "Fundamentals", ostrel::catalogue::kFundamentals);
    py::list all;
    for (const char *name : {"Pricing", "Fundamentals", "Factor"}) all.append(name);
    m.attr("__all__") = all;
}
