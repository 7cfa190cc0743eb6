#pragma once

#include <string>

// A shared library loaded when first needed rather than at start-up: every
// profiled process loads this library, and most never upload nor unpack a
// report.
namespace corvelant {

class SharedLibrary {
 public:
  // Loads `soname` (once per process; later calls return the same
  // handle); throws Error naming it when it cannot be loaded.
  explicit SharedLibrary(const char* soname);

  // The function `name` of the library, as type F; throws Error when it
  // has none.
  template <typename F>
  F function(const char* name) const {
    return reinterpret_cast<F>(address_of(name));
  }

 private:
  void* address_of(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace corvelant
