"""Programs run with another allocator preloaded (jemalloc, tcmalloc, a
small one of their own) run as they do bare, are profiled, say so once,
and keep their preload for the programs they start.
"""

import subprocess
import textwrap

import pytest

from conftest import PYTHON, clean_env, peak_total, run_profiled

# An allocator of one's own: a size word before each block, which its
# malloc_usable_size reads, as most small allocators do. Asked about a
# block that is not its own, it answers nonsense.
OWN_ALLOCATOR = r"""
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

static void* own_block(size_t size) {
  size_t total = (size + 16 + 4095) & ~(size_t)4095;
  char* p = mmap(0, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  ((size_t*)p)[0] = 0xdeadbeefdeadbeefull;
  ((size_t*)p)[1] = total - 16;
  return p + 16;
}
void* malloc(size_t size) { return own_block(size); }
void* calloc(size_t n, size_t size) { return own_block(n * size); }
void free(void* p) {
  if (p) munmap((char*)p - 16, ((size_t*)p)[-1] + 16);
}
size_t malloc_usable_size(void* p) { return p ? ((size_t*)p)[-1] : 0; }
void* realloc(void* p, size_t size) {
  void* q = own_block(size);
  if (p && q) { size_t old = malloc_usable_size(p); memcpy(q, p, old < size ? old : size); free(p); }
  return q;
}
"""

PROGRAM = """
import json, os, subprocess
import numpy as np

words = ["x" * (i % 300) for i in range(20000)]
grown = bytearray()
for i in range(3000):
    grown += b"y" * 1000                       # realloc, again and again
held = np.ones((2000, 2000))                   # 30 MiB
child = subprocess.run(["sh", "-c", "echo $LD_PRELOAD"], capture_output=True, text=True).stdout.strip()
print(json.dumps([len(words), len(grown), float(held.sum()), os.path.basename(child)]))
"""


@pytest.fixture(scope="module")
def own_allocator(tmp_path_factory):
    folder = tmp_path_factory.mktemp("own")
    (folder / "own.c").write_text(OWN_ALLOCATOR)
    subprocess.run(["gcc", "-O1", "-shared", "-fPIC", str(folder / "own.c"), "-o", str(folder / "libown.so")],
                   check=True, timeout=60)
    return str(folder / "libown.so")


@pytest.mark.parametrize("allocator", ["/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
                                       "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4", "own"])
def test_another_preloaded_allocator(tmp_path, allocator, own_allocator):
    library = own_allocator if allocator == "own" else allocator
    script = tmp_path / "job.py"
    script.write_text(textwrap.dedent(PROGRAM))
    env = clean_env(LD_PRELOAD=library)
    bare = subprocess.run([PYTHON, str(script)], env=env, capture_output=True, text=True, timeout=120)
    assert bare.returncode == 0, bare.stderr

    profiled = run_profiled(["--quiet", "--output", tmp_path / "report", script], env=env, timeout=180)

    assert (profiled.returncode, profiled.stdout) == (0, bare.stdout), profiled.stderr
    assert profiled.stderr.count("is left out of the preload while profiling") == 1, profiled.stderr
    assert "internal error" not in profiled.stderr
    assert peak_total(tmp_path / "report") > 30 * 2**20  # profiled, the array counted
