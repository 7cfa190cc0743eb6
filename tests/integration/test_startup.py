"""Start-up: the library is harmless outside Python, initialisation follows
its sequence, and configuration errors end the process with the exact text."""

import os
import subprocess
import textwrap

import pytest

from conftest import LIBRARY, PYTHON, clean_env, drop_privileges, init_code, package_for_other_users, run_preloaded


@pytest.mark.parametrize("command", [
    ["/bin/sh", "-c", "echo ok"],
    ["ls", "/"],
])
@pytest.mark.parametrize("bind_now", [False, True])
def test_preloaded_into_programs_that_are_not_python(command, bind_now):
    env = clean_env()
    plain = subprocess.run(command, env=env, capture_output=True, text=True)
    env["LD_PRELOAD"] = str(LIBRARY)
    if bind_now:
        env["LD_BIND_NOW"] = "1"
    preloaded = subprocess.run(command, env=env, capture_output=True, text=True)
    assert (preloaded.returncode, preloaded.stdout, preloaded.stderr) == \
        (plain.returncode, plain.stdout, plain.stderr)


def test_preloaded_into_a_threaded_c_program(tmp_path):
    source = tmp_path / "prog.c"
    source.write_text(textwrap.dedent("""
        #include <pthread.h>
        #include <stdio.h>
        #include <stdlib.h>
        #include <string.h>
        #include <sys/mman.h>
        static void* work(void* arg) {
          for (int i = 0; i < 20000; ++i) { char* p = malloc(i % 5000 + 1); memset(p, 1, i % 5000 + 1); free(p); }
          void* big = calloc(1, 8 << 20); free(big);
          void* m = mmap(0, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          munmap(m, 1 << 20);
          return arg;
        }
        int main(void) {
          pthread_t t[4];
          for (long i = 0; i < 4; ++i) pthread_create(&t[i], 0, work, (void*)i);
          long sum = 0;
          for (int i = 0; i < 4; ++i) { void* r; pthread_join(t[i], &r); sum += (long)r; }
          printf("sum=%ld\\n", sum);
          return 0;
        }
    """))
    binary = tmp_path / "prog"
    subprocess.run(["gcc", "-O1", "-pthread", str(source), "-o", str(binary)], check=True)
    env = clean_env(LD_PRELOAD=LIBRARY, LD_BIND_NOW=1)
    result = subprocess.run([str(binary)], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "sum=6\n"
    assert result.stderr == ""


def test_initialisation_removes_the_preload_for_programs_it_starts():
    result = run_preloaded(init_code(body="""
        import os, subprocess
        assert "LD_PRELOAD" not in dict(line.split("=", 1) for line in
            subprocess.run(["env"], capture_output=True, text=True).stdout.splitlines() if "=" in line)
        print(os.environ.get("LD_PRELOAD", "<stale copy cleared>") == os.environ.get("LD_PRELOAD"))
    """), check=True)
    assert result.stdout.strip() == "True"


@pytest.mark.parametrize("users_preload", [None, "libm.so.6"])
def test_launcher_takes_only_itself_out_of_the_preload_in_os_environ_too(write_script, tmp_path, users_preload):
    script = write_script("""
        import os, subprocess
        inherit = subprocess.run(["sh", "-c", "echo [$LD_PRELOAD]"], capture_output=True, text=True).stdout
        copied = subprocess.run(["sh", "-c", "echo [$LD_PRELOAD]"], env=dict(os.environ),
                                capture_output=True, text=True).stdout
        print(inherit.strip(), copied.strip(), os.environ["CORVELANT_MODE"])
    """)
    from conftest import run_profiled
    env = clean_env(**({"LD_PRELOAD": users_preload} if users_preload else {}))
    result = run_profiled(["--no-report", script], env=env, check=True)
    kept = f"[{users_preload or ''}]"
    assert result.stdout.strip() == f"{kept} {kept} process"


def test_initialisation_sets_the_ipc_directory_private_to_the_user():
    result = run_preloaded(init_code(body="""
        import ctypes, os, stat
        libc = ctypes.CDLL(None); libc.getenv.restype = ctypes.c_char_p
        directory = libc.getenv(b"__CORVELANT_IPC_DIRECTORY").decode()
        mode = stat.S_IMODE(os.stat(directory).st_mode)
        print(os.path.basename(directory)[:4], len(os.path.basename(directory)), oct(mode))
    """), check=True)
    assert result.stdout.split() == [".tmp", "10", "0o700"]


def test_read_only_output_directory_ends_the_process():
    import pathlib, shutil, tempfile
    base = pathlib.Path(tempfile.mkdtemp(prefix="corvelant-readonly-"))
    base.chmod(0o755)  # reachable by the unprivileged user the check runs as
    out = base / "readonly"
    out.mkdir()
    out.chmod(0o555)
    try:
        package = package_for_other_users(base)
        env = clean_env(CORVELANT_OUTPUT_PATH=out, TMPDIR="/tmp", PYTHONPATH=package)
        result = run_preloaded(init_code(body="print('unreachable')", package_parent=package), env=env, cwd=base,
                               library=package / "corvelant" / "libcorvelant.so", preexec_fn=drop_privileges)
    finally:
        out.chmod(0o755)
        shutil.rmtree(base)
    assert result.returncode == 1
    assert result.stderr == f"Corvelant configuration error, exiting!\nOutput directory {out} is not writable\n"
    assert "unreachable" not in result.stdout


def test_a_read_only_working_folder_still_gets_its_report_elsewhere():
    import pathlib, shutil, tempfile
    base = pathlib.Path(tempfile.mkdtemp(prefix="corvelant-readonly-"))
    base.chmod(0o755)
    work = base / "work"
    work.mkdir()
    (work / "job.py").write_text("print('ran')\n")
    work.chmod(0o555)
    try:
        package = package_for_other_users(base)
        env = clean_env(TMPDIR=str(base / "tmp"), HOME="/nonexistent", PYTHONPATH=package)
        (base / "tmp").mkdir(mode=0o777)
        (base / "tmp").chmod(0o777)
        result = subprocess.run([PYTHON, "-m", "corvelant", "run", "--quiet", "job.py"], env=env, cwd=work,
                                capture_output=True, text=True, timeout=120, preexec_fn=drop_privileges)
        reports = list((base / "tmp").glob("corvelant-*/corvelant-reports/job-*/index.html"))
    finally:
        work.chmod(0o755)
        shutil.rmtree(base)
    assert (result.returncode, result.stdout) == (0, "ran\n"), result.stderr
    assert len(reports) == 1
    folder = reports[0].parent.parent
    assert f"=Corvelant= This folder is not writable: the report goes to {folder}" in result.stderr
    assert f"Report: {reports[0]}" in result.stderr


def test_missing_nested_output_directory_is_probed_and_removed(tmp_path):
    out = tmp_path / "a" / "b"
    env = clean_env(CORVELANT_OUTPUT_PATH=out, CORVELANT_NO_REPORT=1)
    run_preloaded(init_code(body="print('ran')"), env=env, check=True)
    assert not (tmp_path / "a").exists()


def test_child_post_fork_mode_without_ipc_directory_is_an_internal_failure():
    result = run_preloaded(init_code(mode=None, body="""
        try:
            setup.corvelant_initialize(setup.InitializationMode.ChildProcessPostFork)
        except setup.CorvelantInternalError as error:
            print("raised:", error)
        print("still running")
    """))
    assert result.returncode == 0, result.stderr
    assert "raised: assertion failed: configuration mode is ChildProcess" in result.stdout
    assert "still running" in result.stdout
    assert "=Corvelant= internal error: assertion failed" in result.stderr


def test_initialization_mode_semantics():
    result = run_preloaded(init_code(mode="ParentProcessMultipleJobs", body="""
        M = setup.InitializationMode
        assert M.__doc__ == "How we're initializing Corvelant."
        assert [int(M.ParentProcessSingleJob), int(M.ParentProcessMultipleJobs), int(M.ChildProcessPostFork)] == [0, 1, 2]
        assert str(M.ParentProcessMultipleJobs) == "InitializationMode.ParentProcessMultipleJobs"
        assert repr(M.ChildProcessPostFork) == "InitializationMode.ChildProcessPostFork"
        assert M.ParentProcessMultipleJobs == 1 and M.ParentProcessMultipleJobs != 2
        assert M.ParentProcessMultipleJobs != M.ParentProcessSingleJob
        assert M.ParentProcessSingleJob == M.ParentProcessSingleJob
        try:
            M.ParentProcessSingleJob < M.ParentProcessMultipleJobs
        except TypeError:
            pass
        else:
            raise AssertionError("ordering must not be supported")
        try:
            setup.corvelant_initialize(1)
        except TypeError as e:
            assert "mode" in str(e)
        doc = setup.corvelant_initialize.__doc__
        assert setup.corvelant_initialize.__text_signature__ == "(mode)"
        assert doc.startswith("Minimal initialization, just enough that we can get some logging going in\\n")
        print("ok")
    """), check=True)
    assert result.stdout.strip() == "ok"


def test_second_initialisation_is_an_internal_failure():
    result = run_preloaded(init_code(body="""
        try:
            setup.corvelant_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
        except setup.CorvelantInternalError:
            print("second call refused")
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "second call refused"
