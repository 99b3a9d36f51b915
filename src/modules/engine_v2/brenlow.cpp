// ostrel.engine_v2.brenlow: which leaves are prices, how a run's prices are
// requested, and the execution context of one run.
#include "core/engine/context.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"

namespace py = pybind11;
using ostrel::pyx::PyClass;

namespace {

// Builds a Python set with one leaf per name, each made by calling the given factor class with
// that name; the sets below are built this way.
py::set leaf_set(const py::object &factor, std::initializer_list<const char *> names) {
    py::set s;
    for (const char *n : names) s.add(factor(n));
    return s;
}

}  // namespace

// Each object looked up here is stored twice: in the N table, where the engine functions
// registered below can reach it after this function returns, and as a module attribute, so Python
// code sees the same object.
OSTREL_MODULE(brenlow, m) {
    auto &N = ostrel::engine::context_names();
    // ThreadPool is kept in a local as well as exported, because the class body below calls it to
    // create the shared pool.
    py::module_ pool_module = py::module_::import("multiprocessing.pool");
    py::object thread_pool = pool_module.attr("ThreadPool");
    m.attr("ThreadPool") = thread_pool;
    N.async_result = pool_module.attr("AsyncResult");
    m.attr("AsyncResult") = N.async_result;
    N.pd = py::module_::import("pandas");
    m.attr("pd") = N.pd;
    N.np = py::module_::import("numpy");
    m.attr("np") = N.np;
    N.velmio = py::module_::import("velmio");
    m.attr("velmio") = N.velmio;
    // Factor is only needed while this function runs, to build the leaf sets, so it goes on the
    // module and not into N.
    py::object factor = py::module_::import("ostrel.leaf").attr("Factor");
    m.attr("Factor") = factor;
    N.user_leaf = py::module_::import("ostrel.interface").attr("UserDefinedLeafFactor");
    m.attr("UserDefinedLeafFactor") = N.user_leaf;
    N.fixed = py::module_::import("ostrel.fix").attr("FixedFactor");
    m.attr("FixedFactor") = N.fixed;
    N.unavailable = py::module_::import("ostrel.exception").attr("OstrelDataUnavailable");
    m.attr("OstrelDataUnavailable") = N.unavailable;
    N.invalid_user_factor = py::module_::import("ostrel.exception").attr("InvalidUserFactor");
    N.data_frame = N.pd.attr("DataFrame");
    // The columnar read of our own velmio, used while velmio's get_price is
    // its own (another velmio, or a replaced get_price, is read publicly).
    py::object api = ostrel::engine::velmio_internals();
    // With no velmio internals, both this slot and the trading-index slot hold None. Otherwise a
    // missing _read_prices or _trading_index attribute raises here and the import fails.
    N.read_prices = api.is_none() ? py::object(py::none()) : py::object(api.attr("_read_prices"));
    N.own_calls = ostrel::engine::own_calls(api, {"get_price"});
    N.trading_index = api.is_none() ? py::object(py::none()) : py::object(api.attr("_trading_index"));
    N.own_dates = ostrel::engine::own_calls(api, {"get_trading_dates"});
    // Unlike the two slots above, getattr with a default makes a missing _bind yield None as well,
    // not an error.
    N.bind_to_run = api.is_none() ? py::object(py::none()) : py::getattr(api, "_bind", py::none());
    N.builtins = py::module_::import("builtins");
    // A fresh bare object() that is equal only to itself by identity, so an `is` test against it
    // cannot match any real value.
    N.interrupted = N.builtins.attr("object")();
    // Wraps the C++ task runner as a named Python callable, so it can be passed wherever a Python
    // callable is expected.
    N.run_task = py::cpp_function(&ostrel::engine::run_pool_task, py::name("run_pool_task"));

    N.volume = factor("volume");
    m.attr("VOLUME_FACTOR") = N.volume;
    // The adjusted set includes volume, which is also kept on its own as VOLUME_FACTOR. In the
    // same way, the unadjusted set includes volume_unadjusted.
    N.adjusted = leaf_set(factor, {"open", "close", "high", "low", "volume"});
    m.attr("ADJUSTED_PRICING_FACTORS") = N.adjusted;
    N.turnover = leaf_set(factor, {"total_turnover", "num_trades"});
    m.attr("TURNOVER_NUM_TRADES") = N.turnover;
    N.volume_unadjusted = factor("volume_unadjusted");
    m.attr("VOLUME_UNADJUSTED_FACTOR") = N.volume_unadjusted;
    N.unadjusted = leaf_set(factor, {"open_unadjusted", "close_unadjusted", "high_unadjusted",
                                     "low_unadjusted", "volume_unadjusted"});
    m.attr("UNADJUSTED_PRICING_FACTORS") = N.unadjusted;
    // Each union returns a new set, so PRICING_FACTORS is a separate set with the twelve leaves of
    // all three groups (5 + 5 + 2). The three source sets are left as they are.
    N.pricing = N.adjusted.attr("union")(N.unadjusted).attr("union")(N.turnover);
    m.attr("PRICING_FACTORS") = N.pricing;

    ostrel::pyx::def_function(m, "_allocate_price_call", &ostrel::engine::allocate_price_call,
                              py::arg("factors"));

    // The unadjusted request asks for the plain field names with no adjustment.
    py::dict mapping;
    // Builds, for example, "close_unadjusted" -> "close". The request for unadjusted leaves is
    // made under the plain field name.
    for (const char *f : {"open", "close", "high", "low", "volume"}) {
        mapping[py::str(std::string(f) + "_unadjusted")] = py::str(f);
    }
    // The turnover fields have no _unadjusted form, so each name maps to itself.
    mapping["total_turnover"] = "total_turnover";
    mapping["num_trades"] = "num_trades";
    N.unadjusted_mapping = mapping;
    m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;

    // The registered function object is also kept in N, so the engine calls the same callable that
    // Python sees. When universe is omitted, it is None.
    N.fetch = ostrel::pyx::def_function(m, "_ensure_data_frame_get_factor",
                                        &ostrel::engine::fetch_stored_field,
                                        py::arg("order_book_ids"), py::arg("factor"),
                                        py::arg("start_date"), py::arg("end_date"),
                                        py::arg("universe") = py::none());

    // The empty tuple gives ThreadingBrenlow no bases of its own.
    PyClass cls(m, "ThreadingBrenlow", py::tuple(),
                "The execution context of one engine run: loads every leaf once and answers "
                "per-instrument values on traded days.");
    // One pool for the whole process: stored fields and user-defined leaves of
    // every run load on these four workers.
    cls.attr("pool", thread_pool(4))
        .def("__init__",
             [](py::object self, py::object leaves, py::object order_book_ids, py::object start_date,
                py::object end_date, py::object universe) {
                 // All setup happens in context_init. The lambda exists only to give Python the
                 // keyword signature with universe defaulting to None.
                 ostrel::engine::context_init(self, leaves, order_book_ids, start_date, end_date,
                                              universe);
                 // Python requires __init__ to return None.
                 return py::none();
             },
             py::arg("leaves"), py::arg("order_book_ids"), py::arg("start_date"),
             py::arg("end_date"), py::arg("universe") = py::none())
        .property("ndays", &ostrel::engine::context_ndays)
        .def("update", &ostrel::engine::context_update, py::arg("factor"), py::arg("value"))
        .def("get_mask_for", &ostrel::engine::context_mask_for, py::arg("order_book_id"))
        .def("get_factor_value", &ostrel::engine::context_value, py::arg("factor"),
             py::arg("order_book_id"));
    // Read from the type once the def chain has run, so the attribute exists. Fetched from the
    // class, not an instance, it is the plain function that takes the context explicitly.
    N.mask_for = cls.type().attr("get_mask_for");
}
