/*
 * Builds the whole compressed archive in memory and encrypts it only at the end. Each added file
 * becomes a tar header, its bytes and zero padding, all fed through one zstd stream whose output
 * gathers in compressed_. Nothing reaches the output descriptor until finish, which ends the tar
 * and the zstd frame, writes the magic in clear and passes the buffer to encrypt_v1. All files
 * must therefore be added before finish, which runs once.
 */
#include "backend/archive/archiver.h"

#include <sodium.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "backend/archive/stream_cipher.h"
#include "src/util/error.h"
#include "src/util/unique_fd.h"

namespace corvelant::archive {
namespace {

constexpr size_t BLOCK = 512;
// Level, window and match tables keep the compressor near 3 MiB and a
// report of tens of MiB within a second; level 19 took 90 MiB and several
// seconds for an archive a fifth smaller. Level 6's own tables (hash 19,
// chain 18) would add 2.4 MiB for an archive 0.4 % smaller.
constexpr int COMPRESSION_LEVEL = 6;
constexpr int WINDOW_LOG = 21;
constexpr int HASH_LOG = 17;
constexpr int CHAIN_LOG = 16;
constexpr size_t INITIAL_CAPACITY = 1'000'000;
// Used when the clock reads earlier than the epoch.
constexpr uint64_t FALLBACK_MTIME = 1648487000;

// For example, size 1500 in a 12-byte field becomes 00000002734 and a NUL.
void octal(std::string& header, size_t offset, size_t width, uint64_t value) {
  // width - 1 zero-padded digits and a NUL.
  std::snprintf(header.data() + offset, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

uint64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? FALLBACK_MTIME : static_cast<uint64_t>(seconds);
}

}  // namespace

// Kept out of the header so that its users need no zstd.h; the unique_ptr to it is why the
// destructor is defined in this file. ZSTD_freeCStream accepts null, so a failed creation cleans
// up too.
struct ArchiverV1::Compressor {
  ZSTD_CStream* stream = ZSTD_createCStream();
  ~Compressor() { ZSTD_freeCStream(stream); }
};

std::string tar_header(std::string_view path, uint64_t size, uint64_t mtime) {
  if (path.size() > 100) {
    throw IoError(IoErrorKind::Other, "provided value is too long when setting path for " + std::string(path));
  }
  // Fields not set below stay NUL; a NUL type flag means a regular file. A path of exactly 100
  // bytes fills the name field with no terminator, which tar allows.
  std::string header(BLOCK, '\0');
  std::memcpy(header.data(), path.data(), path.size());
  octal(header, 124, 12, size);
  octal(header, 136, 12, mtime);
  std::memcpy(header.data() + 257, "ustar ", 6);
  std::memcpy(header.data() + 263, " \0", 2);
  // The checksum counts its own field as eight spaces.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  octal(header, 148, 8, sum);
  return header;
}

ArchiverV1::ArchiverV1(int output, std::string combo_key)
    : output_(output), combo_key_(std::move(combo_key)), compressor_(std::make_unique<Compressor>()) {
  if (!compressor_->stream) throw IoError(IoErrorKind::Other, "Failed to create the zstd compressor");
  for (auto [parameter, value] : {std::pair{ZSTD_c_compressionLevel, COMPRESSION_LEVEL},
                                  std::pair{ZSTD_c_windowLog, WINDOW_LOG}, std::pair{ZSTD_c_hashLog, HASH_LOG},
                                  std::pair{ZSTD_c_chainLog, CHAIN_LOG}}) {
    size_t rc = ZSTD_CCtx_setParameter(compressor_->stream, parameter, value);
    if (ZSTD_isError(rc)) throw IoError(IoErrorKind::Other, ZSTD_getErrorName(rc));
  }
  compressed_.reserve(INITIAL_CAPACITY);
}

ArchiverV1::~ArchiverV1() { sodium_memzero(combo_key_.data(), combo_key_.size()); }

void ArchiverV1::compress(std::string_view bytes) {
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // zstd may take only part of the input when the output space fills, so each round adds room,
  // then trims the buffer to what was written, which may be nothing while zstd holds data back.
  while (in.pos < in.size) {
    size_t used = compressed_.size();
    compressed_.resize(used + ZSTD_CStreamOutSize());
    ZSTD_outBuffer out{compressed_.data() + used, ZSTD_CStreamOutSize(), 0};
    size_t rc = ZSTD_compressStream2(compressor_->stream, &out, &in, ZSTD_e_continue);
    compressed_.resize(used + out.pos);
    if (ZSTD_isError(rc)) throw IoError(IoErrorKind::Other, ZSTD_getErrorName(rc));
  }
}

void ArchiverV1::add_file(const std::string& path, std::string_view bytes) {
  compress(tar_header(path, bytes.size(), now_seconds()));
  compress(bytes);
  // Fills the last block: 1300 bytes need 236 more, while the outer modulo turns 512 into 0 for a
  // size that is already a multiple.
  size_t padding = (BLOCK - bytes.size() % BLOCK) % BLOCK;
  compress(std::string(padding, '\0'));
}

void ArchiverV1::finish() {
  if (finished_) throw IoError(IoErrorKind::Other, "the archive was already finished");
  // Set before the work, so a finish that failed cannot be tried again on a half-ended stream.
  finished_ = true;
  if (!tar_ended_) {
    compress(std::string(2 * BLOCK, '\0'));
    tar_ended_ = true;
  }
  ZSTD_inBuffer in{nullptr, 0, 0};
  // ZSTD_e_end returns how much is still to be flushed, and 0 once the frame is complete. An error
  // code is non-zero too, so it is checked inside the loop.
  for (size_t remaining = 1; remaining != 0;) {
    size_t used = compressed_.size();
    compressed_.resize(used + ZSTD_CStreamOutSize());
    ZSTD_outBuffer out{compressed_.data() + used, ZSTD_CStreamOutSize(), 0};
    remaining = ZSTD_compressStream2(compressor_->stream, &out, &in, ZSTD_e_end);
    compressed_.resize(used + out.pos);
    if (ZSTD_isError(remaining)) throw IoError(IoErrorKind::Other, ZSTD_getErrorName(remaining));
  }
  std::vector<uint8_t> archive = std::move(compressed_);
  write_all(output_, {reinterpret_cast<const uint8_t*>(MAGIC.data()), MAGIC.size()});
  encrypt_v1(combo_key_, archive, [this](std::span<const uint8_t> chunk) { write_all(output_, chunk); });
}

}  // namespace corvelant::archive
