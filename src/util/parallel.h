// The process's one data-parallel pool: oneTBB's shared worker threads
// (one per processor), used for row production, sorting and the chunked
// multi-gets of the index. All work on that pool goes through the functions
// here; nothing else in the tree calls tbb directly.
//
// The rule of the pool: work run on it never runs while its caller holds a
// lock that a task of the pool may want. A thread that waits for a parallel
// loop does not sleep: it runs other queued tasks of the pool meanwhile,
// including tasks that other threads queued. Were the caller holding the
// mempool's write lock and one of those tasks wanted its read lock, the
// caller's thread would block on its own lock inside the stolen task and
// never return. So every call below runs its loop in isolation
// (tbb::this_task_arena::isolate): while it waits, the calling thread runs
// only tasks of its own loop, and a caller may hold any lock of its own
// across the call. The tasks themselves must still take no lock that the
// caller holds.
//
// Every function returns when all of its work is done; the body's calls
// run on any thread of the pool, the calling thread included.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace quarvex::util::parallel {

// Calls body(i) for every i in [0, n), in parallel, `grain` indexes at
// least per task.
template <class Body>
void for_each_index(size_t n, const Body& body, size_t grain = 1) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every loop runs on its calling thread, outside
  // TBB: TBB's task objects come from its own small-object pool in an
  // uninstrumented library, which hands memory one thread's loop freed to
  // another thread's loop unseen, so two threads running loops one after
  // the other would be reported at every reuse. Races between our own
  // threads are still seen.
  (void)grain;
  for (size_t i = 0; i < n; ++i) body(i);
#else
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, std::max<size_t>(grain, 1)),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
  });
#endif
}

// Sorts [begin, end) by `less`, in parallel; not stable.
template <class It, class Less>
void sort(It begin, It end, const Less& less) {
#if defined(__SANITIZE_THREAD__)
  std::sort(begin, end, less);  // outside TBB, as for_each_index
#else
  tbb::this_task_arena::isolate([&] { tbb::parallel_sort(begin, end, less); });
#endif
}

template <class It>
void sort(It begin, It end) {
#if defined(__SANITIZE_THREAD__)
  std::sort(begin, end);
#else
  tbb::this_task_arena::isolate([&] { tbb::parallel_sort(begin, end); });
#endif
}

// The number of threads the pool runs work on.
inline int width() { return std::max(1, tbb::this_task_arena::max_concurrency()); }

// Starts every thread of the pool now. The pool starts its threads only as
// work first asks for them, and a thread it then cannot start ends the
// process (oneTBB aborts): whatever took the process's threads meanwhile
// (clients, say) would end the next index update with it. Once started,
// the threads stay. Call at start-up, while the process has room for
// them; returns once each has taken part, or after a few seconds.
inline void start_workers() {
#if !defined(__SANITIZE_THREAD__)
  const int n = width();
  std::atomic<int> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // One task per thread, each waiting for the others: no thread can run
  // two of them, so every thread of the pool is asked for.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<int>(0, n, 1),
        [&](const tbb::blocked_range<int>&) {
          arrived.fetch_add(1);
          while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
#endif
}

}  // namespace quarvex::util::parallel
