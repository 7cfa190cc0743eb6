// Test tool: packs files into a report archive with the library's writer.
//   archive_pack OUTPUT NAME=PATH...   (key on standard input)
// Prints nothing on success.
#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "backend/archive/archiver.h"
#include "src/util/error.h"

int main(int argc, char** argv) {
  std::string key;
  std::getline(std::cin, key);
  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  try {
    corvelant::archive::ArchiverV1 archiver(fd, key);
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      size_t eq = arg.find('=');
      std::ifstream in(arg.substr(eq + 1), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      archiver.add_file(arg.substr(0, eq), content.str());
    }
    archiver.finish();
  } catch (const corvelant::Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
  }
  return 0;
}
