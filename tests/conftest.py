import importlib.util
import pathlib
import sys

# ostrel.interface imports velmio when it loads.  Where the real client is not
# installed, a minimal double stands in (tests patch what they use).
if importlib.util.find_spec("velmio") is None:
    sys.path.insert(0, str(pathlib.Path(__file__).parent / "doubles"))
