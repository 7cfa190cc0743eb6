"""The launcher runs a program exactly as the interpreter would."""

import json
import os
import subprocess

import pytest

from conftest import BUILD, MiB, PYTHON, clean_env, peak_by_line, run_profiled


def run_plain(args, **kwargs):
    return subprocess.run([PYTHON, *map(str, args)], env=clean_env(), capture_output=True, text=True, **kwargs)


def test_script_sees_what_python_gives_it(write_script):
    script = write_script("""
        import sys, os
        print(sys.argv)
        print(__name__, __file__ == sys.argv[0], sys.path[0] == os.path.dirname(os.path.realpath(__file__)))
        import __main__
        print(__main__.__dict__ is globals())
        sys.exit(3)
    """)
    profiled = run_profiled(["--no-report", script, "a", "--flag"])
    plain = run_plain([script, "a", "--flag"])
    assert profiled.returncode == plain.returncode == 3
    assert profiled.stdout == plain.stdout


def test_uncaught_exception_prints_the_same_traceback(write_script):
    script = write_script("""
        def inner():
            raise ValueError("boom")
        inner()
    """)
    profiled = run_profiled(["--no-report", script])
    plain = run_plain([script])
    assert profiled.returncode == plain.returncode == 1
    assert profiled.stderr == plain.stderr


def test_module_mode(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "__main__.py").write_text("import sys\nprint(__name__, sys.argv[1:], __spec__.name)\n")
    # Everything after the module is the module's, options included.
    args = ["x", "--no-banner", "-o", "out", "--", "-m"]
    profiled = run_profiled(["--no-report", "-m", "pkg", *args], cwd=tmp_path)
    plain = subprocess.run([PYTHON, "-m", "pkg", *args], env=clean_env(), capture_output=True, text=True,
                           cwd=tmp_path)
    assert profiled.returncode == plain.returncode == 0, profiled.stderr
    assert profiled.stdout == plain.stdout == f"__main__ {args} pkg.__main__\n"


def test_classes_defined_in_the_script_pickle(write_script):
    script = write_script("""
        import pickle
        class Point:
            def __init__(self, x): self.x = x
        print(pickle.loads(pickle.dumps(Point(4))).x)
    """)
    assert run_profiled(["--no-report", script], check=True).stdout == "4\n"


def test_missing_script_is_reported(tmp_path):
    result = run_profiled([tmp_path / "nope.py"])
    assert result.returncode == 2
    assert "can't open file" in result.stderr


def test_another_python_is_refused_before_the_program_runs(tmp_path):
    (tmp_path / "job.py").write_text("open('ran', 'w').close()\n")
    launcher = ("import sys; sys.version_info = (3, 12, 1, 'final', 0)\n"
                "from corvelant._cli import main; sys.exit(main(['run', 'job.py']))\n")
    result = subprocess.run([PYTHON, "-c", launcher], cwd=tmp_path, env=clean_env(), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 2
    assert "is CPython 3.12.1; Corvelant profiles CPython 3.11 only" in result.stderr, result.stderr
    assert not (tmp_path / "ran").exists()


def test_a_script_named_relatively_sees_what_python_gives_it(tmp_path):
    # __file__ and tracebacks are absolute, argv[0] is as typed: the program
    # may chdir and still find itself.
    (tmp_path / "rel.py").write_text(
        "import os, sys\n"
        "print(__file__, sys.argv[0], sys.path[0], __cached__)\n"
        "os.chdir('/')\n"
        "raise ValueError('after chdir')\n")
    profiled = run_profiled(["--no-report", "rel.py"], cwd=tmp_path)
    plain = run_plain(["rel.py"], cwd=tmp_path)
    assert profiled.returncode == plain.returncode == 1
    assert profiled.stdout == plain.stdout
    assert profiled.stderr == plain.stderr


@pytest.mark.parametrize("program", [["-m", "nosuchmodule"], ["-m", "json.nosuch"], ["broken.py"]],
                         ids=["no module", "no submodule", "syntax error"])
def test_a_program_that_never_ran_gets_no_report(tmp_path, program):
    (tmp_path / "broken.py").write_text("x = (\n")
    profiled = run_profiled(program, cwd=tmp_path)
    plain = run_plain(program, cwd=tmp_path)
    assert profiled.returncode == plain.returncode == 1
    assert profiled.stderr == plain.stderr
    assert not (tmp_path / "corvelant-reports").exists()


def test_recursion_as_deep_as_the_bare_interpreter_allows(tmp_path, write_script):
    script = write_script("""
        import sys
        sys.setrecursionlimit(100_000)
        def down(n):
            return 0 if n == 0 else 1 + down(n - 1)
        print(down(60_000))
        import ctypes   # the stack new threads get
        libc = ctypes.CDLL(None)
        attributes, size = ctypes.create_string_buffer(256), ctypes.c_size_t()
        libc.pthread_getattr_default_np(attributes)
        libc.pthread_attr_getstacksize(attributes, ctypes.byref(size))
        print(size.value)
    """)
    report = tmp_path / "report"
    result = run_profiled(["--output", report, script], timeout=120)
    bare_threads = run_plain([script]).stdout.split()[1]  # the bare interpreter's own recursion is fine too
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["60000", bare_threads]
    assert (report / "index.html").exists()


def test_deep_recursion_in_any_thread_runs_as_bare_with_the_usual_stack_limit(tmp_path, write_script):
    import resource
    script = write_script("""
        import sys, threading
        sys.setrecursionlimit(100_000)
        def down(n):
            return 0 if n == 0 else 1 + down(n - 1)
        results = []
        worker = threading.Thread(target=lambda: results.append(down(60_000)))
        worker.start(); worker.join()
        print(down(60_000), results[0])
    """)
    report = tmp_path / "report"
    # The usual 8 MiB, and no room to raise it.
    limit = lambda: resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
    result = run_profiled(["--output", report, script], timeout=120, preexec_fn=limit)
    bare = run_plain([script], preexec_fn=limit)
    assert result.returncode == bare.returncode == 0, result.stderr
    assert result.stdout.split() == bare.stdout.split() == ["60000", "60000"]
    assert "=Corvelant=" not in result.stderr.split("=Corvelant= Wall time")[0]  # no word about the stack
    assert (report / "index.html").exists()


@pytest.mark.parametrize("container", ["(chain,)", "[chain]", "{'next': chain}"])
def test_a_million_nested_containers_are_freed_as_bare(tmp_path, write_script, container):
    # Freeing the outermost frees the rest in a chain, which the interpreter
    # breaks up so that the C stack stays shallow; a deallocator that
    # replaced the type's own must do the same, or this overflows it.
    script = write_script(f"""
        chain = None
        for _ in range(1_000_000):
            chain = {container}
        del chain
        print("freed")
    """)
    result = run_profiled(["--output", tmp_path / "report", script], timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["freed"]


def test_the_installed_command_runs_from_any_folder(tmp_path):
    """`cmake --install` gives a `corvelant` command that needs nothing else,
    and a .pth file that makes `python3 -m corvelant` work."""
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    command = prefix / "bin" / "corvelant"
    version = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and version.stdout.startswith("Corvelant ")
    site = prefix / "lib" / "python3.11" / "dist-packages"
    # -S: only this prefix's site folder, whatever else is installed on the machine.
    found = subprocess.run([PYTHON, "-S", "-s", "-c", f"import site; site.addsitedir({str(site)!r}); import corvelant; "
                            "print(corvelant.__file__)"], env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                           text=True, timeout=60)
    assert found.stdout.strip() == str(prefix / "lib/corvelant/python/corvelant/__init__.py"), found.stderr

    script = tmp_path / "job.py"
    script.write_text("import sys\ndef keep():\n    return bytearray(30 << 20)\nx = keep()\nprint(sys.argv[1:])\n")
    env = {k: v for k, v in clean_env().items() if k not in ("PYTHONPATH", "CORVELANT_LIBRARY")}
    result = subprocess.run([command, "run", "-o", "report", script.name, "--flag"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['--flag']\n"
    page = (tmp_path / "report" / "index.html").read_text()
    assert "Command: <code>corvelant run -o report job.py --flag</code>" in page

    # The summary's figures are the report's.
    summary = json.loads((tmp_path / "report" / "summary.json").read_text())
    assert f"peak tracked memory {summary['peak_bytes'] / MiB:.1f} MiB" in result.stderr
    top = max(peak_by_line(tmp_path / "report").items(), key=lambda kv: kv[1])
    assert top[0] == f"{script}:3 (keep)"
    assert f"{top[1] / MiB:7.1f} MiB" in result.stderr and " job.py:3 (keep)" in result.stderr


def test_the_installed_command_runs_the_program_with_the_users_python3(tmp_path):
    """In an activated virtual environment the program runs on its python3,
    with its packages; `python3 -m corvelant` works there once added."""
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    (venv / "lib" / "python3.11" / "site-packages" / "venvonly.py").write_text("SPECIAL = 'only in the venv'\n")
    script = tmp_path / "job.py"
    script.write_text("import sys, venvonly\nprint(venvonly.SPECIAL, sys.executable)\nx = bytearray(5 << 20)\n")
    env = {k: v for k, v in clean_env().items() if k not in ("PYTHONPATH", "CORVELANT_LIBRARY")}
    env.update(PATH=f"{venv / 'bin'}:/usr/bin:/bin", VIRTUAL_ENV=str(venv))
    command = prefix / "bin" / "corvelant"

    result = subprocess.run([command, "run", "-q", "-o", "report", script], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"only in the venv {venv / 'bin' / 'python3'}\n"
    assert f"Interpreter: <code>{venv / 'bin' / 'python3'}</code>" in (tmp_path / "report" / "index.html").read_text()

    in_venv = [venv / "bin" / "python3", "-m", "corvelant", "--version"]
    assert subprocess.run(in_venv, env=env, capture_output=True, timeout=60).returncode == 1
    added = subprocess.run([command, "add-to-env"], env=env, capture_output=True, text=True, timeout=60)
    assert added.returncode == 0, added.stderr
    assert subprocess.run(in_venv, env=env, capture_output=True, timeout=60).returncode == 0

    # Another interpreter on request; one that is not CPython 3.11 is refused with the reason.
    other = tmp_path / "python3.12"
    other.write_text("#!/bin/sh\necho '{\"executable\": \"/x\", \"implementation\": \"CPython\", "
                     "\"version\": [3, 12, 1]}'\n")
    other.chmod(0o755)
    refused = subprocess.run([command, "run", "--python", other, script], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2 and "is CPython 3.12.1; Corvelant profiles CPython 3.11 only" in refused.stderr
    system = subprocess.run([command, "run", "--no-report", "--python", PYTHON, script], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
    assert system.returncode == 1 and "No module named 'venvonly'" in system.stderr
    assert f"=Corvelant= The program ran on {PYTHON} (Python 3.11." in system.stderr, system.stderr


@pytest.mark.parametrize("case", ["through a link and ..", "bytes that are not UTF-8"])
def test_paths_and_arguments_reach_the_program_as_python_gives_them(tmp_path, case):
    """The file python3 would run, named as it would name it, with every
    argument byte for byte."""
    probe = ("import sys, os\n"
             "print(open(__file__).read().count('probe'), __file__.encode('utf-8', 'surrogateescape'),\n"
             "      [a.encode('utf-8', 'surrogateescape') for a in sys.argv], sys.path[0])\n")
    if case == "through a link and ..":
        (tmp_path / "real" / "sub").mkdir(parents=True)
        (tmp_path / "real" / "job.py").write_text(probe)
        (tmp_path / "job.py").write_text("print('not the probe')\n")
        (tmp_path / "link").symlink_to(tmp_path / "real" / "sub")
        script, args = "link/../job.py", ["plain"]
    else:
        folder = tmp_path / os.fsdecode(b"caf\xe9")
        folder.mkdir()
        (folder / "job.py").write_text(probe)
        script, args = os.fsdecode(b"caf\xe9/job.py"), [os.fsdecode(b"\xff\xferaw")]
    env = clean_env()
    command = [str(a) for a in (script, *args)]
    plain = subprocess.run([PYTHON, *command], env=env, capture_output=True, cwd=tmp_path, timeout=60)
    profiled = subprocess.run([PYTHON, "-m", "corvelant", "run", "--quiet", "--output", str(tmp_path / "r"), *command],
                              env=env, capture_output=True, cwd=tmp_path, timeout=120)
    assert plain.returncode == 0 and plain.stdout.startswith(b"1 "), plain
    assert (profiled.returncode, profiled.stdout) == (0, plain.stdout), profiled.stderr
    assert (tmp_path / "r" / "index.html").is_file()


@pytest.mark.parametrize("flags", [[], ["-P"]])
def test_safe_path_keeps_the_scripts_folder_off_sys_path(tmp_path, flags):
    """Under -P python3 puts nothing before the standard library: a json.py
    beside the script must not shadow it."""
    (tmp_path / "json.py").write_text("raise SystemExit('the json.py beside the script was imported')\n")
    script = tmp_path / "job.py"
    script.write_text("import sys, json\nprint(sys.flags.safe_path, sys.path[:3], json.__name__)\n")
    env = clean_env()
    plain = subprocess.run([PYTHON, *flags, str(script)], env=env, capture_output=True, text=True, timeout=60)
    profiled = subprocess.run([PYTHON, *flags, "-m", "corvelant", "run", "--no-report", str(script)], env=env,
                              capture_output=True, text=True, timeout=120)
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout), profiled.stderr


def test_sub_interpreters_run_as_bare_and_their_memory_is_charged_to_the_line_that_runs_them(tmp_path, write_script):
    script = write_script("""
        import threading
        import _xxsubinterpreters as interpreters

        def in_sub():
            interp = interpreters.create()
            interpreters.run_string(interp, "blobs = [bytearray(1 << 20) for _ in range(50)]; assert len(blobs) == 50")
            interpreters.destroy(interp)

        threads = [threading.Thread(target=in_sub) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("done")
    """)
    plain = run_plain([script], timeout=60)
    profiled = run_profiled(["--quiet", "--output", tmp_path / "report", script], timeout=120)
    assert plain.stdout == "done\n"
    assert (profiled.returncode, profiled.stdout) == (0, plain.stdout), profiled.stderr
    from conftest import bytes_at, line_of
    # Blocks of a MiB are each recorded, so the 50 MiB of one interpreter are
    # there however the two threads overlap.
    assert bytes_at(tmp_path / "report", script, line_of(script, "run_string")) >= 50 * MiB


def test_the_program_finds_the_modules_and_sees_the_calls_python3_gives_it(write_script):
    """No module imported for the launcher, a profile function the program
    sets sees none of our code run, through imports and threads, and a
    forked child's stack is python3's."""
    script = write_script("""
        import sys
        print(sorted(sys.modules))
        files = set()
        sys.setprofile(lambda frame, event, arg: files.add(frame.f_code.co_filename))
        import json, threading, multiprocessing.util
        threading.setprofile(lambda frame, event, arg: files.add(frame.f_code.co_filename))
        thread = threading.Thread(target=sorted, args=([2, 1],))
        thread.start()
        thread.join()
        sys.setprofile(None)
        print(sorted(f for f in files if not f.startswith("<frozen")))
        import multiprocessing, traceback
        child = multiprocessing.get_context("fork").Process(
            target=lambda: print([frame.name for frame in traceback.extract_stack()], flush=True))
        child.start()
        child.join()
    """)
    plain = run_plain([script], timeout=60)
    profiled = run_profiled(["--no-report", script], timeout=120)
    assert plain.returncode == 0
    assert (profiled.returncode, profiled.stdout, profiled.stderr) == (0, plain.stdout, plain.stderr)


def test_the_program_sees_no_frame_of_the_launchers(write_script):
    """Whatever the program asks of its frames answers as under python3."""
    script = write_script("""
        import faulthandler, logging, sys, tempfile, traceback, warnings
        try:
            sys._getframe(1)
            print("the module has a caller")
        except ValueError as error:
            print("no caller:", error)
        warnings.warn("careful", stacklevel=2)
        logging.basicConfig(stream=sys.stdout, format="%(message)s")
        logging.getLogger().warning("with its stack", stack_info=True)
        def inner():
            traceback.print_stack(file=sys.stdout)
            with tempfile.TemporaryFile("w+") as dump:
                faulthandler.dump_traceback(dump, all_threads=False)
                dump.seek(0)
                print(dump.read())
            print(len(traceback.extract_stack()), sys._getframe(1).f_back)
        inner()
    """)
    plain = run_plain([script], timeout=60)
    profiled = run_profiled(["--no-report", script], timeout=120)
    assert plain.returncode == 0 and "no caller" in plain.stdout
    assert (profiled.returncode, profiled.stdout, profiled.stderr) == (0, plain.stdout, plain.stderr)


@pytest.mark.parametrize("program", ["x = 1\n", "import time\nend = time.time() + 0.1\nwhile time.time() < end:\n"
                                     "    pass\nimport no_such_module_anywhere\n"], ids=["empty", "fails at import"])
def test_the_launchers_start_and_end_are_in_no_stack(write_script, tmp_path, program):
    """Short runs are mostly the launcher's own start and end: none of it
    is shown as the program's."""
    script = write_script(program)
    run_profiled(["--output", tmp_path / "report", script], timeout=120)
    stacks = (tmp_path / "report" / "performance.prof").read_text()
    assert "<string>" not in stacks and "corvelant/_" not in stacks, stacks
    tables = json.loads((tmp_path / "report" / "summary.json").read_text())["tables"]
    named = {row["file"] for row in tables["functions"] + tables["innermost_functions"]}
    assert named <= {str(script)}, named
