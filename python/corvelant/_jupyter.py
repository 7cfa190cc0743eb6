"""Notebooks: a Jupyter kernel that runs under the profiler, and the
``%%corvelant`` cell magic that profiles one cell as a job."""

import json
import os
import re
import shlex
import sys

_KERNEL_NAME = re.compile(r"^[A-Za-z0-9._-]+$")


def kernel_spec(program_path=None):
    """The kernel.json of a profiled IPython kernel. `program_path` is the
    installed `corvelant` command when that is how we were called."""
    from corvelant._cli import interpreter_binary

    launch = ["run", "--multiple-jobs", "-m", "ipykernel_launcher", "--ext=corvelant", "-f", "{connection_file}"]
    spec = {"display_name": "Python 3.11 (Corvelant)", "language": "python", "metadata": {"debugger": False}}
    if program_path:
        spec["argv"] = [program_path, *launch]
    else:
        package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        spec["argv"] = [interpreter_binary(), "-m", "corvelant", *launch]
        spec["env"] = {"PYTHONPATH": package_parent}
    return spec


def kernels_dir(prefix=None):
    """Where Jupyter looks for the user's kernels, or those of `prefix`."""
    if prefix:
        return os.path.join(prefix, "share", "jupyter", "kernels")
    data = os.environ.get("JUPYTER_DATA_DIR") or os.path.join(
        os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share"), "jupyter")
    return os.path.join(data, "kernels")


def install_kernel(name, display_name=None, prefix=None, program_path=None):
    """Writes the kernel spec; returns its directory."""
    if not _KERNEL_NAME.match(name):
        raise ValueError(f"kernel name {name!r}: use letters, digits, '.', '_' and '-' only")
    spec = kernel_spec(program_path)
    if display_name:
        spec["display_name"] = display_name
    directory = os.path.join(kernels_dir(prefix), name)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "kernel.json"), "w", encoding="utf-8") as f:
        json.dump(spec, f, indent=1)
    return directory


def kernel_command(options, program):
    """`corvelant kernel install`."""
    installed = program == "corvelant" and os.path.basename(sys.argv[0]) == "corvelant"
    try:
        directory = install_kernel(options.name, options.display_name, options.prefix,
                                   os.path.realpath(sys.argv[0]) if installed else None)
    except (OSError, ValueError) as error:
        print(f"{program} kernel install: {error}", file=sys.stderr)
        return 2
    print(f"Installed the Jupyter kernel {options.name!r} in {directory}")
    return 0


_MAGIC_USAGE = "usage: %%corvelant [--job-id ID] [--output DIR]"


def _parse_magic_line(line):
    """The magic's options; ValueError saying what is wrong otherwise."""
    import argparse

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise ValueError(message)

    parser = Parser(prog="%%corvelant", add_help=False)
    parser.add_argument("--job-id", default=None)
    parser.add_argument("-o", "--output", default=None)
    return parser.parse_args(shlex.split(line))


def load_ipython_extension(ipython):
    """``%%corvelant [--job-id ID] [--output DIR]``: profiles the cell as one
    job, with its own report. Needs a kernel started under the profiler
    (``corvelant kernel install``)."""
    from IPython.core.magic import register_cell_magic

    @register_cell_magic
    def corvelant(line, cell):
        from corvelant import api

        from IPython.core.error import UsageError

        try:
            options = _parse_magic_line(line)
        except ValueError as error:
            # The cell fails, as a mistyped option of any magic does: its code
            # does not run unprofiled as if all were well.
            raise UsageError(f"{error}\n{_MAGIC_USAGE}") from None
        job_id = options.job_id or f"cell-{ipython.execution_count}"
        api.start_job(job_id, options.output)
        try:
            # The magic's own line stays above the code (as a comment, which
            # IPython does not strip as it strips blank lines), so that its
            # lines are numbered as the notebook shows them.
            ipython.run_cell(f"# %%corvelant {line}\n{cell}")
        finally:
            api.finish_job()

    return corvelant
