import importlib
import inspect
import pathlib
import pkgutil
import pydoc
import re
import subprocess
import sys
import textwrap
import types

import pytest

import ostrel

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Every extension module the build declares, one `ostrel_module(...)` line each.
EXTENSION_MODULES = re.findall(r"^ostrel_module\((\S+)\s", (ROOT / "CMakeLists.txt").read_text(),
                               re.MULTILINE)


def run_python(script, hang_limit, cwd="/"):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=cwd,
                          timeout=hang_limit(20))


@pytest.mark.parametrize("module", EXTENSION_MODULES)
def test_deliverables_are_compiled_extension_modules(module):
    mod = importlib.import_module(module)
    assert mod.__file__.endswith(".so")
    # The modules of this build, installed into the environment.
    assert "site-packages" in mod.__file__


def test_root_namespace_offers_the_leaf_names():
    from ostrel.leaf import Factor, Fundamentals, Pricing

    assert ostrel.Factor is Factor
    assert ostrel.Pricing is Pricing
    assert ostrel.Fundamentals is Fundamentals


# ------------------------------------------------------------ failed loading

# Makes the first import that `target`'s own set-up asks for raise, then
# imports `target` twice: once with the fault, once without.
FAULT_IN_SET_UP = textwrap.dedent("""
    import _imp, builtins, importlib, sys

    target = sys.argv[1]
    real_import = builtins.__import__

    def faulty_import(name, *args, **kwargs):
        # An extension module's set-up imports from C, so its caller is the
        # import system's frame that runs the set-up of that very module.
        caller = sys._getframe(1)
        if (caller.f_code.co_name == "_call_with_frames_removed"
                and caller.f_locals.get("f") is _imp.exec_dynamic
                and caller.f_locals["args"][0].__name__ == target):
            raise ArithmeticError("set-up of " + target + " failed")
        return real_import(name, *args, **kwargs)

    builtins.__import__ = faulty_import
    try:
        importlib.import_module(target)
        print("LOADED")
    except BaseException as e:
        print(type(e).__name__, e, repr(e.__cause__), repr(e.__context__))
    builtins.__import__ = real_import
    print("AGAIN", importlib.import_module(target).__name__)
""")


@pytest.mark.parametrize("module", EXTENSION_MODULES)
def test_an_error_in_a_modules_set_up_reaches_the_importer_unchanged(module, hang_limit):
    run = subprocess.run([sys.executable, "-c", FAULT_IN_SET_UP, module], capture_output=True,
                         text=True, cwd="/", timeout=hang_limit(20))
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if not line.startswith(">>> ")]
    # Not ImportError "initialization failed" with the error as its cause, and
    # no half-built module left behind: the next import runs the set-up again.
    assert lines == [f"ArithmeticError set-up of {module} failed None None", f"AGAIN {module}"]


@pytest.mark.parametrize("statement", [
    "import ostrel",
    "from ostrel import Factor",
    "import ostrel.kestrin",
    "from ostrel.engine_v2 import execute_factor",
])
def test_a_missing_velmio_is_a_module_not_found_error(statement, hang_limit):
    run = run_python(textwrap.dedent(f"""
        import sys
        sys.modules["velmio"] = None  # as if velmio were not installed
        try:
            {statement}
        except ModuleNotFoundError as e:
            print("missing", e.name, e.__cause__)
    """), hang_limit)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "missing velmio None\n"


# ------------------------------------------------------ from the checkout

def test_the_readme_first_snippet_runs_in_the_repository_root(default_sample_market, hang_limit):
    snippet = re.search(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.DOTALL)[1]
    # Run as a file would be: the checkout's folder `ostrel/` comes first on
    # the path, and the built modules must still be found from it.
    run = run_python(snippet + "\nimport ostrel.interface\nprint(ostrel.__file__)\n", hang_limit,
                     cwd=ROOT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == str(ROOT / "ostrel" / "__init__.py")


# --------------------------------------------------------------- signatures

def builtins_of(module_name):
    """(label, callable) for each function the module defines and each method
    of its classes."""
    module = importlib.import_module(module_name)
    for name, obj in vars(module).items():
        if isinstance(obj, types.BuiltinFunctionType) and obj.__module__ == module_name:
            yield name, obj
        elif isinstance(obj, type) and obj.__module__ == module_name:
            for member in vars(obj):
                method = getattr(obj, member)
                if isinstance(method, types.BuiltinFunctionType):
                    yield f"{name}.{member}", method


@pytest.mark.parametrize("module", EXTENSION_MODULES)
def test_every_builtin_has_a_signature_and_its_help_text_as_written(module):
    found = list(builtins_of(module))
    assert found
    for label, function in found:
        signature = inspect.signature(function)
        assert function.__text_signature__ == str(signature), label
        # The signature is read from the head of the help text and left out of
        # __doc__, which keeps the text the module wrote.
        doc = function.__doc__
        assert doc is None or not doc.startswith(function.__name__ + "("), label


@pytest.mark.parametrize("function, signature", [
    ("ostrel.rolling:MA", "(factor, window)"),
    ("ostrel.rolling:ma", "(x, n)"),
    ("ostrel.rolling:correlation", "(window, a, b)"),
    ("ostrel.rolling:TS_REGRESSION", "(Y, X, window)"),
    ("ostrel.func:TS_FILLNA", "(factor, nv, method='value')"),
    ("ostrel.func:IF", "(condition, true_value, false_value)"),
    ("ostrel._corvi:dma", "(s, alpha)"),
    ("ostrel.cross_sectional:RANK", "(factor, method='average', ascending=True)"),
    ("ostrel.cross_sectional:rank", "(df, **kwargs)"),
    ("ostrel.cross_sectional:CS_REGRESSION_RESIDUAL", "(Y, *X, add_const=True)"),
    ("ostrel.cross_sectional:regression", "(Y, *X, add_const=True)"),
    ("ostrel.cross_sectional:UnaryCrossSectionalFactor.__init__",
     "(self, func, factor, *args, **kwargs)"),
    ("ostrel.fix:FIX", "(factor, order_book_id)"),
    ("ostrel.leaf:_Factor.get_series", "(self, data_source, order_book_id, end_date, length)"),
    # A binding that names no parameter: pybind11 takes them by position only.
    ("ostrel.interface:AbstractFactor.__add__", "(self, arg0, /)"),
    ("ostrel.interface:ShiftedFactor._shift", "(series, n)"),
    ("ostrel.engine_v2.dromwell:execute_factor",
     "(factor, order_book_ids, start_date, end_date, universe=None, brenlow_class=None)"),
    ("ostrel.indicators:MACD", "(SHORT=12, LONG=26, M=9)"),
])
def test_signature(function, signature):
    assert str(inspect.signature(pkgutil.resolve_name(function))) == signature


def test_signatures_hold_on_instances_and_head_the_help_page():
    close = ostrel.Factor("close")
    assert str(inspect.signature(close.__add__)) == "(arg0, /)"
    assert str(inspect.signature(close.get_series)) == "(data_source, order_book_id, end_date, length)"
    page = pydoc.render_doc(ostrel.MA, renderer=pydoc.plaintext)
    assert "MA(factor, window)" in page
    assert ostrel.MA.__doc__.splitlines()[0] in page
