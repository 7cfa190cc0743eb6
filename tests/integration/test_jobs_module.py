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


def test_jobs_without_their_own_path_get_a_folder_under_the_runs_output(tmp_path, write_script):
    script = write_script("""
        from corvelant.api import job
        with job("load/raw"):
            x = bytearray(8 << 20)
        with job("transform"):
            y = bytearray(8 << 20)
    """)
    output = tmp_path / "reports"
    run_profiled(["--multiple-jobs", "--output", output, script], check=True)
    assert sorted(p.name for p in output.iterdir()) == ["load_raw", "transform"]
    assert (output / "transform" / "index.html").exists()


def test_a_job_left_open_at_exit_gets_its_report_and_a_warning(tmp_path, write_script):
    script = write_script(f"""
        from corvelant.api import start_job
        start_job("forgotten", {str(tmp_path / "forgotten")!r})
        x = bytearray(8 << 20)
    """)
    result = run_profiled(["--multiple-jobs", script], check=True)
    assert "=Corvelant= Job 'forgotten' was still running when the program ended" in result.stderr
    assert (tmp_path / "forgotten" / "index.html").exists()


def test_the_jobs_api_without_the_launcher_says_so(tmp_path, write_script):
    import subprocess
    from conftest import PYTHON
    script = write_script(f"""
        from corvelant.api import start_job
        try:
            start_job("nowhere", {str(tmp_path / "nowhere")!r})
        except RuntimeError as error:
            print(error)
    """)
    result = subprocess.run([PYTHON, script], env=clean_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "start the program with `python3 -m corvelant run --multiple-jobs" in result.stdout
    assert not (tmp_path / "nowhere").exists()
