#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/output_sink.h"

// The report archive: the report's files as a tar stream, compressed with
// zstd (one frame) and encrypted with the job's key, after the magic "ZEM1".
namespace corvelant::archive {

inline constexpr std::string_view MAGIC = "ZEM1";

// What the report writer writes its files into.
class Archiver : public memtrack::OutputSink {
 public:
  // Completes the archive and writes it out; the archiver is spent.
  virtual void finish() = 0;
};

class ArchiverV1 : public Archiver {
 public:
  // `output` is borrowed: the caller keeps it open and may read it back
  // after finish(). Throws IoError when the compressor cannot be set up.
  ArchiverV1(int output, std::string combo_key);
  ~ArchiverV1() override;

  // Appends one tar entry; throws IoError (a path too long for the header,
  // or a compression error). The archive is then incomplete.
  void add_file(const std::string& path, std::string_view bytes) override;
  // Writes the tar end, finishes the zstd frame, then writes the magic and
  // the encrypted stream to the output file.
  void finish() override;

 private:
  void compress(std::string_view bytes);

  int output_;
  std::string combo_key_;
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::vector<uint8_t> compressed_;
  bool tar_ended_ = false;
  bool finished_ = false;
};

// The 512-byte GNU tar header of a regular file, as the archive writes it.
std::string tar_header(std::string_view path, uint64_t size, uint64_t mtime);

}  // namespace corvelant::archive
