// Which exact search the EAC encoder runs at effort 1 (private to platform/pvrtex): the wide one (AVX2, every
// table's error over the whole block at once) where the processor has AVX2, else the SSE2 one (bounds from
// half the block, exact errors only where a bound leaves a chance). Both find the same block; tests run
// each.
#pragma once

namespace tarvi::pvrtex::detail {

// Whether this processor (and build) can run the wide search.
bool wideEacSearchAvailable();

// Whether effort 1 uses the wide search where it is available (true at start); returns the previous
// setting. Any thread; meant for tests and benchmarks.
bool useWideEacSearch(bool use);

}  // namespace tarvi::pvrtex::detail
