"""Notebooks: the kernel `corvelant kernel install` sets up runs under the
profiler, and a %%corvelant cell is one job with its own report."""

import json
import os
import subprocess

import pytest

from conftest import MiB, PYTHON, clean_env, peak_by_line

jupyter_client = pytest.importorskip("jupyter_client")


def execute(client, code):
    """Runs `code` in the kernel; its printed output, errors included."""
    msg_id = client.execute(code)
    out = []
    while True:
        msg = client.get_iopub_msg(timeout=120)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "stream":
            out.append(msg["content"]["text"])
        elif msg["msg_type"] == "error":
            out.append("\n".join(msg["content"]["traceback"]))
        elif msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
    while (reply := client.get_shell_msg(timeout=120))["parent_header"].get("msg_id") != msg_id:
        pass
    if reply["content"]["status"] != "ok":
        out.append(f"[cell status: {reply['content']['status']}]")
    return "".join(out)


def test_a_corvelant_cell_is_profiled_as_a_job(tmp_path, monkeypatch):
    from jupyter_client.kernelspec import KernelSpecManager
    from jupyter_client.manager import KernelManager

    prefix = tmp_path / "prefix"
    installed = subprocess.run([PYTHON, "-m", "corvelant", "kernel", "install", "--prefix", str(prefix)],
                               env=clean_env(), capture_output=True, text=True, timeout=60)
    assert installed.returncode == 0, installed.stderr
    spec = json.loads((prefix / "share/jupyter/kernels/corvelant/kernel.json").read_text())
    assert spec["argv"][-2:] == ["-f", "{connection_file}"]

    for key in [k for k in os.environ if k.startswith(("CORVELANT_", "__CORVELANT_"))]:
        monkeypatch.delenv(key)
    work = tmp_path / "work"
    work.mkdir()
    manager = KernelManager(kernel_name="corvelant",
                            kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(prefix / "share/jupyter/kernels")]))
    manager.start_kernel(cwd=str(work))
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=120)
        out = execute(client, "%%corvelant --job-id features --output reports/features\n"
                              "def build():\n"
                              "    return bytearray(80 << 20)\n"
                              "x = build()\n")
        assert "=Corvelant= Report: " in out, out
        report = work / "reports" / "features"
        lines = peak_by_line(report)
        top = max(lines, key=lines.get)
        # Numbered as the notebook shows the cell, the magic's line first.
        assert top == "Cell In[1]:3 (build)" and lines[top] >= 79 * MiB, lines
        # The cell's stacks start at the cell, without the kernel's machinery
        # above it; the kernel's own threads start where threads start.
        for name in ("peak-memory.prof", "performance.prof"):
            for line in (report / name).read_text().splitlines():
                first = line.split(";")[0]
                if first.startswith(("[Held by the allocators", "<stack not captured>")):
                    continue  # not stacks: what the allocators hold beyond the stacks' bytes; a read that failed
                assert first.startswith("Cell In[1]:") or "/threading.py:" in first, (name, line)
        assert "Job ID: <code>features</code>" in (report / "index.html").read_text()

        # Without options: a job named after the cell, in the run's folder.
        out = execute(client, "%%corvelant\ny = bytearray(20 << 20)\n")
        assert "Job ID: cell-2" in out, out
        assert list(work.glob("corvelant-reports/*/cell-2/index.html"))

        # A mistyped option fails the cell; its code does not run.
        out = execute(client, "%%corvelant --bogus\nw = 1\n")
        assert "unrecognized arguments: --bogus" in out and "[cell status: error]" in out, out
        assert "[cell status: error]" in execute(client, "w\n")

        # Outside a %%corvelant cell nothing is written.
        execute(client, "z = bytearray(10 << 20)\n")
        assert len(list(work.rglob("index.html"))) == 2
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def test_a_kernel_name_cannot_leave_the_kernels_folder(tmp_path):
    result = subprocess.run([PYTHON, "-m", "corvelant", "kernel", "install", "--name", "../evil", "--prefix",
                             str(tmp_path)], env=clean_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and "kernel name" in result.stderr
    assert not list(tmp_path.rglob("kernel.json"))
