#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON that another process or machine sent: a cluster worker's report
// files, the report service's answers.
namespace corvelant::untrusted_json {

// Deeper than any document we write; a document nested a hundred thousand
// levels would exhaust the stack when copied.
constexpr int MOST_DEPTH = 64;

// The parsed document, or nullopt when it is not JSON, is longer than
// `most_bytes` or nests deeper than `most_depth`. Deep values are dropped
// as they are read, so nothing deep is ever built.
template <class Json = nlohmann::json>
std::optional<Json> parse(std::string_view text, size_t most_bytes, int most_depth = MOST_DEPTH) {
  if (text.size() > most_bytes) return std::nullopt;
  bool too_deep = false;
  typename Json::parser_callback_t keep = [&](int depth, typename Json::parse_event_t, Json&) {
    if (depth > most_depth) too_deep = true;
    return !too_deep;
  };
  Json document = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
  if (too_deep || document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace corvelant::untrusted_json
