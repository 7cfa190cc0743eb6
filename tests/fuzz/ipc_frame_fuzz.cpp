// Feeds arbitrary bytes, as they would arrive from a peer on the IPC
// socket, through the frame decoder and the message decoders: every input
// must decode or fail with an error, without crashing or allocating beyond
// the frame limit.
#include <cstdint>

#include "src/ipc/messages.h"
#include "src/ipc/transport/framed_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvelant;
  ipc::FrameDecoder decoder;
  // Split the input in two reads, as a stream socket may deliver it.
  size_t half = size / 2;
  try {
    decoder.add_bytes({data, half});
    decoder.add_bytes({data + half, size - half});
    while (auto frame = decoder.next()) {
      try {
        ipc::decode_command(frame->payload);
      } catch (const memtrack::wire::DecodeError&) {
      }
      try {
        ipc::decode_sample(frame->payload);
      } catch (const memtrack::wire::DecodeError&) {
      }
      try {
        ipc::decode_request(frame->payload);
      } catch (const memtrack::wire::DecodeError&) {
      }
      try {
        ipc::decode_reply(frame->payload);
      } catch (const memtrack::wire::DecodeError&) {
      }
    }
  } catch (const IoError&) {
  }
  return 0;
}
