// Help texts of ostrel.notebook.exposure, shown by help() as written here.
#pragma once

namespace exposure_docs {

// Help text for the factor test, printed by help() exactly as written, with its Chinese text and
// indentation. It lists the rebalancing period and frequency (D, W or M), the date range, the
// stock pool, a factor shift of 1 by default, and Spearman or Pearson IC. It also covers the
// number of groups (5 by default), the four outlier trimming modes, and neutralisation by
// industry, style or both, where a tuple can name chosen style exposures. It ends with the ST and
// new-stock filters (new means listed under 180 calendar days) and the benchmark, and returns a
// FactorAnalysisResult drawn with bokeh.
constexpr const char *kFactorAnalysis = R"(
    因子检验

    Parameters
    ----------
    f : pandas.DataFrame, ostrel.interface.AbstractFactor
    period : int
        调仓周期
    frequency : string
        调仓频率，支持 日度：D， 周度：W， 月度：M
    start_date : date_like, str, int, float, datetime, 默认 None
        开始时间
    end_date : date_like, str, int, float, datetime, 默认 None
        结束时间
    universe : str, 默认 None
        股票池
    shift : int, 默认 1
        因子平移量
    rank_ic : boolean, 默认 True,
        * True: 斯皮尔曼
        * False: 皮尔逊
    quantile : int, 默认 5
        分组数
    ascending : boolean, 默认 True
        是否升序
    winzorization : {'mad', 'percentile', 'std', 'none'}, 默认 'mad'
        去极值处理方式
        * mad: 保留[中位数-3*绝对中位差, 中位数+3*绝对中位差]范围
        * percentile: 保留[2.5%, 97.5%]范围
        * std: 保留[均值-3*标准差, 均值+3*标准差]范围
        * none: 不做去极值处理
    normalization : boolean, 默认 True
        是否归一化
    neutralization : {'none', 'industry', 'style', 'industry_style'}, 默认 'none'
        中心化方式
        * none: 不做中心化处理
        * industry: 行业中心化
        * style: 风格因子中心化, 此时参数可为tuple,('style', styles), 不指定styles将表示使用全部风格因子暴露度
            styles: 为下面的一种或多种风格因子暴露度:
                beta, book_to_price, earnings_yield, growth, leverage,
                liquidity, momentum, non_linear_size, residual_volatility, size
        * industry_style: 行业风格因子中心化, 此时参数可为tuple,见'style'
    include_st : boolean, 默认 True
        是否包含ST股
    include_new: boolean, 默认 True
        是否包含新股, 新股即: 上市日期距离分析日天数<180个自然日
    benchmark: str, 默认 '000300.XSHG'
        基准

    Returns
    -------
    ostrel.analysis.FactorAnalysisResult
        通过show或draw绘制基于bokeh的图形，默认在jupyter notebook中绘制

    Examples
    --------
    进行因子检验并且输出图像

    >>> from ostrel import Factor
    >>> from ostrel.notebook import factor_analysis
    >>> factor = Factor('close')
    >>> result = factor_analysis(factor, period=5, start_date='20170101', end_date='20170601')
    )";

// Help text for computing one factor over a list of stocks between a start and an end date, within
// an optional stock pool; it returns a pandas.DataFrame. Like the text above, it is shown
// verbatim, so its indentation is part of what users see.
constexpr const char *kExecuteFactor = R"(
    因子计算

    Parameters
    ----------
    factor : ostrel.interface.AbstractFactor
        因子对象
    order_book_ids : list
        股票列表
    start_date : date_like, str, int, float, datetime
        开始日期
    end_date : date_like, str, int, float, datetime
        结束日期
    universe: str, 默认 None
        股票池

    Returns
    -------
    pandas.DataFrame
    )";

}  // namespace exposure_docs
