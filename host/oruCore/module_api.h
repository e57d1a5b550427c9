// The Python C API version that the extension modules oruCore and _oruTools are created with.
#pragma once

namespace tarvi {

inline constexpr int kModuleApiVersion = 1013;

}  // namespace tarvi
