/*
 * Checks the byte format in which tracking commands travel between processes: the sizes of fixed
 * variants, a round trip of each wire variant, and the refusal of variants that exist only within
 * a process. The encode helper writes one command into a fresh buffer, and the tests read it back
 * with decode_command.
 */
#include "src/memory/api/commands.h"

#include <gtest/gtest.h>

namespace corvelant::memory {
namespace {

std::vector<uint8_t> encode(const TrackingCommand& c) {
  std::vector<uint8_t> out;
  memtrack::wire::Writer w(out);
  encode_command(c, w);
  return out;
}

TEST(CommandWire, SizesOfTheFixedVariants) {
  EXPECT_EQ(encode(RemoveAllocationCommand{1, 2}).size(), 24u);
  EXPECT_EQ(encode(AddAllocationCommand{1, {2, 3}, 4, 5}).size(), 48u);
  EXPECT_EQ(encode(AddMmapCommand{1, {2, 3}, 4, 5}).size(), 48u);
  EXPECT_EQ(encode(RemoveMmapCommand{1, 2, 3}).size(), 32u);
  // A reset is just its four-byte variant index. The other sizes above add fixed-width fields, so
  // they do not depend on the values.
  EXPECT_EQ(encode(ResetCommand{}).size(), 4u);
}

TEST(CommandWire, EveryWireVariantRoundTrips) {
  memtrack::Callstack stack = memtrack::Callstack::from_vec(
      {{memtrack::FunctionId::of(7), memtrack::LineNumberInfo::bytecode_index(12)}});
  // One entry for each of the eight wire variants. The line table has a zero byte inside, so it
  // survives only if its length is stored, and the negative number tests a signed field.
  std::vector<TrackingCommand> commands = {
      AddAllocationCommand{11, {1, 2}, 0x1000, 1 << 20, 5 << 20},
      RemoveAllocationCommand{11, 0x1000, -4096},
      AddMmapCommand{12, {3, 4}, 0x7000, 8192},
      RemoveMmapCommand{12, 0x7000, 4096, 0},
      RegisterFunctionCommand{memtrack::FunctionId::of(5), "f.py", "load", Linetable("\x80\x00", 3)},
      RegisterCallstackCommand{{5, 6}, stack},
      ResetCommand{},
      AddReservedMmapCommand{13, 0x9000, 128 << 20},
  };
  for (const auto& command : commands) {
    auto bytes = encode(command);
    memtrack::wire::Reader r(bytes);
    TrackingCommand back = decode_command(r);
    // Decoding must use up exactly the bytes encoding wrote, or the next command in a stream would
    // be misread.
    EXPECT_TRUE(r.at_end());
    ASSERT_EQ(back.index(), command.index());
    // Encoding the result again compares all the fields without needing an equality operator on
    // the commands.
    EXPECT_EQ(encode(back), bytes);
  }
}

TEST(CommandWire, InProcessVariantsCannotBeEncodedNorDecoded) {
  try {
    encode(DumpCommand{});
    FAIL();
  } catch (const memtrack::wire::EncodeError& e) {
    EXPECT_STREQ(e.what(), "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  }
  try {
    encode(GetCurrentAllocatedMemoryCommand{});
    FAIL();
  } catch (const memtrack::wire::EncodeError& e) {
    EXPECT_STREQ(e.what(),
                 "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  }
  // Index 8 is the first one past the wire variants, written as a little-endian 32-bit number.
  std::vector<uint8_t> eight{8, 0, 0, 0};
  memtrack::wire::Reader r(eight);
  try {
    decode_command(r);
    FAIL();
  } catch (const memtrack::wire::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("variant index 0 <= i < 8"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvelant::memory
