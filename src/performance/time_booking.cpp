#include "src/performance/time_booking.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "src/performance/gil_waits.h"

namespace corvelant::performance {

void ThreadTimeBooking::book(const Stack& stack, ThreadStatus status, uint64_t us) {
  if (us == 0 || !stack) return;
  uint64_t& total = counts_[CallstackStatusKey{stack, status}];
  total = us > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + us;
}

const ThreadTimeBooking::Stack& ThreadTimeBooking::Recent::queued_at(uint64_t at_us) const {
  if (queued.lately(at_us)) return queued.stack;
  return at_work.lately(at_us) ? at_work.stack : latest;
}

void ThreadTimeBooking::book_held(const Held& held, uint64_t queued_us) {
  book(held.runnable, ThreadStatus::WaitingForCpu, queued_us);
  book(held.waited.stack, held.waited.status, held.us - queued_us);
}

void ThreadTimeBooking::place_cpu(Recent& recent, const Stack* next, uint64_t next_at_us) {
  const Stack& last = recent.at_work.stack ? recent.at_work.stack : recent.latest;
  for (const auto& stretch : recent.unplaced) {
    // Halfway between the two, the later one: it was seen at work just after.
    const bool nearer_next = next && (!recent.at_work.stack || stretch.middle_us - recent.at_work.at_us >=
                                                                   next_at_us - stretch.middle_us);
    book(nearer_next ? *next : last, ThreadStatus::Running, stretch.cpu_us);
  }
  recent.unplaced.clear();
}

void ThreadTimeBooking::add(const ThreadKey& key, const Sighting& seen, const ThreadTimes& times, uint64_t stretch_us,
                            uint64_t at_us, bool last) {
  uint64_t queued_total = times.waiting_for_cpu_us;
  if (auto held = held_.find(key); held != held_.end()) {
    const uint64_t queued = std::min(held->second.us, queued_total);
    book_held(held->second, queued);
    queued_total -= queued;
    held_.erase(held);
  }
  const uint64_t on_cpu = std::min(times.on_cpu_us, stretch_us);
  const uint64_t waiting_for_cpu = std::min(queued_total, stretch_us - on_cpu);
  const uint64_t rest = stretch_us - on_cpu - waiting_for_cpu;

  Recent& recent = recent_[key];
  const bool runnable = seen.status == ThreadStatus::Running || seen.status == ThreadStatus::WaitingForCpu;
  // On a CPU, a thread is at work where it is seen. Queued for one, it was
  // woken from a wait (in the wait's system call still: a sleep's line) or
  // put off a CPU in its work, more often at some lines than at others
  // (where the kernel takes back a CPU: system calls); such a sighting
  // stands in only while none on a CPU is recent.
  const bool on_cpu_now = seen.captured && seen.status == ThreadStatus::Running && !seen.left_cpu_before_frames;
  const bool put_off = seen.captured && seen.status == ThreadStatus::WaitingForCpu && !seen.woken;
  if (on_cpu_now) recent.seen_on_cpu_at_us = at_us;
  const bool at_work = on_cpu_now || (put_off && (recent.seen_on_cpu_at_us == 0 ||
                                                  at_us - recent.seen_on_cpu_at_us > RECENT_STACK_KEPT_US));
  recent.latest = ends_waiting_for_gil(*seen.stack)
                      ? std::make_shared<const memtrack::Callstack>(before_gil_wait(*seen.stack))
                      : seen.stack;
  recent.latest_at_us = at_us;
  if (on_cpu > 0) {
    // Bounded for a thread that works and is seen at it seldom: the
    // oldest two stretches become one.
    constexpr size_t MOST_UNPLACED = 32;
    auto& unplaced = recent.unplaced;
    if (unplaced.size() == MOST_UNPLACED) {
      const uint64_t cpu = unplaced[0].cpu_us + unplaced[1].cpu_us;
      unplaced[1] = {unplaced[0].middle_us + (unplaced[1].middle_us - unplaced[0].middle_us) / 2, cpu};
      unplaced.erase(unplaced.begin());
    }
    unplaced.push_back({at_us - std::min(stretch_us / 2, at_us), on_cpu});
  }
  if (at_work) {
    place_cpu(recent, &recent.latest, at_us);
    recent.at_work = {recent.latest, at_us, ThreadStatus::Running};
  }
  if (seen.status == ThreadStatus::WaitingForCpu) recent.queued = {recent.latest, at_us, seen.status};
  if (!runnable) recent.waiting = {seen.stack, at_us, seen.status};
  book(recent.queued_at(at_us), ThreadStatus::WaitingForCpu, waiting_for_cpu);
  if (!runnable) {
    book(seen.stack, seen.status, rest);
  } else if (rest > 0) {
    // Off a CPU before it was seen runnable: where it was last seen waiting.
    Held held{seen.stack,
              recent.waiting.lately(at_us) ? recent.waiting : Seen{seen.stack, at_us, ThreadStatus::Waiting}, rest};
    if (last) {
      book_held(held, 0);
    } else {
      held_[key] = std::move(held);
    }
  }
  if (last) place_cpu(recent, nullptr, 0);
}

bool ThreadTimeBooking::add_end(const ThreadKey& key, uint64_t on_cpu_us, uint64_t at_us) {
  if (auto held = held_.find(key); held != held_.end()) {
    book_held(held->second, 0);
    held_.erase(held);
  }
  auto recent = recent_.find(key);
  if (recent == recent_.end()) return false;
  // Its last stretch, from its last sample to its end.
  recent->second.unplaced.push_back({at_us, on_cpu_us});
  place_cpu(recent->second, nullptr, 0);
  recent_.erase(recent);
  return true;
}

void ThreadTimeBooking::forget_unseen(uint64_t at_us, const std::map<ThreadKey, uint64_t>& last_sampled_us,
                                      bool last) {
  for (auto entry = recent_.begin(); entry != recent_.end();) {
    const bool gone = at_us - entry->second.latest_at_us > RECENT_STACK_KEPT_US;
    if (gone || last) place_cpu(entry->second, nullptr, 0);
    entry = gone ? recent_.erase(entry) : std::next(entry);
  }
  std::erase_if(held_, [&](const auto& held) {
    auto sampled = last_sampled_us.find(held.first);
    if (sampled != last_sampled_us.end() && sampled->second == at_us) return false;
    book_held(held.second, 0);
    return true;
  });
}

}  // namespace corvelant::performance
