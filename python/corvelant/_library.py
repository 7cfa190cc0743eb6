"""Where the profiler's shared library lives and how its modules are loaded."""

import importlib.machinery
import importlib.util
import os
import sys

# The library is preloaded and imported as four extension modules; both must
# be the very same file so that the dynamic linker hands the import the
# already-loaded copy (one set of process-wide values).
LIBRARY_PATH = os.environ.get(
    "CORVELANT_LIBRARY",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "libcorvelant.so"),
)

MODULE_NAMES = ("_corvelant_setup", "_corvelant_jobs", "_corvelant_fork", "_corvelant_child_ipc")


def load_module(name):
    """Returns one of the library's extension modules, loading it once."""
    if name not in MODULE_NAMES:
        raise ImportError(f"{name} is not a module of the Corvelant library")
    module = sys.modules.get(name)
    if module is not None:
        return module
    loader = importlib.machinery.ExtensionFileLoader(name, LIBRARY_PATH)
    spec = importlib.util.spec_from_file_location(name, LIBRARY_PATH, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module


def is_preloaded():
    """True when this process was started with the library preloaded."""
    real = os.path.realpath(LIBRARY_PATH)
    try:
        with open("/proc/self/maps") as maps:
            return any(line.rstrip().endswith(real) for line in maps)
    except OSError:
        return False
