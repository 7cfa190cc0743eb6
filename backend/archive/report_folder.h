#pragma once

#include <string>

// Where an archive's report lands on disk. Reports never overwrite each
// other and never land half-written:
// - the folder is claimed atomically: the first of DIR, DIR-2, DIR-3, ...
//   that does not hold a report, by creating its index.html exclusively, so
//   runs that end at the same moment get folders of their own;
// - the archive is unpacked into a hidden staging folder inside it and
//   moved into place only once complete and known to hold a report; on any
//   failure (a full disk, a damaged archive) nothing of it remains.
namespace corvelant::archive {

// Unpacks the archive at `input` (decrypted with `combo_key`) into the
// first free folder of `wanted` (made with its parents when missing).
// Returns the folder used; throws Error, having removed what it made.
std::string unpack_report(const std::string& combo_key, int input, const std::string& wanted);

}  // namespace corvelant::archive
