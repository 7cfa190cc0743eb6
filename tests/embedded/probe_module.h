#pragma once

// The `_probe` module of the embedded-interpreter tests: lets Python test
// code look at the profiler's internal records of the calling thread.
void register_probe_module();
