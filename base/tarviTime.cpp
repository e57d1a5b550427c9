/*
 * Keeps the clock's values in file-scope globals that Create fills once; the static getters read
 * those globals directly, so they return zeros before Create runs.
 */
#include "base/tarviTime.h"

#include <atomic>

#include "platform/os/perf_counter.h"

namespace tarvi {
namespace {

std::atomic<tarviTime*> g_clock{nullptr};
int64_t g_frequency = 0;
int64_t g_start_counter = 0;
double g_start_seconds = 0.0;
double g_elapsed_seconds = 0.0;

}  // namespace

void tarviTime::Create() {
  if (g_clock.load(std::memory_order_acquire) != nullptr) return;
  g_frequency = os::QueryPerformanceCounterFrequency();
  g_start_counter = os::QueryPerformanceCounterTicks();
  g_start_seconds = static_cast<double>(g_start_counter) / static_cast<double>(g_frequency);
  g_elapsed_seconds = 0.0;
  // The release store comes after the globals are written, so a thread that gets the clock through
  // Instance's acquire load also sees those values.
  g_clock.store(new tarviTime, std::memory_order_release);
}

tarviTime* tarviTime::Instance() {
  return g_clock.load(std::memory_order_acquire);
}
int64_t tarviTime::Frequency() {
  return g_frequency;
}
int64_t tarviTime::StartCounter() {
  return g_start_counter;
}
double tarviTime::StartSeconds() {
  return g_start_seconds;
}
double tarviTime::ElapsedSeconds() {
  return g_elapsed_seconds;
}

}  // namespace tarvi
