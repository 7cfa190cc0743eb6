/*
 * Seals a byte buffer as a run of authenticated chunks, and opens such a run into a temporary
 * file. Both sides derive each chunk's nonce from the key's prefix, a counter and a last-chunk
 * flag, so reordered, dropped or cut-off chunks fail to open. The writer knows the final chunk
 * from the plaintext size, the reader from the file size.
 */
#include "backend/archive/stream_cipher.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "backend/archive/combo_key.h"
#include "src/util/error.h"
#include "src/util/temporary_file.h"

namespace corvelant::archive {
namespace {

constexpr uint32_t LAST_COUNTER = std::numeric_limits<uint32_t>::max();

using Nonce = std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

Nonce nonce_for(const DecodedKey& key, uint32_t counter, bool last) {
  Nonce nonce{};
  std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), nonce.begin());
  // Big-endian, so counter 258 becomes 0, 0, 1, 2.
  nonce[7] = static_cast<uint8_t>(counter >> 24);
  nonce[8] = static_cast<uint8_t>(counter >> 16);
  nonce[9] = static_cast<uint8_t>(counter >> 8);
  nonce[10] = static_cast<uint8_t>(counter);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

bool open_chunk(const DecodedKey& key, uint32_t counter, bool last, std::span<const uint8_t> sealed, uint8_t* out,
                unsigned long long& out_length) {
  Nonce nonce = nonce_for(key, counter, last);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &out_length, nullptr, sealed.data(), sealed.size(), nullptr,
                                                   0, nonce.data(), key.key.data()) == 0;
}

}  // namespace

void encrypt_v1(std::string_view key_text, std::span<const uint8_t> plaintext, const ChunkWriter& write) {
  DecodedKey key = decode_combo_key(key_text);
  uint8_t sealed[SEALED_CHUNK];
  uint32_t counter = 0;
  size_t offset = 0;
  // Runs at least once: empty plaintext still gives one sealed chunk of 16 bytes, without which
  // decryption fails.
  do {
    size_t length = std::min(PLAINTEXT_CHUNK, plaintext.size() - offset);
    // 2500 bytes give chunks of 1000, 1000 and 500; 2000 give two, the second full and marked
    // last, with no empty one after it.
    bool last = offset + length >= plaintext.size();
    // The highest counter may seal only the final chunk: going on would wrap to 0 and reuse a
    // nonce under the same key.
    if (!last && counter == LAST_COUNTER) throw IoError(IoErrorKind::Other, "encryption failure");
    Nonce nonce = nonce_for(key, counter, last);
    unsigned long long sealed_length = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &sealed_length, plaintext.data() + offset, length, nullptr,
                                                  0, nullptr, nonce.data(), key.key.data()) != 0) {
      throw IoError(IoErrorKind::Other, "encryption failure");
    }
    write(std::span<const uint8_t>(sealed, sealed_length));
    offset += length;
    ++counter;
  } while (offset < plaintext.size());
  sodium_memzero(&key, sizeof key);
}

UniqueFd decrypt_v1(std::string_view key_text, int input, const std::string& near) {
  UniqueFd plain = unnamed_temporary_file(near.empty() ? std::vector<std::string>{} : std::vector<std::string>{near});
  DecodedKey key = decode_combo_key(key_text);
  struct stat st;
  if (::fstat(input, &st) != 0) throw IoError::from_errno(errno);
  off_t position = ::lseek(input, 0, SEEK_CUR);
  if (position < 0) throw IoError::from_errno(errno);
  // Counted from the current position, as the caller has already read the magic.
  uint64_t remaining = st.st_size > position ? static_cast<uint64_t>(st.st_size - position) : 0;
  uint8_t sealed[SEALED_CHUNK];
  uint8_t opened[SEALED_CHUNK];
  for (uint32_t counter = 0;; ++counter) {
    size_t n = read_up_to(input, sealed);
    unsigned long long opened_length = 0;
    // Reaching the file's end makes this the last chunk, full or not. A file cut at a chunk border
    // ends with a chunk sealed as not last, so opening it fails.
    if (n >= remaining) {
      if (!open_chunk(key, counter, true, {sealed, n}, opened, opened_length)) {
        throw IoError(IoErrorKind::Other, "decryption failure, last chunk");
      }
      write_all(plain.get(), {opened, static_cast<size_t>(opened_length)});
      if (::lseek(plain.get(), 0, SEEK_SET) < 0) throw IoError::from_errno(errno);
      return plain;
    }
    if (counter == LAST_COUNTER || !open_chunk(key, counter, false, {sealed, n}, opened, opened_length)) {
      throw IoError(IoErrorKind::Other, "decryption failure");
    }
    write_all(plain.get(), {opened, static_cast<size_t>(opened_length)});
    remaining -= n;
  }
}

}  // namespace corvelant::archive
