"""A profiled job uploads to the service, and its owner gets back exactly
the report the job kept locally."""

import filecmp
import json
import re
import subprocess

from conftest import BUILD, PYTHON, ServiceProcess, add_user, request, service_env


def profiled_env(url, key, secret, **extra):
    env = service_env(CORVELANT_SERVER=url, CORVELANT_ACCESS_KEY=key, CORVELANT_ACCESS_SECRET=secret, **extra)
    env["PYTHONPATH"] = str(BUILD / "python")
    return env


def same_tree(left, right):
    comparison = filecmp.dircmp(left, right)
    if comparison.left_only or comparison.right_only or comparison.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, comparison.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(left / d, right / d) for d in comparison.common_dirs)


def test_a_profiled_jobs_report_comes_back_identical_through_fetch(tmp_path, storage):
    key, secret = add_user("alice", storage)
    script = tmp_path / "job.py"
    script.write_text("data = [bytearray(1 << 20) for _ in range(20)]\nprint('done')\n")
    with ServiceProcess(storage) as service:
        env = profiled_env(service.url, key, secret)
        run = subprocess.run([PYTHON, "-m", "corvelant", "run", "--output", tmp_path / "local", script], env=env,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        download_key = re.search(r"Download key: (\S+)", run.stderr).group(1)
        decryption_key = re.search(r"Decryption key: (\S+)", run.stderr).group(1)
        # What the launcher prints to open it is what works.
        printed = re.search(r"=Corvelant=   CORVELANT_DECRYPTION_KEY=<decryption key> python3 (-m corvelant fetch "
                            r"\S+ --output DIR)", run.stderr)
        assert printed and download_key in printed.group(1), run.stderr
        fetched = subprocess.run([PYTHON, *printed.group(1).split()], env={**env,
                                 "CORVELANT_DECRYPTION_KEY": decryption_key}, cwd=tmp_path, capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL, timeout=120)
        assert fetched.returncode == 0, fetched.stderr
        status, _, body = request(service.url + "/v1/jobs", key=key, secret=secret)
        page_status, page_headers, page = request(service.url + "/", key=key, secret=secret)
    assert same_tree(tmp_path / "local", tmp_path / "DIR")
    assert (tmp_path / "DIR" / "index.html").stat().st_size > 10_000
    assert secret not in run.stderr + fetched.stderr
    (job,) = json.loads(body)
    assert status == 200 and job["state"] == "uploaded" and job["download_key"] == download_key
    assert job["access_key"] == key and job["size_bytes"] > 0
    # The owner's page lists it with the command that opens it.
    assert page_status == 200 and "default-src 'none'" in page_headers["Content-Security-Policy"]
    assert f"corvelant fetch {download_key}" in page.decode() and "uploaded" in page.decode()


def test_fetch_says_what_went_wrong(tmp_path, sqlite_storage):
    key, secret = add_user("alice", sqlite_storage)
    with ServiceProcess(sqlite_storage) as service:
        cases = {
            "unknown key": (dict(CORVELANT_ACCESS_KEY=key, CORVELANT_ACCESS_SECRET=secret), "A" * 32,
                            1, "has no report under the download key"),
            "wrong secret": (dict(CORVELANT_ACCESS_KEY=key, CORVELANT_ACCESS_SECRET="d3Jvbmc="), "A" * 32,
                             1, "refused the credentials"),
            "no credentials": ({}, "A" * 32, 1, "You didn't set the CORVELANT_ACCESS_KEY"),
            "a path for a key": (dict(CORVELANT_ACCESS_KEY=key, CORVELANT_ACCESS_SECRET=secret), "../../health",
                                 2, "is not a download key"),
        }
        for name, (credentials, download_key, status, message) in cases.items():
            env = service_env(CORVELANT_SERVER=service.url, CORVELANT_DECRYPTION_KEY="x", **credentials)
            env["PYTHONPATH"] = str(BUILD / "python")
            result = subprocess.run([PYTHON, "-m", "corvelant", "fetch", download_key, "-o", tmp_path / name],
                                    env=env, capture_output=True, text=True, timeout=60)
            assert result.returncode == status and message in result.stderr, (name, result.stderr)
            assert not (tmp_path / name).exists()
    # Credentials never go in clear to anything but this machine.
    env = service_env(CORVELANT_SERVER="http://reports.example.com", CORVELANT_ACCESS_KEY=key,
                      CORVELANT_ACCESS_SECRET=secret)
    env["PYTHONPATH"] = str(BUILD / "python")
    result = subprocess.run([PYTHON, "-m", "corvelant", "fetch", "A" * 32], env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1 and "Refusing to send the access secret in clear text" in result.stderr
