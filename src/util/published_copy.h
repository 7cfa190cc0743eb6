#pragma once

#include <memory>
#include <utility>

namespace corvelant {

// A value's copy, handed out shared until the value changes. Whoever changes
// the value only counts the change; whoever asks for the copy makes the new
// one and frees the old, so a program thread never pays for either. Guarded
// by the lock of the value it copies.
template <typename T>
class PublishedCopy {
 public:
  void changed() { stale_ = true; }

  // The copy of `current`. The copy it replaces goes to `replaced`, to be
  // freed once the caller's lock is released.
  std::shared_ptr<const T> of(const T& current, std::shared_ptr<const T>& replaced) {
    if (!copy_ || stale_) {
      replaced = std::exchange(copy_, std::make_shared<const T>(current));
      stale_ = false;
    }
    return copy_;
  }

 private:
  std::shared_ptr<const T> copy_;
  bool stale_ = false;
};

}  // namespace corvelant
