"""The report archive against independent implementations: Python's
cryptography package for the STREAM decryption, the zstd tool and GNU tar;
and hostile archives built by hand."""

import base64
import io
import os
import subprocess
import tarfile

import pytest
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from conftest import BUILD, PYTHON, clean_env

PACK = BUILD / "tests" / "archive_pack"
KEY = base64.b64encode(os.urandom(39)).decode().rstrip("=")


def key_parts(key):
    raw = base64.b64decode(key + "=" * (-len(key) % 4))
    return raw[:32], raw[32:39]


def nonce(prefix, counter, last):
    return prefix + counter.to_bytes(4, "big") + (b"\x01" if last else b"\x00")


def stream_decrypt(data, key):
    cipher_key, prefix = key_parts(key)
    cipher = ChaCha20Poly1305(cipher_key)
    chunks = [data[i:i + 1016] for i in range(0, len(data), 1016)]
    return b"".join(cipher.decrypt(nonce(prefix, i, i == len(chunks) - 1), chunk, None)
                    for i, chunk in enumerate(chunks))


def stream_encrypt(plaintext, key):
    cipher_key, prefix = key_parts(key)
    cipher = ChaCha20Poly1305(cipher_key)
    chunks = [plaintext[i:i + 1000] for i in range(0, len(plaintext), 1000)] or [b""]
    return b"".join(cipher.encrypt(nonce(prefix, i, i == len(chunks) - 1), chunk, None)
                    for i, chunk in enumerate(chunks))


def zstd(data, *flags):
    return subprocess.run(["zstd", *flags, "-c"], input=data, capture_output=True, check=True).stdout


def unpack_with_launcher(archive, out, key=KEY):
    return subprocess.run([PYTHON, "-m", "corvelant", "unpack", str(archive), "--output", str(out)],
                          input=key + "\n", env=clean_env(), capture_output=True, text=True)


def test_archive_written_by_the_library_opens_with_independent_tools(tmp_path):
    files = {"index.html": b"<html>report</html>", "performance/thread-1.svg": os.urandom(5000),
             "peak-memory.prof": b"a.py:1 (f) 10"}
    for name, data in files.items():
        (tmp_path / name.replace("/", "_")).write_bytes(data)
    archive = tmp_path / "report.zem"
    subprocess.run([str(PACK), str(archive), *(f"{n}={tmp_path / n.replace('/', '_')}" for n in files)],
                   input=KEY + "\n", text=True, check=True)
    data = archive.read_bytes()
    assert data[:4] == b"ZEM1"
    tar_bytes = zstd(stream_decrypt(data[4:], KEY), "-d")
    out = tmp_path / "extracted"
    out.mkdir()
    subprocess.run(["tar", "-x", "-C", str(out)], input=tar_bytes, check=True)
    for name, content in files.items():
        assert (out / name).read_bytes() == content


def test_archive_built_by_independent_tools_opens_with_unpack(tmp_path):
    source = tmp_path / "src"
    (source / "performance").mkdir(parents=True)
    (source / "index.html").write_text("<html>independent</html>")
    (source / "performance" / "axis.svg").write_text("<svg/>")
    tar_bytes = subprocess.run(["tar", "--format=gnu", "-c", "-C", str(source), "index.html", "performance/axis.svg"],
                               capture_output=True, check=True).stdout
    archive = tmp_path / "report.zem"
    archive.write_bytes(b"ZEM1" + stream_encrypt(zstd(tar_bytes, "-19"), KEY))
    result = unpack_with_launcher(archive, tmp_path / "out")
    assert result.returncode == 0, result.stderr
    assert result.stderr.strip() == f"=Corvelant= Report unpacked: {tmp_path / 'out' / 'index.html'}"
    assert (tmp_path / "out" / "index.html").read_text() == "<html>independent</html>"
    assert (tmp_path / "out" / "performance" / "axis.svg").read_text() == "<svg/>"


def hostile_archive(tmp_path):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(name, data=b"x", **attrs):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            for key, value in attrs.items():
                setattr(info, key, value)
            tar.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
        add("../escaped.txt")
        add("sub/../../escaped2.txt")
        add(str(tmp_path / "absolute.txt"))
        add("link", type=tarfile.SYMTYPE, linkname=str(tmp_path))
        add("link/through.txt")
        add("hard", type=tarfile.LNKTYPE, linkname="/etc/passwd")
        add("device", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
        add("fine/ok.txt", b"ok")
        add("index.html", b"<html>report</html>")
    raw = bytearray(buffer.getvalue())
    return bytes(raw)


def test_hostile_archives_write_nothing_outside_the_destination(tmp_path):
    archive = tmp_path / "hostile.zem"
    archive.write_bytes(b"ZEM1" + stream_encrypt(zstd(hostile_archive(tmp_path), "-3"), KEY))
    out = tmp_path / "out"
    result = unpack_with_launcher(archive, out)
    assert result.returncode == 0, result.stderr
    outside = sorted(p.name for p in tmp_path.iterdir())
    assert outside == ["hostile.zem", "out"]
    assert (out / "fine" / "ok.txt").read_bytes() == b"ok"
    assert not (out / "link").is_symlink()  # a plain directory made for link/through.txt at most
    assert not (out / "hard").exists() and not (out / "device").exists()


def test_huge_size_field_is_a_clean_error(tmp_path):
    info = tarfile.TarInfo("big.bin")
    info.size = 8 << 30
    header = bytearray(info.tobuf(format=tarfile.GNU_FORMAT))
    archive = tmp_path / "huge.zem"
    archive.write_bytes(b"ZEM1" + stream_encrypt(zstd(bytes(header) + b"x" * 1024, "-3"), KEY))
    result = unpack_with_launcher(archive, tmp_path / "out")
    assert result.returncode == 1
    assert result.stderr.startswith("=Corvelant= Could not open the report: ")
    assert "Traceback" not in result.stderr
    assert list(tmp_path.iterdir()) != [] and not (tmp_path / "big.bin").exists()


@pytest.mark.parametrize("key, damage, message", [
    ("wrong", None, "decryption failure, last chunk"),
    ("right", "truncate", "decryption failure, last chunk"),
    ("right", "magic", "Unrecognizable archive; perhaps it was corrupted somehow?"),
    ("short", None, "Key is too short"),
])
def test_wrong_keys_and_damaged_files_give_one_line(tmp_path, key, damage, message):
    archive = tmp_path / "r.zem"
    archive.write_bytes(b"ZEM1" + stream_encrypt(zstd(b"\0" * 1024, "-19"), KEY))
    data = archive.read_bytes()
    if damage == "truncate":
        archive.write_bytes(data[:-5])
    elif damage == "magic":
        archive.write_bytes(b"1MEZ" + data[4:])
    use = {"right": KEY, "wrong": base64.b64encode(os.urandom(39)).decode(), "short": KEY[:48]}[key]
    result = unpack_with_launcher(archive, tmp_path / "out", use)
    assert result.returncode == 1
    assert result.stderr == f"=Corvelant= Could not open the report: {message}\n"


def report_archive(path, files):
    """A report archive of {name: bytes}, built with independent tools."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    path.write_bytes(b"ZEM1" + stream_encrypt(zstd(buffer.getvalue(), "-3"), KEY))
    return path


def test_unpacking_never_mixes_reports_nor_leaves_a_half_written_one(tmp_path):
    archive = report_archive(tmp_path / "r.zem", {"index.html": b"new", "performance/a.svg": b"<svg/>"})
    out = tmp_path / "out"
    out.mkdir()
    (out / "index.html").write_bytes(b"old")
    (out / "old-only.svg").write_bytes(b"old")
    result = unpack_with_launcher(archive, out)
    assert result.returncode == 0, result.stderr
    assert result.stderr.strip() == f"=Corvelant= Report unpacked: {tmp_path / 'out-2' / 'index.html'}"
    assert (out / "index.html").read_bytes() == b"old" and sorted(p.name for p in out.iterdir()) == [
        "index.html", "old-only.svg"]
    assert sorted(str(p.relative_to(tmp_path / "out-2")) for p in (tmp_path / "out-2").rglob("*")) == [
        "index.html", "performance", "performance/a.svg"]

    # No report in it, or cut short: an error, and nothing of it on disk.
    no_report = report_archive(tmp_path / "n.zem", {"notes.txt": b"x"})
    tar_bytes = zstd(stream_decrypt(archive.read_bytes()[4:], KEY), "-d")
    cut = tmp_path / "c.zem"
    cut.write_bytes(b"ZEM1" + stream_encrypt(zstd(tar_bytes[:700], "-3"), KEY))
    for broken, message in [(no_report, "The archive holds no report"), (cut, "Failed to read the archive")]:
        target = tmp_path / ("fresh-" + broken.stem)
        result = unpack_with_launcher(broken, target)
        assert result.returncode == 1 and message in result.stderr, result.stderr
        assert not target.exists()


def test_key_from_the_environment(tmp_path):
    archive = report_archive(tmp_path / "r.zem", {"index.html": b"<html/>"})
    env = clean_env(CORVELANT_DECRYPTION_KEY=KEY)
    result = subprocess.run([PYTHON, "-m", "corvelant", "unpack", str(archive), "-o", str(tmp_path / "o")],
                            env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr


def test_an_archive_that_unpacks_past_a_gibibyte_is_refused(tmp_path):
    """A few KiB that would unpack to 1.1 GiB (a sparse file: its holes count
    too) stop at the limit, with one line and without filling the disk."""
    big = tmp_path / "index.html"
    with open(big, "wb") as f:
        f.truncate(1100 << 20)
        f.seek((1100 << 20) - 1)
        f.write(b"!")
    tar = subprocess.run(["tar", "--sparse", "--format=gnu", "-cf", "-", "-C", str(tmp_path), "index.html"],
                         capture_output=True, check=True, timeout=60).stdout
    archive = tmp_path / "bomb.zem"
    archive.write_bytes(b"ZEM1" + stream_encrypt(zstd(tar, "-19"), KEY))
    assert archive.stat().st_size < 64 << 10
    out = tmp_path / "out"
    result = unpack_with_launcher(archive, out)
    assert result.returncode == 1
    assert result.stderr == "=Corvelant= Could not open the report: the archive unpacks to more than 1024 MiB; " \
                            "it is not a report\n"
    written = sum(p.stat().st_blocks * 512 for p in out.rglob("*") if p.is_file()) if out.exists() else 0
    assert written < 1 << 20
