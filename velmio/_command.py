"""Ctrl-C from the first moment of `python -m velmio`.

Python imports the package (numpy, pandas, DuckDB...) before it runs the
command, which takes the first half-second: a KeyboardInterrupt raised there
would end in a traceback. When the package is imported to run the command,
Ctrl-C ends the process at once, with the command's one line and status 130,
until the command takes Ctrl-C over (`take_over`) and stops its work on it.
Nothing is written before then.
"""

import os
import sys

# Python's own signal module, which `signal` wraps: loaded with the
# interpreter, where `signal` would take another two milliseconds to import
# (enum), in which Ctrl-C would still end in a traceback.
import _signal

COMMANDS = ("sample", "import")


def interrupted_line(words, written=None):
    """The one line for a command stopped by Ctrl-C; `words`: its arguments,
    `written`: the store it had written by then, if it had."""
    command = words[0] if words and words[0] in COMMANDS else None
    outcome = f"wrote {written}" if written is not None else "nothing written"
    return f"velmio{f' {command}' if command else ''}: interrupted; {outcome}"


_stopping = False


def _stop(signum, frame):
    global _stopping
    if _stopping:  # a second Ctrl-C, while the first is shown
        return
    _stopping = True
    # In one write, and without Python's buffered streams (the interrupted
    # code may be writing to stderr).
    os.write(2, (interrupted_line(sys.argv[1:]) + "\n").encode())
    os._exit(130)


def _runs_the_command():
    """Whether Python is starting `python -m velmio`: it imports the package
    while it finds the module to run, with sys.argv[0] "-m"."""
    if sys.argv[:1] != ["-m"]:
        return False
    given = sys.orig_argv
    module = given[len(given) - len(sys.argv)]  # the word before the command's arguments
    return module == "velmio" or (module.startswith("-") and module.endswith("mvelmio"))


def guard_start_up():
    """Ctrl-C ends `python -m velmio` at once until `take_over` (a program's
    own handler, or Ctrl-C ignored, is left as it is)."""
    if _runs_the_command() and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _stop)


def take_over():
    """Ctrl-C is a KeyboardInterrupt again, which the command handles."""
    if _signal.getsignal(_signal.SIGINT) is _stop:
        _signal.signal(_signal.SIGINT, _signal.default_int_handler)
