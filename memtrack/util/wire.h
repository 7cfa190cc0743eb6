#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The fixed-width little-endian binary form shared by every IPC message:
// integers at full width, lists and texts as an 8-byte length followed by
// the elements, enumerations as a 4-byte variant index followed by the
// variant's fields, optional values as one byte 0 or 1 followed by the value.
//
// The reader never trusts a length it has not checked against the bytes
// that remain, so a truncated or hostile message is an error, never a huge
// allocation or a read past the end.
namespace memtrack::wire {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) { put(v); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) { put(v); }
  void f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put(bits);
  }
  void length(uint64_t n) { u64(n); }
  void variant(uint32_t index) { u32(index); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void bytes(std::string_view data) {
    length(data.size());
    out_.insert(out_.end(), data.begin(), data.end());
  }
  void text(std::string_view s) { bytes(s); }

 private:
  template <typename T>
  void put(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : pos_(data), end_(data + size) {}
  explicit Reader(const std::vector<uint8_t>& data) : Reader(data.data(), data.size()) {}

  uint8_t u8() { return get<uint8_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  int32_t i32() { return static_cast<int32_t>(get<uint32_t>()); }
  uint64_t u64() { return get<uint64_t>(); }
  float f32() {
    uint32_t bits = get<uint32_t>();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // A list length, checked against what remains: each element takes at
  // least `min_element_size` bytes.
  uint64_t length(size_t min_element_size) {
    uint64_t n = u64();
    if (min_element_size > 0 && n > remaining() / min_element_size) {
      throw DecodeError("length " + std::to_string(n) + " exceeds the " + std::to_string(remaining()) +
                        " bytes that remain");
    }
    return n;
  }

  uint32_t variant(uint32_t variant_count) {
    uint32_t index = u32();
    if (index >= variant_count) {
      throw DecodeError("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                        std::to_string(variant_count));
    }
    return index;
  }

  bool boolean() {
    uint8_t tag = u8();
    if (tag > 1) throw DecodeError("invalid tag encoding " + std::to_string(tag) + ", expected 0 or 1");
    return tag == 1;
  }

  std::string bytes() {
    uint64_t n = length(1);
    std::string out(reinterpret_cast<const char*>(pos_), n);
    pos_ += n;
    return out;
  }
  std::string text();

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool at_end() const { return pos_ == end_; }
  void expect_end() const {
    if (!at_end()) throw DecodeError(std::to_string(remaining()) + " trailing bytes after the message");
  }

 private:
  template <typename T>
  T get() {
    if (remaining() < sizeof(T)) {
      throw DecodeError("unexpected end of input: needed " + std::to_string(sizeof(T)) + " bytes, " +
                        std::to_string(remaining()) + " remain");
    }
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(pos_[i]) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  const uint8_t* pos_;
  const uint8_t* end_;
};

}  // namespace memtrack::wire
