"""The interposed allocation and thread functions in real processes: they
behave as the C library's and stay harmless under stress."""

import subprocess
import textwrap

import pytest

from conftest import LIBRARY, clean_env, init_code, run_preloaded

CTYPES_LIBC = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.calloc.restype = ctypes.c_void_p
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.aligned_alloc.restype = ctypes.c_void_p
libc.aligned_alloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.malloc_usable_size.restype = ctypes.c_size_t
libc.malloc_usable_size.argtypes = [ctypes.c_void_p]
libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
libc.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]
MiB = 1 << 20
"""


def run_checks(body):
    return run_preloaded(init_code(body=CTYPES_LIBC + textwrap.dedent(body)), check=True).stdout


def test_alignment_requests_are_honoured_by_sampled_blocks():
    out = run_checks("""
        big = libc.malloc(10 * MiB)                  # always sampled
        assert big and libc.malloc_usable_size(big) >= 10 * MiB
        libc.free(big)
        results = []
        for alignment in (64, 8192):
            p = ctypes.c_void_p()
            assert libc.posix_memalign(ctypes.byref(p), alignment, 2 * MiB) == 0
            results.append(p.value % alignment == 0)
            libc.free(p)
        small = ctypes.c_void_p()
        assert libc.posix_memalign(ctypes.byref(small), 64, 64) == 0   # not sampled
        results.append(small.value % 64 == 0)
        libc.free(small)
        a = libc.aligned_alloc(4096 * 4, 3 * MiB)
        results.append(a % (4096 * 4) == 0)
        libc.free(a)
        zero = ctypes.c_void_p(1)
        assert libc.posix_memalign(ctypes.byref(zero), 64, 0) == 0
        libc.free(zero)
        print(results)
    """)
    assert out.strip() == "[True, True, True, True]"


def test_calloc_zeroes_sampled_heap_blocks_and_refuses_overflow():
    out = run_checks("""
        aligned = 0
        for _ in range(200):
            dirty = libc.malloc(200_000)
            libc.memset(dirty, 0xAB, 200_000)
            libc.free(dirty)
            block = libc.calloc(1, 200_000)
            data = ctypes.string_at(block, 200_000)
            assert data.count(0) == 200_000, "calloc returned dirty memory"
            aligned += block % 4096 == 0
            libc.free(block)
        assert aligned >= 10, aligned           # about one in five is sampled
        assert libc.calloc(1 << 62, 1 << 4) is None
        print("ok")
    """)
    assert out.strip() == "ok"


def test_many_threads_allocating_and_forking_stay_correct():
    out = run_checks("""
        import os, threading, hashlib
        errors = []
        def churn(seed):
            try:
                for i in range(4000):
                    data = bytearray((seed + i) % 256 for _ in range(i % 300))
                    blob = bytes(2 * MiB) if i % 500 == 0 else b""
                    hashlib.sha1(data + blob).digest()
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=churn, args=(n,)) for n in range(16)]
        for t in threads: t.start()
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                x = [bytearray(MiB) for _ in range(20)]
                os._exit(0 if len(x) == 20 else 1)
            assert os.waitpid(pid, 0)[1] == 0
        for t in threads: t.join()
        for _ in range(200):
            t = threading.Thread(target=lambda: bytearray(100_000)); t.start(); t.join()
        print("errors", len(errors))
    """)
    assert out.strip() == "errors 0"


def test_anonymous_and_file_mappings_work():
    out = run_checks("""
        import mmap, tempfile
        anon = mmap.mmap(-1, 8 * MiB)
        anon[:5] = b"hello"
        with tempfile.TemporaryFile() as f:
            f.write(b"x" * 10000); f.flush()
            mapped = mmap.mmap(f.fileno(), 10000)
            assert mapped[:3] == b"xxx"
            mapped.close()
        assert anon[:5] == b"hello"
        anon.close()
        print("ok")
    """)
    assert out.strip() == "ok"
