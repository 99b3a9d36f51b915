// Help texts of ostrel.analysis.pemrith, shown by help() as written here.
#pragma once

namespace pemrith_docs {

// The factor test's help text, kept as a raw string so its leading newline and four-space
// indentation reach help() unchanged. Its defaults and rules are only text, so a change to the
// test's behaviour needs a matching edit here. A worked case of the interval rule: with frequency
// "M" and interval -1, each month's last trading day is a rebalancing date. A worked case of the
// total_return weights: values 1, 2, 3 have mean 2, deviations -1, 0, 1 and absolute sum 2. That
// gives weights 0.5, 0 and -0.5, long the smallest value, the "q0" side when ascending.
constexpr const char *kFactorAnalysis = R"(
    Test a factor table against forward returns.

    Parameters
    ----------
    full_factor_value : pandas.DataFrame
        The factor: trading dates by instruments, NaN where there is no value.
        Plus and minus infinity are replaced by the table's largest and smallest
        value, in this table.
    data_source : Sarvick or an object answering the same methods
        Where prices, pools, flags, industries and exposures are read.
    interval : int
        Rebalancing interval: every `interval`-th trading day for "D"; the
        `interval`-th trading day of each week or month for "W" and "M",
        counted from the period's end when negative.
    frequency : {"D", "W", "M"}, default "D"
    universe : str or None, default None
        An index code: each date's pool is its constituents that day.  None or
        "all": every listed stock.
    shift : int, default 1
        The factor is lagged by this many rows: a date is tested with the value
        known `shift` trading days before.
    start_date, end_date : date-like, optional
        Used in messages, and to start the prices no later than the first
        tested date; the tested dates come from the table.
    rank_ic : bool, default True
        Rank (Spearman) IC, or Pearson's with False.
    quantile : int, default 5
        Number of groups each date's values are cut into ("q0" ... ).
    ascending : bool, default True
        "q0" holds the smallest values (the largest with False); the long-short
        return is long the "q0" side.
    winzorization : {"mad", "std", "percentile", "none"}, default "mad"
    normalization : bool, default True
        Z-score each date's winsorised values.
    neutralization : str or tuple, default "none"
        "none", "industry", "market", "industry_market", "style" or
        "industry_style"; the style methods also as a pair with the style
        factors to use, e.g. ("style", ["size", "beta"]): those are fitted,
        in that order, whatever else the data source answers.  Each date's
        values are replaced by the residuals of their least-squares fit on
        the regressors and a constant (the industry dummies span it; the
        stocks without an industry tag, or with a blank one, form one
        industry of their own, with no IC in ic_industry_distribute).  Any
        other name raises ValueError.  A date is skipped, with a warning,
        where the fit lacks its data (no industry tag, market cap or style
        exposure on the pool) or explains the values entirely (residuals of
        rounding noise).
    include_st, include_new : bool, default False
        Keep ST stocks; keep stocks listed less than 180 days (a stock that
        lists after the date is in no pool, and the values a table holds for
        a stock before it lists are not tested).  A stock of the pool without
        a return for the period (no close on the date it starts, before its
        first close or after its last; a close not above 0 is none, and one
        missing between two of its closes is the close before it, as a
        store keeps a suspended day, as is one after its last close before
        its delisting day where a period ends) is tested as one without a
        value, with a warning; a date where no stock has one is skipped.
        The calendar's days after the last close the data source answers
        are not traded yet: the test ends there, with a warning.
    update_class : progress object, optional
        Receives the progress (`more`, `update_state`, `end`, `current`).
    benchmark : str, optional
        Instrument code whose compounded return is set beside the groups'.

    Returns
    -------
    FactorAnalysisResult, a named tuple:
        ic : the IC of each tested date (NaN where fewer than two stocks have
            a value).
        ic_rolling : its mean over the last 12 dates.
        ic_summary : twelve IC statistics (mean, std, positive, negative,
            significance, sig_positive, sig_negative, t_stat, p_value, skew,
            kurtosis, ir).
        ic_decay : the IC against returns compounded over 2 to 20 periods
            (lags 1 to 19), then lag 0, the mean IC.
        quantile_factor_returns : each group's compounded return, groups by
            rebalancing dates.
        quantile_turnover : each group's share of stocks new to it since the
            previous tested date.
        ic_industry_distribute : the IC of each industry, its values pooled
            over all dates.
        benchmark_return : the benchmark's compounded return (None without
            a benchmark).
        total_return : the long-short return of the period ending on each
            rebalancing date, as the groups' returns are placed: 0 on the
            first, NaN where the period's start was not tested.  The
            portfolio is weighted by the factor's value, its weights
            -(f - mean f) / sum |f - mean f| over the tested stocks (+ with
            ascending=False): long the "q0" side.
        max_drawdown, volatility : of the long-short return, over the periods
            that have one (NaN without any); the volatility annualised.

    The result draws its five charts with `show()` (or `draw()`) in a notebook
    and saves them as HTML with `save_figs()`.
    )";

// The help text for drawing a result, written in Chinese unlike the test's text. It says mode is
// column by default, or grid or split, and that extra keyword arguments are bokeh layout options
// that act only in column and grid modes. Its examples show split mode making one file per chart
// and grid mode taking ncols=2 for two columns.
constexpr const char *kDrawAnalysisResult = R"(
    绘制因子检验结果

    @params mode: 绘制方式，支持 column（默认）, grid, split
    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效

    Example
    ----
    >>> # 显示每个图像为独立文件
    >>> result.show(mode='split')
    >>> # 显示一个按列分布的html图像
    >>> result.show(mode='column', sizing_mode='stretch_both')
    >>> # 显示一个按2列的栅格分布的html图像
    >>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')
    )";

// The help text for saving a result's charts, also in Chinese. Here mode defaults to split, not
// column as when drawing. `to` defaults to factor_analysis and, in split mode, is the prefix of
// each chart's own file. Only html is named as a file type. silent defaults to True, which saves
// without opening the file. Bokeh layout arguments again act only in column and grid modes.
constexpr const char *kSaveAnalysisFigs = R"(
    保存因子检验结果

    @params mode: 绘制方式，支持 split（默认）, grid, column
    @params to: 图片文件名称，默认 factor_analysis，如果mode=split，filename将作为独立图片文件的前缀
    @params filetype: 保存的文件类型，默认html，目前仅支持html
    @params silent: 仅保存，不打开, 默认True
    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效

    Example
    ----
    >>> # 输出每个图像为独立文件
    >>> result.save_figs(mode='split', to='result.html', silent=True)
    >>> # 输出图像为一个html文件，按列分布，并使用浏览器打开
    >>> result.save_figs(mode='column', to='result.html', silent=False, sizing_mode='stretch_both')
    >>> # 输出图像为一个html文件，按2列的栅格分布
    >>> result.save_figs(mode='grid', to='/tmp/result.html', ncols=2, sizing_mode='stretch_both')
    )";

}  // namespace pemrith_docs
