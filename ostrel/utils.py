"""Utilities shared by the engine and the operator modules."""

import operator

import numpy as np

from .interface import AbstractFactor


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


def _walk(factor, visit):
    """Calls visit(node) once for every node reachable from `factor`,
    descending into cross-sectional sub-factors and a pinned node's inner
    factor, which list only themselves as dependencies.  An expression that
    reuses its own nodes names a leaf once per path in `dependencies`; the
    walk takes each distinct node once, so its time grows with the nodes,
    not with the paths."""
    from ostrel.cross_sectional import CrossSectionalFactor
    from ostrel.fix import FixedFactor
    from ostrel.interface import _distinct_dependencies

    seen = {}  # id -> node, kept alive so that no id is taken again
    stack = [factor]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen[id(node)] = node
        visit(node)
        if isinstance(node, CrossSectionalFactor):
            stack.extend(reversed(list(node.sub_factors)))
        elif isinstance(node, FixedFactor):
            stack.append(node.factor)
        else:
            deps = _distinct_dependencies(node)
            stack.extend(d for d in reversed(deps) if d is not node)


def get_leaves(factor):
    """Every data leaf (stored field or user-defined) that computing `factor`
    reads, each once, in first-seen order."""
    from ostrel.interface import LeafFactor

    leaves = {}

    def visit(node):
        if isinstance(node, LeafFactor) and node not in leaves:
            leaves[node] = None

    _walk(factor, visit)
    return list(leaves)


def use_corvi(factor):
    """True when the expression holds a dynamic moving average node, whose
    recursion needs a warm-up window before the requested start."""
    from ostrel._corvi import dma, dma_array
    from ostrel.cross_sectional import CrossSectionalFactor
    from ostrel.fix import FixedFactor

    found = []

    def scan(tree):
        # A tree holds one tuple per distinct node, however often the
        # expression uses it: each is looked at once.
        seen = set()
        stack = [tree]
        while stack and not found:
            t = stack.pop()
            if isinstance(t, tuple) and len(t) == 2 and id(t) not in seen:
                seen.add(id(t))
                func, args = t
                if func is dma or func is dma_array:
                    found.append(True)
                    return
                if isinstance(args, tuple):
                    stack.extend(args)

    def visit(node):
        if not found and not isinstance(node, (CrossSectionalFactor, FixedFactor)):
            scan(node.expr)

    _walk(factor, visit)
    return bool(found)


def is_cross_sectional(x):
    """True for cross-sectional nodes."""
    from ostrel.cross_sectional import CrossSectionalFactor

    return isinstance(x, CrossSectionalFactor)


class FixShift(AbstractFactor):
    """A node whose kernel consumes ``n`` more leading values than its operand.

    It evaluates exactly as ``factor`` does (same ``expr``, same
    ``dependencies``) and only raises the look-back by ``n``: ``CROSS`` wraps
    its crossing node with ``n = 1`` for the previous day its kernel reads.
    """

    def __init__(self, factor, n):
        self._factor = factor
        self._n = n

    @property
    def expr(self):
        return self._factor.expr

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def shift(self):
        return self._factor.shift + self._n

    def __repr__(self):
        # It computes what the wrapped node computes, so it prints as that node.
        return repr(self._factor)
