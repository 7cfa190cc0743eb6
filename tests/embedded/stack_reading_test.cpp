/*
 * Checks the profiler's stack reading against what Python itself says. The snippets call `_probe`
 * at known places and compare the answer with dis offsets, counted recursion depths,
 * sys._current_frames and ids computed from their ingredients. Most tests look at the calling
 * thread; the OtherThreads ones read stacks from outside, the last of them while the threads keep
 * changing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/python/thread_frames.h"
#include "tests/embedded/python_fixture.h"

namespace {

TEST(OwnStack, OuterFramesHoldTheCallOffsetAndTheInnermostTheLiveOne) {
  // Only the last two frames are compared by id, since the snippet's own callers lie further out.
  // offset_of_call finds the first CALL after the named global is loaded. For f, were that CALL at
  // offset 30, 30 to 39 would pass; for g, anything from its CALL to the end of the code does.
  run_python(R"PY(
import _probe, dis

def g():
    return _probe.callstack()

def f():
    x = 1
    return g()

stack = f()
ids = [frame[0] for frame in stack[-2:]]
assert ids == [_probe.function_id(f.__code__), _probe.function_id(g.__code__)], (ids, stack)
assert all(variant == 1 for _, variant, _ in stack)  # bytecode offsets

def offset_of_call(code, name):
    instructions = list(dis.get_instructions(code, show_caches=True))
    for i, ins in enumerate(instructions):
        if ins.opname == "LOAD_GLOBAL" and ins.argval == name:
            return next(j.offset for j in instructions[i:] if j.opname == "CALL")
f_offset = stack[-2][2]
assert f_offset >= offset_of_call(f.__code__, "g"), (f_offset, list(dis.get_instructions(f)))
assert f_offset < offset_of_call(f.__code__, "g") + 10
# g's position is live: inside its own call of _probe.callstack
g_offset = stack[-1][2]
assert offset_of_call(g.__code__, "_probe") <= g_offset < len(g.__code__.co_code), g_offset
)PY");
}

TEST(OwnStack, DepthFollowsGeneratorsCoroutinesAndExceptions) {
  // Each block leaves its frames by another route: a generator suspended and closed, an awaited
  // coroutine, an exception through 51 frames, a throw into a generator, plain returns. Afterwards
  // base() must again give `start`, or a frame was left behind or popped twice.
  // returns_from_deep(30) has 31 frames at the bottom where base has one, hence base() + 30.
  run_python(R"PY(
import _probe, asyncio

def base():
    return _probe.depth()

start = base()

def gen():
    for i in range(3):
        yield _probe.depth()
g = gen()
depths = [next(g), next(g)]
g.close()
assert base() == start

async def inner():
    await asyncio.sleep(0)
    return _probe.depth()

async def outer():
    return await inner()

asyncio.run(outer())
assert base() == start

def deep(n):
    if n == 0:
        raise ValueError("bottom")
    return deep(n - 1)
try:
    deep(50)
except ValueError:
    pass
assert base() == start

def thrower():
    try:
        yield 1
    except KeyError:
        yield 2
t = thrower(); next(t)
assert t.throw(KeyError()) == 2
assert base() == start

def returns_from_deep(n):
    if n == 0:
        return _probe.depth()
    return returns_from_deep(n - 1)
d = returns_from_deep(30)
assert d == base() + 30, (d, base())
assert base() == start
)PY");
}

TEST(OwnStack, DeepRecursionKeepsBothEndsAndSaysHowManyFramesWereLeftOut) {
  // The recursion limit is raised because 2500 levels exceed Python's default. recurse(2500) down
  // to recurse(0) makes 2501 frames on top of `start`. The captured list holds 500 + 1 + 1499 =
  // 2000 entries, so 1999 are real frames: with `start` at 1 the depth is 2502 and the middle
  // entry must say 503.
  run_python(R"PY(
import sys, _probe
sys.setrecursionlimit(10000)
start = _probe.depth()
seen = {}

def recurse(n):
    if n == 0:
        seen["stack"] = _probe.callstack()
        seen["depth"] = _probe.depth()
        return
    recurse(n - 1)

recurse(2500)
stack = seen["stack"]
assert len(stack) == 2000, len(stack)
assert seen["depth"] == start + 2501
rid = _probe.function_id(recurse.__code__)
# The outermost 500 frames and the innermost 1499 are kept; the frame
# between stands for the rest, its line number saying how many.
left_out = stack[500]
assert left_out[0] not in (rid, stack[499][0]) and left_out[2] == seen["depth"] - 1999, (left_out, seen["depth"])
# The innermost is the live frame, at the probe's call; the one above it at
# the recursive call.
assert stack[-1][0] == stack[-2][0] == rid and stack[-1] != stack[-2], stack[-3:]
assert _probe.depth() == start
)PY");
}

TEST(OtherThreads, EachThreadsStackIsReadWhileItRunsAndGoneWhenItEnds) {
  // Waiting for `inside` ensures that the thread has stored its id and is within c, and `release`
  // keeps it from returning while its stack is read. f_back leads from the innermost frame
  // outwards, so the expected list is reversed before comparing. The thread is joined before the
  // last check, which needs it to be gone.
  run_python(R"PY(
import sys, threading, _probe

inside = threading.Event()
release = threading.Event()
result = {}

def c():
    result["tid"] = threading.get_native_id()
    inside.set()
    release.wait()

def b(): c()
def a(): b()

t = threading.Thread(target=a)
t.start()
inside.wait()
stacks = _probe.registry()
frames = stacks[result["tid"]]
names = {_probe.function_id(fn.__code__): fn.__name__ for fn in (a, b, c)}
called = [names[f[0]] for f in frames if f[0] in names]
assert called == ["a", "b", "c"], frames  # outermost first, then release.wait's frames
# The same functions, in the same order, as the interpreter's own view.
frame, expected = sys._current_frames()[t.ident], []
while frame:
    expected.append(_probe.function_id(frame.f_code))
    frame = frame.f_back
assert [f[0] for f in frames] == expected[::-1], (frames, expected)
release.set()
t.join()
assert result["tid"] not in _probe.registry()
)PY");
}

TEST(FunctionIds, TheSameCodeSharesAnIdAndDifferentCodeNever) {
  run_python(R"PY(
import _probe
source = "def twin():\n    return 1\n"
ns1, ns2, ns3 = {}, {}, {}
exec(compile(source, "same_file.py", "exec"), ns1)
exec(compile(source, "same_file.py", "exec"), ns2)
# Same file, name and first line, other lines.
exec(compile("def twin():\n\n\n    return 1\n", "same_file.py", "exec"), ns3)
assert ns1["twin"].__code__ is not ns2["twin"].__code__
a, b, c = (_probe.function_id(ns["twin"].__code__) for ns in (ns1, ns2, ns3))
code = ns1["twin"].__code__
assert a == b == _probe.expected_function_id("same_file.py", "twin", 1, code.co_linetable), (a, b)
assert c != a
# Names beyond ASCII, and a file name with a byte that is not UTF-8.
odd = {}
filename = "/tmp/\udcff-\u00e9.py"
exec(compile("def caf\u00e9_\u4e2d\U00010400():\n    pass\n", filename, "exec"), odd)
fn = next(v for k, v in odd.items() if k.startswith("caf"))
shown = filename.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
assert _probe.function_id(fn.__code__) == _probe.expected_function_id(shown, fn.__name__, 1, fn.__code__.co_linetable)
)PY");
}

// A stack captured where labelling is allowed stores each id in its code
// object's slot; elsewhere the slot is left alone.
TEST(FunctionIds, LabellingStoresTheIdsInTheCodeObjects) {
  // Two separate functions are used so that each code object has been through only one kind of
  // capture when its slot is looked at.
  run_python(R"PY(
import _probe
def unlabelled():
    return _probe.callstack()
def labelled():
    return _probe.callstack_labelling()
unlabelled()
assert _probe.cached_function_id(unlabelled.__code__) is None
labelled()
assert _probe.cached_function_id(labelled.__code__) == _probe.function_id(labelled.__code__)
)PY");
}

TEST(Fingerprint, StableForTheSamePlaceAndDifferentElsewhere) {
  // The comprehension calls here() twice from a single place in the bytecode. Two calls written
  // one after the other would give the outer frame different offsets.
  run_python(R"PY(
import _probe
def here():
    return _probe.fingerprint()
def there():
    return _probe.fingerprint()
same_place = [here() for _ in range(2)]
assert same_place[0] == same_place[1]
assert same_place[0] != there()
)PY");
}

// Another thread reads every thread's stack at any moment, without the GIL,
// while many threads call and return at a high rate: never a fault, and
// most reads hold together.
TEST(OtherThreads, ConcurrentReadersNeverFault) {
  // Shared by reference with the reader thread, which therefore has to be joined before these go
  // out of scope.
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0}, frames{0}, captured{0}, missed{0};
  std::thread reader([&] {
    // One reader throughout, as the sampler has: what it keeps of code
    // objects between reads must hold while they come and go.
    corvelant::python::ThreadStackReader stacks;
    while (!stop.load()) {
      for (const auto& [tid, stack, holds_gil] : stacks.read_all([](corvelant::GlobalThreadId) { return true; })) {
        if (stack) {
          frames += stack->calls().size();
          ++captured;
        } else {
          ++missed;
        }
      }
      ++reads;
    }
  });
  // The workers nest up to 40 churn frames and resume generators in between, so frames appear and
  // vanish during reads. run_python turns exceptions into test failures, so the reader is still
  // stopped and joined when the snippet fails.
  run_python(R"PY(
import threading

def churn(n):
    if n:
        return churn(n - 1) + 1
    return 0

def generations(n):
    for i in range(n):
        yield churn(i % 30)

def worker():
    for i in range(20000):
        churn(i % 40)
        sum(generations(3))

threads = [threading.Thread(target=worker) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
)PY");
  // Set only after the snippet has joined its workers, so the reader is busy throughout their run;
  // it finishes its current pass before leaving.
  stop = true;
  reader.join();
  std::printf("%zu reads: %zu stacks read, %zu not captured\n", reads.load(), captured.load(), missed.load());
  EXPECT_GT(reads.load(), 10u);
  EXPECT_GT(frames.load(), 0u);
  // Some stacks may be missed while their thread changes them, but fewer than one for every ten
  // captured: 5 missed need at least 51 captured.
  EXPECT_GT(captured.load(), 10 * missed.load());
}

}  // namespace
