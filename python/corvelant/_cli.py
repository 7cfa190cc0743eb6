"""The command line: ``python3 -m corvelant run ...`` and ``... unpack ...``."""

import os
import sys
import time
from types import SimpleNamespace

from corvelant import __version__
from corvelant._library import LIBRARY_PATH

# Runs in the re-executed interpreter: makes this package importable for the
# moment it takes to import it, then hands over to the bootstrap. In a
# function the library knows by name, so that samples of the launcher's own
# start and end are told from a program given as -c code.
_BOOTSTRAP = (
    "def __magic_corvelant_launcher():\n"
    "    import sys; sys.path.insert(0, sys.argv[1]); import corvelant._bootstrap as b; b.main()\n"
    "__magic_corvelant_launcher()"
)


# How the user called us: `python3 -m corvelant`, or the installed command.
PROGRAM = "python3 -m corvelant"


def _count(text):
    """A whole number of at least 0, for argparse."""
    import argparse

    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 0, got {text!r}")
    return value


def _build_parser():
    import argparse

    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Memory and performance profiler for Python data-processing jobs.",
    )
    parser.add_argument("--version", action="version", version=f"Corvelant {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    run = commands.add_parser(
        "run",
        help="profile a Python program and write a report",
        usage=f"{PROGRAM} run [options] (script.py | -m module) [args...]",
        description="Runs a Python program as `python3 script.py` or `python3 -m module` would, "
        "profiling its memory and runtime, and writes a report at the end.",
    )
    run.add_argument("-o", "--output", metavar="DIR",
                     help="directory for the report (default: ./corvelant-reports/NAME-TIME when no "
                          "service credentials are set)")
    run.add_argument("--job-id", metavar="ID", help="name of the job, shown in the report")
    run.add_argument("--no-report", action="store_true", help="profile, but write no report")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="print no summary at the end, only where the report is")
    run.add_argument("--multiple-jobs", action="store_true",
                     help="do not profile the whole run as one job; the program starts and finishes "
                          "jobs itself through corvelant.api")
    run.add_argument("--python", metavar="PATH",
                     help="the interpreter to run the program with (default: python3 as your shell finds it: "
                          "an activated virtual or conda environment, pyenv)")
    run.add_argument("--max-peak", metavar="SIZE",
                     help="fail the run (status 3, after the report) when its peak memory is over SIZE, "
                          "such as 2GiB")
    run.add_argument("--max-cpu", metavar="SECONDS", help="fail the run when its CPU time is over this, such as 90s")
    run.add_argument("--max-wall", metavar="SECONDS", help="fail the run when its wall time is over this")
    run.add_argument("-m", dest="module", metavar="MODULE", help="run a library module as a script")
    run.add_argument("program", nargs=argparse.REMAINDER, help="script and its arguments")

    summary = commands.add_parser(
        "summary",
        help="print the summary of a report directory",
        description="Prints where the time went and what held the memory at the peak, from a report "
        "directory (as written by `run`, or unpacked from an archive).",
    )
    summary.add_argument("report", metavar="REPORT_DIR", help="the report's directory")
    summary.add_argument("--top", type=_count, default=5, metavar="N", help="how many functions and lines (default 5)")
    summary.add_argument("--json", action="store_true", help="print the summary as JSON, for scripts")
    summary.add_argument("--innermost", action="store_true",
                         help="list whatever code was running or allocating (a library's too), not your own code")

    kernel = commands.add_parser(
        "kernel",
        help="set up a Jupyter kernel that runs under the profiler",
        description="`kernel install` writes a Jupyter kernel spec whose kernel runs under the profiler, "
        "with the %%corvelant cell magic loaded: a cell that starts with `%%corvelant` is profiled "
        "as one job with its own report.",
    )
    kernel.add_argument("action", choices=["install"])
    kernel.add_argument("--name", default="corvelant", help="the kernel's name (default: corvelant)")
    kernel.add_argument("--display-name", default=None, help="the name notebooks show for it")
    kernel.add_argument("--prefix", default=None, metavar="DIR",
                        help="install into DIR/share/jupyter/kernels (default: the user's Jupyter folder)")

    environment = commands.add_parser(
        "add-to-env",
        help="make `python3 -m corvelant` work in the active virtual or conda environment",
        description="Writes a corvelant.pth file into the site folder of the environment python3 belongs to "
        "(an activated virtual or conda environment, pyenv), so that `python3 -m corvelant` works there. "
        "The installed `corvelant` command needs no such step: it runs the program with that python3.",
    )
    environment.add_argument("--python", metavar="PATH", help="the environment's interpreter (default: python3)")

    compare = commands.add_parser(
        "compare",
        help="what changed between two runs; fail when the new one grew too much",
        description="Compares two runs of a job (report folders, or their summary.json files): the headline "
        "figures side by side, then your functions whose CPU time and your lines whose memory at the peak "
        "changed most. With limits it is a gate: it exits 1, naming what grew, when NEW breaks one.",
    )
    compare.add_argument("base", metavar="BASE", help="the earlier run's report folder or summary.json")
    compare.add_argument("new", metavar="NEW", help="the later run's report folder or summary.json")
    compare.add_argument("--top", type=_count, default=10, metavar="N",
                         help="how many functions and lines (default 10)")
    compare.add_argument("--json", action="store_true", help="print the comparison as JSON, for scripts")
    compare.add_argument("--html", metavar="FILE",
                         help="also write a page of differential flame graphs (memory and CPU) to FILE")
    for figure, unit in (("peak", "GROWTH"), ("cpu", "GROWTH"), ("wall", "GROWTH")):
        compare.add_argument(f"--max-{figure}-growth", metavar=unit,
                             help=f"fail when the {'peak memory' if figure == 'peak' else figure + ' time'} grew "
                                  "by more than this (such as 10%%)")
    compare.add_argument("--max-peak", metavar="SIZE", help="fail when NEW's peak memory is over SIZE (such as 2GiB)")
    compare.add_argument("--max-cpu", metavar="SECONDS", help="fail when NEW's CPU time is over this (such as 90s)")
    compare.add_argument("--max-wall", metavar="SECONDS", help="fail when NEW's wall time is over this")

    export = commands.add_parser(
        "export",
        help="convert a report for other viewers (speedscope, pprof, Chrome's trace viewer)",
        description="Writes a report's profiles in another tool's format: speedscope (CPU and memory), "
        "pprof (profile.proto, gzipped: CPU, wall and memory sample types) or the Chrome trace event "
        "format (the per-thread timelines, for Perfetto's UI and chrome://tracing).",
    )
    export.add_argument("report", metavar="REPORT_DIR", help="the report's directory")
    export.add_argument("--format", required=True, choices=["speedscope", "pprof", "chrome-trace"])
    export.add_argument("-o", "--output", metavar="FILE",
                        help="where to write (default: REPORT_DIR/profile.speedscope.json, profile.pb.gz "
                             "or trace.json)")

    unpack = commands.add_parser(
        "unpack",
        help="open a downloaded report archive",
        description="Decrypts and unpacks a report archive downloaded from the report service. "
        "The decryption key is taken from --key, else from the CORVELANT_DECRYPTION_KEY environment "
        "variable, else read from standard input (use --key - to force that), so that it need not "
        "appear in the process list.",
    )
    unpack.add_argument("archive", help="the downloaded report archive")
    unpack.add_argument("-o", "--output", metavar="DIR", required=True, help="directory to unpack the report into")
    unpack.add_argument("--key", help="the decryption key shown when the job finished ('-' reads standard input)")
    fetch = commands.add_parser(
        "fetch",
        help="download an uploaded report from the report service and open it",
        description="Downloads the report uploaded under DOWNLOAD_KEY from the report service "
        "(CORVELANT_SERVER, with the CORVELANT_ACCESS_KEY and CORVELANT_ACCESS_SECRET the job ran with), "
        "then decrypts and unpacks it as unpack does. The decryption key is taken from --key, else from "
        "CORVELANT_DECRYPTION_KEY, else read from standard input; it is never sent anywhere.",
    )
    fetch.add_argument("download_key", help="the download key shown when the job finished")
    fetch.add_argument("-o", "--output", metavar="DIR",
                       help="directory to unpack the report into (default ./corvelant-reports/fetched-KEY)")
    fetch.add_argument("--key", help="the decryption key shown when the job finished ('-' reads standard input)")
    parser.run_parser = run
    return parser


def _writable_reports_folder():
    """./corvelant-reports when it can be made or written to; else the same
    in the home folder, else in the temporary folder (a read-only working
    folder still gets its report)."""
    def temporary():
        # Only when the others will not do: tempfile (and the shutil it
        # imports) costs every profiled run's launcher a few milliseconds.
        import tempfile

        return os.path.join(tempfile.gettempdir(), f"corvelant-{os.getuid()}")

    for base, last in ((os.getcwd(), False), (os.path.expanduser("~"), False), (None, True)):
        base = temporary() if base is None else base
        folder = os.path.join(base, "corvelant-reports")
        if os.path.isdir(folder):
            if os.access(folder, os.W_OK | os.X_OK):
                return folder
        elif os.access(base, os.W_OK | os.X_OK) or (last and _make_private(base)):
            return folder
    return os.path.join(os.getcwd(), "corvelant-reports")


def _make_private(folder):
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    except OSError:
        return False
    return os.access(folder, os.W_OK | os.X_OK)


def _default_output_dir(name):
    # The process id keeps apart the runs of one script started in the same
    # second (it is the profiled process's too: the launcher execs it).
    stamp = time.strftime("%Y%m%d-%H%M%S")
    return os.path.join(_writable_reports_folder(), f"{name}-{stamp}-{os.getpid()}")


def interpreter_binary():
    """This interpreter's binary (see _interpreter.current_binary)."""
    from corvelant._interpreter import current_binary

    return current_binary()


def _interpreter_flags():
    """The options this interpreter was started with, to start the profiled
    one the same way (what subprocess would compute, without importing it)."""
    flags = sys.flags
    args = []
    for name, option in (("debug", "-d"), ("inspect", "-i"), ("optimize", "-O"), ("dont_write_bytecode", "-B"),
                         ("no_user_site", "-s"), ("no_site", "-S"), ("ignore_environment", "-E"),
                         ("verbose", "-v"), ("bytes_warning", "-b"), ("quiet", "-q")):
        value = getattr(flags, name)
        if value > 0:
            args.append("-" + option[1] * value if option[1] in "Ovbd" else option)
    if flags.isolated:
        args.append("-I")
    if flags.safe_path:
        args.append("-P")
    args += [f"-W{option}" for option in sys.warnoptions]
    for key, value in sys._xoptions.items():
        args += ["-X", key if value is True else f"{key}={value}"]
    return args


def _limit_variables(options):
    """The run's limits, checked here and read back by the job's end."""
    from corvelant._limits import LIMIT_VARIABLES, parse_limits

    limits = parse_limits(options.max_peak, options.max_cpu, options.max_wall)
    return {LIMIT_VARIABLES[name]: repr(value) for name, value in limits.items() if value is not None}


def _run(options):
    if options.module:
        kind, target, args = "module", options.module, options.program
    elif options.program:
        kind, target, args = "script", options.program[0], options.program[1:]
    else:
        print(f"{PROGRAM} run: give a script or -m MODULE", file=sys.stderr)
        return 2
    if kind == "script" and target != "-" and not os.path.exists(target):
        print(f"{PROGRAM} run: can't open file {target!r}: No such file", file=sys.stderr)
        return 2
    if not os.path.exists(LIBRARY_PATH):
        print(f"=Corvelant= The profiler library is missing: {LIBRARY_PATH}", file=sys.stderr)
        return 2
    if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11):
        # The library reads this interpreter's internals as 3.11 lays them out.
        version = ".".join(map(str, sys.version_info[:3]))
        implementation = {"cpython": "CPython", "pypy": "PyPy"}.get(sys.implementation.name, sys.implementation.name)
        print(f"=Corvelant= {sys.executable or 'This interpreter'} is {implementation} {version}; "
              "Corvelant profiles CPython 3.11 only (python3.11 -m corvelant run ...)", file=sys.stderr)
        return 2

    env = dict(os.environ)
    try:
        env.update(_limit_variables(options))
    except ValueError as error:
        print(f"{PROGRAM} run: {error}", file=sys.stderr)
        return 2
    if options.job_id is not None:
        env["CORVELANT_JOB_ID"] = options.job_id
    if options.no_report:
        env["CORVELANT_NO_REPORT"] = "1"
    if options.quiet:
        env["CORVELANT_QUIET"] = "1"
    if options.output is not None:
        env["CORVELANT_OUTPUT_PATH"] = options.output
    if not options.no_report and "__CORVELANT_IPC_DIRECTORY" not in env:
        name = os.path.splitext(os.path.basename(os.path.normpath(target)))[0] if target != "-" else "stdin"
        name = name or "job"
        default = _default_output_dir(name)
        if "CORVELANT_OUTPUT_PATH" not in env and "CORVELANT_ACCESS_KEY" not in env:
            # Without credentials nothing would be uploaded: always leave a report.
            env["CORVELANT_OUTPUT_PATH"] = default
            if os.path.dirname(os.path.dirname(default)) != os.getcwd():
                print(f"=Corvelant= This folder is not writable: the report goes to {os.path.dirname(default)}",
                      file=sys.stderr)
        else:
            # Where the report goes if it cannot be stored where it should.
            env["__CORVELANT_FALLBACK_OUTPUT_PATH"] = default
    if "__CORVELANT_IPC_DIRECTORY" not in env:
        target_name = os.path.basename(os.path.normpath(target)) if target != "-" else "stdin"
        env["__CORVELANT_JOB_NAME"] = target_name or "job"
        # The report shows what the user ran, not the bootstrap below.
        from corvelant._shell import join
        env["__CORVELANT_COMMAND"] = join([*PROGRAM.split(), *sys.argv[1:]])
    from corvelant._library import profiled_environment

    for allocator in profiled_environment(env):
        print(f"=Corvelant= {os.path.basename(allocator)} is left out of the preload while profiling (the profiler "
              "takes malloc's place); programs this one starts still get it.", file=sys.stderr)

    from corvelant._interpreter import UnsuitableInterpreter, user_interpreter

    try:
        # `python3 -m corvelant` runs the program with that very python3;
        # the installed command with the one the user's shell would run.
        python = user_interpreter(options.python, follow_shell=PROGRAM == "corvelant")
    except UnsuitableInterpreter as error:
        print(f"{PROGRAM} run: {error}", file=sys.stderr)
        return 2
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    jobs_mode = "multiple" if options.multiple_jobs else "single"
    argv = [python, *_interpreter_flags(), "-c", _BOOTSTRAP,
            package_parent, jobs_mode, kind, target, *args]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(python, argv, env)


_RUN_FLAGS = {"--no-report": "no_report", "--multiple-jobs": "multiple_jobs", "-q": "quiet", "--quiet": "quiet"}
_RUN_VALUES = {"-o": "output", "--output": "output", "--job-id": "job_id", "--python": "python",
               "--max-peak": "max_peak", "--max-cpu": "max_cpu", "--max-wall": "max_wall"}


def _parse_run(args):
    """The options of `run`, and everything from the script or `-m MODULE`
    on as the program's own arguments, untouched, as python3 treats them;
    None for anything else (help, an unknown option, a missing value),
    which argparse then explains."""
    options = SimpleNamespace(output=None, job_id=None, no_report=False, multiple_jobs=False, quiet=False,
                              python=None, module=None, program=[], max_peak=None, max_cpu=None, max_wall=None)
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            options.program = args[i + 1:]
            return options
        if arg == "-m" or (arg.startswith("-m") and not arg.startswith("--")):
            module = arg[2:] or (args[i + 1] if i + 1 < len(args) else None)
            if not module:
                return None
            options.module = module
            options.program = args[i + (1 if arg[2:] else 2):]
            return options
        if arg == "-" or not arg.startswith("-"):
            options.program = args[i:]
            return options
        name, has_value, value = arg.partition("=")
        if name.startswith("-o") and not name.startswith("--") and len(name) > 2:
            name, has_value, value = "-o", True, arg[2:]
        if name in _RUN_FLAGS and not has_value:
            setattr(options, _RUN_FLAGS[name], True)
        elif name in _RUN_VALUES:
            if not has_value:
                if i + 1 >= len(args):
                    return None
                i += 1
                value = args[i]
            setattr(options, _RUN_VALUES[name], value)
        else:
            return None
        i += 1
    return options


def _summary_command(options):
    import json

    from corvelant._summary import damaged_inputs, format_summary, load, summarize

    files = load(options.report)
    if "summary.json" not in files and "performance.prof" not in files:
        print(f"{PROGRAM} summary: {options.report} holds no report", file=sys.stderr)
        return 2
    for name in damaged_inputs(files):
        print(f"{PROGRAM} summary: {os.path.join(options.report, name)} is damaged; its figures are left out",
              file=sys.stderr)
    summary = summarize(files, top=options.top, innermost=options.innermost)
    if options.json:
        print(json.dumps(summary, indent=2))
    else:
        index = os.path.join(os.path.abspath(options.report), "index.html")
        print("\n".join(format_summary(summary, index if os.path.exists(index) else None)))
    return 0


def _die_quietly_on_a_closed_pipe():
    """`corvelant summary DIR | head` ends as Unix tools do, by SIGPIPE,
    not with a traceback. Not for `run`: the program it starts keeps the
    signal dispositions python3 would give it."""
    import signal

    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def main(argv):
    if argv[:1] == ["run"]:
        # The common path, without argparse's import cost.
        options = _parse_run(argv[1:])
        if options is not None:
            return _run(options)
    else:
        _die_quietly_on_a_closed_pipe()
    parser = _build_parser()
    if argv[:1] == ["run"]:
        # Help or a mistake: said with run's own usage.
        options = parser.run_parser.parse_args(argv[1:])
        options.command = "run"
        return _run(options)
    options = parser.parse_args(argv)
    if options.command == "run":
        return _run(options)
    if options.command == "kernel":
        from corvelant._jupyter import kernel_command
        return kernel_command(options, PROGRAM)
    if options.command == "summary":
        return _summary_command(options)
    if options.command == "add-to-env":
        from corvelant._interpreter import UnsuitableInterpreter, add_to_environment, user_interpreter
        try:
            written = add_to_environment(user_interpreter(options.python))
        except (UnsuitableInterpreter, OSError) as error:
            print(f"{PROGRAM} add-to-env: {error}", file=sys.stderr)
            return 2
        print(f"Wrote {written}: `python3 -m corvelant` now works there")
        return 0
    if options.command == "compare":
        from corvelant._compare import compare_command
        return compare_command(options, PROGRAM)
    if options.command == "export":
        from corvelant._export import export_command
        return export_command(options, PROGRAM)
    if options.command == "fetch":
        from corvelant._fetch import fetch_command
        return fetch_command(options)
    if options.command == "unpack":
        from corvelant._unpack import unpack_command
        return unpack_command(options)
    parser.print_help()
    return 2
