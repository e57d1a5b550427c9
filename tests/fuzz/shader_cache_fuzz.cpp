// libFuzzer target: arbitrary bytes as a loaded shader source cache file, split into the two programs
// and read into the parameter and vertex input lists as the shader's build does it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviShader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string vertex;
  std::string fragment;
  if (!tarvi::SplitShaderCacheFile(reinterpret_cast<const char*>(data), size, &vertex, &fragment)) return 0;
  if (vertex.size() + fragment.size() + 3 > size) std::abort();
  const tarvi::ShaderLists lists = tarvi::CollectShaderLists(vertex, fragment);
  if (lists.globalCount < 0 || lists.localCount < 0 || lists.attributeCount < 0) std::abort();
  std::set<std::uint16_t> units;
  for (const tarvi::ShaderParameter* sampler : lists.samplers) {
    if (sampler->value.sampler.unit >= lists.samplers.size()) std::abort();
    if (!units.insert(sampler->value.sampler.unit).second) std::abort();
  }
  for (const auto& [records, count] :
       {std::pair{lists.globals.get(), lists.globalCount}, std::pair{lists.locals.get(), lists.localCount}}) {
    for (int i = 0; i < count; ++i) {
      if (std::memchr(records[i].name, '\0', sizeof(records[i].name)) == nullptr) std::abort();
      if (std::strcmp(records[i].name, "MatrixPalette") == 0) std::abort();
    }
  }
  for (int i = 0; i < lists.attributeCount; ++i) {
    if (lists.attributes[i] >= static_cast<std::uint32_t>(tarvi::kAttributeIDCount)) std::abort();
  }
  return 0;
}
