#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/util/unique_fd.h"

// The STREAM construction over ChaCha20-Poly1305: the plaintext in
// 1000-byte chunks, chunk i sealed under the nonce (7-byte prefix, i as
// 32-bit big-endian, 1 for the final chunk and 0 otherwise), each chunk its
// ciphertext and 16-byte tag, one after another with no framing: the end of
// the file marks the final chunk.
namespace corvelant::archive {

inline constexpr size_t PLAINTEXT_CHUNK = 1000;
inline constexpr size_t TAG_BYTES = 16;
inline constexpr size_t SEALED_CHUNK = PLAINTEXT_CHUNK + TAG_BYTES;

using ChunkWriter = std::function<void(std::span<const uint8_t>)>;

// Writes the encrypted stream chunk by chunk as each is sealed. Errors are
// IoError: the key's, "encryption failure", or the writer's.
void encrypt_v1(std::string_view key, std::span<const uint8_t> plaintext, const ChunkWriter& write);

// Decrypts from `input` (positioned at the stream's first byte) into a new
// anonymous temporary file (near `near` when the temporary directory is
// unusable), returned positioned at its start. Errors: "decryption
// failure", "decryption failure, last chunk", the key's.
UniqueFd decrypt_v1(std::string_view key, int input, const std::string& near = {});

}  // namespace corvelant::archive
