// Help texts of ostrel.analysis.pemrith, shown by help() as written here.
#pragma once

namespace pemrith_docs {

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
