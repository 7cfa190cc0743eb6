/*
 * Renders an error's messages as one line or as an indented list of causes, and turns errno values
 * into a kind and a text.
 */
#include "src/util/error.h"

#include <cerrno>
#include <cstring>

namespace corvelant {

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages_) {
    // Tests the text so far, so an empty leading message adds no separator.
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::debug() const {
  std::string out = messages_.front();
  if (messages_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < messages_.size(); ++i) {
      out += "\n    ";
      out += messages_[i];
    }
  }
  return out;
}

IoErrorKind IoError::kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

// For example, ENOENT with the context "open x" gives "open x: No such file or directory (os error
// 2)" on Linux, of kind NotFound.
IoError IoError::from_errno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  if (!context.empty()) text = std::string(context) + ": " + text;
  return IoError(kind_of_errno(err), std::move(text));
}

}  // namespace corvelant
