/*
 * Keeps a copy of the report on disk while it is being written, and turns failures into a note in
 * the outcome instead of letting them reach the report writer. The calls come as claim, then
 * add_file for each file, then commit; without a claimed folder the last two do nothing. Each runs
 * its work through attempt, which on a failure rebuilds the folder in the fallback and repeats the
 * step there.
 */
#include "backend/client/local_copy.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "src/util/error.h"
#include "src/util/unique_fd.h"

namespace corvelant::client {
namespace {

// What a file of the report holds, read back from where it was written.
std::string contents_of(const std::filesystem::path& file) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw IoError::from_errno(errno, "Failed to read back " + file.string());
  return read_to_end(in.get());
}

}  // namespace

void LocalCopy::claim(const std::string& directory) {
  attempt([&] {
    if (!folder_) folder_ = open(directory);
  });
}

void LocalCopy::add_file(const std::string& path, std::string_view bytes) {
  if (!folder_) return;
  attempt([&] { folder_->add_file(path, bytes); });
  // Noted only after the write succeeded: move_to copies the listed files, and the file that
  // failed is written by the repeated step instead.
  if (folder_) written_.push_back(path);
}

void LocalCopy::commit() {
  if (!folder_) return;
  attempt([&] {
    folder_->commit();
    outcome_.local_path = folder_->folder().string();
  });
}

std::unique_ptr<archive::ReportFolder> LocalCopy::open(const std::string& directory) {
  progress_.set("Writing the report to " + directory);
  return std::make_unique<archive::ReportFolder>(directory);
}

template <typename Step>
bool LocalCopy::tried(Step step) {
  std::string error;
  try {
    step();
    return true;
  } catch (const Error& e) {
    // Error is caught first because its chain() is wanted here, not just what().
    error = e.chain();
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The first failure is the one kept.
  if (!outcome_.local_error) outcome_.local_error = std::move(error);
  return false;
}

template <typename Step>
void LocalCopy::attempt(Step step) {
  while (!tried(step)) {
    if (!fallback_) {
      folder_.reset();  // gives it back
      return;
    }
    // The exchange empties fallback_, so there is at most one move and the loop ends.
    move_to(*std::exchange(fallback_, std::nullopt));
    if (!folder_) return;
  }
}

void LocalCopy::move_to(const std::string& directory) {
  // The failed folder is held until the copying is done, since its staging files are read below.
  // If the copying throws, folder_ stays null and the copy is given up.
  std::unique_ptr<archive::ReportFolder> failed = std::move(folder_);
  tried([&] {
    std::unique_ptr<archive::ReportFolder> next = open(directory);
    for (const std::string& path : written_) next->add_file(path, contents_of(failed->staging() / path));
    folder_ = std::move(next);
  });
}

}  // namespace corvelant::client
