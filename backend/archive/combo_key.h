#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The per-job archive key: 32 bytes of ChaCha20-Poly1305 key and a 7-byte
// nonce prefix, as 52 characters of standard base64 without padding. It is
// never stored by the program; the user receives it as the decryption key.
namespace corvelant::archive {

inline constexpr size_t CIPHER_KEY_BYTES = 32;
inline constexpr size_t NONCE_PREFIX_BYTES = 7;

struct DecodedKey {
  std::array<uint8_t, CIPHER_KEY_BYTES> key;
  std::array<uint8_t, NONCE_PREFIX_BYTES> nonce_prefix;
};

// Fresh random bytes from the operating system, key first, then prefix.
std::string generate_combo_key();

// Any standard base64 text of at least 39 bytes; bytes beyond the 39th are
// ignored. Throws IoError (kind other): the decoder's error, or
// "Key is too short".
DecodedKey decode_combo_key(std::string_view text);

}  // namespace corvelant::archive
