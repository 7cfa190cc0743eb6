"""How multiprocessing's "spawn" and "forkserver" children start profiled.

multiprocessing starts them, and its resource tracker, through
``multiprocessing.util.spawnv_passfds`` with an interpreter command line.
While the parent is profiled that function is replaced by one that starts the
same interpreter with the profiler preloaded and the launcher's bootstrap in
front, so the child initialises the profiler (as a child of the job, from the
inherited environment) before it runs what multiprocessing asked for. Nothing
is written to disk: it works wherever the temporary directory is and whatever
its mount options.
"""

import os
import sys


_INTERPRETER_OPTIONS_WITH_VALUE = ("-X", "-W")


def profiled_command(path, args):
    """The command line that runs `args`, an interpreter command line for the
    interpreter at `path`, profiled; None when it runs nothing we can wrap."""
    from corvelant._cli import _BOOTSTRAP, interpreter_binary

    rest = list(args[1:])
    flags = []
    while rest and rest[0].startswith("-") and rest[0] not in ("-c", "-m", "-"):
        flag = rest.pop(0)
        flags.append(flag)
        if flag in _INTERPRETER_OPTIONS_WITH_VALUE and rest:
            flags.append(rest.pop(0))
    if rest and rest[0] in ("-c", "-m") and len(rest) > 1:
        kind, target, rest = ("code" if rest[0] == "-c" else "module"), rest[1], rest[2:]
    elif rest and not rest[0].startswith("-"):
        kind, target, rest = "script", rest[0], rest[1:]
    else:
        return None
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    same = os.path.realpath(path) == os.path.realpath(sys.executable)
    return [interpreter_binary() if same else os.fsdecode(path), *flags, "-c", _BOOTSTRAP, package_parent, "single", kind, target, *rest]


def _profiled_environment():
    from corvelant._library import profiled_environment

    env = dict(os.environ)
    profiled_environment(env)
    return [os.fsencode(key) + b"=" + os.fsencode(value) for key, value in env.items()]


def _spawnv_passfds(original):
    def spawnv_passfds(path, args, passfds):
        command = profiled_command(path, args)
        if command is None or "__CORVELANT_IPC_DIRECTORY" not in os.environ:
            return original(path, args, passfds)
        # What multiprocessing does, with the profiled command and environment.
        import _posixsubprocess
        import subprocess

        passfds = tuple(sorted(map(int, passfds)))
        errpipe_read, errpipe_write = os.pipe()
        try:
            return _posixsubprocess.fork_exec(
                command, [os.fsencode(command[0])], True, passfds, None, _profiled_environment(),
                -1, -1, -1, -1, -1, -1, errpipe_read, errpipe_write,
                False, False, -1, None, None, None, -1, None,
                subprocess._USE_VFORK)
        finally:
            os.close(errpipe_read)
            os.close(errpipe_write)

    spawnv_passfds.__wrapped__ = original
    return spawnv_passfds


def install(util_module):
    """Makes multiprocessing start its fresh interpreters profiled."""
    if not hasattr(util_module.spawnv_passfds, "__wrapped__"):
        util_module.spawnv_passfds = _spawnv_passfds(util_module.spawnv_passfds)


def when_imported(setup, name, callback):
    """callback(module) once `name` is imported, at once if it already is.
    The library's finder waits for it, so no other import runs our code."""
    if name in sys.modules:
        callback(sys.modules[name])
    else:
        setup.await_import(name, callback)
