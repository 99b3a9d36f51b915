// ostrel.func: element-wise functions, conditionals, time shifts, crossings,
// missing-value filling and the dynamic moving average.  Operators only build
// nodes; each node carries numpy's own function or one of our kernels, which
// the engine later runs on one instrument's series.
#include "core/elementwise/compare.hpp"
#include "core/elementwise/fill.hpp"
#include "core/nodes.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/names.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/values.hpp"

#include <string>

namespace py = pybind11;
using ostrel::pyx::as_double;
using ostrel::pyx::def_function;
using ostrel::pyx::format;
using ostrel::pyx::PyClass;
using ostrel::pyx::raise;
using ostrel::pyx::truth;

namespace {

// ---------------------------------------------------------------- help texts

constexpr const char *kAsFloatKernelDoc = R"(转为浮点数

Parameters
----------
s : numpy.ndarray, pandas.Series
    一只股票的序列，元素为数值或布尔值

Returns
-------
numpy.ndarray, pandas.Series
    元素已是双精度浮点数时返回 s 本身（不复制），否则返回转换后的副本，
    True 与 False 转为 1.0 与 0.0
)";

constexpr const char *kAsFloatDoc = R"(转换为浮点数

Parameters
----------
factor : ostrel.interface.AbstractFactor
    因子，常为比较或逻辑运算得到的布尔值因子

Returns
-------
ostrel.interface.UnaryCombinedFactor

Examples
--------
>>> AS_FLOAT(Factor('close') > Factor('open'))  # 阳线为 1.0，否则为 0.0
)";

constexpr const char *kSignDoc = R"(求符号

Parameters
----------
factor : ostrel.interface.AbstractFactor

Returns
-------
ostrel.interface.UnaryCombinedFactor

Notes
-----
======  ======
输入    结果
======  ======
负数    -1
0       0
正数    1
nan     nan
======  ======
)";

constexpr const char *kLogDoc = R"(自然对数（自然常数e为底的对数）

Parameters
----------
factor : ostrel.interface.AbstractFactor

See Also
--------
EXP : 自然常数e为底的幂运算

Returns
-------
ostrel.interface.UnaryCombinedFactor

Notes
-----
0 的对数为 -inf，负数的对数为 nan。
)";

constexpr const char *kExpDoc = R"(自然常数e为底的幂运算

Parameters
----------
factor : ostrel.interface.AbstractFactor

See Also
--------
LOG : 自然对数

Returns
-------
ostrel.interface.UnaryCombinedFactor
)";

constexpr const char *kEqualDoc = R"(left == right

Parameters
----------
left : float, ostrel.interface.AbstractFactor
right : float, ostrel.interface.AbstractFactor

Returns
-------
bool, ostrel.interface.BinaryCombinedFactor
    两者都不是因子时直接返回比较结果（任一为 nan 时返回该 nan），
    否则返回因子；因子计算时任一值为 nan 的行结果为 False
)";

constexpr const char *kSignedPowerDoc = R"(SIGN(x) * (ABS(x) ** e)

Parameters
----------
x : ostrel.interface.AbstractFactor
e : float, ostrel.interface.AbstractFactor
    指数

See Also
--------
SIGN : 求符号
ABS : 绝对值

Returns
-------
ostrel.interface.BinaryCombinedFactor
)";

// MIN, FMIN, MAX and FMAX share one help text but for their summary and
// their rule for NaN.
std::string extreme_doc(const char *summary, const char *chosen, const char *nan_rule) {
    return std::string(summary) + R"(

Parameters
----------
left : float, ostrel.interface.AbstractFactor
right : float, ostrel.interface.AbstractFactor

Returns
-------
float, ostrel.interface.BinaryCombinedFactor
    两者都不是因子时直接返回)" + chosen + "；" + nan_rule + "\n";
}

constexpr const char *kNanPassedOn = "任一为 nan 时结果为 nan";
constexpr const char *kNanSkipped = "一方为 nan 时取另一方，两者都为 nan 时结果为 nan";

constexpr const char *kIfDoc = R"(条件选择

Parameters
----------
condition : ostrel.interface.AbstractFactor, boolean_like object
    条件；因子计算时非 0 值（包括 nan）视为真
true_value : float, ostrel.interface.AbstractFactor
    条件为真时的取值
false_value : float, ostrel.interface.AbstractFactor
    条件为假时的取值

Notes
-----
true_value与false_value至少一个应为ostrel.interface.CombinedFactor

Returns
-------
float, ostrel.interface.CombinedFactor
    condition 不是因子时直接返回 true_value 或 false_value
)";

constexpr const char *kRefFactorDoc = R"(对因子值在时间序列上进行平移处理的因子类（方向往前）

Parameters
----------
factor : ostrel.interface.AbstractFactor
n : int
    平移的交易日数
)";

constexpr const char *kRefDoc = R"(简单时间序列上的因子平移函数

Parameters
----------
factor : ostrel.interface.AbstractFactor
shift : int
    大于或等于0，如果为0等价于factor

Examples
--------
前一交易日的收盘价：

>>> REF(Factor('close'), 1)
REF(Factor('close'), 1)

当日收益率：

>>> Factor('close') / REF(Factor('close'), 1) - 1

Returns
-------
ostrel.func.RefFactor
)";

constexpr const char *kDeltaDoc = R"(今日与d日前的值的差

Parameters
----------
x : ostrel.interface.AbstractFactor
d : int
    必须大于0

Examples
--------
当日收益率的另一种写法：

>>> DELTA(Factor('close'), 1) / REF(Factor('close'), 1)

See Also
--------
REF : 延期函数
DELAY : REF别名函数

Returns
-------
ostrel.interface.BinaryCombinedFactor
)";

constexpr const char *kPctChangeDoc = R"(当前值与n日前值的变化率（增长率）

Parameters
----------
factor : ostrel.interface.AbstractFactor
n : int
    必须大于0

See Also
--------
REF : 延期函数
DELAY : REF别名函数

Returns
-------
ostrel.interface.BinaryCombinedFactor
)";

constexpr const char *kCrossKernelDoc = R"(交叉对比函数

Parameters
----------
s1 : array_like
s2 : array_like

Returns
-------
array_like, boolean array
    比输入短 1；第 k 个元素为 (s1[k] <= s2[k]) and (s1[k+1] > s2[k+1])
)";

constexpr const char *kCrossDoc = R"(交叉比较

对于两个数组 l1, l2, ..., lN 与 r1, r2, ..., rN，结果为
[(l(k) <= r(k)) and (l(k+1) > r(k+1)) for k = 1 .. N-1]，
即 f1 从下方（或持平）上穿 f2 的交易日为真。

Parameters
----------
f1 : float, ostrel.interface.AbstractFactor
f2 : float, ostrel.interface.AbstractFactor

Notes
-----
f1 与 f2 至少一个应为 ostrel.interface.AbstractFactor；
为数值时视为固定水平，如 CROSS(f, 80) 为 f 上穿 80 的交易日。

Returns
-------
ostrel.utils.FixShift
)";

constexpr const char *kTsFillnaDoc = R"(nan值填充

Parameters
----------
factor : ostrel.interface.AbstractFactor
nv : float, int
    含义取决于 method
method : {'value', 'forward', 'MA'}, 默认 'value'
    - value: 用 nv 填充所有 nan
    - forward: 沿时间序列向前填充，最多连续填充 nv 个 nan
    - MA: 用长度为 nv 的滑动窗口均值（忽略 nan）填充

Returns
-------
ostrel.interface.UnaryCombinedFactor
)";

constexpr const char *kFillnaValueDoc = R"(nan值填充

Parameters
----------
s : array_like
    input_array
v : object
    填充值

Returns
-------
array_like
)";

constexpr const char *kFillnaForwardDoc = R"(向前填充

Parameters
----------
s : array_like
    input_array
n : int
    连续 nan 的最大填充个数

Returns
-------
array_like
)";

constexpr const char *kFillnaMeanDoc = R"(滚动均值填充

Parameters
----------
s : array_like
    input_array
n : int
    窗口大小

Returns
-------
array_like
)";

constexpr const char *kDmaDoc = R"(动态移动平均, 参数alpha

alpha 为数值时：Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)

alpha 为序列时：Y[n] = X[n] * alpha[n] + Y[n-1] * (1 - alpha[n])

其中 Y[0] = X[0]。

Parameters
----------
factor : ostrel.interface.AbstractFactor
alpha : array_like
    数值或因子；为数值时须在 0 到 1 之间（含两端）

Returns
-------
ostrel.interface.CombinedFactor
)";

constexpr const char *kSmaCnDoc = R"(简单移动平均

Y[n] = X[n] * (M / N) + Y[n-1] * (1 - M / N)

Parameters
----------
factor : ostrel.interface.AbstractFactor
N : int
    周期，至少为 1
M : int
    权重，1 <= M <= N

Returns
-------
ostrel.interface.CombinedFactor
)";

constexpr const char *kEmaCnDoc = R"(指数移动平均

Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1))

Parameters
----------
factor : ostrel.interface.AbstractFactor
N : int
    周期，至少为 1

Returns
-------
ostrel.interface.CombinedFactor
)";

// ---------------------------------------------------------------- shared helpers

struct Refs {
    py::object np, series_type;
    py::object abstract;
    py::dict globals;  // the module's namespace
};
Refs *refs = nullptr;

bool is_factor(py::handle x) { return py::isinstance(x, refs->abstract); }

// A module-level name, read when an operator runs, so that operators built on
// other operators (DELTA on REF, SIGNEDPOWER on SIGN and ABS) see what the
// module holds at that moment.
py::object global(const char *name) { return ostrel::pyx::lookup(refs->globals, name); }

// The interpreter's comparison `a <op> b`, its result object as it stands.
// (pybind11's own comparisons would take the identity shortcut and call a NaN
// equal to itself.)
py::object compare(py::handle a, py::handle b, int op) {
    return ostrel::pyx::checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool is_nan(py::handle x) { return truth(compare(x, x, Py_NE)); }

// Kernel arguments: a pandas Series counts as its values, by position.
py::array series(py::handle s) { return ostrel::buf::as_array(s); }

py::ssize_t count(py::handle n) {
    py::object index = ostrel::pyx::checked(PyNumber_Index(n.ptr()));
    const py::ssize_t value = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamps huge counts
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// ---------------------------------------------------------------- element-wise

py::object as_float(py::object s) {
    py::object float_type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyFloat_Type));
    if (truth(compare(s.attr("dtype"), float_type, Py_EQ))) return s;
    return s.attr("astype")(float_type);
}

auto unary_operator(const char *kernel_name, bool own_kernel) {
    return [kernel_name, own_kernel](py::object factor) {
        py::object kernel = own_kernel ? global(kernel_name) : refs->np.attr(kernel_name);
        return global("UnaryCombinedFactor")(kernel, factor);
    };
}

py::object equal(py::object left, py::object right) {
    if (!is_factor(left) && !is_factor(right)) {
        if (is_nan(left)) return left;
        if (is_nan(right)) return right;
        return compare(left, right, Py_EQ);
    }
    return global("BinaryCombinedFactor")(refs->np.attr("equal"), left, right);
}

py::object signed_power(py::object x, py::object e) {
    py::object sign = global("SIGN")(x);
    py::object magnitude = global("ABS")(x);
    py::object power = ostrel::pyx::checked(PyNumber_Power(magnitude.ptr(), e.ptr(), Py_None));
    return sign * power;
}

// ---------------------------------------------------------------- min, max, if

// MIN, FMIN, MAX and FMAX differ only in their numpy function, in which way
// they choose between two plain values (`op`), and in what they do with a NaN
// one: pass it on (MIN, MAX) or pass the other value on (FMIN, FMAX).  When
// the two are equal, the right one is returned.
auto extreme(const char *ufunc, int op, bool skip_nan) {
    return [ufunc, op, skip_nan](py::object left, py::object right) -> py::object {
        if (!is_factor(left) && !is_factor(right)) {
            if (is_nan(left)) return skip_nan ? right : left;
            if (is_nan(right)) return skip_nan ? left : right;
            return truth(compare(left, right, op)) ? left : right;
        }
        return global("BinaryCombinedFactor")(refs->np.attr(ufunc), left, right);
    };
}

py::object if_(py::object condition, py::object true_value, py::object false_value) {
    if (!is_factor(condition)) return truth(condition) ? true_value : false_value;
    return global("CombinedFactor")(refs->np.attr("where"), condition, true_value, false_value);
}

// ---------------------------------------------------------------- time shift

// The series without its newest n values, as a view.  n = 0 keeps them all
// (a plain s[:-n] would give nothing), and n at or beyond the length gives an
// empty series.
py::object ref_kernel(py::object s, py::object n) {
    py::array values = series(s);
    const py::ssize_t length = py::len(values);
    const py::ssize_t drop = count(n);
    py::ssize_t keep = drop <= 0 ? length : length - drop;
    if (keep < 0) keep = 0;
    return values[py::slice(0, keep, 1)];
}

using ostrel::nodes::Layout;
using ostrel::nodes::operand;
using ostrel::nodes::Part;
using ostrel::nodes::plain;
using ostrel::nodes::text;

const Layout kRef{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        func = n.attr("_ref");
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(plain(n.attr("_n")));
    },
    [](py::handle n, py::object &, py::object &factor, py::object &before, py::object &) {
        before = n.attr("_n");
        factor = n.attr("_factor");
        return false;
    },
    [](py::handle n, std::vector<Part> &parts) {
        parts.push_back(text("REF("));
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(text(py::str(", {})").format(n.attr("_n"))));
    },
};

// CROSS's look-back wrapper (ostrel.utils.FixShift) is a Python class; its
// nodes are walked like ours, so that crossings nest to any depth as well.
const Layout kFixShift{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        func = py::none();  // computes what its operand computes
        parts.push_back(operand(n.attr("_factor")));
    },
    [](py::handle n, py::object &, py::object &factor, py::object &, py::object &after) {
        factor = n.attr("_factor");
        after = n.attr("_n");
        return false;
    },
    [](py::handle n, std::vector<Part> &parts) { parts.push_back(operand(n.attr("_factor"))); },
};

void define_ref_factor(py::module_ &m) {
    PyClass cls(m, "RefFactor", py::make_tuple(refs->abstract), kRefFactorDoc);
    cls.def("__init__",
            [](py::object self, py::object factor, py::object n) {
                ostrel::pyx::require_with(is_factor(factor), [&] {
                    return "factor expected as the operand of REF, got " +
                           ostrel::pyx::describe(factor);
                });
                self.attr("_factor") = factor;
                self.attr("_n") = n;
                return py::none();
            },
            py::arg("factor"), py::arg("n"))
        .def_static("_ref", &ref_kernel, py::arg("s"), py::arg("n"))
        .property("expr", [](py::object self) { return ostrel::nodes::expr(self, kRef); })
        .property("dependencies",
                  [](py::object self) { return ostrel::nodes::dependencies(self, kRef); })
        .property("shift", [](py::object self) { return ostrel::nodes::shift(self, kRef); })
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kRef); });
    ostrel::nodes::define_layout(cls.type(), kRef);
}

// A shift of at least 0 trading days, refused whether or not Python runs
// with -O: read as 0, a negative shift would hand each day a later day's value.
py::object ref(py::object factor, py::object shift) {
    auto message = [&](const char *bound) {
        return std::string("REF: shift should be an int of ") + bound + ", got " +
               ostrel::pyx::describe(shift);
    };
    // A look-back is a count of trading days: 2**63 and up cannot be one.
    using ostrel::pyx::Range;
    py::object n = ostrel::pyx::count_argument(shift, 0, PY_SSIZE_T_MAX, [&](Range where) {
        raise(PyExc_AssertionError,
              message(where == Range::above ? "at most 9223372036854775807" : "at least 0"));
    });
    if (truth(compare(n, py::int_(0), Py_EQ))) return factor;
    return global("RefFactor")(factor, n);
}

py::object delta(py::object x, py::object d) { return x - global("REF")(x, d); }

py::object pct_change(py::object factor, py::object n) {
    return factor / global("REF")(factor, n) - py::int_(1);
}

// ---------------------------------------------------------------- crossing

ostrel::elementwise::Operand cross_operand(py::handle s) {
    if (py::isinstance<py::array>(s) || py::isinstance(s, refs->series_type)) {
        return {series(s), 0.0};
    }
    return {std::nullopt, as_double(s)};
}

py::object cross(py::object s1, py::object s2) {
    return ostrel::elementwise::cross(cross_operand(s1), cross_operand(s2));
}

py::object cross_operator(py::object f1, py::object f2) {
    if (!is_factor(f1) && !is_factor(f2)) {
        raise(global("OstrelUserException"),
              format("CROSS: at least one factor expected, got two number: {} {}", f1, f2));
    }
    return global("FixShift")(global("CombinedFactor")(global("cross"), f1, f2), 1);
}

// ---------------------------------------------------------------- filling

py::object ts_fillna(py::object factor, py::object nv, py::object method) {
    py::object table = global("FILLNA_METHODS");
    int known = PySequence_Contains(table.ptr(), method.ptr());
    // A method no table can hold (a list, an array) is no method of it either:
    // the same refusal, not the lookup's "unhashable type".
    if (known < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        known = 0;
    }
    if (known < 0) throw py::error_already_set();
    if (!known) {
        raise(PyExc_ValueError, format("TS_FILLNA: method should be one of {}, got {}",
                                       py::list(table), method));
    }
    if (truth(compare(method, py::str("forward"), Py_EQ)) ||
        truth(compare(method, py::str("MA"), Py_EQ))) {
        py::object n = ostrel::pyx::integer(nv);
        if (!n || ostrel::pyx::range_of(n, 1, PY_SSIZE_T_MAX) == ostrel::pyx::Range::below) {
            raise(PyExc_ValueError, format("TS_FILLNA: nv should be an int greater than 0, got {}",
                                           nv));
        }
        nv = n;
    }
    return global("UnaryCombinedFactor")(table[method], factor, nv);
}

// ---------------------------------------------------------------- dynamic moving average
//
// The recursion y = w·x + (1 − w)·y' averages only for a weight w from 0 to
// 1; past either end it grows without bound (a weight of -1 doubles the last
// result every day: y = 2·y' − x).  So a constant weight is
// refused when the node is built, and so are the periods SMA_CN and EMA_CN
// make their weights from: N of at least 1, and M from 1 to N.  A weight
// given as a factor changes day by day and is not checked.

// The interpreter's `value <op> bound` for a number argument of `op_name`; a
// value that cannot be compared with a number is refused naming the argument.
bool holds(py::handle value, int op, py::handle bound, const char *op_name, const char *arg) {
    const int r = PyObject_RichCompareBool(value.ptr(), bound.ptr(), op);
    if (r < 0) {
        auto message = [&] {
            return std::string(op_name) + ": " + arg + " should be a number or a factor, got " +
                   ostrel::pyx::describe(value);
        };
        if (PyErr_ExceptionMatches(PyExc_ValueError))
            ostrel::pyx::reraise_as(PyExc_ValueError, message);
        ostrel::pyx::reraise_as(PyExc_TypeError, message);
    }
    return r == 1;
}

// A period N of at least 1, unless it is a factor.
void check_period(const char *op_name, py::handle N) {
    if (is_factor(N) || holds(N, Py_GE, py::int_(1), op_name, "N")) return;
    raise(PyExc_ValueError, std::string(op_name) + ": N should be a period of at least 1, got " +
                                ostrel::pyx::describe(N));
}

py::object dma_operator(py::object factor, py::object alpha) {
    if (is_factor(alpha)) return global("CombinedFactor")(global("dma_array"), factor, alpha);
    PyObject *converted = PyNumber_Float(alpha.ptr());
    if (converted == nullptr) {
        // float()'s own error, of its own type, saying which argument it was
        auto message = [&] {
            return "DMA: alpha should be a number or a factor, got " + ostrel::pyx::describe(alpha);
        };
        if (PyErr_ExceptionMatches(PyExc_ValueError))
            ostrel::pyx::reraise_as(PyExc_ValueError, message);
        ostrel::pyx::reraise_as(PyExc_TypeError, message);
    }
    auto weight = py::reinterpret_steal<py::object>(converted);
    const double w = PyFloat_AS_DOUBLE(weight.ptr());
    if (!(w >= 0.0 && w <= 1.0)) {  // NaN too
        raise(PyExc_ValueError, "DMA: alpha should be a weight from 0 to 1 or a factor, got " +
                                    ostrel::pyx::describe(alpha));
    }
    return global("CombinedFactor")(global("dma"), factor, weight);
}

py::object sma_cn(py::object factor, py::object N, py::object M) {
    check_period("SMA_CN", N);
    if (!is_factor(M)) {
        const bool from_one = holds(M, Py_GE, py::int_(1), "SMA_CN", "M");
        if (!from_one || (!is_factor(N) && !holds(M, Py_LE, N, "SMA_CN", "M"))) {
            raise(PyExc_ValueError, "SMA_CN: M should be a weight from 1 to N, got " +
                                        ostrel::pyx::describe(M) + " with N " +
                                        ostrel::pyx::describe(N));
        }
    }
    return global("DMA")(factor, py::float_(1.0) * M / N);
}

py::object ema_cn(py::object factor, py::object N) {
    check_period("EMA_CN", N);
    return global("DMA")(factor, py::float_(2.0) / (N + py::int_(1)));
}

}  // namespace

OSTREL_MODULE(func, m) {
    refs = new Refs();
    refs->globals = m.attr("__dict__");

    refs->np = py::module_::import("numpy");
    m.attr("np") = refs->np;
    py::module_ interface = py::module_::import("ostrel.interface");
    for (const char *name :
         {"UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"}) {
        m.attr(name) = interface.attr(name);
    }
    refs->abstract = interface.attr("AbstractFactor");
    refs->series_type = py::module_::import("pandas").attr("Series");
    m.attr("FixShift") = py::module_::import("ostrel.utils").attr("FixShift");
    ostrel::nodes::define_layout(m.attr("FixShift"), kFixShift);
    m.attr("OstrelUserException") =
        py::module_::import("ostrel.exception").attr("OstrelUserException");
    py::module_ corvi = py::module_::import("ostrel._corvi");
    m.attr("dma") = corvi.attr("dma");
    m.attr("dma_array") = corvi.attr("dma_array");

    py::list all;
    for (const char *name : {"AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER",
                             "REF", "DELAY", "DELTA", "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX",
                             "IF", "CROSS", "TS_FILLNA", "DMA", "SMA_CN", "EMA_CN"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
    m.attr("ABS") = py::module_::import("builtins").attr("abs");

    def_function(m, "as_float", &as_float, py::arg("s"), py::doc(kAsFloatKernelDoc));
    def_function(m, "AS_FLOAT", unary_operator("as_float", true), py::arg("factor"),
                 py::doc(kAsFloatDoc));
    def_function(m, "SIGN", unary_operator("sign", false), py::arg("factor"), py::doc(kSignDoc));
    def_function(m, "LOG", unary_operator("log", false), py::arg("factor"), py::doc(kLogDoc));
    def_function(m, "EXP", unary_operator("exp", false), py::arg("factor"), py::doc(kExpDoc));
    def_function(m, "EQUAL", &equal, py::arg("left"), py::arg("right"), py::doc(kEqualDoc));
    def_function(m, "SIGNEDPOWER", &signed_power, py::arg("x"), py::arg("e"),
                 py::doc(kSignedPowerDoc));

    define_ref_factor(m);
    def_function(m, "REF", &ref, py::arg("factor"), py::arg("shift"), py::doc(kRefDoc));
    m.attr("DELAY") = m.attr("REF");
    def_function(m, "DELTA", &delta, py::arg("x"), py::arg("d"), py::doc(kDeltaDoc));
    def_function(m, "PCT_CHANGE", &pct_change, py::arg("factor"), py::arg("n"),
                 py::doc(kPctChangeDoc));

    // pybind11 keeps its own copy of every help text.
    def_function(m, "MIN", extreme("minimum", Py_LT, false), py::arg("left"), py::arg("right"),
                 py::doc(extreme_doc("最小值", "较小者", kNanPassedOn).c_str()));
    def_function(m, "FMIN", extreme("fmin", Py_LT, true), py::arg("left"), py::arg("right"),
                 py::doc(extreme_doc("最小值，尽可能忽略nan", "较小者", kNanSkipped).c_str()));
    def_function(m, "MAX", extreme("maximum", Py_GT, false), py::arg("left"), py::arg("right"),
                 py::doc(extreme_doc("最大值", "较大者", kNanPassedOn).c_str()));
    def_function(m, "FMAX", extreme("fmax", Py_GT, true), py::arg("left"), py::arg("right"),
                 py::doc(extreme_doc("最大值，尽可能忽略nan", "较大者", kNanSkipped).c_str()));
    def_function(m, "IF", &if_, py::arg("condition"), py::arg("true_value"),
                 py::arg("false_value"), py::doc(kIfDoc));

    def_function(m, "cross", &cross, py::arg("s1"), py::arg("s2"), py::doc(kCrossKernelDoc));
    def_function(m, "CROSS", &cross_operator, py::arg("f1"), py::arg("f2"), py::doc(kCrossDoc));

    def_function(
        m, "fillna_value",
        [](py::object s, py::object v) {
            return ostrel::elementwise::fill_value(series(s), as_double(v));
        },
        py::arg("s"), py::arg("v"), py::doc(kFillnaValueDoc));
    def_function(
        m, "fillna_mean",
        [](py::object s, py::object n) {
            return ostrel::elementwise::fill_mean(series(s), count(n));
        },
        py::arg("s"), py::arg("n"), py::doc(kFillnaMeanDoc));
    def_function(
        m, "fillna_forward",
        [](py::object s, py::object n) {
            return ostrel::elementwise::fill_forward(series(s), count(n));
        },
        py::arg("s"), py::arg("n"), py::doc(kFillnaForwardDoc));
    py::dict methods;  // method name -> kernel, in the order users read them
    methods["value"] = m.attr("fillna_value");
    methods["forward"] = m.attr("fillna_forward");
    methods["MA"] = m.attr("fillna_mean");
    m.attr("FILLNA_METHODS") = methods;
    def_function(m, "TS_FILLNA", &ts_fillna, py::arg("factor"), py::arg("nv"),
                 py::arg("method") = "value", py::doc(kTsFillnaDoc));

    def_function(m, "DMA", &dma_operator, py::arg("factor"), py::arg("alpha"), py::doc(kDmaDoc));
    def_function(m, "SMA_CN", &sma_cn, py::arg("factor"), py::arg("N"), py::arg("M"),
                 py::doc(kSmaCnDoc));
    def_function(m, "EMA_CN", &ema_cn, py::arg("factor"), py::arg("N"), py::doc(kEmaCnDoc));
}
