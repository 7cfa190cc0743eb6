/*
 * Pins the byte layout of an encoded callstack and checks that the reader turns malformed input
 * into DecodeError. Bytes go through a Writer into a plain vector, are changed or cut short where
 * a test needs it, and are read back through a Reader.
 */
#include "memtrack/util/wire.h"

#include <gtest/gtest.h>

#include "memtrack/callstack.h"

namespace memtrack {
namespace {

std::vector<uint8_t> encode(const Callstack& c) {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  c.encode(w);
  return out;
}

TEST(WireCallstack, TwoFramesWithoutCachedIdIs41BytesAndRoundTrips) {
  Callstack c = Callstack::from_vec({{FunctionId::of(0x0102030405060708), LineNumberInfo::line_number(7)},
                                     {FunctionId::of(9), LineNumberInfo::bytecode_index(-2)}});
  auto bytes = encode(c);
  // 8 bytes of frame count, 16 per frame (8 for the function id, 4 for the variant, 4 for the
  // value) and 1 tag byte: 8 + 2 * 16 + 1 = 41.
  ASSERT_EQ(bytes.size(), 41u);
  EXPECT_EQ(bytes[0], 2);                        // frame count, little-endian
  EXPECT_EQ(bytes[8], 0x08);                     // function id, little-endian
  EXPECT_EQ(bytes[16], 0);                       // LineNumber variant
  EXPECT_EQ(bytes[20], 7);
  EXPECT_EQ(bytes[32], 1);                       // BytecodeIndex variant
  EXPECT_EQ(bytes[36], 0xFE);                    // -2, two's complement
  EXPECT_EQ(bytes[40], 0);                       // no cached id
  wire::Reader r(bytes);
  Callstack back = Callstack::decode(r);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.calls()[1].line_number.bytecode_offset(), -2);

  c.set_cached_callstack_id(Callstack::CachedId{3, 4});
  auto with_id = encode(c);
  // The cached id adds 8 bytes after its tag. It is compared on its own below, since equality of
  // callstacks ignores it.
  EXPECT_EQ(with_id.size(), 49u);
  wire::Reader r2(with_id);
  EXPECT_EQ(Callstack::decode(r2).cached_callstack_id(), (Callstack::CachedId{3, 4}));
}

TEST(WireCallstack, RejectsBadInput) {
  auto bytes = encode(Callstack::from_vec({{FunctionId::of(1), LineNumberInfo::line_number(1)}}));
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string error;
  };
  auto bad_variant = bytes;
  // One frame encodes to 25 bytes: offset 16 starts the variant and the last byte is the cached-id
  // tag. Cutting 5 bytes leaves 12 after the count, too few for a 16-byte frame.
  bad_variant[16] = 2;
  auto bad_option = bytes;
  bad_option.back() = 2;
  std::vector<uint8_t> huge_count(9, 0xFF);
  std::vector<Case> cases = {
      {"variant index 2", bad_variant, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"option tag 2", bad_option, "invalid tag encoding 2"},
      {"truncated", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), "unexpected end of input"},
      {"truncated inside the frames", std::vector<uint8_t>(bytes.begin(), bytes.end() - 5), "exceeds the 12 bytes"},
      {"empty", {}, "unexpected end of input"},
      {"huge frame count", huge_count, "exceeds the 1 bytes that remain"},
  };
  for (const auto& c : cases) {
    wire::Reader r(c.input);
    try {
      Callstack::decode(r);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const wire::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(WireReader, TextMustBeUtf8AndFitTheInput) {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  w.text("h\xc3\xa9");
  wire::Reader ok(out);
  EXPECT_EQ(ok.text(), "h\xc3\xa9");
  // The length still fits, but 0xFF cannot follow the lead byte 0xC3, so it is the UTF-8 check
  // that has to fail.
  out.back() = 0xFF;
  wire::Reader bad(out);
  EXPECT_THROW(bad.text(), wire::DecodeError);
  // Claims 2^63 - 1 bytes while only one follows, so the length has to be compared with what
  // remains.
  std::vector<uint8_t> lying{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  wire::Reader huge(lying);
  EXPECT_THROW(huge.bytes(), wire::DecodeError);
}

}  // namespace
}  // namespace memtrack
