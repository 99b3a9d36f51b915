// ostrel.rolling: the rolling-window operators.  An operator only builds a
// node naming its kernel; the kernel (src/core/window) later turns one
// instrument's series into one value per complete window.
#include <string>

#include "core/nodes.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/values.hpp"
#include "core/window/kernels.hpp"

namespace py = pybind11;
using ostrel::pyx::format;
using ostrel::pyx::PyClass;
namespace window = ostrel::window;

namespace {

// Python objects looked up once by the module init and used by the node constructors and
// operators; every function below dereferences refs, so none of them may run before OSTREL_MODULE
// has filled it in.
struct Refs {
    py::object builtins, np;
    py::object abstract, shifted, binary;
    py::object rolling_node, combined_node;
};
// Stays null until module init allocates it; any earlier use would dereference null.
Refs *refs = nullptr;

// An isinstance test against AbstractFactor, so subclasses such as the two node classes defined
// here also count as factors.
bool is_factor(py::handle x) { return py::isinstance(x, refs->abstract); }

// ---------------------------------------------------------------- help texts

const char *const kSeries =
    "numpy.ndarray\n    一维序列（浮点、布尔或整数），最早的值在前；不会被修改。\n";
const char *const kWindowLength = "int\n    窗口长度，至少为 1，否则引发 ValueError。\n";

// Builds a numpy-style docstring from a KernelRow's parts. The Returns line uses the row's own
// parameter names: with x = "x", n = "n", a series of 10 values and window 3, it gives 8 values,
// the first belonging to the window ending at x[2].
std::string kernel_doc(const char *summary, const char *x, const char *n, const char *dtype,
                       const char *notes) {
    std::string doc = std::string(summary) + "\n\nParameters\n----------\n" + x + " : " + kSeries +
                      n + " : " + kWindowLength + "\nReturns\n-------\nnumpy.ndarray\n" +
                      "    长度为 len(" + x + ") - " + n + " + 1（序列短于窗口时为空），第 i 个值属于以 " +
                      x + "[i + " + n + " - 1] 结尾的窗口；" + dtype + "。\n";
    // An empty notes string leaves the Notes section out; pair kernel docs always have one.
    if (*notes) doc += std::string("\nNotes\n-----\n") + notes + "\n";
    return doc;
}

// Lists window before the two series because define_kernels binds pair kernels with window as
// their first argument.
std::string pair_kernel_doc(const char *summary, const char *a, const char *b, const char *notes) {
    return std::string(summary) + "\n\nParameters\n----------\nwindow : " + kWindowLength + a +
           " : " + kSeries + b + " : " + kSeries + "    与 " + a + " 等长。\n" +
           "\nReturns\n-------\nnumpy.ndarray\n    float64，长度为 len(" + a +
           ") - window + 1，第 i 个值属于两个序列位置 i 到 i + window - 1 的窗口。\n" +
           "\nNotes\n-----\n" + notes + "\n";
}

// The lookback sentence describes what the layouts report: kRolling gives window - 1 on top of its
// input, and the combined node stores the largest input shift plus window - 1.
std::string operator_doc(const char *summary, const char *params, const char *node,
                         const char *kernel) {
    return std::string(summary) + "\n\nParameters\n----------\n" + params +
           "\nReturns\n-------\n" + node + "\n    以 ``" + kernel +
           "`` 为计算核的节点；回看期为窗口长度减 1 加上输入因子中最大的回看期。只建节点，不计算。\n";
}

// Shared notes of the families (their rules are stated once in src/core/window).
#define NAN_PROPAGATES "不跳过缺失值：含 NaN 的窗口结果为 NaN，其余窗口不受影响。"
// These notes are macros, not const char* constants, so that adjacent string literals such as
// CENTRED "..." in the tables below join at compile time.
#define EXTREMES \
    "数值远离 1 的窗口（如 1e160 或 1e-170 量级）先按 2 的幂缩放再计算，不会溢出或下溢；" \
    "结果超出双精度浮点数的正常范围（大于 1.8e308，或不为 0 而小于 2.2e-308）时为 NaN。"
#define CENTRED \
    "按中心化的矩计算总体矩（除以窗口长度），不因均值远大于离散度而损失精度。" \
    "值全相等的窗口离散度恰为 0。含 NaN 或无穷大的窗口结果为 NaN。" EXTREMES
#define FLOAT_OUT "float64"
#define KEEPS_FLOAT "浮点数（float32 输入得到 float32，其余为 float64）"

// ---------------------------------------------------------------- kernels

using Kernel = py::object (*)(py::handle, py::handle);
using PairKernel = py::object (*)(py::handle, py::handle, py::handle);

// x and n are the keyword names Python callers see, and they differ by row: product takes (s,
// window) and ma takes (x, n). The same names go into the generated docstring.
struct KernelRow {
    const char *name;
    Kernel fn;
    const char *x, *n;  // parameter names
    const char *summary, *dtype, *notes;
};

// Drives both define_kernels and summary_of, so every kernel name used in kOperators must appear
// here once. An unknown one makes summary_of throw std::logic_error while the module is imported.
const KernelRow kKernels[] = {
    {"ma", window::ma, "x", "n", "移动平均：窗口内数值的算术平均。", KEEPS_FLOAT,
     "窗口的精确和舍入一次后除以 n；和超出双精度浮点数的范围时均值照常得出（[1e308, 1e308] 得 1e308）。"
     NAN_PROPAGATES},
    {"ema", window::ema, "x", "n",
     "指数移动平均：平滑系数 alpha = 2 / (n + 1) 的截断加权和。", FLOAT_OUT,
     "第 j 列（0 为最早的值）的权重为 alpha * (1 - alpha) ** (n - 1 - j)，最新的值权重为 alpha。"
     "权重不除以其总和 1 - (1 - alpha) ** n，所以常数 c 得到 c * (1 - (1 - alpha) ** n)："
     "ema([1, 1, 1], 3) 为 0.875。" NAN_PROPAGATES},
    {"wma", window::wma, "x", "n", "线性加权移动平均：越新的值权重越大。", FLOAT_OUT,
     "第 j 列（0 为最早的值）的权重为 2 * (j + 1) / (n * (n + 1))，权重之和为 1。" NAN_PROPAGATES},
    {"sum", window::sum, "x", "n", "窗口求和。",
     "浮点序列保持其浮点类型，布尔或整数序列得到整数（int64，无符号整数为 uint64）",
     NAN_PROPAGATES "整数溢出时按 numpy 的整数运算回绕。"},
    {"product", window::product, "s", "window", "窗口乘积。",
     "浮点序列保持其浮点类型，布尔或整数序列得到整数（int64，无符号整数为 uint64）",
     NAN_PROPAGATES "整数溢出时按 numpy 的整数运算回绕。"},
    {"count", window::count, "x", "window", "窗口内真值的个数。", "int64",
     "非零值为真，NaN 与无穷大也计为真。"},
    {"var", window::var, "x", "n", "窗口方差（总体方差，ddof = 0）。", KEEPS_FLOAT, CENTRED},
    {"std", window::std, "x", "n", "窗口标准差（总体标准差，ddof = 0）。", KEEPS_FLOAT, CENTRED},
    {"avedev", window::avedev, "s", "window", "窗口平均绝对偏差：各值与窗口均值之差的绝对值的平均。",
     KEEPS_FLOAT, CENTRED},
    {"zscore", window::zscore, "s", "window",
     "窗口最新值的 z 分数：(最新值 - 窗口均值) / 窗口标准差。", KEEPS_FLOAT,
     CENTRED "值全相等的窗口（包括窗口为 1）结果为 NaN。"},
    {"skew", window::skew, "s", "n",
     "窗口偏度，n > 2 时做偏差修正（乘以 sqrt(n * (n - 1)) / (n - 2)）。", KEEPS_FLOAT,
     CENTRED "值全相等的窗口结果为 NaN。"},
    {"kurt", window::kurt, "s", "n", "窗口超额峰度，n > 3 时做偏差修正（样本 G2）。", KEEPS_FLOAT,
     CENTRED "值全相等的窗口结果为 NaN。"},
    {"ts_max", window::ts_max, "x", "n", "窗口最大值。", "与输入同类型", NAN_PROPAGATES},
    {"ts_min", window::ts_min, "x", "n", "窗口最小值。", "与输入同类型", NAN_PROPAGATES},
    {"ts_argmax", window::ts_argmax, "x", "n",
     "窗口最大值的位置（浮点数，0 为最早的值，n - 1 为最新的值）。", FLOAT_OUT,
     "并列时取最早的位置。NaN 视为最大：含 NaN 的窗口给出其第一个 NaN 的位置。"},
    {"ts_argmin", window::ts_argmin, "x", "n",
     "窗口最小值的位置（浮点数，0 为最早的值，n - 1 为最新的值）。", FLOAT_OUT,
     "并列时取最早的位置。含 NaN 的窗口给出其第一个 NaN 的位置。"},
    {"ts_rank", window::ts_rank, "x", "window",
     "窗口最新值的升序排名（从 0 起）除以窗口长度。", FLOAT_OUT,
     "排名为窗口内不大于最新值的较早值的个数，即稳定升序排序下最新值的位置："
     "相等的值中较早的排在前面。NaN 大于一切数值，与另一个 NaN 相等；结果从不为 NaN。"
     "最小的最新值得 0，最大的得 (window - 1) / window。"},
    {"slope", window::slope, "y", "n", "窗口数值对位置 0 到 n - 1 的最小二乘斜率。", FLOAT_OUT,
     "单位为每个位置（每个交易日）的变化量；窗口为 2 时即最新值减去前一个值，窗口为 1 时为 NaN。"
     "按窗口均值中心化计算。" NAN_PROPAGATES EXTREMES},
};

// Has no dtype field, because pair_kernel_doc always states float64 output.
struct PairKernelRow {
    const char *name;
    PairKernel fn;
    const char *a, *b;
    const char *summary, *notes;
};

const PairKernelRow kPairKernels[] = {
    {"correlation", window::correlation, "a", "b", "两个序列窗口内的皮尔逊相关系数。",
     CENTRED "结果限制在 [-1, 1] 内。任一序列在窗口内为常数时结果为 NaN。"},
    {"covariance", window::covariance, "a", "b", "两个序列窗口内的总体协方差（ddof = 0）。",
     CENTRED},
    {"regression", window::regression, "x", "y", "窗口内 y 对 x 的最小二乘回归斜率。",
     CENTRED "x 在窗口内为常数时结果为 NaN，y 为常数时为 0。"},
};

// ---------------------------------------------------------------- node classes

using ostrel::nodes::Layout;
using ostrel::nodes::operand;
using ostrel::nodes::Part;
using ostrel::nodes::plain;
using ostrel::nodes::text;
using ostrel::pyx::describe;

// Callbacks that tell ostrel::nodes how to walk a single-input node. The first gives the kernel
// and the parts (the factor as an operand, the window as a plain value). The second reports the
// lookback, and the third builds the printed call.
const Layout kRolling{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        func = n.attr("_func");
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(plain(n.attr("_window")));
    },
    [](py::handle n, py::object &, py::object &factor, py::object &before, py::object &) {
        // A window of 5 needs 4 values before the current one, so the lookback added on top of the
        // input factor is window - 1.
        before = py::object(n.attr("_window")) - py::int_(1);
        factor = n.attr("_factor");
        // Returns false and fills factor and before, whereas kCombinedRolling returns true with a
        // finished stored shift.
        return false;
    },
    [](py::handle n, std::vector<Part> &parts) {
        parts.push_back(text(ostrel::nodes::call_opening(n.attr("_func"))));
        parts.push_back(operand(n.attr("_factor")));
        // Closes the call text, so window 5 prints as ", 5)" after the factor.
        parts.push_back(text(py::str(", {})").format(n.attr("_window"))));
    },
};

// Parts put the window before the factors, matching the kernels' (window, a, b) argument order.
const Layout kCombinedRolling{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        func = n.attr("_func");
        parts.push_back(plain(n.attr("_window")));
        for (py::handle f : n.attr("_factors"))
            parts.push_back(operand(py::reinterpret_borrow<py::object>(f)));
    },
    [](py::handle n, py::object &stored, py::object &, py::object &, py::object &) {
        // Hands back the shift __init__ already computed from all inputs; no per-input lookback is
        // added here.
        stored = n.attr("_shift");
        return true;
    },
    [](py::handle n, std::vector<Part> &parts) {
        ostrel::nodes::call_parts(n.attr("_func"), n.attr("_factors"), parts);
    },
};

// Storing the type in refs->rolling_node must happen before define_operators, whose single-input
// operators construct nodes through it.
void define_rolling_node(py::module_ &m) {
    PyClass cls(m, "RollingWindowFactor", py::make_tuple(refs->abstract),
                "单输入滚动窗口因子：一个输入因子、一个计算核、一个窗口长度。");
    refs->rolling_node = cls.type();
    cls.def("__init__",
            [](py::object self, py::object func, py::object window, py::object factor) {
                // Only the factor is checked here; the operators validate and normalise the window
                // with checked_window before they call this constructor.
                ostrel::pyx::require_with(is_factor(factor), [&] {
                    return "factor expected as the input of " + ostrel::nodes::name_of(func) +
                           ", got " + describe(factor);
                });
                self.attr("_func") = func;
                self.attr("_factor") = factor;
                self.attr("_window") = window;
                return py::none();
            },
            py::arg("func"), py::arg("window"), py::arg("factor"))
        .property("dependencies",
                  [](py::object self) { return ostrel::nodes::dependencies(self, kRolling); })
        .property("expr", [](py::object self) { return ostrel::nodes::expr(self, kRolling); })
        .property("shift", [](py::object self) { return ostrel::nodes::shift(self, kRolling); })
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kRolling); });
    // Attaches kRolling to the type, so that the properties above, which call ostrel::nodes with
    // the same layout, find a consistent description.
    ostrel::nodes::define_layout(cls.type(), kRolling);
}

void define_combined_node(py::module_ &m) {
    PyClass cls(m, "CombinedRollingWindowFactor", py::make_tuple(refs->abstract),
                "多输入滚动窗口因子：各输入按最大回看期对齐后交给同一个计算核。");
    refs->combined_node = cls.type();
    cls.def("__init__",
            [](py::object self, py::object func, py::object window, py::args args) {
                // Counts from 1, so a bad third argument is reported as "input 3".
                int position = 0;
                for (py::handle a : args) {
                    ++position;
                    ostrel::pyx::require_with(is_factor(a), [&] {
                        return "factor expected as input " + std::to_string(position) + " of " +
                               ostrel::nodes::name_of(func) + ", got " + describe(a);
                    });
                }
                py::list shifts;
                for (py::handle a : args) shifts.append(a.attr("shift"));
                // Computed with builtins.max, so a node with no inputs raises ValueError from max.
                // The pair operators always pass two.
                py::object max_shift = refs->builtins.attr("max")(shifts);
                self.attr("_func") = func;
                self.attr("_window") = window;
                py::list factors;
                for (py::handle a : args) {
                    // Each input is passed with the largest shift, so that all inputs line up on
                    // the same lookback before the kernel sees them.
                    factors.append(ostrel::nodes::shift_if_need(a, max_shift, refs->shifted));
                }
                self.attr("_factors") = factors;
                // Example: inputs with shifts 3 and 0 and window 10 give 3 + 10 - 1 = 12.
                self.attr("_shift") = max_shift + window - py::int_(1);
                return py::none();
            },
            py::arg("func"), py::arg("window"))
        .property("expr",
                  [](py::object self) { return ostrel::nodes::expr(self, kCombinedRolling); })
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .property("dependencies",
                  [](py::object self) {
                      return ostrel::nodes::dependencies(self, kCombinedRolling);
                  })
        .def("__repr__",
             [](py::object self) { return ostrel::nodes::printed(self, kCombinedRolling); });
    ostrel::nodes::define_layout(cls.type(), kCombinedRolling);
}

// A window as the kernels take it: an integer (anything with __index__) of at
// least 1.  Checked when the operator is called, so that a wrong window is
// refused there, naming the operator, rather than deep inside a run.  Returns
// the window the node keeps: a numpy integer becomes the int it holds.
py::object checked_window(const char *op, const char *parameter, py::handle window) {
    // Builds the error text with the operator and parameter names, for example "MA: window should
    // be an int of at least 1, got ...".
    auto message = [&](const char *bound) {
        return std::string(op) + ": " + parameter + " should be an int of " + bound + ", got " +
               describe(window);
    };
    using ostrel::pyx::Range;
    // The accepted range is 1 to PY_SSIZE_T_MAX. A float such as 2.5 has no __index__ and raises
    // TypeError. 0 or -3 raises ValueError with "at least 1", and anything above the top raises
    // ValueError naming the maximum.
    return ostrel::pyx::count_argument(window, 1, PY_SSIZE_T_MAX, [&](Range where) {
        if (where == Range::not_integer) ostrel::pyx::raise(PyExc_TypeError, message("at least 1"));
        // 2**63 and up: more than a count of values holds
        ostrel::pyx::raise(PyExc_ValueError, message(where == Range::above
                                                         ? "at most 9223372036854775807"
                                                         : "at least 1"));
    });
}

// ---------------------------------------------------------------- operators

#define FACTOR_PARAM "factor : AbstractFactor\n    输入因子。\n"
// A macro so it can join adjacent string literals, as in FACTOR_PARAM WINDOW_PARAM("window")
// below.
#define WINDOW_PARAM(name) name " : int\n    窗口长度（交易日数）。\n"

// One input: NAME(factor, window) -> RollingWindowFactor(kernel, window, factor).
struct OperatorRow {
    // TS_ARGMAX and TS_ARGMIN take their window as keyword n, all the others as window.
    const char *name, *kernel, *window;  // window: the window parameter's name
};

// Each kernel field must name a function that define_kernels has already set on the module,
// because define_operators looks it up with m.attr.
const OperatorRow kOperators[] = {
    {"MA", "ma", "window"},
    {"EMA", "ema", "window"},
    {"WMA", "wma", "window"},
    {"SUM", "sum", "window"},
    {"PRODUCT", "product", "window"},
    {"COUNT", "count", "window"},
    {"VAR", "var", "window"},
    {"STD", "std", "window"},
    {"AVEDEV", "avedev", "window"},
    {"TS_ZSCORE", "zscore", "window"},
    {"TS_SKEW", "skew", "window"},
    {"TS_KURT", "kurt", "window"},
    {"TS_MAX", "ts_max", "window"},
    {"TS_MIN", "ts_min", "window"},
    {"TS_ARGMAX", "ts_argmax", "n"},
    {"TS_ARGMIN", "ts_argmin", "n"},
    {"TS_RANK", "ts_rank", "window"},
    {"SLOPE", "slope", "window"},
};

// Two inputs: NAME(first, second, window) -> CombinedRollingWindowFactor(kernel,
// window, ...), the inputs in the order the kernel takes them.
struct PairOperatorRow {
    const char *name, *kernel, *first, *second;
    bool swapped;  // the kernel takes the second input first
};

// TS_REGRESSION is called as (Y, X, window), but the kernel is regression(window, x, y). The swap
// makes the node hold X first and Y second, giving the slope of Y on X.
const PairOperatorRow kPairOperators[] = {
    {"CORRELATION", "correlation", "a", "b", false},
    {"COVARIANCE", "covariance", "a", "b", false},
    {"TS_REGRESSION", "regression", "Y", "X", true},  // the slope of Y on X: regression(window, X, Y)
};

// Each pair binds the first name to the very same function object as the second. The target must
// already exist when the loop in define_operators runs.
const char *const kSecondNames[][2] = {
    {"COV", "COVARIANCE"}, {"CORR", "CORRELATION"}, {"SMA", "MA"},     {"DECAY_LINEAR", "WMA"},
    {"STDDEV", "STD"},     {"HHV", "TS_MAX"},       {"LLV", "TS_MIN"},
};

// Becomes __all__: every operator and alias, including EVERY. The kernels and the re-exported
// helpers are left out.
const char *const kAll[] = {
    "COUNT",   "TS_RANK",      "EVERY",     "PRODUCT", "COV",     "COVARIANCE", "TS_REGRESSION",
    "TS_ZSCORE", "TS_SKEW",    "TS_KURT",   "AVEDEV",  "TS_ARGMAX", "TS_ARGMIN", "CORR",
    "CORRELATION", "MA",       "EMA",       "WMA",     "SMA",     "STD",        "STDDEV",
    "VAR",     "DECAY_LINEAR", "SLOPE",     "SUM",     "TS_MIN",  "TS_MAX",     "HHV",
    "LLV",
};

// A linear search over both kernel tables. A name in neither table throws std::logic_error instead
// of returning null.
const char *summary_of(const char *kernel) {
    for (const KernelRow &k : kKernels)
        if (std::string(k.name) == kernel) return k.summary;
    for (const PairKernelRow &k : kPairKernels)
        if (std::string(k.name) == kernel) return k.summary;
    throw std::logic_error(std::string("no kernel ") + kernel);
}

// Kernels are bound with their own keyword names; pair kernels always take window first, then the
// two series.
void define_kernels(py::module_ &m) {
    for (const KernelRow &k : kKernels) {
        const std::string doc = kernel_doc(k.summary, k.x, k.n, k.dtype, k.notes);
        ostrel::pyx::def_function(m, k.name, k.fn, py::arg(k.x), py::arg(k.n), py::doc(doc.c_str()));
    }
    for (const PairKernelRow &k : kPairKernels) {
        const std::string doc = pair_kernel_doc(k.summary, k.a, k.b, k.notes);
        ostrel::pyx::def_function(m, k.name, k.fn, py::arg("window"), py::arg(k.a), py::arg(k.b),
                                  py::doc(doc.c_str()));
    }
}

// Requires define_kernels to have run, because each operator captures its kernel object from the
// module. It also requires the node classes to exist in refs.
void define_operators(py::module_ &m) {
    for (const OperatorRow &op : kOperators) {
        py::object kernel = m.attr(op.kernel);
        // The same text WINDOW_PARAM produces, built at run time because the parameter name comes
        // from the row.
        const std::string params = std::string(FACTOR_PARAM) + op.window + " : int\n    窗口长度（交易日数）。\n";
        const std::string doc = operator_doc(summary_of(op.kernel), params.c_str(), "RollingWindowFactor", op.kernel);
        ostrel::pyx::def_function(
            m, op.name,
            [kernel, name = op.name, parameter = op.window](py::object factor, py::object window) {
                // The window is checked and normalised before the node is built, so a numpy
                // integer becomes a plain int and errors name the operator.
                return refs->rolling_node(kernel, checked_window(name, parameter, window), factor);
            },
            py::arg("factor"), py::arg(op.window), py::doc(doc.c_str()));
    }
    for (const PairOperatorRow &op : kPairOperators) {
        py::object kernel = m.attr(op.kernel);
        const std::string params = std::string(op.first) + " : AbstractFactor\n    第一个输入因子。\n" +
                                   op.second + " : AbstractFactor\n    第二个输入因子。\n" +
                                   WINDOW_PARAM("window");
        const std::string doc = operator_doc(summary_of(op.kernel), params.c_str(),
                                             "CombinedRollingWindowFactor", op.kernel);
        // Copied into a local variable so that the lambda captures a plain bool rather than the
        // loop variable.
        const bool swapped = op.swapped;
        ostrel::pyx::def_function(
            m, op.name,
            [kernel, swapped, name = op.name](py::object first, py::object second,
                                              py::object window) {
                py::object n = checked_window(name, "window", window);
                if (swapped) return refs->combined_node(kernel, n, second, first);
                return refs->combined_node(kernel, n, first, second);
            },
            py::arg(op.first), py::arg(op.second), py::arg("window"), py::doc(doc.c_str()));
    }
    // EVERY(factor, window) = COUNT(factor, window) == window, element by element.
    py::object count_op = m.attr("COUNT");
    // EVERY's docstring, written by hand because EVERY has no kernel row of its own.
    const std::string doc = std::string("窗口内的值是否全部为真（非零值与 NaN 为真）。\n\nParameters\n----------\n") +
                            FACTOR_PARAM WINDOW_PARAM("window") +
                            "\nReturns\n-------\nBinaryCombinedFactor\n"
                            "    np.equal(COUNT(factor, window), window)：回看期与 COUNT 相同。只建节点，不计算。\n";
    ostrel::pyx::def_function(
        m, "EVERY",
        [count_op](py::object factor, py::object window) {
            py::object n = checked_window("EVERY", "window", window);
            // Compares COUNT(factor, n) with n element by element. With window 3, a count of 3
            // gives True and 2 gives False. The constant n adds no lookback, so it equals COUNT's.
            return refs->binary(refs->np.attr("equal"), count_op(factor, n), n);
        },
        py::arg("factor"), py::arg("window"), py::doc(doc.c_str()));

    // Runs after all operators exist, because each alias copies an already defined attribute.
    for (const auto &alias : kSecondNames) m.attr(alias[0]) = m.attr(alias[1]);
    py::list all;
    for (const char *name : kAll) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace

// The order matters: refs is filled first, then the node classes, then the kernels, then the
// operators (which need both, and COUNT before EVERY).
OSTREL_MODULE(rolling, m) {
    refs = new Refs();
    refs->builtins = py::module_::import("builtins");
    // itertools.chain, numpy and rolling_window are set as attributes of this module, but they are
    // not part of __all__.
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    refs->np = py::module_::import("numpy");
    m.attr("np") = refs->np;
    py::module_ interface = py::module_::import("ostrel.interface");
    refs->abstract = interface.attr("AbstractFactor");
    refs->shifted = interface.attr("ShiftedFactor");
    refs->binary = interface.attr("BinaryCombinedFactor");
    // The interface classes are re-exported under the same names on this module.
    m.attr("AbstractFactor") = refs->abstract;
    m.attr("ShiftedFactor") = refs->shifted;
    m.attr("BinaryCombinedFactor") = refs->binary;
    m.attr("rolling_window") = py::module_::import("ostrel.utils").attr("rolling_window");

    define_rolling_node(m);
    define_combined_node(m);
    define_kernels(m);
    define_operators(m);
}
