// Runs the items of a loop on worker threads (private to platform/pvrtex).
#pragma once

#include <cstddef>
#include <functional>

namespace tarvi::pvrtex::detail {

// Calls fn(i) once for every i in [0, count), on up to `threads` threads (0: one per core; the caller's
// thread is one of them; at most one thread per 4 items). Items run in any order, so fn must write only to
// what item i owns; the result is then the same for any thread count. Returns once every item is done. fn
// must not throw. Before each item every thread asks os::StopRequested (platform/os/interrupt_check.h);
// when so the items not begun are skipped and the result is false (true: every item ran).
bool parallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn);

// The thread count `threads` stands for (0: the machine's cores, at least 1).
unsigned resolveThreadCount(unsigned threads);

}  // namespace tarvi::pvrtex::detail
