/*
 * Checks memory tracking both through Python and directly in C++. The Python-driven tests pass a
 * script to run_python; it feeds made-up addresses and sizes to the `_probe` module and asserts on
 * the files or totals it gets back, so those expectations live in the script and not in gtest
 * macros. Each script resets the tracker before it allocates or dumps, so it does not depend on
 * what ran earlier. The SendToStateThread tests instead start a handle with a child configuration,
 * which lets them hold the receiving end of the command queue themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "src/configuration/configuration.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/api/tracker_state.h"
#include "tests/embedded/python_fixture.h"

namespace {

using namespace corvelant;
using namespace corvelant::memory;

// Taking a stack registers new functions, the allocation path registers the
// call stack and sends the allocation, and the state thread turns both into
// memory files with the functions' names, files and real lines, starting at
// the launcher's entry point.
TEST(MemoryFiles, ShowRegisteredFunctionsWithRealLinesCutThroughTheEntryPoint) {
  run_python(R"PY(
import _probe, os, tempfile
_probe.reset()
source = '''
import _probe

def launcher_frame():
    return __magic_corvelant_profile()

def __magic_corvelant_profile():
    return load_data()

def load_data():
    _probe.add_allocation(0x10000000, 3 << 20)
    return 1
'''
path = os.path.join(tempfile.mkdtemp(), "etl.py")
with open(path, "w") as f:
    f.write(source)
namespace = {}
exec(compile(source, path, "exec"), namespace)
namespace["launcher_frame"]()
files = _probe.dump()
assert set(files) == {"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}, files.keys()
prof = files["peak-memory.prof"]
assert prof == f"{path}:11 (load_data) 3145728", prof
svg = files["peak-memory.svg"]
assert "Peak tracked memory usage (3.0 MiB)" in svg
assert "_probe.add_allocation(0x10000000,\u00a03\u00a0&lt;&lt;\u00a020)" in svg, svg[-3000:]
assert "launcher_frame" not in prof and "__magic_corvelant_profile" not in prof
assert "Peak tracked memory usage (3.0 MiB), Reversed" in files["peak-memory-reversed.svg"]
)PY");
}

// The closing 1 gives the placeholder line the same shape as a real entry, text followed by a
// number.
TEST(MemoryFiles, EmptyTrackerWritesTheNoDataLine) {
  run_python(R"PY(
import _probe
_probe.reset()
files = _probe.dump()
assert files["peak-memory.prof"] == "No data available, perhaps the job used too little memory 1"
assert "No data available" in files["peak-memory.svg"]
)PY");
}

// The pair is peak, then current: 100 + 50 MiB gives a peak of 150, and freeing the first block
// leaves 50. After the second reset the peak must fall to 50 as well, though the block at
// 0x30000000 was never freed.
TEST(StateThread, PeakAndCurrentAfterResetAndFrees) {
  run_python(R"PY(
import _probe
_probe.reset()
def a(): _probe.add_allocation(0x20000000, 100 << 20)
def b(): _probe.add_allocation(0x30000000, 50 << 20)
a(); b()
_probe.free_allocation(0x20000000)
# The totals are the process's exact count: the made-up blocks and the
# little the interpreter allocates meanwhile.
def near(measured, expected): return all(abs(m - e) < 1 << 20 for m, e in zip(measured, expected))
assert near(_probe.allocated_memory(), (150 << 20, 50 << 20)), _probe.allocated_memory()
_probe.reset()
b()
assert near(_probe.allocated_memory(), (50 << 20, 50 << 20)), _probe.allocated_memory()
)PY");
}

// A real IPython shell: the names Jupyter shows for cells replace the
// internal file names; other files keep theirs. Debian's IPython 8.5 has no
// format_code_name (newer IPython has, and the kernels use it), so the test
// gives its compiler the method as newer IPython defines it.
TEST(FunctionLocations, JupyterCellsShowTheirDisplayNames) {
  // The first cell gets execution count 1, hence In[1], and the allocation stands on its third
  // line. Callers come before in_cell in the stack, so the check looks at the end of the text. No
  // reset separates the two dumps: the cell's 2 MiB are still tracked in the second one, which is
  // why that check searches for a substring.
  run_python(R"PY(
import _probe
from IPython.core.interactiveshell import InteractiveShell
_probe.reset()
shell = InteractiveShell.instance()
compiler = type(shell.compile)
if not hasattr(compiler, "format_code_name"):
    def format_code_name(self, name):
        if name in self._filename_map:
            return "Cell", "In[%s]" % self._filename_map[name]
    compiler.format_code_name = format_code_name
shell.run_cell("import _probe\ndef in_cell():\n    _probe.add_allocation(0x40000000, 2 << 20)\nin_cell()")
shell.run_cell("files = _probe.dump()")
prof = shell.user_ns["files"]["peak-memory.prof"]
assert prof.endswith("Cell In[1]:3 (in_cell) 2097152"), prof
assert "ipython-input" not in prof
# Outside a shell's cell (no get_ipython), file names stay as they are.
exec(compile("import _probe\ndef outside(): _probe.add_allocation(0x50000000, 4 << 20)\noutside()", "/srv/plain.py", "exec"), {})
prof = _probe.dump()["peak-memory.prof"]
assert "/srv/plain.py:2 (outside)" in prof, prof
)PY");
}

TEST(SendToStateThread, CommandsBeforeStartAndAfterStopAreDroppedAsSent) {
  SendToStateThread handle;
  EXPECT_FALSE(handle.is_tracking());
  // True means only that the caller has nothing to handle; without a running thread the command is
  // dropped.
  EXPECT_TRUE(handle.try_send(ResetCommand{}));
  auto start = std::chrono::steady_clock::now();
  // With no thread to answer, the query must come back empty at once and not wait for a reply.
  EXPECT_FALSE(handle.get_current_allocated_memory());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(handle.get_sender().is_closed());

  ::setenv("__CORVELANT_IPC_DIRECTORY", "/nonexistent", 1);
  // The variable is set only around load(), so that later tests in this process do not load a
  // child configuration by accident. The directory need not exist, because nothing here connects
  // to it.
  auto child = Configuration::load();
  ::unsetenv("__CORVELANT_IPC_DIRECTORY");
  handle.start_thread(*child);
  handle.start_thread(*child);  // a second start changes nothing
  EXPECT_TRUE(handle.is_tracking());
  // Taking the receiver puts the test in the place of the code that would forward commands to the
  // parent.
  auto queue = child->child()->take_command_receiver();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(handle.try_send(RemoveAllocationCommand{1, 2}));
  bool closed = false;
  auto command = queue->try_recv(&closed);
  ASSERT_TRUE(command);
  // Index 1 is RemoveAllocationCommand's place in the command variant.
  EXPECT_EQ(command->index(), 1u);

  // Without this flag shutdown() would wait about a second for forwarding to finish.
  child->child()->forwarding_done->store(true);
  handle.shutdown();
  EXPECT_FALSE(handle.is_tracking());
  EXPECT_TRUE(handle.try_send(RemoveAllocationCommand{1, 2}));
  // An empty result together with closed means the queue is drained and has no sender left, so the
  // command sent after shutdown never reached it.
  EXPECT_FALSE(queue->try_recv(&closed));
  EXPECT_TRUE(closed);  // the handle's sender is gone
}

TEST(SendToStateThread, ChildWithoutASenderSaysSoOnceAndDoesNotTrack) {
  ::setenv("__CORVELANT_IPC_DIRECTORY", "/nonexistent", 1);
  auto child = Configuration::load();
  ::unsetenv("__CORVELANT_IPC_DIRECTORY");
  // Taking the sender away first leaves start_thread with none to use.
  child->child()->take_command_sender();
  SendToStateThread handle;
  testing::internal::CaptureStderr();
  handle.start_thread(*child);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "=Corvelant= No IPC sender; this is a bug in memory profiling startup, email support@corvelant.dev\n");
  EXPECT_FALSE(handle.is_tracking());
}

TEST(SendToStateThread, ChildShutdownWaitsForForwardingAtMostAboutASecond) {
  ::setenv("__CORVELANT_IPC_DIRECTORY", "/nonexistent", 1);
  auto child = Configuration::load();
  ::unsetenv("__CORVELANT_IPC_DIRECTORY");
  SendToStateThread handle;
  handle.start_thread(*child);
  auto start = std::chrono::steady_clock::now();
  handle.shutdown();  // forwarding never finishes
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound proves that shutdown really waits, with some slack below one second; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
