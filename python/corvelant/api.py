"""The launcher interface of the Corvelant library, and the multiple-jobs API.

The library calls back into this module by running short snippets:
``_log_result`` and
``_LOGGER`` when a report is done, and ``_load_module`` to reach its own
extension modules from forked and child processes.

For programs that run several jobs in one process, start the program with
``python3 -m corvelant run --multiple-jobs script.py`` and wrap each job::

    from corvelant.api import job

    with job("nightly-aggregation", output_path="reports/aggregation"):
        run_aggregation()
"""

import os
import sys

from corvelant._library import load_module as _load_module

__all__ = ["job", "start_job", "finish_job", "job_status", "set_job_id", "abort_profiling"]


def __getattr__(name):
    # _LOGGER is made on first use: every profiled process imports this
    # module at start-up, and logging is slow to import.
    if name != "_LOGGER":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import logging

    logger = logging.getLogger("corvelant")
    if not logger.handlers:
        handler = logging.StreamHandler(_MessageStream())
        handler.setFormatter(logging.Formatter("=Corvelant= %(message)s"))
        logger.addHandler(handler)
        logger.propagate = False
    globals()["_LOGGER"] = logger
    return logger


def _say(line):
    """One of our lines for the user. A program (a notebook kernel, a test
    runner capturing output) that put a stream of its own in sys.stderr gets
    it there; otherwise it goes where the library writes its own: the
    standard error the program started with, never a file the program has
    put on descriptor 2 since."""
    from corvelant._library import is_preloaded

    setup = _load_module("_corvelant_setup") if is_preloaded() else None
    if setup is None or sys.stderr is not sys.__stderr__:
        print(line, file=sys.stderr, flush=True)
        return
    try:
        sys.stderr.flush()  # what the program wrote comes first
    except Exception:
        pass
    setup.write_message(line)


class _MessageStream:
    def write(self, text):
        for line in text.splitlines():
            _say(line)

    def flush(self):
        pass


def _jobs():
    return _load_module("_corvelant_jobs")


def _finish_job():
    """Finishes the running job. (At exit the library registers its own
    builtin instead, which nothing can interrupt.)"""
    _jobs().finish_job()


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,
                summary_inputs=None):
    """Tells the user what the job did and where its report is: the summary
    (whose first line has the peak), then the report's path; with --quiet
    the path alone."""
    quiet = os.environ.get("CORVELANT_QUIET") == "1"
    lines = []
    summarized = False
    if summary_inputs and not quiet:
        try:
            from corvelant._summary import format_summary, summarize
            lines += format_summary(summarize(summary_inputs))
            summarized = True
        except Exception as error:  # the summary must never cost the report's path
            lines.append(f"No summary: {error}")
    if not quiet and not summarized:
        lines.append(f"Peak tracked memory: {peak_memory_kb / 1024:.1f} MiB")
    lines += _check_limits(summary_inputs, peak_memory_kb)
    if report_path is not None:
        lines.append(f"Report: {os.path.abspath(os.path.join(report_path, 'index.html'))}")
    if job_id is not None and not quiet:
        lines.append(f"Job ID: {job_id}")
    if download_key is not None:
        lines.append(f"Uploaded. Download key: {download_key}")
        lines.append(f"Decryption key: {decryption_key}")
        lines.append("Open it with (the same CORVELANT_SERVER and credentials):")
        lines.append(f"  CORVELANT_DECRYPTION_KEY=<decryption key> python3 -m corvelant fetch {download_key} --output DIR")
        lines.append("or, downloaded as a file:")
        lines.append("  CORVELANT_DECRYPTION_KEY=<decryption key> python3 -m corvelant unpack REPORT.zem --output DIR")
    elif report_path is None and not {"CORVELANT_ACCESS_KEY", "CORVELANT_OUTPUT_PATH"} & set(os.environ):
        lines.append("No report was stored: set --output (CORVELANT_OUTPUT_PATH) or service credentials.")
    for line in lines:
        _say(f"=Corvelant= {line}")


def _check_limits(summary_inputs, peak_memory_kb):
    """The lines that say which limits of `corvelant run --max-...` the job
    broke; the run then ends with a failing status."""
    from corvelant._limits import LIMIT_VARIABLES

    if not set(LIMIT_VARIABLES.values()) & set(os.environ):
        return []
    from corvelant._limits import LIMIT_EXIT_STATUS, exceeded_limits, limits_from_environment, top_entries_text
    from corvelant._summary import summarize

    summary = summarize(summary_inputs or {})
    summary["peak_bytes"] = summary.get("peak_bytes") or peak_memory_kb * 1024
    broken = exceeded_limits(summary, limits_from_environment(os.environ))
    if not broken:
        return []
    _load_module("_corvelant_setup").fail_a_successful_exit(LIMIT_EXIT_STATUS)
    why = top_entries_text(summary)
    return [f"Over the limit: {'; '.join(broken)}." + (f" In the job, {why}." if why else "")]


def start_job(job_id, output_path=None):
    """Starts a job (multiple-jobs mode). Raises RuntimeError when one runs."""
    _jobs().start_job(job_id, output_path)


def finish_job():
    """Finishes the running job and writes its report. Ctrl-C during the
    report's upload skips the upload, then interrupts the program as usual."""
    if _jobs().finish_job():
        raise KeyboardInterrupt


def job_status():
    """The running job's status as a dict; {"in_job": False} without a job."""
    return _jobs().job_status()


def set_job_id(job_id):
    """Renames the running job."""
    _jobs().set_job_id(job_id)


def abort_profiling():
    """Switches profiling off for the rest of the process."""
    _jobs().abort_profiling()


class job:
    """Profiles the body of the with-statement as one job with its own report.
    (A class, not contextlib's decorator: every report's last lines are
    printed from this module, and contextlib is slow to import.)"""

    def __init__(self, job_id, output_path=None):
        self._job_id, self._output_path = job_id, output_path

    def __enter__(self):
        start_job(self._job_id, self._output_path)
        return None

    def __exit__(self, *_):
        finish_job()
        return False
