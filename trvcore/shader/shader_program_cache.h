// The generated GL3 program pairs of shader descriptors, kept so that the material builder and the shader
// resource's build, which both need the "GL3VP" and "GL3FP" programs of a descriptor, generate them once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvi {

class tarviShaderDescriptor;

// The two programs exactly as GenerateShaderProgram writes them (version line first).
struct GeneratedProgramPair {
  std::string vertex;    // "GL3VP"
  std::string fragment;  // "GL3FP"
};

// The cache key: the descriptor words the generated text depends on. GenerateDefines reads key words 0-5
// and derived words 8-11 (words 6 and 7 hold no field, 12-15 stay zero); words 0-11 are compared, so a
// descriptor whose derived words are stale (UpdateDerivedFields not run after a change) gets the programs
// of its own words, never those of the up-to-date descriptor.
inline constexpr int kGeneratedProgramKeyWords = 12;
using GeneratedProgramKey = std::array<uint32_t, kGeneratedProgramKeyWords>;
GeneratedProgramKey GeneratedProgramKeyOf(const tarviShaderDescriptor& descriptor);
struct GeneratedProgramKeyHash {
  std::size_t operator()(const GeneratedProgramKey& key) const;
};

// The GL3 programs of descriptor: the cached pair when these words were generated before, else both are
// generated with GenerateShaderProgram, stored and returned. Null when a program cannot be generated
// (logged as PreprocessShaderSource logs it; *out_failed_target, when given, names "GL3VP" or "GL3FP"); a
// failure is not stored, so every caller sees it and its log. The pair is shared and never changes.
//
// Bounded: when the stored programs pass kGeneratedProgramCacheBytes or kGeneratedProgramCacheEntries, the
// cache is emptied before the new pair goes in (pairs already handed out stay valid). Any thread: the map is
// guarded by a lock held only for look-ups and insertions, never while generating, so two threads that miss
// on the same descriptor at once both generate it and the first stored pair wins.
std::shared_ptr<const GeneratedProgramPair> GetGeneratedPrograms(const tarviShaderDescriptor& descriptor,
                                                                 const char** out_failed_target = nullptr);

inline constexpr std::size_t kGeneratedProgramCacheBytes = std::size_t{64} << 20;
inline constexpr std::size_t kGeneratedProgramCacheEntries = 4096;

// Empties the cache (tests and benchmarks use it to measure or check generation itself). Any thread.
void ClearGeneratedProgramCache();

// Pairs stored now (for tests of the bound and benchmarks). Any thread.
std::size_t GeneratedProgramCacheSize();

}  // namespace tarvi
