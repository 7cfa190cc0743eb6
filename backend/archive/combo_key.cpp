/*
 * Turns random key material into the base64 text the user keeps, and turns such text back into the
 * key and nonce prefix. Both directions share the same layout and base64 variant, so they must
 * change together.
 */
#include "backend/archive/combo_key.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "src/util/error.h"

namespace corvelant::archive {
namespace {

constexpr size_t COMBO_BYTES = CIPHER_KEY_BYTES + NONCE_PREFIX_BYTES;

void ensure_sodium() {
  if (sodium_init() < 0) throw IoError(IoErrorKind::Other, "libsodium could not be initialised");
}

}  // namespace

std::string generate_combo_key() {
  ensure_sodium();
  uint8_t bytes[COMBO_BYTES];
  randombytes_buf(bytes, CIPHER_KEY_BYTES);
  randombytes_buf(bytes + CIPHER_KEY_BYTES, NONCE_PREFIX_BYTES);
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // 39 bytes give 52 characters; the length here is 53, as it counts the NUL.
  std::string text(sodium_base64_encoded_len(COMBO_BYTES, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, COMBO_BYTES, variant);
  text.resize(text.size() - 1);  // the terminating NUL
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

DecodedKey decode_combo_key(std::string_view text) {
  ensure_sodium();
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder stops at a foreign character without failing, so the
  // end must also be compared with the end of the text.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    throw IoError(IoErrorKind::Other, "Invalid base64 in key: invalid symbol or length");
  }
  if (length < COMBO_BYTES) throw IoError(IoErrorKind::Other, "Key is too short");
  DecodedKey key;
  std::copy_n(bytes.begin(), CIPHER_KEY_BYTES, key.key.begin());
  std::copy_n(bytes.begin() + CIPHER_KEY_BYTES, NONCE_PREFIX_BYTES, key.nonce_prefix.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace corvelant::archive
