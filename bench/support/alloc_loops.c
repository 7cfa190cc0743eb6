// Workloads for bench/interposition_overhead.py: a malloc/free loop of small
// blocks (the fast path), and a thread create/join loop.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT uint64_t run_alloc_loop(long iterations) {
  // Starts as null pointers, so the first 64 calls to free do nothing. After that each block lives
  // for 64 iterations.
  void* live[64] = {0};
  uint64_t checksum = 0;
  for (long i = 0; i < iterations; ++i) {
    size_t slot = (size_t)i & 63;
    free(live[slot]);
    // Sizes run from 16 to 512 bytes: i = 0 gives 16, i = 1 gives 16 + 12 = 28.
    size_t size = 16 + (size_t)((i * 2654435761u) % 497);
    live[slot] = malloc(size);
    ((char*)live[slot])[0] = (char)i;
    checksum += (uintptr_t)live[slot] & 0xff;
  }
  for (int s = 0; s < 64; ++s) free(live[s]);
  return checksum;
}

static void* nothing(void* arg) { return arg; }

EXPORT uint64_t run_thread_loop(long iterations) {
  uint64_t sum = 0;
  for (long i = 0; i < iterations; ++i) {
    pthread_t t;
    void* result;
    // The index travels through the thread and back, so 4 iterations return 0 + 1 + 2 + 3 = 6.
    pthread_create(&t, 0, nothing, (void*)i);
    pthread_join(t, &result);
    sum += (uint64_t)(uintptr_t)result;
  }
  return sum;
}
