// ostrel.engine_v2.dromwell: the engine entry, the end-date capping and the
// evaluator.
#include "core/engine/context.hpp"
#include "core/engine/evaluator.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"

namespace py = pybind11;
namespace engine = ostrel::engine;

namespace {

// The help text of execute_factor, attached when it is registered below. It documents the accepted
// argument forms, the defaults and each exception raised.
constexpr const char *kExecuteFactorDoc = R"(计算因子

Parameters
----------
factor : AbstractFactor
    要计算的因子表达式
order_book_ids : list of str
    股票代码列表，决定结果的列及其顺序；也可为 tuple、numpy 数组或 pandas
    的 Series、Index，结果与同样顺序的列表相同
start_date, end_date : date-like
    起止日期（含两端），可为字符串、YYYYMMDD 整数、date、datetime 或 Timestamp
universe : None, "all" or str, optional
    股票池：None 表示不使用股票池；"all" 表示所有上市股票；其他值为指数代码，
    以其成分股为股票池。股票池只作用于截面算子的输入。
brenlow_class : class, optional
    执行上下文类，默认为 ThreadingBrenlow

Returns
-------
pandas.DataFrame
    以交易日为索引、股票代码为列的因子值表，缺失值为 NaN

Raises
------
TypeError
    factor 不是因子表达式，order_book_ids 不是股票代码（字符串）的列表，
    或 brenlow_class 不是类
ValueError
    order_book_ids 为空；日期无法识别（如 2024、20240102.0、超过 64 个字符的文本、
    带时区的时间）；start_date 晚于 end_date；因子回看的交易日数超出计数范围
OstrelDataUnavailable
    日期范围内没有交易日，或所有股票在范围内都没有行情
)";

}  // namespace

OSTREL_MODULE(dromwell, m) {
    // engine_names is a separate table from brenlow's context_names, though several of the same
    // objects (pandas, numpy, velmio, FixedFactor, OstrelDataUnavailable) are stored in both.
    auto &N = engine::engine_names();
    N.np = py::module_::import("numpy");
    m.attr("np") = N.np;
    N.pd = py::module_::import("pandas");
    m.attr("pd") = N.pd;
    py::module_ numbers = py::module_::import("numbers");
    m.attr("numbers") = numbers;
    // numbers.Real is kept so plain numeric operands can be recognised by an isinstance test.
    N.real = numbers.attr("Real");
    N.warnings = py::module_::import("warnings");
    m.attr("warnings") = N.warnings;
    N.velmio = py::module_::import("velmio");
    m.attr("velmio") = N.velmio;

    N.abstract = py::module_::import("ostrel.interface").attr("AbstractFactor");
    N.leaf = py::module_::import("ostrel.interface").attr("LeafFactor");
    m.attr("LeafFactor") = N.leaf;
    py::module_ cross_sectional = py::module_::import("ostrel.cross_sectional");
    N.cross_sectional = cross_sectional.attr("CrossSectionalFactor");
    N.unary_cross_sectional = cross_sectional.attr("UnaryCrossSectionalFactor");
    // _PER_DATE_KERNELS is taken from ostrel.cross_sectional as it stands when this module loads.
    N.per_date_kernels = cross_sectional.attr("_PER_DATE_KERNELS");
    m.attr("CrossSectionalFactor") = N.cross_sectional;
    N.fixed = py::module_::import("ostrel.fix").attr("FixedFactor");
    m.attr("FixedFactor") = N.fixed;
    N.stored_leaf = py::module_::import("ostrel.leaf").attr("_Factor");
    m.attr("_Factor") = N.stored_leaf;
    py::module_ utils = py::module_::import("ostrel.utils");
    N.get_leaves = utils.attr("get_leaves");
    N.use_corvi = utils.attr("use_corvi");
    N.is_cross_sectional = utils.attr("is_cross_sectional");
    m.attr("get_leaves") = N.get_leaves;
    m.attr("use_corvi") = N.use_corvi;
    m.attr("is_cross_sectional") = N.is_cross_sectional;
    py::module_ func = py::module_::import("ostrel.func");
    N.fill_forward = func.attr("fillna_forward");
    N.fill_mean = func.attr("fillna_mean");

    // Importing brenlow runs its module body first. That is what makes PRICING_FACTORS,
    // ThreadingBrenlow, _allocate_price_call and VOLUME_FACTOR available to read here.
    py::module_ brenlow = py::module_::import("ostrel.engine_v2.brenlow");
    N.pricing = brenlow.attr("PRICING_FACTORS");
    N.context_class = brenlow.attr("ThreadingBrenlow");
    m.attr("PRICING_FACTORS") = N.pricing;
    m.attr("ThreadingBrenlow") = N.context_class;
    N.unavailable = py::module_::import("ostrel.exception").attr("OstrelDataUnavailable");
    py::object api = engine::velmio_internals();
    // When velmio internals are unavailable this slot is None. Otherwise a missing _bars_published
    // attribute makes the import fail.
    N.bars_published =
        api.is_none() ? py::object(py::none()) : py::object(api.attr("_bars_published"));
    // Both all_instruments and get_price are passed here, while own_price_calls below checks
    // get_price alone.
    N.own_probe_calls = engine::own_calls(api, {"all_instruments", "get_price"});
    // getattr with a default gives None both when api itself is None and when it lacks
    // _traded_days.
    N.traded_days = py::getattr(api, "_traded_days", py::none());
    N.own_price_calls = engine::own_calls(api, {"get_price"});
    N.allocate_price_call = brenlow.attr("_allocate_price_call");
    N.volume_leaf = brenlow.attr("VOLUME_FACTOR");
    N.run_marks = ostrel::pyx::velmio_run_marks();

    using ostrel::pyx::def_function;
    // py::pos_only makes end_date positional only: ensure_end_date(end_date=...) is rejected.
    def_function(m, "ensure_end_date", &engine::ensure_end_date, py::arg("end_date"),
                 py::pos_only());
    // brenlow_class defaults to None here. The help text names ThreadingBrenlow as the default
    // class.
    def_function(m, "execute_factor", &engine::execute_factor, py::arg("factor"),
                 py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
                 py::arg("universe") = py::none(), py::arg("brenlow_class") = py::none(),
                 py::doc(kExecuteFactorDoc));
    // The underscore-named executors take an already built context (brenlow) rather than dates.
    // The three that take order_book_ids handle a list of instruments at once, while _exec_expr
    // takes one order_book_id.
    def_function(m, "_exec_factor", &engine::exec_factor, py::arg("factor"),
                 py::arg("order_book_ids"), py::arg("brenlow"));
    def_function(
        m, "_exec_expr",
        [](py::object expr, py::object order_book_id, py::object brenlow) {
            // The lambda fixes the signature Python sees to exactly three object arguments.
            return engine::exec_expr(expr, order_book_id, brenlow);
        },
        py::arg("expr"), py::arg("order_book_id"), py::arg("brenlow"));
    // Like _exec_factor, these take the whole list of instruments with one context.
    def_function(m, "_exec_cross_sectional", &engine::exec_cross_sectional, py::arg("factor"),
                 py::arg("order_book_ids"), py::arg("brenlow"));
    def_function(m, "_exec_fixed", &engine::exec_fixed, py::arg("factor"),
                 py::arg("order_book_ids"), py::arg("brenlow"));
}
