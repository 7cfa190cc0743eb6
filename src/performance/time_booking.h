#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "memtrack/callstack.h"
#include "src/performance/records.h"
#include "src/performance/timeline/job_samples.h"

namespace corvelant::performance {

// How long the stack a thread was last seen doing something in stands for
// the time it spent doing it unseen: long enough for a thread busy a
// twentieth of the time to be seen at work again, short enough not to reach
// into another phase.
inline constexpr uint64_t RECENT_STACK_KEPT_US = 2'000'000;

struct CallstackStatusKey {
  std::shared_ptr<const memtrack::Callstack> callstack;
  ThreadStatus status;
  friend bool operator==(const CallstackStatusKey& a, const CallstackStatusKey& b) {
    return a.status == b.status && *a.callstack == *b.callstack;
  }
};
struct CallstackStatusKeyHash {
  size_t operator()(const CallstackStatusKey& key) const {
    return static_cast<size_t>(key.callstack->hash(static_cast<uint64_t>(key.status)));
  }
};
// Microseconds per (call stack, state), over all threads and processes.
using CallstackCounts = std::unordered_map<CallstackStatusKey, uint64_t, CallstackStatusKeyHash>;

// Where each Python thread's time between two of its samples goes. The
// kernel's totals for the stretch (on a CPU, queued for one, the rest off
// it) are each booked to the stacks the thread was seen in doing that: a
// sample sees one instant, and a thread seen at work in a tenth of its
// samples did all its work in them, none where it sleeps.
class ThreadTimeBooking {
 public:
  explicit ThreadTimeBooking(CallstackCounts& counts) : counts_(counts) {}

  struct Sighting {
    std::shared_ptr<const memtrack::Callstack> stack;
    ThreadStatus status;
    bool woken;     // queued for a CPU in a wait's system call
    bool captured;  // false: "stack not captured", which shows where nothing was done
    // Running as the kernel said, but off the CPU by the time its frames were
    // read: they may not be where it worked.
    bool left_cpu_before_frames = false;
  };
  // A sample of `key` at `at_us`, standing for the `stretch_us` since its
  // previous one. The job's `last` sample books everything held.
  void add(const ThreadKey& key, const Sighting& seen, const ThreadTimes& times, uint64_t stretch_us, uint64_t at_us,
           bool last);
  // A thread that ended having used `on_cpu_us` since its last sample;
  // false when it was never sampled.
  bool add_end(const ThreadKey& key, uint64_t on_cpu_us, uint64_t at_us);
  // Books what is held for threads no longer sampled: none seen for a
  // while, or missing from the round at `at_us` (gone, or in a child that
  // missed it); after the job's `last` round, for all.
  void forget_unseen(uint64_t at_us, const std::map<ThreadKey, uint64_t>& last_sampled_us, bool last);
  void book(const std::shared_ptr<const memtrack::Callstack>& stack, ThreadStatus status, uint64_t us);

 private:
  using Stack = std::shared_ptr<const memtrack::Callstack>;
  struct Seen {
    Stack stack;
    uint64_t at_us = 0;
    ThreadStatus status = ThreadStatus::Waiting;
    bool lately(uint64_t now_us) const { return stack && now_us - at_us <= RECENT_STACK_KEPT_US; }
  };
  struct Recent {
    Stack latest;  // the GIL's frames left out: a waiter spent its CPU before it waited
    uint64_t latest_at_us = 0;
    Seen at_work;  // on a CPU, or put off one in its work
    uint64_t seen_on_cpu_at_us = 0;
    Seen queued;
    Seen waiting;
    // The CPU time of the stretches since the thread was last seen at work,
    // by their middles: each goes to the sighting at work nearest to it
    // once the next one is known, so a change of phase between two
    // sightings is split where it most likely fell.
    struct Stretch {
      uint64_t middle_us;
      uint64_t cpu_us;
    };
    std::vector<Stretch> unplaced;
    const Stack& queued_at(uint64_t at_us) const;
  };
  // The part of a runnable thread's last stretch the kernel had not yet
  // explained: the wait for a CPU it was in the middle of is counted only
  // once it ends, in the next stretch's totals. Booked then: waiting for a
  // CPU on the stack it was seen runnable in, as far as the kernel's next
  // count says; the rest where it was last seen waiting.
  struct Held {
    Stack runnable;
    Seen waited;
    uint64_t us = 0;
  };
  void book_held(const Held& held, uint64_t queued_us);
  // Books the unplaced CPU time: each stretch to the nearer of the last
  // sighting at work and `next` (at `next_at_us`); with no next one, all
  // to the last, or to where the thread was last seen.
  void place_cpu(Recent& recent, const Stack* next, uint64_t next_at_us);

  CallstackCounts& counts_;
  std::map<ThreadKey, Recent> recent_;
  std::map<ThreadKey, Held> held_;
};

}  // namespace corvelant::performance
