"""Small helpers shared by ostrel's modules."""

from .interface import AbstractFactor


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
