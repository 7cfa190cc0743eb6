/*
 * Adds user and system time from two getrusage calls into one figure in seconds; a call that fails
 * contributes nothing instead of raising.
 */
#include "src/job/job_cpu_time.h"

#include <sys/resource.h>

#include <initializer_list>

namespace corvelant::job {

double process_cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    if (::getrusage(who, &usage) != 0) continue;
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) total += static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  }
  return total;
}

}  // namespace corvelant::job
