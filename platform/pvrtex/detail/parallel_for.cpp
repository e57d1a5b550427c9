// Worker threads for the block encoders: an atomic item counter shared by std::thread workers.
#include "platform/pvrtex/detail/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/interrupt_check.h"

namespace tarvi::pvrtex::detail {

unsigned resolveThreadCount(unsigned threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  return threads == 0 ? 1 : threads;
}

bool parallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
  // A thread is started only for every kMinItemsPerThread items: starting one costs more than a few block
  // rows of a small level.
  constexpr size_t kMinItemsPerThread = 4;
  threads = resolveThreadCount(threads);
  const size_t useful = (count + kMinItemsPerThread - 1) / kMinItemsPerThread;
  if (threads > useful) threads = static_cast<unsigned>(std::max<size_t>(useful, 1));
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      if (os::StopRequested()) {
        stopped.store(true, std::memory_order_relaxed);
        next.store(count);  // the other threads take no further item
        return;
      }
      fn(i);
    }
  };
  std::vector<std::thread> workers;
  if (threads > 1) {
    workers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones running and this one finish every item
      }
    }
  }
  work();
  for (std::thread& w : workers) w.join();
  return !stopped.load(std::memory_order_relaxed);
}

}  // namespace tarvi::pvrtex::detail
