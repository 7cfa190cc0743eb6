// Feeds arbitrary bytes, as the decrypted content of a report archive, to
// the extraction step: it must never crash nor write outside its
// destination.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/archive/unpack.h"
#include "src/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path base = [] {
    fs::path p = fs::temp_directory_path() / ("corvelant-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(p / "dest");
    return p;
  }();
  int fd = memfd_create("archive", 0);
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  try {
    corvelant::archive::extract_tar_zstd(fd, (base / "dest").string());
  } catch (const corvelant::Error&) {
  }
  ::close(fd);
  // Nothing may appear beside the destination.
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename() != "dest") std::abort();
  }
  fs::remove_all(base / "dest");
  fs::create_directories(base / "dest");
  return 0;
}
