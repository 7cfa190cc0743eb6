"""Runs the user's program inside the interpreter the launcher re-executed
with the profiler preloaded, exactly as ``python3 script.py`` or
``python3 -m module`` would run it."""

import io
import os
import sys

# Only what python3 has imported before any program: the program finds the
# modules it would find bare.
_ModuleType = type(sys)


def __magic_corvelant_profile(code, globals_, start_tracking, run_program=None):
    # Call stacks in the report start at this frame: everything that led here
    # is the launcher's own, and so is the memory it used. The library runs
    # the program in a frame of its own with no caller, as python3 would.
    if run_program is None:
        start_tracking()
        exec(code, globals_)
    else:
        run_program(code, globals_, start_tracking)


def _nothing():
    pass


# Set when the program ended by an uncaught KeyboardInterrupt and only we
# can end the process by SIGINT, as python3 would.
_INTERRUPTED = []


def _initialize(jobs_mode, command):
    """Starts profiling; returns what starts counting this thread's memory
    once the program itself begins."""
    from corvelant._library import is_preloaded, load_module

    if not is_preloaded():
        print("=Corvelant= The profiler library is not preloaded; running without profiling.",
              file=sys.stderr)
        # First registered, so last to run: after every handler of the program's.
        import atexit

        atexit.register(lambda: _INTERRUPTED and _exit_by_sigint())
        return _nothing
    setup = load_module("_corvelant_setup")
    modes = setup.InitializationMode
    mode = modes.ParentProcessMultipleJobs if jobs_mode == "multiple" else modes.ParentProcessSingleJob
    try:
        setup.corvelant_initialize(mode)
        setup.suspend_tracking_on_this_thread()
    except setup.CorvelantInternalError as error:
        print(f"=Corvelant= Profiling is switched off after an internal error: {error}", file=sys.stderr)
        _sync_environ(setup)
        return _nothing
    except RuntimeError as error:
        print(f"=Corvelant= Could not start profiling: {error}", file=sys.stderr)
        setup.suspend_tracking_on_this_thread()
    _sync_environ(setup)
    _profile_spawned_children(setup)
    # Arguments that are not UTF-8 reach us as surrogate escapes; the
    # heading shows them replaced.
    setup.set_process_command(command.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))
    setup.name_this_thread("MainThread")
    from corvelant import _spawn
    _spawn.when_imported(setup, "threading", lambda threading: _name_threads(setup, threading))
    if not command.startswith("Dask worker "):
        # A Dask client profiles its cluster with the job; a worker's own
        # clients (in tasks) do not.
        _spawn.when_imported(setup, "distributed.client", _follow_dask_clients)
    return setup.resume_tracking_on_this_thread


def _follow_dask_clients(client_module):
    from corvelant import dask

    dask._follow_clients(client_module)


def _profile_spawned_children(setup):
    """multiprocessing's "spawn" and "forkserver" start fresh interpreters;
    have them start profiled, so they join the job like children started with
    the launcher. Done when the program first imports multiprocessing.util,
    so programs that never do pay nothing."""
    from corvelant import _spawn

    _spawn.when_imported(setup, "multiprocessing.util", _spawn.install)


def _name_threads(setup, threading):
    """Each threading.Thread tells the profiler its name as it starts, so its
    timeline is headed by the name the program gave it (the library forgets
    it as the thread ends), and a multiprocessing child says what it is as
    its main thread is renewed. The hook is a step every thread takes on its
    own before the program's code (and its tracers) run in it, so no frame of
    ours is ever above the program's. Done when the program imports
    threading, so programs that never do pay nothing."""
    started = threading.Thread._set_native_id

    def _set_native_id(self):
        started(self)
        try:
            setup.name_this_thread(str(self._name))
            if self is threading._main_thread:
                _name_worker_process(setup)
        except Exception:
            pass

    threading.Thread._set_native_id = _set_native_id


def _name_worker_process(setup):
    # multiprocessing's child start renews its main thread once the child's
    # process object is current (a forked worker would otherwise bear its
    # parent's command).
    process = sys.modules.get("multiprocessing.process")
    current = process and process.current_process()
    if current is not None and getattr(current, "_parent_pid", None) is not None:
        setup.set_process_command(_worker_label(current))


def _worker_label(process):
    """What a multiprocessing child is, for its process's heading: "Pool
    worker 3 (fork) of 4242", "Process-2 (spawn) of 4242"."""
    import multiprocessing

    method = getattr(process, "_start_method", None) or multiprocessing.get_start_method(allow_none=True) or "fork"
    name = process.name
    for prefix in ("ForkServerPoolWorker-", "ForkPoolWorker-", "SpawnPoolWorker-"):
        if name.startswith(prefix):
            name = "Pool worker " + name[len(prefix):]
            break
    return f"{name} ({method}) of {process._parent_pid}"


def _process_title(kind, target):
    """What a helper process multiprocessing starts is, for its heading;
    None for the program's own processes (their command says it)."""
    helpers = {"resource_tracker": "resource tracker", "forkserver": "fork server"}
    for module, title in helpers.items():
        if kind == "code" and target.startswith(f"from multiprocessing.{module} import main"):
            return f"multiprocessing's {title} of {os.getppid()}"
    return None


def _sync_environ(setup):
    """The library edits the C environment (it takes itself out of LD_PRELOAD and records
    the IPC directory); os.environ is a copy taken at start-up, so bring the
    keys it touched up to date for programs that pass os.environ on."""
    for key in ("LD_PRELOAD", "__CORVELANT_IPC_DIRECTORY", "CORVELANT_MODE", "__CORVELANT_COMMAND",
                "__CORVELANT_FALLBACK_OUTPUT_PATH", "__CORVELANT_JOB_NAME", "__CORVELANT_USER_PRELOAD"):
        value = setup.getenv(key)
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


def _set_main_path(entry, even_under_safe_path=False):
    """Puts first on sys.path what python3 would for the program, in place
    of the "" that our own `-c` put there. Under -P (and -I) python3 puts
    nothing there, and neither did `-c`, but for a folder or zip file,
    whose code lives there."""
    if not sys.flags.safe_path:
        sys.path[0] = entry
    elif even_under_safe_path:
        sys.path.insert(0, entry)


def _prepare_stdin(args):
    # `python3 -`: the program is read from standard input.
    source = sys.stdin.read()
    main = _ModuleType("__main__")
    main.__file__ = "<stdin>"
    main.__builtins__ = __builtins__
    sys.modules["__main__"] = main
    sys.argv[:] = ["-", *args]
    _set_main_path("")
    return compile(source, "<stdin>", "exec", dont_inherit=True), main.__dict__


def _prepare_main_of(path, args):
    """A folder or zip file with a __main__.py, run as python3 runs one:
    it is put first on sys.path and its __main__ module is the program."""
    import runpy

    _set_main_path(path if os.path.isabs(path) else os.path.join(os.getcwd(), path), even_under_safe_path=True)
    try:
        _, spec, code = runpy._get_main_module_details()
    except ImportError as error:
        print(f"{sys.executable}: {error}", file=sys.stderr)
        sys.exit(1)
    main = _ModuleType("__main__")
    main.__file__ = spec.origin
    main.__cached__ = spec.cached
    main.__loader__ = spec.loader
    main.__package__ = spec.parent
    main.__spec__ = spec
    main.__builtins__ = __builtins__
    sys.modules["__main__"] = main
    sys.argv[:] = [path, *args]
    return code, main.__dict__


def _is_zip_application(path):
    # python3 asks its path hooks, zipimport's first, whether the path holds
    # a program.
    import zipimport

    try:
        zipimport.zipimporter(path)
        return True
    except (zipimport.ZipImportError, OSError):
        return False


def _prepare_script(path, args):
    if path == "-":
        return _prepare_stdin(args)
    if os.path.isdir(path) or _is_zip_application(path):
        return _prepare_main_of(path, args)
    # As python3 does: __file__ and the code's file name are absolute (the
    # program may chdir, and spawned children find the script by it), argv[0]
    # is as typed, sys.path[0] is the script's real directory. Absolute, not
    # normalised: "link/../job.py" is the file the kernel finds through the
    # link, not ./job.py.
    absolute = path if os.path.isabs(path) else os.path.join(os.getcwd(), path)
    with io.open_code(absolute) as source_file:
        source = source_file.read()
    code = compile(source, absolute, "exec", dont_inherit=True)
    main = _ModuleType("__main__")
    main.__file__ = absolute
    main.__cached__ = None
    from _frozen_importlib_external import SourceFileLoader

    main.__loader__ = SourceFileLoader("__main__", absolute)
    main.__builtins__ = __builtins__
    sys.modules["__main__"] = main
    sys.argv[:] = [path, *args]
    _set_main_path(os.path.dirname(os.path.realpath(path)))
    return code, main.__dict__


def _prepare_code(source, args):
    main = _ModuleType("__main__")
    main.__builtins__ = __builtins__
    sys.modules["__main__"] = main
    sys.argv[:] = ["-c", *args]
    _set_main_path("")
    return compile(source, "<string>", "exec"), main.__dict__


def _prepare_module(name, args):
    import runpy

    _set_main_path(os.getcwd())
    try:
        _, spec, code = runpy._get_module_details(name)
    except ImportError as error:
        print(f"{sys.executable}: {error}", file=sys.stderr)
        sys.exit(1)
    main = _ModuleType("__main__")
    main.__file__ = spec.origin
    main.__cached__ = spec.cached
    main.__loader__ = spec.loader
    main.__package__ = spec.parent
    main.__spec__ = spec
    main.__builtins__ = __builtins__
    sys.modules["__main__"] = main
    sys.argv[:] = [spec.origin, *args]
    return code, main.__dict__


def _program_runner():
    """The library's way to run the program with no launcher frame above it;
    None when the library is not there (the program then runs under exec)."""
    setup = sys.modules.get("_corvelant_setup")
    return getattr(setup, "run_program", None)


def _discard_job():
    from corvelant._library import is_preloaded, load_module

    if is_preloaded():
        load_module("_corvelant_jobs").discard_job()


def _trimmed_traceback(tb):
    """Drops the launcher's frames so the traceback reads as python's own."""
    first = tb
    while tb is not None:
        if tb.tb_frame.f_code is __magic_corvelant_profile.__code__:
            return tb.tb_next
        tb = tb.tb_next
    return first


def _exit_by_sigint():
    # What the interpreter does after an uncaught KeyboardInterrupt, once
    # every exit handler (the report among them) has run; only when the
    # library cannot have the interpreter do it itself. `signal` is imported
    # here: with the enum module it costs 7 ms at every start.
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)


def _end_by_sigint_when_done():
    """True when the interpreter will end by SIGINT once it has exited (the
    report written and everything flushed), as python3 does after an
    uncaught KeyboardInterrupt."""
    from corvelant._library import is_preloaded, load_module

    try:
        return is_preloaded() and load_module("_corvelant_setup").exit_by_sigint_when_done()
    except Exception:
        return False


def main():
    python3_imported = set(sys.modules) - {"corvelant", __name__}
    from corvelant._library import forget_own_modules

    package_parent, jobs_mode, kind, target, *args = sys.argv[1:]
    if sys.path and sys.path[0] == package_parent:
        del sys.path[0]

    if kind == "script" and target != "-" and not os.path.exists(target):
        print(f"{sys.executable}: can't open file {target!r}", file=sys.stderr)
        sys.exit(2)
    program = {"script": [target], "code": ["-c", target], "module": ["-m", target]}[kind]
    from corvelant._shell import join
    start_tracking = _initialize(jobs_mode, _process_title(kind, target) or join(["python3", *program, *args]))
    try:
        if kind == "script":
            code, globals_ = _prepare_script(target, args)
        elif kind == "code":
            code, globals_ = _prepare_code(target, args)
        else:
            code, globals_ = _prepare_module(target, args)
    except SyntaxError as error:
        # The program never ran: no report, and the error as python3 shows it.
        _discard_job()
        sys.excepthook(type(error), error.with_traceback(None), None)
        sys.exit(1)
    except BaseException:
        _discard_job()
        raise
    run_program = _program_runner()
    forget_own_modules(python3_imported)
    try:
        __magic_corvelant_profile(code, globals_, start_tracking, run_program)
    except SystemExit:
        raise
    except BaseException as error:
        trimmed = _trimmed_traceback(error.__traceback__)
        sys.excepthook(type(error), error.with_traceback(trimmed), trimmed)
        if isinstance(error, ImportError) and os.environ.get("CORVELANT_QUIET") != "1":
            # Most often the packages are another interpreter's (a virtual
            # environment's, say): say which one ran the program.
            print(f"=Corvelant= The program ran on {sys.executable} (Python {sys.version.split()[0]})",
                  file=sys.stderr)
        if isinstance(error, KeyboardInterrupt):
            if _end_by_sigint_when_done():
                return
            _INTERRUPTED.append(True)
        sys.exit(1)
