// Opens a downloaded report archive:
//   corvelant-unpack ARCHIVE DIRECTORY
// The key is read from standard input (one line), so it never shows up in
// the process list. Creates DIRECTORY when missing; a DIRECTORY that holds a
// report already is left alone for the first free DIRECTORY-N. Prints the
// folder used on standard output; on any error one line on standard error,
// nothing left behind, and a non-zero status.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "backend/archive/report_folder.h"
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
    std::string folder = archive::unpack_report(key, input.get(), argv[2]);
    std::printf("%s\n", folder.c_str());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
  }
  return 0;
}
