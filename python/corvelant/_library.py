"""Where the profiler's shared library lives and how its modules are loaded.

Imported into the program's own interpreter before the program starts: it
imports nothing python3 has not imported by then."""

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
    # What importlib's ExtensionFileLoader does, without importing importlib's
    # Python half (and the dozen modules it pulls in) into the program.
    import _imp
    from _frozen_importlib import ModuleSpec

    module = _imp.create_dynamic(ModuleSpec(name, None, origin=LIBRARY_PATH))
    _imp.exec_dynamic(module)
    sys.modules[name] = module
    return module


def _is_ours(name):
    return name == "corvelant" or name.startswith(("corvelant.", "_corvelant_"))


def forget_own_modules(before):
    """Drops from sys.modules what the profiler imported for itself since
    `before` (a set of names), so the program finds the modules python3
    would have left it; what holds on to them keeps working, and the program
    importing one gets it afresh."""
    for name in [n for n in sys.modules if n not in before and (_is_ours(n) or n == "atexit")]:
        del sys.modules[name]


_PRELOADED = None


def is_preloaded():
    """True when this process was started with the library preloaded. Read
    from /proc once: a process that loaded numpy and pandas maps over a
    thousand regions, and each line the job's end prints asks."""
    global _PRELOADED
    if _PRELOADED is None:
        real = os.path.realpath(LIBRARY_PATH)
        try:
            with open("/proc/self/maps") as maps:
                _PRELOADED = any(line.rstrip().endswith(real) for line in maps)
        except OSError:
            return False
    return _PRELOADED


# What a profiled interpreter's LD_PRELOAD held before ours was added, for
# the library to hand on to the programs that interpreter starts.
USER_PRELOAD_VARIABLE = "__CORVELANT_USER_PRELOAD"


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _provides_malloc(entry):
    """True when the preloaded library `entry` defines malloc itself: an
    allocator (jemalloc, tcmalloc, one's own). Asked of the copy this very
    process preloaded, never loading one."""
    import ctypes

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    try:
        library = ctypes.CDLL(entry, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        address = ctypes.cast(library.malloc, ctypes.c_void_p)
    except (OSError, AttributeError):
        return False
    info = DlInfo()
    libc = ctypes.CDLL(None)
    if not libc.dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return False
    return _same_file(os.fsdecode(info.dli_fname), entry) or os.path.basename(
        os.fsdecode(info.dli_fname)) == os.path.basename(entry)


def profiled_environment(env):
    """`env` made ready for a profiled interpreter: this library first in
    LD_PRELOAD, the user's preloads after it, less any allocator of theirs
    (it would take malloc's place from under the profiler; the programs the
    profiled one starts get it back). Returns the allocators left out."""
    entries = [e for e in env.get("LD_PRELOAD", "").replace(" ", ":").split(":") if e]
    entries = [e for e in entries if not _same_file(e, LIBRARY_PATH) and e != LIBRARY_PATH]
    allocators = [e for e in entries if _provides_malloc(e)]
    env["LD_PRELOAD"] = ":".join([LIBRARY_PATH, *(e for e in entries if e not in allocators)])
    if entries:
        env[USER_PRELOAD_VARIABLE] = ":".join(entries)
    else:
        env.pop(USER_PRELOAD_VARIABLE, None)
    return allocators
