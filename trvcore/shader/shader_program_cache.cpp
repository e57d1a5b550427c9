// The shared cache of generated GL3 program pairs, by the descriptor words the generator reads.
#include "trvcore/shader/shader_program_cache.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

using ProgramKey = GeneratedProgramKey;

// One lock guards both the map and bytes; bytes is the summed character count of every stored
// pair's two programs and goes back to 0 whenever the map is emptied.
struct ProgramCache {
  std::mutex lock;
  std::unordered_map<ProgramKey, std::shared_ptr<const GeneratedProgramPair>, GeneratedProgramKeyHash> pairs;
  std::size_t bytes = 0;
};

ProgramCache& programCache() {
  // A function-local static is built on first use with thread-safe initialization, so every
  // function here shares this one cache.
  static ProgramCache cache;
  return cache;
}

}  // namespace

GeneratedProgramKey GeneratedProgramKeyOf(const tarviShaderDescriptor& descriptor) {
  static_assert(kGeneratedProgramKeyWords <= tarviShaderDescriptor::kWords);
  GeneratedProgramKey key;
  // Copies the leading 12 words (48 bytes) of the descriptor's value; the static_assert keeps this
  // copy within the descriptor's word count.
  std::memcpy(key.data(), descriptor.GetValue(), sizeof(key));
  return key;
}

std::size_t GeneratedProgramKeyHash::operator()(const GeneratedProgramKey& key) const {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  // Each word is XORed in, multiplied and folded by a right shift before the next one, so both the
  // values and the positions of the words shape the hash.
  for (const uint32_t word : key) {
    h ^= word;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

std::shared_ptr<const GeneratedProgramPair> GetGeneratedPrograms(const tarviShaderDescriptor& descriptor,
                                                                 const char** out_failed_target) {
  const ProgramKey key = GeneratedProgramKeyOf(descriptor);
  ProgramCache& cache = programCache();
  {
    const std::lock_guard<std::mutex> hold(cache.lock);
    const auto found = cache.pairs.find(key);
    if (found != cache.pairs.end()) return found->second;
  }

  // Generation runs without the lock so other look-ups are not blocked; the vertex program is
  // tried first, and a failure there skips the fragment program.
  auto pair = std::make_shared<GeneratedProgramPair>();
  for (const auto& [target, source] :
       {std::pair<const char*, std::string*>{"GL3VP", &pair->vertex}, {"GL3FP", &pair->fragment}}) {
    if (!GenerateShaderProgram(descriptor, target, source)) {
      if (out_failed_target != nullptr) *out_failed_target = target;
      return nullptr;
    }
    // Drops spare capacity so the memory held follows the character count added to bytes below.
    source->shrink_to_fit();
  }
  const std::size_t size = pair->vertex.size() + pair->fragment.size();

  const std::lock_guard<std::mutex> hold(cache.lock);
  const auto found = cache.pairs.find(key);
  if (found != cache.pairs.end()) return found->second;  // another thread stored it meanwhile
  // Eviction is all or nothing: at 4096 pairs, or when this pair would pass 64 MiB, every pair
  // goes and this one is stored alone, even if it exceeds the byte bound by itself.
  if (cache.pairs.size() >= kGeneratedProgramCacheEntries
      || cache.bytes + size > kGeneratedProgramCacheBytes) {
    cache.pairs.clear();
    cache.bytes = 0;
  }
  std::shared_ptr<const GeneratedProgramPair> stored = std::move(pair);
  cache.pairs.emplace(key, stored);
  cache.bytes += size;
  return stored;
}

void ClearGeneratedProgramCache() {
  ProgramCache& cache = programCache();
  const std::lock_guard<std::mutex> hold(cache.lock);
  cache.pairs.clear();
  cache.bytes = 0;
}

std::size_t GeneratedProgramCacheSize() {
  ProgramCache& cache = programCache();
  const std::lock_guard<std::mutex> hold(cache.lock);
  return cache.pairs.size();
}

}  // namespace tarvi
