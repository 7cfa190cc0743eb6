"""The executable multiprocessing starts its "spawn" and "forkserver"
children with, when the parent is profiled.

It is a small Python program, written once per job into the job's private
IPC directory with the running interpreter in its #! line. It sorts the
interpreter options from what to run, and re-executes the real interpreter
with the profiler preloaded and the launcher's bootstrap in front, so the
child initialises the profiler (as a child of the job, from the inherited
environment) before it runs what multiprocessing asked for.
"""

import os
import sys

from corvelant._library import LIBRARY_PATH

_WRAPPER = r'''#!{python}
import os, sys
PYTHON = {python!r}
LIBRARY = {library!r}
PACKAGE_PARENT = {package_parent!r}
BOOTSTRAP = {bootstrap!r}
args = sys.argv[1:]
flags = []
while args and args[0].startswith("-") and args[0] not in ("-c", "-m", "-"):
    flag = args.pop(0)
    flags.append(flag)
    if flag in ("-X", "-W") and args:
        flags.append(args.pop(0))
env = dict(os.environ)
if args and args[0] in ("-c", "-m") and len(args) > 1:
    kind, target, rest = ("code" if args[0] == "-c" else "module"), args[1], args[2:]
elif args and not args[0].startswith("-"):
    kind, target, rest = "script", args[0], args[1:]
else:
    os.execve(PYTHON, [PYTHON, *flags, *args], env)
preload = env.get("LD_PRELOAD", "")
env["LD_PRELOAD"] = LIBRARY + (":" + preload if preload else "")
os.execve(PYTHON, [PYTHON, *flags, "-c", BOOTSTRAP, PACKAGE_PARENT, "single", kind, target, *rest], env)
'''


def install_wrapper():
    """Writes the wrapper (when missing) and returns its path; None outside a
    profiled job."""
    from corvelant._cli import _BOOTSTRAP

    directory = os.environ.get("__CORVELANT_IPC_DIRECTORY")
    if not directory or not os.path.isdir(directory):
        return None
    path = os.path.join(directory, "spawn-python")
    if os.path.exists(path):
        return path
    text = _WRAPPER.format(
        python=os.path.realpath(sys.executable),
        library=LIBRARY_PATH,
        package_parent=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
        bootstrap=_BOOTSTRAP,
    )
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as f:
        f.write(text)
    os.chmod(temporary, 0o700)
    os.replace(temporary, path)
    return path


class _AfterImport:
    """Runs a callback once a module has been imported (the first time). A
    meta-path finder needs no base class; importlib.abc costs 20 ms to import."""

    def __init__(self, name, callback):
        self.name = name
        self.callback = callback

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        sys.meta_path.remove(self)
        import importlib.util
        spec = importlib.util.find_spec(fullname)
        if spec is None or spec.loader is None:
            return spec
        original = spec.loader.exec_module
        callback = self.callback

        def exec_module(module):
            original(module)
            callback(module)

        spec.loader.exec_module = exec_module
        return spec


def when_imported(name, callback):
    """callback(module) once `name` is imported, at once if it already is."""
    if name in sys.modules:
        callback(sys.modules[name])
    else:
        sys.meta_path.insert(0, _AfterImport(name, callback))
