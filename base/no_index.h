// The "no index" value of 32-bit index fields and results: a joint slot of a vertex that names no joint, a
// search that found nothing.
#pragma once

#include <cstdint>

namespace tarvi {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

}  // namespace tarvi
