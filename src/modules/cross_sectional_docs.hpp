// Help texts of ostrel.cross_sectional's operators and kernels: what users
// read with help(RANK).  Kept apart so that the binding file stays readable.
#pragma once

namespace docs {

// The help text shown for RANK. For example, a day with 3, 1, 2 and one missing value ranks them
// 1, 1/3 and 2/3 over the three present, and the missing one stays missing.
inline constexpr const char *RANK = R"(横截面排名

在每个交易日的横截面上，对所有股票的因子值求百分比排名。

Parameters
----------
factor : AbstractFactor
    因子
method : str, 默认 'average'
    相同取值（并列）的排名方式：

    * average: 并列组内排名的平均值
    * min: 并列组内的最低排名
    * max: 并列组内的最高排名
    * first: 按在横截面上出现的先后顺序排名
    * dense: 与 min 相同，但组与组之间的排名总是只增加 1
ascending : bool, 默认 True
    是否按升序排名

See Also
--------
QUANTILE, TOP, BOTTOM

Notes
-----
排名除以当日非缺失值的个数，结果在 (0, 1] 之间；缺失值不参与排名，结果仍为缺失。
正负无穷按最大、最小值参与排名。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor

Examples
--------
>>> RANK(Factor('close'))
CrossSectional(rank, Factor('close'))
)";

// Describes the same call rank_kernel makes when it falls back to pandas.
inline constexpr const char *rank = R"(横截面排名

对表的每一行（一个交易日）求百分比排名，等同于
``df.rank(axis=1, pct=True, **kwargs)``。

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票
**kwargs
    传给排名的参数，通常为 method 和 ascending（见 RANK）

Returns
-------
pandas.DataFrame
    与输入同样的日期和股票；输入表不被修改
)";

// For example, a day of 1 and -3 has an absolute sum of 4, so to = 2 gives 0.5 and -1.5.
inline constexpr const char *SCALE = R"(横截面缩放

在每个交易日，把因子值除以当日所有因子值的绝对值之和，再乘以 to，
使当日绝对值之和等于 to。

Parameters
----------
factor : AbstractFactor
    因子
to : float or int, 默认 1
    缩放系数，必须大于 0

Notes
-----
绝对值之和只计有限值（缺失值和正负无穷不计入）。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

inline constexpr const char *scale = R"(横截面缩放函数

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票
to : float or int, 默认 1
    缩放系数

Returns
-------
pandas.DataFrame
    每个值除以当日有限值的绝对值之和再乘以 to；输入表不被修改
)";

// For example, a day of 1 and 3 has a mean of 2, giving -1 and 1.
inline constexpr const char *DEMEAN = R"(横截面去平均

在每个交易日，从因子值中减去当日所有因子值的均值。

Parameters
----------
factor : AbstractFactor
    因子

Notes
-----
均值只计有限值（缺失值和正负无穷不计入）。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

inline constexpr const char *demean = R"(横截面去平均函数

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票

Returns
-------
pandas.DataFrame
    每个值减去当日有限值的均值；输入表不被修改
)";

inline constexpr const char *CS_ZSCORE = R"(横截面z-score

在每个交易日，把因子值减去当日均值，再除以当日标准差（样本标准差，除数 n - 1）。

Parameters
----------
factor : AbstractFactor
    因子

Notes
-----
均值和标准差只计有限值；当日有限值少于两个或全部相等时，结果为缺失。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

inline constexpr const char *zscore = R"(横截面z-score函数

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票

Returns
-------
pandas.DataFrame
    (值 - 当日均值) / 当日样本标准差；输入表不被修改
)";

// With bins = 5 and ascending, the smallest values get group 1 and the largest get group 5;
// descending reverses the numbering.
inline constexpr const char *QUANTILE = R"(横截面分位数

在每个交易日，把股票按因子值等频分为 bins 组，给出每只股票所在的组号。

Parameters
----------
factor : AbstractFactor
    因子
bins : int, 默认 5
    分组数，必须大于 0；例如 10 表示分为十组
ascending : bool, 默认 True
    为 True 时组号按 [1, 2, ..., bins] 从小到大排列（第 1 组因子值最小）；
    为 False 时按 [bins, bins-1, ..., 1] 排列（第 1 组因子值最大）

See Also
--------
RANK

Notes
-----
分组边界与对当日有限值做 pandas.qcut 相同（np.quantile 的线性插值），区间右闭，
最低边界包含在第一组。缺失值和正负无穷没有组号；当日没有有限值，或不同的值太少
以致边界重复时，当日整行为缺失。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

// Group numbers come back as floats, so a missing value can stay NaN in the same table.
inline constexpr const char *quantile = R"(横截面分为数函数

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票
bins : int, 默认 5
    分组数
ascending : bool, 默认 True
    组号顺序，见 QUANTILE

Returns
-------
pandas.DataFrame
    浮点组号 1.0 到 bins，缺失值处为 NaN；输入表不被修改
)";

// threshold 50 means fifty instruments; with pct, flag_kernel divides it by 100, so it means the
// top half.
inline constexpr const char *TOP = R"(横截面截取排名最高（顶部）

按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0

Parameters
----------
factor : AbstractFactor
    因子
threshold : int or float, 默认 50
    截取的个数；pct 为 True 时为百分比（50 表示排名最高的一半）
pct : bool, 默认 False
    threshold 是否为百分比

See Also
--------
BOTTOM, RANK

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

// Ties are ordered by column position, so two equal values at the cut are not both flagged.
inline constexpr const char *top = R"(横截面截取排名最高（顶部）函数

按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票
threshold : int or float, 默认 50
    截取的个数；pct 为 True 时为百分比
pct : bool, 默认 False
    threshold 是否为百分比

Returns
-------
pandas.DataFrame
    整数 1 和 0；相同的值按列的先后排名，缺失值为 0；输入表不被修改
)";

inline constexpr const char *BOTTOM = R"(横截面截取排名最低（底部）

按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0

Parameters
----------
factor : AbstractFactor
    因子
threshold : int or float, 默认 50
    截取的个数；pct 为 True 时为百分比（50 表示排名最低的一半）
pct : bool, 默认 False
    threshold 是否为百分比

See Also
--------
TOP, RANK

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

inline constexpr const char *bottom = R"(横截面截取排名最低（底部）函数

按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票
threshold : int or float, 默认 50
    截取的个数；pct 为 True 时为百分比
pct : bool, 默认 False
    threshold 是否为百分比

Returns
-------
pandas.DataFrame
    整数 1 和 0；相同的值按列的先后排名，缺失值为 0；输入表不被修改
)";

// The source names listed here are the ones require_known_source accepts.
inline constexpr const char *INDUSTRY_NEUTRALIZE = R"(行业中性化

在每个交易日，从每只股票的因子值中减去其所属行业（一级行业）当日因子值的均值。

Parameters
----------
factor : AbstractFactor
    因子
source : str, 默认 'citics_2019'
    行业分类：'sws'（申万）、'citics'（中信）、'citics_2019'（中信 2019）、'jy'（聚源）

Notes
-----
行业分类取计算区间最后一个交易日的分类，按股票代码匹配，用于区间内的每个交易日。
正负无穷视为缺失；没有行业分类的股票不属于任何行业，保留原值。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

// The kernel does not check the source itself; only the operator does.
inline constexpr const char *industry_neutralize = R"(行业中性化函数

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票代码
source : str, 默认 'citics_2019'
    行业分类，原样传给 velmio.get_instrument_industry

Returns
-------
pandas.DataFrame
    每个值减去其行业当日有限值的均值；输入表不被修改
)";

// A day on which an industry has no finite value fills it with 0.0, not NaN.
inline constexpr const char *CS_FILLNA = R"(行业均值填充缺失值

在每个交易日，用股票所属行业（一级行业）当日因子值的均值填充该股票的缺失值。

Parameters
----------
factor : AbstractFactor
    因子
source : str, 默认 'citics_2019'
    行业分类：'sws'（申万）、'citics'（中信）、'citics_2019'（中信 2019）、'jy'（聚源）

Notes
-----
正负无穷也视为缺失并被填充；某行业当日全部缺失时填充 0.0。
行业分类取计算区间最后一个交易日的分类，按股票代码匹配；没有行业分类的股票不被填充。

Returns
-------
ostrel.cross_sectional.UnaryCrossSectionalFactor
)";

// Describes the kernel as bound to by_industry with xs::group_fill.
inline constexpr const char *fillna = R"(行业均值填充缺失值函数

Parameters
----------
df : pandas.DataFrame
    因子值表，行为交易日，列为股票代码
source : str, 默认 'citics_2019'
    行业分类，原样传给 velmio.get_instrument_industry

Returns
-------
pandas.DataFrame
    缺失值（含正负无穷）替换为其行业当日有限值的均值，行业当日全部缺失时为 0.0；
    输入表不被修改
)";

// The two regression texts state their signature: pybind11 calls any
// py::args parameter *args, and these take the X factors.
inline constexpr const char *CS_REGRESSION_RESIDUAL = R"(CS_REGRESSION_RESIDUAL(Y, *X, add_const=True)
--

横截面拟合回归

在每个交易日，以各股票的 Y 值对 X 值做最小二乘拟合，给出每只股票的残差。

Parameters
----------
Y : AbstractFactor
    拟合目标
*X : AbstractFactor
    拟合参数 Xi，至少一个
add_const : bool, 默认 True
    为 True 时求解 X*theta+C=Y，为 False 时求解 X*theta=Y

Notes
-----
Y 或任一 X 缺失或为无穷的股票不参与当日拟合，其结果为缺失。

Returns
-------
ostrel.cross_sectional.CombinedCrossSectionalFactor

Examples
--------
>>> close, open_ = Factor('close'), Factor('open')
>>> CS_REGRESSION_RESIDUAL(close, open_)  # doctest: +ELLIPSIS
CrossSectional(functools.partial(<built-in method regression ...>, add_const=True), (Factor('close'), Factor('open')))
)";

// The first line, followed by "--" and a blank line, is the form CPython reads as a text
// signature, so help() shows *X instead of *args.
inline constexpr const char *regression = R"(regression(Y, *X, add_const=True)
--

横截面拟合回归函数

Parameters
----------
Y : pandas.DataFrame
    拟合目标，行为交易日，列为股票
*X : pandas.DataFrame
    拟合参数 Xi，与 Y 形状相同，按位置对应
add_const : bool, 默认 True
    为 True 时求解 X*theta+C=Y，为 False 时求解 X*theta=Y

Returns
-------
pandas.DataFrame
    与 Y 同样的日期和股票，每格为当日拟合的残差，不参与拟合处为 NaN；输入表不被修改
)";

}  // namespace docs
