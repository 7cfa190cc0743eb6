// Feeds arbitrary bytes to the decoder of memory-tracking commands, the
// messages a child process sends its parent. Any input must either decode
// (and then re-encode to the same bytes) or fail with DecodeError.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/memory/api/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvelant::memory;
  memtrack::wire::Reader reader(data, size);
  try {
    TrackingCommand command = decode_command(reader);
    std::vector<uint8_t> again;
    memtrack::wire::Writer writer(again);
    encode_command(command, writer);
    size_t consumed = size - reader.remaining();
    if (again.size() != consumed || !std::equal(again.begin(), again.end(), data)) std::abort();
  } catch (const memtrack::wire::DecodeError&) {
  }
  return 0;
}
