/*
 * Samples three threads with known behaviour and checks the kinds, states and stacks of the points
 * recorded for each.
 */
#include <gtest/gtest.h>

#include "tests/embedded/python_fixture.h"

namespace {

// Threads busy in Python are on the CPU in their function, sleeping ones
// wait, and a thread that ended turns into finished points.
TEST(Sampler, ThreadStatesAndStacksInTheTimeline) {
  // The sampler starts before the threads so that it sees their whole lives. `brief` ends after
  // 0.3 s while the others run for 1.2 s, leaving time to record its end as the last point.
  // Timelines are keyed by kernel thread id, hence native_id. The shares leave room for samples
  // taken while a thread starts or ends: of 20 `spin` points, 18 must show its frame.
  run_python(R"PY(
import threading, time, _probe

def spin():
    end = time.time() + 1.2
    x = 0
    while time.time() < end:
        x += 1

def doze():
    time.sleep(1.2)

def brief():
    time.sleep(0.3)

threads = {f.__name__: threading.Thread(target=f) for f in (spin, doze, brief)}
_probe.sampler_start()
for t in threads.values(): t.start()
for t in threads.values(): t.join()
timelines, period, counts = _probe.sampler_stop()
assert period == 1
ids = {name: t.native_id for name, t in threads.items()}
fids = {f.__name__: _probe.function_id(f.__code__) for f in (spin, doze, brief)}

def sampled(name):
    return [p for p in timelines[ids[name]] if p[0] == "sampled"]

spin_points = sampled("spin")
assert len(spin_points) > 10, timelines[ids["spin"]]
in_spin = [p for p in spin_points if any(f[0] == fids["spin"] for f in p[2])]
assert len(in_spin) >= 0.9 * len(spin_points)
# Runnable all along: on a CPU, or waiting for one on a loaded machine.
runnable = [p for p in spin_points if p[1] in ("CPU", "Waiting for a CPU")]
assert len(runnable) >= 0.9 * len(spin_points), [p[1] for p in spin_points]

doze_points = sampled("doze")
assert doze_points and all(p[1] == "Waiting" for p in doze_points), [p[1] for p in doze_points]

brief_points = timelines[ids["brief"]]
assert brief_points[-1] == ("dead",), brief_points[-3:]
assert any(p[0] == "sampled" for p in brief_points)
assert counts > 0
)PY");
}

}  // namespace
