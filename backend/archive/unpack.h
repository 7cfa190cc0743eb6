#pragma once

#include <string>

// Opening a report archive into a directory.
namespace corvelant::archive {

// Checks the magic, decrypts with `combo_key`, decompresses and extracts
// every file under `destination` (which exists), creating the directories
// the names need. Whatever the archive holds, nothing is written outside
// the destination: entries that are not regular files or directories, or
// whose names are absolute or climb out with "..", are skipped. Throws
// IoError: "Unrecognizable archive; perhaps it was corrupted somehow?", the
// decryption errors, or the first extraction error (files extracted before
// stay).
void unpack(std::string combo_key, int input, const std::string& destination);

// The extraction step alone: a zstd-compressed tar stream from `input`.
void extract_tar_zstd(int input, const std::string& destination);

}  // namespace corvelant::archive
