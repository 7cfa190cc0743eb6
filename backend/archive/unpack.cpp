/*
 * Opens a report archive in two stages: after the magic is checked, the whole encrypted stream is
 * decrypted into a temporary file, and only then does libarchive decompress that file and walk its
 * tar entries. Each entry's name is split into components and created relative to the
 * destination's descriptor, while one budget shared by the whole archive bounds the entries and
 * bytes. A failure at any point is thrown at once, and what was already extracted is left for the
 * caller to remove.
 */
#include "backend/archive/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "backend/archive/archiver.h"
#include "backend/archive/paths_under.h"
#include "backend/archive/stream_cipher.h"
#include "src/util/error.h"
#include "src/util/shared_library.h"
#include "src/util/unique_fd.h"

namespace corvelant::archive {
namespace {

// The libarchive functions used here, loaded on the first unpacking.
struct Libarchive {
  // Must stay the first member: members are initialized in declaration order, and each pointer
  // below is looked up through it.
  SharedLibrary library{"libarchive.so.13"};
  template <typename F>
  F get(const char* name) const {
    return library.function<F>(name);
  }
  // decltype takes the signature from libarchive's header without calling the function, so the
  // symbol is looked up by name at run time.
  decltype(&archive_read_new) read_new = get<decltype(read_new)>("archive_read_new");
  decltype(&archive_read_free) read_free = get<decltype(read_free)>("archive_read_free");
  decltype(&archive_read_support_filter_zstd) support_filter_zstd =
      get<decltype(support_filter_zstd)>("archive_read_support_filter_zstd");
  decltype(&archive_read_support_format_tar) support_format_tar =
      get<decltype(support_format_tar)>("archive_read_support_format_tar");
  decltype(&archive_read_open_fd) open_fd = get<decltype(open_fd)>("archive_read_open_fd");
  decltype(&archive_read_next_header) next_header = get<decltype(next_header)>("archive_read_next_header");
  decltype(&archive_read_data_block) data_block = get<decltype(data_block)>("archive_read_data_block");
  decltype(&archive_read_data_skip) data_skip = get<decltype(data_skip)>("archive_read_data_skip");
  decltype(&archive_error_string) error_string = get<decltype(error_string)>("archive_error_string");
  decltype(&archive_entry_pathname) entry_pathname = get<decltype(entry_pathname)>("archive_entry_pathname");
  decltype(&archive_entry_filetype) entry_filetype = get<decltype(entry_filetype)>("archive_entry_filetype");
  decltype(&archive_entry_hardlink) entry_hardlink = get<decltype(entry_hardlink)>("archive_entry_hardlink");
  decltype(&archive_entry_symlink) entry_symlink = get<decltype(entry_symlink)>("archive_entry_symlink");
};

// Loaded once, never unloaded; throws Error when libarchive is missing.
const Libarchive& libarchive() {
  // If the constructor throws, the static stays uninitialized and the next call tries again.
  static const Libarchive* loaded = new Libarchive();
  return *loaded;
}

struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { libarchive().read_free(a); }
};

// The text is copied into the error while the reader is still alive, since unwinding then frees
// it.
IoError archive_error(struct archive* a) {
  const char* text = libarchive().error_string(a);
  return IoError(IoErrorKind::InvalidData, std::string("Failed to read the archive: ") + (text ? text : "unknown error"));
}

// A report unpacks to tens of MiB at most (a large cluster's to a few
// hundred); an archive past these was crafted to fill the disk.
constexpr uint64_t MOST_UNPACKED_BYTES = uint64_t{1} << 30;
constexpr size_t MOST_ENTRIES = 100'000;

// What the archive's entries have written so far, holes included.
struct Budget {
  // Summed over all files, whereas the reach passed to take_bytes belongs to one file.
  uint64_t bytes = 0;
  size_t entries = 0;

  void take_entry() {
    // The 100,000th entry still passes; the next one throws.
    if (++entries > MOST_ENTRIES) {
      throw IoError(IoErrorKind::InvalidData, "the archive holds more than " + std::to_string(MOST_ENTRIES) +
                                            " entries; it is not a report");
    }
  }
  // `end` is where the file's data reaches; what it adds counts.
  void take_bytes(uint64_t file_end, uint64_t& file_reached) {
    // A block that ends within what the file already reaches adds nothing. With 4096 bytes at
    // offset 0 and then 512 at offset 1,048,576, the first adds 4096 and the second 1,044,992, gap
    // included: 1,049,088 in all.
    if (file_end <= file_reached) return;
    bytes += file_end - file_reached;
    file_reached = file_end;
    if (bytes > MOST_UNPACKED_BYTES) {
      throw IoError(IoErrorKind::InvalidData, "the archive unpacks to more than " +
                                            std::to_string(MOST_UNPACKED_BYTES >> 20) + " MiB; it is not a report");
    }
  }
};

void extract_file(struct archive* reader, int root, const std::vector<std::string>& parts, Budget& budget) {
  UniqueFd file = create_file_under(root, parts);
  const void* block;
  size_t size;
  la_int64_t offset;
  int rc;
  uint64_t reached = 0;
  while ((rc = libarchive().data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
    if (offset < 0) throw IoError(IoErrorKind::InvalidData, "the archive holds a block at a negative offset");
    // Charged before the write, so the block that crosses the limit never reaches the disk.
    budget.take_bytes(static_cast<uint64_t>(offset) + size, reached);
    if (::lseek(file.get(), offset, SEEK_SET) < 0) throw IoError::from_errno(errno);
    write_all(file.get(), {static_cast<const uint8_t*>(block), size});
  }
  // The loop ends on anything but ARCHIVE_OK, so even a warning while reading data fails the
  // extraction; a warning on a header is let through.
  if (rc != ARCHIVE_EOF) throw archive_error(reader);
}

}  // namespace

void extract_tar_zstd(int input, const std::string& destination) {
  const Libarchive& api = libarchive();
  std::unique_ptr<struct archive, ArchiveReadDeleter> reader(api.read_new());
  api.support_filter_zstd(reader.get());
  api.support_format_tar(reader.get());
  if (api.open_fd(reader.get(), input, 64 * 1024) != ARCHIVE_OK) throw archive_error(reader.get());
  // Held open for the whole extraction, so every entry starts from the same folder even if the
  // path is renamed meanwhile.
  int root_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) throw IoError::from_errno(errno, "Failed to open " + destination);
  UniqueFd root(root_fd);
  Budget budget;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = api.next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity, so this lets a warning pass and
    // throws on a failed or fatal result.
    if (rc < ARCHIVE_WARN) throw archive_error(reader.get());
    // Counted before the checks below, so skipped entries use up the budget too.
    budget.take_entry();
    const char* raw_name = api.entry_pathname(entry);
    std::vector<std::string> parts = safe_components(raw_name ? raw_name : "");
    mode_t type = api.entry_filetype(entry);
    // Links, devices and names that leave the destination are not extracted.
    bool is_link = api.entry_hardlink(entry) != nullptr || api.entry_symlink(entry) != nullptr;
    // An entry for the root itself, such as "./", also has no components and is skipped here.
    if (parts.empty() || is_link || (type != AE_IFREG && type != AE_IFDIR)) {
      api.data_skip(reader.get());
      continue;
    }
    if (type == AE_IFDIR) {
      // The full depth makes the folder itself as well as its parents; the returned descriptor is
      // not needed and closes at once.
      folder_under(root.get(), parts, parts.size());
    } else {
      extract_file(reader.get(), root.get(), parts, budget);
    }
  }
}

void unpack(std::string combo_key, int input, const std::string& destination) {
  uint8_t magic[4];
  size_t n = read_up_to(input, magic);
  if (n < sizeof magic) throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  if (std::string_view(reinterpret_cast<const char*>(magic), sizeof magic) != MAGIC) {
    throw IoError(IoErrorKind::Other, "Unrecognizable archive; perhaps it was corrupted somehow?");
  }
  // Reading the magic has left `input` at the first encrypted byte, where decrypt_v1 expects it.
  UniqueFd plain = decrypt_v1(combo_key, input, destination);
  // The key was taken by value, so this wipes the local copy and leaves the caller's string as it
  // was.
  sodium_memzero(combo_key.data(), combo_key.size());
  extract_tar_zstd(plain.get(), destination);
}

}  // namespace corvelant::archive
