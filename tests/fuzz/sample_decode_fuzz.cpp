// Feeds arbitrary bytes to the decoder of the samples a child process sends
// its parent. Any input must decode or fail with DecodeError.
#include <cstdint>

#include "src/performance/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memtrack::wire::Reader reader(data, size);
  try {
    corvelant::performance::ProcessPerformanceSample::decode(reader);
  } catch (const memtrack::wire::DecodeError&) {
  }
  return 0;
}
