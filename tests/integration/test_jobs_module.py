"""Multiple-jobs mode and the _corvelant_jobs module."""

import textwrap

from conftest import clean_env, run_profiled


def test_two_jobs_in_one_process_get_two_reports(tmp_path, write_script):
    script = write_script(f"""
        from corvelant.api import job, job_status, start_job, finish_job, _load_module
        jobs = _load_module("_corvelant_jobs")
        assert job_status() == {{"in_job": False}}
        assert jobs.is_parent_process() is True
        assert jobs.start_job.__doc__.endswith("Start a new job, the Python API.")
        assert jobs.start_job.__text_signature__ == "(job_id, output_path=None)"
        with job("first", output_path={str(tmp_path / "first")!r}):
            first = bytearray(200 << 20)
            try:
                start_job("again")
            except RuntimeError as error:
                print("refused:", error)
            status = job_status()
            assert status["in_job"] and status["id"] == "first", status
            assert status["peak_memory_kb"] >= 200 << 10, status
        del first
        with job("second", output_path={str(tmp_path / "second")!r}):
            second = bytearray(40 << 20)
        finish_job()  # nothing running: nothing happens
        print("done")
    """)
    result = run_profiled(["--multiple-jobs", script], check=True)
    assert result.stdout.splitlines() == ["refused: Can't start a job if a job is already running", "done"]
    first = (tmp_path / "first" / "index.html").read_text()
    second = (tmp_path / "second" / "index.html").read_text()
    assert "<code>first</code>" in first and "<code>second</code>" in second
    # The second job's tracker was reset: the first job's 200 MiB is not its peak.
    assert "Peak tracked memory usage (2" in (tmp_path / "first" / "peak-memory.svg").read_text()
    assert "Peak tracked memory usage (4" in (tmp_path / "second" / "peak-memory.svg").read_text()
    assert result.stderr.count("=Corvelant= Report: ") == 2


def test_no_report_mode_writes_nothing_and_does_not_call_log_result(tmp_path, write_script):
    script = write_script(f"""
        import corvelant.api as api
        api._log_result = lambda *args: print("log_result called")
        with api.job("quiet", output_path={str(tmp_path / "quiet")!r}):
            x = bytearray(10 << 20)
        print("finished")
    """)
    env = clean_env(CORVELANT_NO_REPORT="1")
    result = run_profiled(["--multiple-jobs", script], env=env, check=True)
    assert result.stdout.strip() == "finished"
    assert not (tmp_path / "quiet").exists()


def test_broken_profiling_makes_finish_job_do_nothing(tmp_path, write_script):
    script = write_script(f"""
        import corvelant.api as api
        api.start_job("aborted", {str(tmp_path / "aborted")!r})
        api.abort_profiling()
        api.finish_job()
        print("still running")
    """)
    result = run_profiled(["--multiple-jobs", script], check=True)
    assert result.stdout.strip() == "still running"
    assert not (tmp_path / "aborted").exists()


def test_debug_records_of_the_job_target_are_printed_when_asked(tmp_path, write_script):
    script = write_script("x = 1\n")
    env = clean_env(SPDLOG_LEVEL="debug,corvelant::job=debug")
    result = run_profiled(["--output", tmp_path / "r", script], env=env, check=True)
    assert "[corvelant::job] [debug] Job started" in result.stderr
    quiet = run_profiled(["--output", tmp_path / "q", script], env=clean_env(SPDLOG_LEVEL="debug"), check=True)
    assert "[debug]" not in quiet.stderr
