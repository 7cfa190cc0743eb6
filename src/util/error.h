#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvelant {

// An error that carries a chain of context texts, outermost first.
//
// what() and message() give the outermost text only; chain() joins the
// whole chain with ": ", which is what users see in log lines and messages.
class Error : public std::exception {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }
  Error(std::string context, const Error& cause) : messages_{std::move(context)} {
    messages_.insert(messages_.end(), cause.messages_.begin(), cause.messages_.end());
  }

  const char* what() const noexcept override { return messages_.front().c_str(); }
  const std::string& message() const { return messages_.front(); }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string chain() const;
  // "outer\n\nCaused by:\n    inner..." for debug output.
  std::string debug() const;

 private:
  std::vector<std::string> messages_;
};

// The kind of an I/O failure, as far as callers branch on it.
enum class IoErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  UnexpectedEof,
  ConnectionReset,
  BrokenPipe,
  TimedOut,
  Interrupted,
  InvalidData,
};

class IoError : public Error {
 public:
  IoError(IoErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  IoErrorKind kind() const { return kind_; }

  // The error of a failed system call: errno's text, kind derived from errno.
  static IoError from_errno(int err, std::string_view context = {});
  static IoErrorKind kind_of_errno(int err);

 private:
  IoErrorKind kind_;
};

// Runs f; any Error (or other std::exception) escaping it is wrapped with
// the given context text.
template <typename F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    throw Error(std::string(context), e);
  } catch (const std::exception& e) {
    throw Error(std::string(context), Error(e.what()));
  }
}

}  // namespace corvelant
