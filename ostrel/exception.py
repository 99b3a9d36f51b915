"""The package's own exceptions.  Each carries one formatted message."""


class OstrelException(Exception):
    """Base of every exception raised by ostrel itself."""


class OstrelUserException(OstrelException):
    """A factor or an argument was used in a way ostrel does not support."""


class InvalidArgument(OstrelUserException):
    """An argument value is outside what the call accepts."""


class InvalidUserFactor(OstrelUserException):
    """A user-defined leaf's function returned an unusable table."""


class OstrelDataUnavailable(OstrelException):
    """The market data a computation needs is missing or not yet published."""
