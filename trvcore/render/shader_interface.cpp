// Names of the vertex input ids.
#include "trvcore/render/shader_interface.h"

namespace tarvi {
namespace {

constexpr const char* kAttributeNames[kAttributeIDCount] = {
    "Unknown",   "Position",  "Normal", "Tangent", "Binormal", "Texcoord0", "Texcoord1",
    "Texcoord2", "Texcoord3", "Color",  "Indices", "Weights",  "PointSize"};

}  // namespace

const char* AttributeName(int id) {
  return (id >= 0 && id < kAttributeIDCount) ? kAttributeNames[id] : nullptr;
}

}  // namespace tarvi
