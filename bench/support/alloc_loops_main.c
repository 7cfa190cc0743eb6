// Runs one loop of alloc_loops.c from the command line: NAME ITERATIONS.
// Prints the seconds the loop took.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

uint64_t run_alloc_loop(long iterations);
uint64_t run_thread_loop(long iterations);

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long n = atol(argv[2]);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  uint64_t r = strcmp(argv[1], "threads") == 0 ? run_thread_loop(n) : run_alloc_loop(n);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%.6f %lu\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9, (unsigned long)r);
  return 0;
}
