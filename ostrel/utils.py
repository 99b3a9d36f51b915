"""Small helpers shared by ostrel's modules."""

import operator

import numpy as np


def rolling_window(x, n):
    """窗口矩阵：序列的全部完整窗口，每行一个窗口。

    Parameters
    ----------
    x : numpy.ndarray
        一维序列，最早的值在前。
    n : int
        窗口长度，至少为 1。

    Returns
    -------
    numpy.ndarray
        形状为 (len(x) - n + 1, n) 的只读视图（不复制数据），第 i 行为
        x[i], ..., x[i + n - 1]，第 0 列为窗口中最早的值；元素类型与 x 相同。
        序列短于窗口时没有完整窗口，结果为 0 行。
    """
    x = np.asarray(x)
    n = operator.index(n)
    if x.ndim != 1:
        raise ValueError("expected a one-dimensional array")
    if n < 1:
        raise ValueError(f"window length must be at least 1, got {n}")
    if len(x) < n:
        return np.empty((0, n), dtype=x.dtype)
    return np.lib.stride_tricks.sliding_window_view(x, n)
