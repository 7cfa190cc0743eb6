"""The report-service client against a real HTTP server on loopback."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import BUILD, REPO

sys.path.insert(0, str(REPO / "tests" / "support"))
from private_ca import make_private_ca  # noqa: E402
from report_service import ReportService  # noqa: E402

PROBE = BUILD / "tests" / "client_probe"
UNPACK = BUILD / "python" / "corvelant" / "corvelant-unpack"
KEY = "0f8fad5b-d9cb-469f-a165-70867728950e"
SECRET = "c3VwZXItc2VjcmV0LXZhbHVl"  # base64 of a secret nobody may see


def probe(service_url, *args, key=KEY, secret=SECRET, env=None, timeout=60):
    command = [str(PROBE), "--server", service_url]
    if key:
        command += ["--key", key, "--secret", secret]
    result = subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                            env=env)
    # The secret is never logged nor shown, whatever happened.
    assert SECRET not in result.stdout + result.stderr
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def test_registered_job_uploads_an_archive_that_opens_with_its_key(tmp_path):
    with ReportService(KEY, SECRET) as service:
        outcome, log = probe(service.url)
        job_id = next(iter(service.archives))
    assert log == ""
    assert outcome["download_key"] == "dl-key-1"
    assert outcome["decryption_key"] == outcome["combo_key"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", job_id)
    archive = tmp_path / "stored.zem"
    archive.write_bytes(service.archives[job_id])
    subprocess.run([str(UNPACK), str(archive), str(tmp_path / "out")], input=outcome["combo_key"] + "\n",
                   text=True, check=True)
    assert (tmp_path / "out" / "index.html").read_text() == "<html>report</html>"
    assert (tmp_path / "out" / "performance" / "timelines.json").read_text() == "{}"


def test_server_errors_are_retried_with_growing_waits_and_nothing_logged():
    with ReportService(KEY, SECRET) as service:
        service.script("create", [500, 500, 500])
        outcome, log = probe(service.url)
        times = [t for (_, _, _, t) in service.requests_to("/v1/jobs/create")]
    assert outcome["download_key"] == "dl-key-1"
    assert log == ""
    waits = [later - earlier for earlier, later in zip(times, times[1:])]
    assert len(waits) == 3
    for wait, nominal in zip(waits, (0.05, 0.1, 0.2)):
        assert 0.75 * nominal * 0.9 <= wait <= nominal * 1.25 + 0.5, waits


def test_bad_credentials_give_the_authentication_message():
    with ReportService(KEY, "some-other-secret") as service:
        outcome, _ = probe(service.url)
        assert len(service.requests_to("/v1/jobs/create")) == 1
    reason = "Make sure you're using the correct API key and secret."
    assert outcome["error"] == (
        f"Error:\nFailed to authenticate: {reason}\n\n.\nRegistration status:\nauthorization failure ({reason})"
        "\n\nUpload status:\nNot started, blocked on job registration.")


def test_other_client_errors_are_not_retried():
    with ReportService(KEY, SECRET) as service:
        service.script("create", [403])
        outcome, _ = probe(service.url, "--polls", 10, "--poll-ms", 20)
        assert len(service.requests_to("/v1/jobs/create")) == 1
    assert outcome["error"].startswith("Error:\nRegistration failed: HTTP status 403")
    assert "unregistered (HTTP status 403" in outcome["registration_status"]


def test_unreachable_service_logs_long_waits_and_the_upload_gives_up(tmp_path):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: connections are refused
    start = time.monotonic()
    outcome, log = probe(f"http://127.0.0.1:{port}", "--initial-ms", 200, "--output", tmp_path / "out")
    elapsed = time.monotonic() - start
    assert outcome["error"].startswith("Error:\nRegistration failed: error sending request for url")
    assert 4 <= elapsed <= 30
    lines = log.splitlines()
    assert lines and all(line.startswith("[error corvelant_client] =corvelant= Failed to register with the server: ")
                         for line in lines)
    # The local copy comes first: the failed upload loses nothing.
    assert outcome["local_path"] == str(tmp_path / "out")
    assert (tmp_path / "out" / "index.html").read_text() == "<html>report</html>"


def test_an_upload_answer_that_is_an_object_is_retried():
    with ReportService(KEY, SECRET) as service:
        service.script("report", ["object"])
        outcome, log = probe(service.url)
        assert len(service.requests_to("/report")) == 2
    assert outcome["download_key"] == "dl-key-1"
    assert "=corvelant= Failed to finish the job: error decoding response body" in log


def test_without_download_key_the_report_request_has_no_body():
    with ReportService(KEY, SECRET, download_key=None) as service:
        outcome, _ = probe(service.url)
        (path, headers, length, _), = service.requests_to("/report")
    assert outcome["download_key"] is None
    assert "decryption_key" not in outcome
    assert headers.get("Content-Length") == "0" and length == 0


def test_a_slow_upload_times_out_with_the_report_already_on_disk(tmp_path):
    with ReportService(KEY, SECRET) as service:
        service.delay("report", 60)
        outcome, _ = probe(service.url, "--limit-ms", 500, "--output", tmp_path / "out", "--wait-before-upload-ms", 300)
    assert re.fullmatch(r"Upload timed out\.\nRegistration status:\nregistered \(id: [0-9a-f-]{36}\)\n\n"
                        r"Upload status:\ntrying to upload", outcome["error"]), outcome["error"]
    assert (tmp_path / "out" / "index.html").exists()
    # The request in flight was stopped, not left to meet the process's exit.
    assert outcome["session_closed"] is True


def test_a_registration_still_in_flight_is_stopped_when_the_upload_gives_up():
    with ReportService(KEY, SECRET) as service:
        service.delay("create", 60)
        outcome, _ = probe(service.url, "--polls", 3, "--poll-ms", 20)
    assert outcome["error"].startswith("Error:\nRegistration failed")
    assert outcome["session_closed"] is True


@pytest.mark.parametrize("failure", ["down", "rejected", "no download key"])
def test_without_an_output_directory_a_failed_upload_keeps_the_report_in_the_fallback(tmp_path, failure):
    fallback = tmp_path / "fallback"
    if failure == "down":
        outcome, _ = probe("http://127.0.0.1:9", "--budget-ms", 300, "--polls", 5, "--poll-ms", 20,
                           "--fallback", fallback)
    else:
        options = {"rejected": dict(), "no download key": dict(download_key=None)}[failure]
        secret = "wrong" if failure == "rejected" else SECRET
        with ReportService(KEY, secret, **options) as service:
            outcome, _ = probe(service.url, "--fallback", fallback)
    assert outcome["download_key"] is None
    assert outcome["local_path"] == str(fallback)
    assert (fallback / "index.html").read_text() == "<html>report</html>"


def test_a_directory_holding_a_report_is_never_written_into(tmp_path):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "index.html").write_text("an earlier report")
    (tmp_path / "out-2").mkdir()
    (tmp_path / "out-2" / "index.html").write_text("another one")
    outcome, _ = probe("http://127.0.0.1:9", "--output", tmp_path / "out", key=None)
    assert outcome["local_path"] == str(tmp_path / "out-3")
    assert (tmp_path / "out" / "index.html").read_text() == "an earlier report"
    assert (tmp_path / "out-3" / "index.html").read_text() == "<html>report</html>"


def test_without_a_session_the_report_is_written_locally_and_only_there(tmp_path):
    outcome, _ = probe("http://127.0.0.1:9", "--output", tmp_path / "out", key=None)
    assert outcome["download_key"] is None
    assert outcome["local_path"] == str(tmp_path / "out")
    assert (tmp_path / "out" / "index.html").read_text() == "<html>report</html>"
    assert (tmp_path / "out" / "performance" / "timelines.json").read_text() == "{}"
    # Nothing staged is left behind.
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["index.html", "performance"]


def test_without_a_session_an_output_directory_that_cannot_be_made_leaves_the_report_in_the_fallback(tmp_path):
    (tmp_path / "a-file").write_text("")
    outcome, _ = probe("http://127.0.0.1:9", "--output", tmp_path / "a-file" / "out", "--fallback",
                       tmp_path / "fallback", key=None)
    assert "a-file" in outcome["local_error"]
    assert outcome["local_path"] == str(tmp_path / "fallback")
    assert (tmp_path / "fallback" / "index.html").read_text() == "<html>report</html>"


def test_without_a_session_a_disk_full_part_way_hands_the_report_to_the_fallback(tmp_path):
    # A file system of one page holds the report's first file, not its second.
    small = tmp_path / "small"
    small.mkdir()
    script = f'mount -t tmpfs -o size=4k tmpfs "{small}" || exit 97; "$0" "$@"; ls -A "{small}"'
    command = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, str(PROBE),
               "--server", "http://127.0.0.1:9", "--output", str(small / "out"), "--fallback", str(tmp_path / "fallback")]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if result.returncode == 97 or "unshare" in result.stderr:
        pytest.skip(f"no mount namespace of our own here: {result.stderr.strip()}")
    outcome_line, *left_behind = result.stdout.strip().splitlines()
    outcome = json.loads(outcome_line)
    assert "No space left on device" in outcome["local_error"]
    assert outcome["local_path"] == str(tmp_path / "fallback")
    assert (tmp_path / "fallback" / "index.html").read_text() == "<html>report</html>"
    assert (tmp_path / "fallback" / "performance" / "timelines.json").read_text() == "{}"
    assert left_behind == []


@pytest.fixture(scope="module")
def private_ca(tmp_path_factory):
    return make_private_ca(tmp_path_factory.mktemp("ca"))


def test_https_verifies_the_server_against_ssl_cert_file(private_ca):
    tls = (str(private_ca / "server.pem"), str(private_ca / "server.key"))
    with ReportService(KEY, SECRET, tls=tls) as service:
        trusted, _ = probe(service.url, env={**os.environ, "SSL_CERT_FILE": str(private_ca / "ca.pem")})
        assert trusted["download_key"] == "dl-key-1"
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "CURL_CA_BUNDLE")}
        # Refused at once; the budget only bounds a machine slow to get there.
        untrusted, _ = probe(service.url, "--budget-ms", 20_000, "--polls", 10, "--poll-ms", 50, env=env)
        assert "certificate" in untrusted["error"].lower() or "ssl" in untrusted["error"].lower()


# Runs a command from a small process and prints its peak resident size
# (KiB) last: measured from the test process itself, a forked child counts
# the test process's pages until it execs.
PEAK_RSS = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss, file=sys.stderr)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_an_endless_answer_is_cut_off_without_holding_it():
    with ReportService(KEY, SECRET) as service:
        service.script("create", ["endless", "endless"])
        result = subprocess.run([sys.executable, "-c", PEAK_RSS, str(PROBE), "--server", service.url, "--key", KEY,
                                 "--secret", SECRET], capture_output=True, text=True, timeout=120)
        attempts = len(service.requests_to("/v1/jobs/create"))
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["download_key"] == "dl-key-1", outcome  # retried once the endless answers ran out
    assert attempts == 3
    peak_kib = int(result.stderr.strip().splitlines()[-1])
    assert peak_kib < 100 * 1024, f"{peak_kib} KiB resident: the answer was held"
    assert SECRET not in result.stdout + result.stderr


def test_proxies_never_see_a_plain_http_services_credentials(tmp_path):
    import socket

    proxy = socket.socket()
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(8)
    proxy.settimeout(0.2)
    proxy_url = f"http://127.0.0.1:{proxy.getsockname()[1]}"
    env = {**os.environ, "http_proxy": proxy_url, "HTTP_PROXY": proxy_url, "https_proxy": proxy_url,
           "ALL_PROXY": proxy_url, "all_proxy": proxy_url}
    try:
        with ReportService(KEY, SECRET) as service:
            outcome, _ = probe(service.url, env=env)
            assert service.requests_to("/v1/jobs/create")
        try:
            connection, _ = proxy.accept()
            connection.close()
            reached = True
        except socket.timeout:
            reached = False
    finally:
        proxy.close()
    assert outcome["download_key"] == "dl-key-1"
    assert not reached, "the proxy was sent the request"
