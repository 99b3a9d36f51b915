// Help texts of ostrel.analysis.plot's chart builders: what users read with
// help(ic_series).  Kept apart so that the binding file stays readable.
#pragma once

namespace ostrel::plot_docs {

// Documents the version cutoff: 0.12.10 and later get sizing_mode="scale_width", earlier versions
// get responsive=True. Version strings that are not two or three numeric parts, with an optional a
// or b pre-release suffix, raise ValueError.
inline constexpr const char *PICK_FIGURE = R"(按 bokeh 版本号选择创建图形的函数

0.12.10 及以后的版本用 sizing_mode="scale_width"，更早的版本用 responsive=True。
版本号须为两段或三段数字，可带 a 或 b 加数字的预发布后缀，否则抛出 ValueError。
)";

// Tells users that a CategoricalIndex on the columns comes back as plain labels in a returned
// copy, with the row index named "index".
inline constexpr const char *ENSURE_COLUMN = R"(为数据源准备表格

列标签为 CategoricalIndex 时返回一份列标签为普通标签的副本；行索引命名为 "index"。
)";

// Promises a box per date, whiskers at 1.5 times the interquartile range, and the points beyond
// them as outliers.
inline constexpr const char *FACTOR_DISTRIBUTE = R"(因子分布箱形图

Parameters
----------
factors : pandas.DataFrame
    因子值，行为日期（升序的时间戳），列为股票

Returns
-------
bokeh.plotting.figure
    每个日期一个箱体（四分位数）、须线（1.5 倍四分位距）和须线以外的离群点
)";

inline constexpr const char *FACTOR_CORRELATION = R"(因子自相关性柱状图

Parameters
----------
corr : 序列
    第 k 个元素为滞后 k 期的自相关系数

Returns
-------
bokeh.plotting.figure
)";

inline constexpr const char *FACTOR_INDUSTRY_DISTRIBUTE = R"(因子行业分布柱状图

Parameters
----------
distribute : pandas.DataFrame
    行为行业（申万一级），每行画出各列的均值
title : str
    图的标题

Returns
-------
bokeh.plotting.figure
)";

// Limits rows to the five named market-cap groups, from smallest to largest.
inline constexpr const char *FACTOR_MARKET_CAP_DISTRIBUTE = R"(因子市值分布折线图

Parameters
----------
distribute : pandas.DataFrame
    行为市值分组（"smallest"、"small"、"medium"、"large"、"largest"，至多五行），
    列为日期
title : str
    图的标题

Returns
-------
bokeh.plotting.figure
)";

// Promises a 12-period rolling mean over the bars, and a title-only empty figure for an empty
// series.
inline constexpr const char *IC_SERIES = R"(IC 变化图

Parameters
----------
series : pandas.Series
    每个调仓日的 IC，以日期为索引（升序）

Returns
-------
bokeh.plotting.figure
    每个日期一根柱子，以及 12 期滚动平均线；空序列得到只有标题的空图
)";

inline constexpr const char *IC_HEATMAP = R"(IC 热度图

Parameters
----------
series : pandas.Series
    以日期为索引的 IC

Returns
-------
bokeh.plotting.figure
    横轴为月份、纵轴为年份，每格颜色为当月 IC 的均值
)";

inline constexpr const char *IC_HISTOGRAM = R"(IC 频率分布图

Parameters
----------
series : pandas.Series
    IC 序列，可含缺失值

Returns
-------
bokeh.plotting.figure
    密度直方图、按均值与标准差拟合的正态曲线，以及均值处的竖线
)";

inline constexpr const char *IC_INDUSTRY_DISTRIBUTE = R"(IC 行业分布柱状图

Parameters
----------
distribute : pandas.Series
    以行业名称（申万一级）为索引的 IC
title : str
    图的标题

Returns
-------
bokeh.plotting.figure
)";

// Shifts lags by one on the axis: lag 0 is drawn at x = 1, lag 4 at x = 5.
inline constexpr const char *IC_DECAY = R"(IC 衰减率柱状图

Parameters
----------
decay : pandas.Series
    以整数滞后期为索引的 IC 均值；滞后 k 期画在横轴 k + 1 处

Returns
-------
bokeh.plotting.figure
)";

// Warns that the caller's DataFrame is changed, because its row index becomes text in place.
inline constexpr const char *QUANTILE_FACTOR_RETURNS = R"(分组累积收益折线图

Parameters
----------
cumulative_returns : pandas.DataFrame
    行为分组（"q0"、"q1"、...），列为日期；行索引会就地改为文本
benchmark : pandas.Series, 可选
    基准的累积收益，以日期为索引，序列名为基准的合约代码

Returns
-------
bokeh.plotting.figure
)";

// Promises that only the first and last rows count, with the cumulative spread drawn against a
// second axis on the right.
inline constexpr const char *TOP_BOTTOM_SPREAD_RETURNS = R"(高低分组收益分析图

Parameters
----------
returns : pandas.DataFrame
    行为按顺序排列的分组，列为日期；只用第一行和最后一行

Returns
-------
bokeh.plotting.figure
    两组每期收益之差的柱子，以及右侧坐标轴上的累积收益差
)";

// Carries the same in-place warning as the cumulative-returns text: the passed DataFrame's row
// index becomes text.
inline constexpr const char *QUANTILE_TURNOVER = R"(分组换手率折线图

Parameters
----------
turnover : pandas.DataFrame
    行为分组，列为日期；行索引会就地改为文本

Returns
-------
bokeh.plotting.figure
)";

}  // namespace ostrel::plot_docs
