/*
 * Seeds the generator from the kernel's random source, looping until 16 bytes have arrived, since
 * a call may deliver fewer or be interrupted by a signal.
 */
#include "src/performance/timeline/pcg.h"

#include <sys/random.h>

#include <cerrno>

#include "src/util/error.h"

namespace corvelant::performance {

Pcg128 Pcg128::from_os() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno, "No operating-system randomness");
    }
    filled += static_cast<size_t>(n);
  }
  unsigned __int128 seed = 0;
  // Starts at bytes[15], so bytes[0] ends up lowest.
  for (int i = 15; i >= 0; --i) seed = (seed << 8) | bytes[i];
  return Pcg128(seed);
}

}  // namespace corvelant::performance
