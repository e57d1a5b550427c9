// Worker threads for the block encoders: an atomic item counter shared by std::thread workers.
#include "platform/pvrtex/detail/parallel_for.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvi::pvrtex::detail {

unsigned resolveThreadCount(unsigned threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  return threads == 0 ? 1 : threads;
}

void parallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
  threads = resolveThreadCount(threads);
  if (threads > count) threads = static_cast<unsigned>(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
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
}

}  // namespace tarvi::pvrtex::detail
