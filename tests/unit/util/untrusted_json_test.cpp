/*
 * Parses JSON under two limits, the length given by the caller and a fixed nesting depth, and
 * checks that text beyond either yields no document.
 */
#include "src/util/untrusted_json.h"

#include <string>

#include <gtest/gtest.h>

namespace corvelant::untrusted_json {
namespace {

std::string nested(size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(UntrustedJson, KeepsWhatWeWriteAndRefusesTheRest) {
  auto ok = parse(R"({"a": [1, {"b": "c"}], "d": null})", 1 << 20);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1]["b"], "c");
  EXPECT_TRUE(parse(nested(MOST_DEPTH, '[', ']'), 1 << 20));

  EXPECT_FALSE(parse("{\"a\": ", 1 << 20));                      // not JSON
  EXPECT_FALSE(parse(R"({"a": "0123456789"})", 10));              // too long
  EXPECT_FALSE(parse(nested(MOST_DEPTH + 2, '[', ']'), 1 << 20));  // too deep
}

TEST(UntrustedJson, AHugelyNestedDocumentIsRefusedWithoutExhaustingTheStack) {
  // Deep enough to overflow the stack of any recursive copy or destruction.
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    std::string text;
    if (open == '{') {
      // An object can nest only under a key, and the innermost one needs a value, here 1.
      for (int i = 0; i < 300000; ++i) text += "{\"a\":";
      text += "1" + std::string(300000, '}');
    } else {
      text = nested(300000, open, close);
    }
    // At 600,000 and 1,800,001 bytes both texts are well under the 64 MiB limit, so depth alone
    // refuses them.
    auto document = parse<nlohmann::ordered_json>(text, 64 << 20);
    EXPECT_FALSE(document);
  }
}

}  // namespace
}  // namespace corvelant::untrusted_json
