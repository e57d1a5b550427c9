// Distinct random material descriptors for the shader benchmarks: lamps, an ambient type, sometimes
// skinning, and each of the given effects switched on with probability 1/4, derived and named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi::bench {

inline std::vector<tarviShaderDescriptor> DistinctRandomDescriptors(uint32_t seed, std::size_t count,
                                                                    std::span<const ShaderField> effects) {
  std::mt19937 random(seed);
  std::set<std::string> names;
  std::vector<tarviShaderDescriptor> out;
  while (out.size() < count) {
    tarviShaderDescriptor d;
    d.SetNumDirLamp(static_cast<int>(random() % 4));
    d.SetNumPointLamp(static_cast<int>(random() % 3));
    d.SetAmbientType(static_cast<int>(random() % 3));
    if (random() % 4 == 0) d.SetSkinning(static_cast<int>(1 + random() % 4), 30);
    for (const ShaderField f : effects) {
      if (random() % 4 == 0) d.setFlag(f, true);
    }
    d.UpdateDerivedFields();
    if (names.insert(d.ToHexString()).second) out.push_back(d);
  }
  return out;
}

}  // namespace tarvi::bench
