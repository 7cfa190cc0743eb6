"""Which interpreter runs the profiled program: the one ``python3`` would be
in the user's shell (an activated virtual environment, a conda environment,
pyenv), so the program sees the packages it sees without the profiler."""

import os
import sys

# json and subprocess are imported where they are needed: every profiled
# run starts here, and most never probe another interpreter.

# What a candidate interpreter says of itself.
_PROBE = ("import json, platform, sys; print(json.dumps({'executable': sys.executable, "
          "'implementation': platform.python_implementation(), 'version': list(sys.version_info[:3])}))")


class UnsuitableInterpreter(Exception):
    """The chosen interpreter cannot run under the profiler; says why."""


def current_binary():
    """This interpreter's binary, never a shell shim, so the preload lands in
    the interpreter itself; a virtual environment's own path keeps it in
    effect."""
    in_venv = sys.prefix != sys.base_prefix
    return sys.executable if in_venv else os.path.realpath(sys.executable)


def _shell_python3():
    """The path `python3` names in the user's shell."""
    for variable in ("VIRTUAL_ENV", "CONDA_PREFIX"):
        prefix = os.environ.get(variable)
        if prefix and os.access(os.path.join(prefix, "bin", "python3"), os.X_OK):
            return os.path.join(prefix, "bin", "python3")
    # What shutil.which does, without the 9 ms shutil takes to import (bz2
    # and lzma come with it) on every run of the installed command.
    for folder in os.environ.get("PATH", os.defpath).split(os.pathsep):
        path = os.path.join(folder or os.curdir, "python3")
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            return path
    return None


def _probe(path):
    import json
    import subprocess

    try:
        result = subprocess.run([path, "-c", _PROBE], capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        info = json.loads(result.stdout)
    except (OSError, ValueError, subprocess.SubprocessError):
        raise UnsuitableInterpreter(f"{path} could not be started as a Python interpreter") from None
    version = ".".join(map(str, info["version"]))
    if info["implementation"] != "CPython" or info["version"][:2] != [3, 11]:
        raise UnsuitableInterpreter(
            f"{path} is {info['implementation']} {version}; Corvelant profiles CPython 3.11 only "
            "(choose one with --python PATH)")
    return info["executable"] or path


def user_interpreter(explicit=None, follow_shell=True):
    """The interpreter to run the program with: `explicit` when given, else
    (`follow_shell`) the one `python3` is in the user's shell, else this
    one. Raises UnsuitableInterpreter when it is not CPython 3.11."""
    candidate = explicit or (_shell_python3() if follow_shell else None)
    # This one is known already (the launcher runs only on CPython 3.11):
    # asking it again would start a third interpreter.
    if not candidate or _is_this_interpreter(candidate):
        return current_binary()
    return _probe(candidate)


def _is_this_interpreter(candidate):
    path = os.path.abspath(candidate)
    if path in (sys.executable, current_binary()):
        return True
    # A link to this binary (python3 -> python3.11) is this interpreter, but
    # not a virtual environment's link, which has its pyvenv.cfg beside it
    # or one folder up.
    if sys.prefix != sys.base_prefix or os.path.realpath(path) != os.path.realpath(sys.executable):
        return False
    folder = os.path.dirname(path)
    return not any(os.path.exists(os.path.join(f, "pyvenv.cfg")) for f in (folder, os.path.dirname(folder)))


def add_to_environment(python):
    """Writes a .pth file naming this package's folder into the site folder
    of the environment `python` belongs to, so that `python3 -m corvelant`
    works there. Returns the file written."""
    import subprocess

    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    script = "import sysconfig; print(sysconfig.get_paths()['purelib'])"
    result = subprocess.run([python, "-c", script], capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    site = result.stdout.strip()
    if result.returncode != 0 or not site:
        raise UnsuitableInterpreter(f"{python} did not say where its packages are: {result.stderr.strip()}")
    os.makedirs(site, exist_ok=True)
    path = os.path.join(site, "corvelant.pth")
    with open(path, "w", encoding="utf-8") as pth:
        pth.write(package_parent + "\n")
    return path
