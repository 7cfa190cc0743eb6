/*
 * Tests the report archive from the key up to whole files. Keys are decoded, plaintext is sealed
 * in chunks of 1000 bytes, and archives written by ArchiverV1 are read back with unpack, intact or
 * damaged. The file tests work inside a TempDir, where write_archive returns a descriptor already
 * rewound for reading. Failures pass through error_of, which turns an Error into its message and
 * success into an empty string, so both can be compared as text. The chunk test opens its chunks
 * with libsodium directly, which checks the nonce layout independently of the library's own
 * decryption.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/archive/archiver.h"
#include "backend/archive/combo_key.h"
#include "backend/archive/stream_cipher.h"
#include "backend/archive/unpack.h"
#include "src/util/error.h"

namespace corvelant::archive {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> encrypt(const std::string& key, size_t plaintext_size) {
  std::vector<uint8_t> plaintext(plaintext_size, 'p'), out;
  // The output arrives through a callback, possibly in several pieces, so they are joined in
  // order.
  encrypt_v1(key, plaintext, [&](std::span<const uint8_t> chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
  return out;
}

// Opens one sealed chunk with an explicit counter and flag.
bool opens_as(const std::string& key_text, std::span<const uint8_t> sealed, uint32_t counter, uint8_t flag) {
  DecodedKey key = decode_combo_key(key_text);
  uint8_t nonce[12];
  std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), nonce);
  // The 12-byte nonce is a 7-byte prefix, the counter with its highest byte first, and the flag:
  // counter 1 with flag 1 ends in 0, 0, 0, 1, 1.
  nonce[7] = counter >> 24;
  nonce[8] = counter >> 16;
  nonce[9] = counter >> 8;
  nonce[10] = counter;
  nonce[11] = flag;
  std::vector<uint8_t> out(sealed.size());
  unsigned long long length;
  // The call returns 0 only if the tag verifies, so a wrong key, counter or flag gives false.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed.data(), sealed.size(), nullptr,
                                                   0, nonce, key.key.data()) == 0;
}

// Only Error is caught; another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

class TempDir {
 public:
  // The process id separates test processes running at once, and the counter separates directories
  // within one process.
  TempDir() : path_(fs::temp_directory_path() / ("corvelant-archive-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

UniqueFd write_archive(const fs::path& file, const std::string& key,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  // Opened for reading as well as writing, because the caller unpacks from this same descriptor.
  // The archiver gets only the number; ownership stays with the UniqueFd.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ArchiverV1 archiver(fd.get(), key);
  for (const auto& [name, content] : files) archiver.add_file(name, content);
  // Must come before the rewind, since finishing may still write at the current position.
  archiver.finish();
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Base64 carries 6 bits a character, so 52 characters make 39 bytes: a 32-byte key and a 7-byte
// nonce prefix.
TEST(ComboKey, GeneratedKeysAreFiftyTwoCharactersOfThirtyNineBytes) {
  std::string a = generate_combo_key(), b = generate_combo_key();
  EXPECT_EQ(a.size(), 52u);
  EXPECT_NE(a, b);
  EXPECT_NO_THROW(decode_combo_key(a));
  EXPECT_NO_THROW(decode_combo_key(a + "QUJD"));  // 56 characters, 42 bytes: the rest is ignored
  std::string short_key = a.substr(0, 50) + "A";  // 51 characters: 38 bytes
  // The 48 characters hold 36 bytes and AAA adds two, with its unused bits zero. The text
  // therefore decodes, and it is the length of 38 that gets refused.
  EXPECT_EQ(error_of([&] { decode_combo_key(short_key.substr(0, 48) + "AAA"); }), "Key is too short");
  EXPECT_NE(error_of([&] { decode_combo_key("not base64!"); }), "");
}

TEST(StreamCipher, ChunkBoundariesCountersAndFlags) {
  std::string key = generate_combo_key();
  auto exactly = encrypt(key, 1000);
  // 1000 bytes plus a 16-byte tag. A plaintext that fills its chunk exactly is not followed by an
  // empty one, so this chunk itself carries the last flag.
  ASSERT_EQ(exactly.size(), 1016u);
  EXPECT_TRUE(opens_as(key, exactly, 0, 1));
  auto one_more = encrypt(key, 1001);
  ASSERT_EQ(one_more.size(), 1016u + 17u);
  EXPECT_TRUE(opens_as(key, std::span(one_more).first(1016), 0, 0));
  EXPECT_TRUE(opens_as(key, std::span(one_more).subspan(1016), 1, 1));
  // The flag is part of the nonce, so a last chunk cannot pass for a middle one.
  EXPECT_FALSE(opens_as(key, std::span(one_more).subspan(1016), 1, 0));
}

TEST(Archive, RoundTripWithSubdirectoriesAndNoFiles) {
  TempDir dir;
  std::string key = generate_combo_key();
  std::string big(300'000, 'x');
  auto fd = write_archive(dir.path() / "a.zem", key,
                          {{"index.html", "<html>"}, {"performance/thread-1.svg", big}, {"empty.prof", ""}});
  EXPECT_EQ(read_file(dir.path() / "a.zem").substr(0, 4), "ZEM1");
  // Only the destination is made here; unpack has to create the performance subdirectory itself.
  fs::create_directories(dir.path() / "out");
  unpack(key, fd.get(), (dir.path() / "out").string());
  EXPECT_EQ(read_file(dir.path() / "out" / "index.html"), "<html>");
  EXPECT_EQ(read_file(dir.path() / "out" / "performance" / "thread-1.svg"), big);
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "empty.prof"));

  auto empty = write_archive(dir.path() / "empty.zem", key, {});
  fs::create_directories(dir.path() / "nothing");
  unpack(key, empty.get(), (dir.path() / "nothing").string());
  EXPECT_TRUE(fs::is_empty(dir.path() / "nothing"));
}

TEST(Archive, DamageAndWrongKeysFailWithTheirTexts) {
  TempDir dir;
  std::string key = generate_combo_key(), other = generate_combo_key();
  write_archive(dir.path() / "small.zem", key, {{"a", "tiny"}}).reset();
  std::string noise(20'000, '\0');
  // Left as zeros, the content would compress into too few chunks for the cases below.
  randombytes_buf(noise.data(), noise.size());  // incompressible: several chunks
  write_archive(dir.path() / "large.zem", key, {{"a", noise}}).reset();
  std::string small = read_file(dir.path() / "small.zem"), large = read_file(dir.path() / "large.zem");
  // The sizes leave out the 4 bytes of "ZEM1". Which error text appears depends on whether the
  // failing chunk is the last, so the chunk counts are verified first.
  ASSERT_LT(small.size(), 4u + 1016u);  // one chunk
  ASSERT_GT(large.size(), 4u + 2 * 1016u);

  auto attempt = [&](const std::string& bytes, const std::string& with_key) {
    fs::path file = dir.path() / "attempt.zem";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is opened for reading.
    std::ofstream(file, std::ios::binary) << bytes;
    UniqueFd fd(::open(file.c_str(), O_RDONLY));
    fs::create_directories(dir.path() / "out");
    return error_of([&] { unpack(with_key, fd.get(), (dir.path() / "out").string()); });
  };
  // A remainder of 0 means the last chunk is a full 1016 bytes. With 2336 bytes, 2332 % 1016 is
  // 300, and cutting those leaves two full chunks.
  size_t last_chunk = (large.size() - 4) % 1016;
  std::string without_last = large.substr(0, large.size() - (last_chunk ? last_chunk : 1016));
  // The chunk now at the end was sealed with flag 0 but is opened as the last, so the cut is
  // noticed.
  EXPECT_EQ(attempt(without_last, key), "decryption failure, last chunk");
  EXPECT_EQ(attempt(large + "x", key), "decryption failure, last chunk");
  // A wrong key fails on the first chunk, which in the small archive is also the last; hence the
  // two texts.
  EXPECT_EQ(attempt(large, other), "decryption failure");
  EXPECT_EQ(attempt(small, other), "decryption failure, last chunk");
  EXPECT_EQ(attempt("1MEZ" + small.substr(4), key), "Unrecognizable archive; perhaps it was corrupted somehow?");
  EXPECT_EQ(attempt("ZE", key), "failed to fill whole buffer");
  // The intact bytes succeed through the same helper, so the failures above come from the damage.
  EXPECT_EQ(attempt(large, key), "");
}

TEST(TarHeader, FieldsAndChecksumAsGnuTarWritesThem) {
  std::string header = tar_header("performance/thread-1.svg", 1234, 1700000000);
  ASSERT_EQ(header.size(), 512u);
  EXPECT_EQ(header.substr(0, 24), "performance/thread-1.svg");
  // Sizes and times are 11 octal digits and a null: 1234 is 2322 in octal.
  EXPECT_EQ(header.substr(124, 12), std::string("00000002322") + '\0');
  EXPECT_EQ(header.substr(136, 12), std::string("14524770400") + '\0');
  EXPECT_EQ(header.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(header.substr(100, 24), std::string(24, '\0'));  // mode, uid, gid
  EXPECT_EQ(header[156], '\0');                               // an ordinary file
  unsigned sum = 0;
  // The checksum's own 8 bytes count as spaces, as the sum cannot include itself. Bytes are added
  // unsigned so that values above 127 do not subtract.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  char expected[8];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  EXPECT_EQ(header.substr(148, 8), std::string(expected, 7) + '\0');
  // The name field holds 100 bytes, and a longer name is refused rather than cut.
  EXPECT_THROW(tar_header(std::string(101, 'n'), 0, 0), IoError);
}

}  // namespace
}  // namespace corvelant::archive
