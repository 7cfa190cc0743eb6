/*
 * Turns tracking commands into wire bytes and back, so that one process can forward its memory
 * events to another. The encoder writes the variant index and then the fields, with no names or
 * tags between them, and the decoder reads them back in the same order. The two functions
 * therefore have to change together. Commands meant for use inside one process are refused with an
 * exception.
 */
#include "src/memory/api/commands.h"

#include <type_traits>

namespace corvelant::memory {

using memtrack::wire::EncodeError;

namespace {

// A command about a range of one process's memory.
template <typename C>
C decode_range(memtrack::wire::Reader& r) {
  C c;
  // Each read is a statement of its own because the reads must happen in wire order; as arguments
  // of one function call their order would be unspecified.
  c.pid = r.u32();
  c.address = r.u64();
  c.size = r.u64();
  // Settled at compile time: RemoveMmapCommand has a held count and reads it, while
  // AddReservedMmapCommand has none, and reading one anyway would eat into whatever follows it in
  // the stream.
  if constexpr (requires { c.held; }) c.held = static_cast<int64_t>(r.u64());
  return c;
}

}  // namespace

void encode_command(const TrackingCommand& command, memtrack::wire::Writer& w) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The three refusals come before the index is written, so a refused command leaves nothing
        // half-written in the writer.
        if constexpr (std::is_same_v<C, DumpCommand>) {
          throw EncodeError("the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
        } else if constexpr (std::is_same_v<C, GetCurrentAllocatedMemoryCommand>) {
          throw EncodeError(
              "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
        } else if constexpr (std::is_same_v<C, ProcessGoneCommand>) {
          throw EncodeError("the enum variant TrackingCommandEnum::ProcessGoneCommand cannot be serialized");
        } else {
          // The index is the alternative's position in TrackingCommand: AddReservedMmapCommand
          // writes 7 and is read back by case 7. ResetCommand matches none of the branches below,
          // so its index, 6, is the whole message.
          w.variant(static_cast<uint32_t>(command.index()));
          if constexpr (std::is_same_v<C, AddAllocationCommand> || std::is_same_v<C, AddMmapCommand>) {
            w.u32(c.pid);
            c.callstack_fingerprint.encode(w);
            w.u64(c.address);
            w.u64(c.size);
            // The cast keeps the bit pattern, so negative counts survive the trip: NO_HELD_COUNT
            // travels as 0x8000000000000000 and the decoder's cast makes it INT64_MIN again.
            w.u64(static_cast<uint64_t>(c.held));
          } else if constexpr (std::is_same_v<C, RemoveAllocationCommand>) {
            w.u32(c.pid);
            w.u64(c.address);
            w.u64(static_cast<uint64_t>(c.held));
          } else if constexpr (std::is_same_v<C, RemoveMmapCommand> || std::is_same_v<C, AddReservedMmapCommand>) {
            w.u32(c.pid);
            w.u64(c.address);
            w.u64(c.size);
            if constexpr (requires { c.held; }) w.u64(static_cast<uint64_t>(c.held));
          } else if constexpr (std::is_same_v<C, RegisterFunctionCommand>) {
            w.u64(c.id.as_u64());
            w.text(c.filename);
            w.text(c.function);
            c.linetable.encode(w);
          } else if constexpr (std::is_same_v<C, RegisterCallstackCommand>) {
            c.callstack_fingerprint.encode(w);
            c.callstack.encode(w);
          }
        }
      },
      command);
}

TrackingCommand decode_command(memtrack::wire::Reader& r) {
  switch (r.variant(WIRE_COMMAND_VARIANTS)) {
    case 0: {
      AddAllocationCommand c;
      c.pid = r.u32();
      c.callstack_fingerprint = CallstackFingerprint::decode(r);
      c.address = r.u64();
      c.size = r.u64();
      c.held = static_cast<int64_t>(r.u64());
      return c;
    }
    case 1: {
      RemoveAllocationCommand c;
      c.pid = r.u32();
      c.address = r.u64();
      c.held = static_cast<int64_t>(r.u64());
      return c;
    }
    case 2: {
      AddMmapCommand c;
      c.pid = r.u32();
      c.callstack_fingerprint = CallstackFingerprint::decode(r);
      c.address = r.u64();
      c.size = r.u64();
      c.held = static_cast<int64_t>(r.u64());
      return c;
    }
    case 3:
      return decode_range<RemoveMmapCommand>(r);
    case 4: {
      RegisterFunctionCommand c;
      c.id = memtrack::FunctionId::of(r.u64());
      c.filename = r.text();
      c.function = r.text();
      c.linetable = Linetable::decode(r);
      return c;
    }
    case 5: {
      RegisterCallstackCommand c;
      c.callstack_fingerprint = CallstackFingerprint::decode(r);
      c.callstack = memtrack::Callstack::decode(r);
      return c;
    }
    case 7:
      return decode_range<AddReservedMmapCommand>(r);
    default:
      // Index 6 has no case of its own and lands here, with no fields to read. A variant added to
      // the wire needs its own case above, or it would be taken for a reset.
      return ResetCommand{};
  }
}

}  // namespace corvelant::memory
