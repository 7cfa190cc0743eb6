#include <gtest/gtest.h>

#include "tests/embedded/python_fixture.h"

namespace {

// Runs in a process of its own: afterwards the interpreter has its default
// evaluator back.
TEST(ReinstallDefaultEval, NewFramesAreNotRecordedAndOpenOnesPopCorrectly) {
  run_python(R"PY(
import time, _probe

def depth_inside():
    return _probe.depth()

start = _probe.depth()

def outer():
    before = _probe.depth()
    _probe.reinstall_default_eval()
    for _ in range(200):
        time.sleep(0.01)   # lets the reinstalling thread take the GIL
        if depth_inside() == before:
            break
    assert depth_inside() == before, "new frames are still recorded"
    return before

before = outer()
assert before == start + 1
assert _probe.depth() == start
)PY");
}

}  // namespace
