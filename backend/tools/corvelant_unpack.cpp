// Opens a downloaded report archive:
//   corvelant-unpack ARCHIVE DIRECTORY
// The key is read from standard input (one line), so it never shows up in
// the process list. Creates DIRECTORY when missing. Prints one line and
// exits non-zero on any error.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "backend/archive/unpack.h"
#include "src/util/error.h"
#include "src/util/unique_fd.h"

int main(int argc, char** argv) {
  using namespace corvelant;
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvelant-unpack ARCHIVE DIRECTORY  (key on standard input)\n");
    return 2;
  }
  std::string key;
  std::getline(std::cin, key);
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
  try {
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError::from_errno(errno, std::string("Cannot open ") + argv[1]);
    UniqueFd input(fd);
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    if (ec) throw Error(std::string("Cannot create ") + argv[2] + ": " + ec.message());
    archive::unpack(std::move(key), input.get(), argv[2]);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
  }
  return 0;
}
