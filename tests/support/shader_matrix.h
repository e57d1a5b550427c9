// Descriptors that together switch on every feature of the shader library: every one-bit key field alone,
// the values of the wider fields on a lit, textured base, the features that act only together with
// another (alone and lit), and the product skinning x lamps x textures x fog x shadows. Used by the tests
// that compile the generated programs; GeneratePrograms makes their sources on every core.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "trvcore/shader/detail/shader_field_defines.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi::testing {

// A descriptor with a readable label. ShaderCompileMatrix makes these, and GeneratePrograms reads
// only the descriptor.
struct NamedDescriptor {
  std::string name;  // what was switched on, for failure messages
  tarviShaderDescriptor descriptor;
};

namespace shader_matrix_detail {

namespace sf = shader_field;
using Setting = std::pair<ShaderField, uint32_t>;

// One-bit key fields, in the field table's order (skinning comes with its influence counts below).
inline std::vector<ShaderField> keyFlags() {
  std::vector<ShaderField> flags;
  for (const detail::FieldDefine& row : detail::kFieldDefines) {
    // Each table row names two fields, and both are checked. A field can therefore be listed
    // twice; ShaderCompileMatrix's key set drops the repeat.
    for (const ShaderField f : {row.field, row.value_field}) {
      // Only width-1 key fields are kept here; wider key fields get their values from keyValues.
      if (detail::IsKeyField(f) && f.width == 1 && !detail::SameField(f, sf::kSkinning)) flags.push_back(f);
    }
  }
  return flags;
}

// Wider key fields with the values worth compiling: every count, every channel code that selects
// something different (13 stands for the codes that name no channel), the UV codes of each set pair and
// one code past 8, the wrap code that writes no wrap line.
inline std::vector<std::pair<ShaderField, std::vector<uint32_t>>> keyValues() {
  const std::vector<uint32_t> all_channels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // These six channel codes, 13 among them, are compiled for the fields below that use this list;
  // the first four fields below use all thirteen codes.
  const std::vector<uint32_t> some_channels = {1, 3, 4, 5, 7, 13};
  std::vector<std::pair<ShaderField, std::vector<uint32_t>>> values = {
      {sf::kNumDirLamp, {1, 2, 3}},
      {sf::kNumPointLamp, {1, 2, 3, 4, 5, 6, 7}},
      {sf::kNumSpotLamp, {1, 2, 3, 4, 5, 6, 7}},
      {sf::kAmbientType, {1, 2, 3}},
      {sf::kAlphaBlendOp, {1, 2, 3}},
      {sf::kCoverMapSpace, {1, 2, 3}},
      {sf::kLightCalc, {1, 2, 3}},
      {sf::kSpecularMapChannel, all_channels},
      {sf::kAmbientOcclusionChannel, all_channels},
      {sf::kAlphaMapChannel, all_channels},
      {sf::kOverlayTransparentChannel, all_channels},
      {sf::kHeightMapChannel, some_channels},
      {sf::kOverlayHeightMapChannel, some_channels},
      {sf::kFogMapChannel, some_channels},
      {sf::kDiffuseStrMapChannel, some_channels},
      {sf::kDiffuseLightMapChannel, some_channels},
  };
  // Each texture slot adds three rows (UV code, wrap S, wrap T), so the list grows by 3 *
  // kShaderTextureCount rows.
  for (int i = 0; i < kShaderTextureCount; ++i) {
    values.push_back({sf::kTextureUVCode[i], {1, 4, 8, 9}});
    values.push_back({sf::kWrapS[i], {3}});
    values.push_back({sf::kWrapT[i], {3}});
  }
  return values;
}

// A field is named by its word and bit shift rather than a symbol: word 2, shift 5, value 1 gives
// "w2[5]=1".
inline std::string fieldName(ShaderField f, uint32_t value) {
  return "w" + std::to_string(f.word) + "[" + std::to_string(f.shift) + "]=" + std::to_string(value);
}

// The settings are applied in order to a copy of base. Derived fields are recomputed once, after
// the last setting, so they reflect every setting together.
inline tarviShaderDescriptor with(const tarviShaderDescriptor& base, const std::vector<Setting>& settings) {
  tarviShaderDescriptor d = base;
  for (const auto& [field, value] : settings) d.setField(field, value);
  d.UpdateDerivedFields();
  return d;
}

}  // namespace shader_matrix_detail

// Descriptors are added in a fixed order: the two bases, single fields, skinning counts, the
// combined features (each alone and lit), then the product. Because duplicates are dropped by key,
// the first name given to a key is the one kept.
inline std::vector<NamedDescriptor> ShaderCompileMatrix() {
  using namespace shader_matrix_detail;
  std::vector<NamedDescriptor> out;
  // Keys are the descriptors' hex strings. A later descriptor whose key is already present is
  // dropped. For example, setting kNumDirLamp to 1 on lit is dropped if it yields lit's key.
  std::set<std::string> seen;  // by key, so each descriptor is listed once
  const auto add = [&](std::string name, const tarviShaderDescriptor& d) {
    // insert().second is true only for a key not seen before, so only then is the descriptor
    // appended.
    if (seen.insert(d.ToHexString()).second) out.push_back({std::move(name), d});
  };

  // The unlit base is a default-constructed descriptor. Every combination below starts from it or
  // from lit.
  const tarviShaderDescriptor unlit;
  const tarviShaderDescriptor lit = with(unlit, {{sf::kNumDirLamp, 1},
                                                 {sf::kNumPointLamp, 1},
                                                 {sf::kColorTexture, 1},
                                                 {sf::kNormalTexture, 1},
                                                 {sf::kSpecular, 1},
                                                 {sf::kAmbientType, 1}});
  // Even with no settings, with() runs UpdateDerivedFields, so this entry has its derived fields
  // computed.
  add("unlit", with(unlit, {}));
  add("lit", lit);

  // Every one-bit field alone; the wider fields' values on the lit base; skinning with each influence count.
  for (const ShaderField f : keyFlags()) add("unlit+" + fieldName(f, 1), with(unlit, {{f, 1}}));
  // Each wider value is tried on the lit base, so lamp counts, channels and UV codes are compiled
  // together with lighting and textures.
  for (const auto& [f, values] : keyValues()) {
    for (const uint32_t v : values) add("lit+" + fieldName(f, v), with(lit, {{f, v}}));
  }
  // Influence counts 0 through 7 give eight descriptors. These include 0 and counts above 4.
  for (uint32_t influences = 0; influences <= 7; ++influences) {
    add("skinned+" + std::to_string(influences),
        with(lit, {{sf::kSkinning, 1}, {sf::kBoneInfluence, influences}}));
  }

  // Features that act only together with another.
  const std::vector<std::pair<const char*, std::vector<Setting>>> together = {
      {"fresnel reflection", {{sf::kReflection, 1}, {sf::kFresnel, 1}}},
      {"sphere reflection", {{sf::kReflection, 1}, {sf::kEnvSphere, 1}, {sf::kFresnel, 1}}},
      {"reflection from specular map",
       {{sf::kReflection, 1}, {sf::kSpecularMapChannel, 3}, {sf::kReflectionAlpha, 1}}},
      {"glow A and B, maps", {{sf::kGlowA, 1}, {sf::kGlowAMap, 1}, {sf::kGlowB, 1}, {sf::kGlowBMap, 1}}},
      {"glow A and B, subtractive",
       {{sf::kGlowA, 1}, {sf::kGlowASub, 1}, {sf::kGlowB, 1}, {sf::kGlowBSub, 1}, {sf::kGlowOffset, 1}}},
      {"glow A map, B values, offset",
       {{sf::kGlowA, 1}, {sf::kGlowAMap, 1}, {sf::kGlowB, 1}, {sf::kGlowOffset, 1}}},
      {"fat paint", {{sf::kFat, 1}, {sf::kFatPaint, 1}}},
      {"height fog with fog map",
       {{sf::kFog, 1}, {sf::kHeightFog, 1}, {sf::kFogMap, 1}, {sf::kFogMapChannel, 3}}},
      {"height fog with colour fog map",
       {{sf::kFog, 1}, {sf::kHeightFog, 1}, {sf::kFogMap, 1}, {sf::kFogMapChannel, 1}}},
      {"billboard locked to Y", {{sf::kBillboard, 1}, {sf::kYLock, 1}}},
      {"skinned billboard", {{sf::kBillboard, 1}, {sf::kSkinning, 1}, {sf::kBoneInfluence, 2}}},
      {"point particles", {{sf::kPointParticle, 1}, {sf::kBillboard, 1}, {sf::kColorTexture, 1}}},
      {"distortion from the overlay",
       {{sf::kDistortion, 1}, {sf::kDistortionFromOverlay, 1}, {sf::kOverlayNormalTexture, 1}}},
      {"normal distortion",
       {{sf::kNormalDistortion, 1}, {sf::kNormalTexture, 1}, {sf::kOverlayNormalTexture, 1}}},
      {"distortion and reflection", {{sf::kDistortion, 1}, {sf::kReflection, 1}}},
      {"overlay parallax",
       {{sf::kOverlayParallaxMap, 1},
        {sf::kOverlayHeightMapChannel, 3},
        {sf::kOverlayNormalTexture, 1},
        {sf::kOverlayColorTexture, 1}}},
      {"overlay parallax from colour",
       {{sf::kOverlayParallaxMap, 1}, {sf::kOverlayHeightMapChannel, 1}, {sf::kOverlayColorTexture, 1}}},
      {"parallax from the normal map", {{sf::kParallaxMap, 1}, {sf::kHeightMapChannel, 3}}},
      {"parallax from the colour map", {{sf::kParallaxMap, 1}, {sf::kHeightMapChannel, 1}}},
      {"overlays with specular map",
       {{sf::kOverlayColorTexture, 1},
        {sf::kOverlayNormalTexture, 1},
        {sf::kOverlaySpecularMap, 1},
        {sf::kOverlayVertexAlpha, 1},
        {sf::kOverlayColorAdd, 1}}},
      {"overlay colour alone with specular map",
       {{sf::kOverlayColorTexture, 1}, {sf::kOverlaySpecularMap, 1}, {sf::kSpecular, 1}}},
      {"clut lighting with specular", {{sf::kClutLight, 1}, {sf::kSpecular, 1}, {sf::kNumDirLamp, 2}}},
      {"velvet with lamps", {{sf::kVelvet, 1}, {sf::kNumDirLamp, 1}, {sf::kNumSpotLamp, 2}}},
      {"diffuse strength map",
       {{sf::kDiffuseStrMap, 1}, {sf::kDiffuseStrMapChannel, 5}, {sf::kLightTexture, 1}}},
      {"discarded colour RGB with split sets",
       {{sf::kDiscardColorMapRGB, 1}, {sf::kTextureUVCode[kColorTex], 5}}},
      {"split UV sets everywhere",
       {{sf::kTextureUVCode[kColorTex], 1},
        {sf::kTextureUVCode[kNormalTex], 5},
        {sf::kTextureUVCode[kLightTex], 7},
        {sf::kTextureUVCode[kOverlayColorTex], 3},
        {sf::kTextureUVCode[kOverlayNormalTex], 2},
        {sf::kLightTexture, 1},
        {sf::kOverlayColorTexture, 1},
        {sf::kOverlayNormalTexture, 1}}},
      {"projected UV sets with scroll",
       {{sf::kProjectionMapping[0], 1},
        {sf::kProjectionMapping[2], 1},
        {sf::kUVScroll[0], 1},
        {sf::kUVScroll[2], 1},
        {sf::kTextureUVCode[kLightTex], 8},
        {sf::kLightTexture, 1}}},
      {"all UV animation",
       {{sf::kUVScroll[1], 1},
        {sf::kUVOffset[1], 1},
        {sf::kUVRotation[1], 1},
        {sf::kUVScale[1], 1},
        {sf::kTextureUVCode[kColorTex], 4}}},
      {"shadow shader with depth", {{sf::kMakeShadowShader, 1}, {sf::kDepthShadow, 1}}},
      {"cover map in world space", {{sf::kCoverMap, 1}, {sf::kCoverMapSpace, 1}}},
      {"glass with colour map", {{sf::kGlassMap, 1}, {sf::kColorTexture, 1}}},
      {"alpha test late and early", {{sf::kAlphaTest, 1}, {sf::kColorTexture, 1}, {sf::kAlphaMapChannel, 7}}},
      {"ambient occlusion from vertex colour", {{sf::kAmbientOcclusionChannel, 8}, {sf::kNumDirLamp, 1}}},
      {"hemisphere ambient unlit", {{sf::kAmbientType, 2}}},
      {"local intensity with every lamp kind",
       {{sf::kLocalIntensity, 1}, {sf::kNumDirLamp, 3}, {sf::kNumPointLamp, 7}, {sf::kNumSpotLamp, 7}}},
      {"everything on", {}},
  };
  // Each combination is added twice: on the unlit base, and again with a directional and a point
  // lamp, specular and ambient type 1 added on top.
  for (const auto& [name, settings] : together) {
    tarviShaderDescriptor d = with(unlit, settings);
    // Only "everything on" has an empty setting list. Its descriptor is built by setting six key
    // words to all ones and then recomputing the derived fields.
    if (settings.size() == 0) {
      for (int w = 0; w < 6; ++w) d.GetValue()[w] = 0xFFFFFFFFu;
      d.UpdateDerivedFields();
    }
    add(name, d);
    // The lit variant is built from d, not from unlit. For "everything on" it therefore starts
    // with every bit of the six words set.
    add(std::string("lit ") + name,
        with(d, {{sf::kNumDirLamp, 1}, {sf::kNumPointLamp, 1}, {sf::kSpecular, 1}, {sf::kAmbientType, 1}}));
  }

  // Skinning x lamps x textures x fog x shadows.
  const std::vector<std::pair<const char*, std::vector<Setting>>> skinning = {
      {"rigid", {}},
      {"skin1", {{sf::kSkinning, 1}, {sf::kBoneInfluence, 1}}},
      {"skin4", {{sf::kSkinning, 1}, {sf::kBoneInfluence, 4}, {sf::kCalcBinormal, 1}}},
  };
  const std::vector<std::pair<const char*, std::vector<Setting>>> lamps = {
      {"no lamps", {}},
      {"3 dir", {{sf::kNumDirLamp, 3}, {sf::kSpecular, 1}}},
      {"point+spot", {{sf::kNumPointLamp, 2}, {sf::kNumSpotLamp, 1}, {sf::kAmbientType, 2}}},
  };
  const std::vector<std::pair<const char*, std::vector<Setting>>> textures = {
      {"no maps", {}},
      {"all maps",
       {{sf::kColorTexture, 1},
        {sf::kNormalTexture, 1},
        {sf::kLightTexture, 1},
        {sf::kTextureUVCode[kLightTex], 4},
        {sf::kOverlayColorTexture, 1},
        {sf::kOverlayNormalTexture, 1},
        {sf::kSpecularMapChannel, 3}}},
  };
  const std::vector<std::pair<const char*, std::vector<Setting>>> fog = {
      {"no fog", {}},
      {"fog", {{sf::kFog, 1}}},
  };
  const std::vector<std::pair<const char*, std::vector<Setting>>> shadows = {
      {"no shadow", {}},
      {"receive depth", {{sf::kReceiveShadow, 1}, {sf::kDepthShadow, 1}}},
      {"shadow shader", {{sf::kMakeShadowShader, 1}}},
  };
  // The five loops give 3 x 3 x 2 x 2 x 3 = 108 combinations, less any whose key was already
  // added.
  for (const auto& s : skinning) {
    for (const auto& l : lamps) {
      for (const auto& t : textures) {
        for (const auto& f : fog) {
          for (const auto& sh : shadows) {
            tarviShaderDescriptor d;
            // Settings are applied onto a default descriptor in the order skinning, lamps,
            // textures, fog, shadows. Derived fields are computed once, after all of them.
            for (const auto* part : {&s.second, &l.second, &t.second, &f.second, &sh.second}) {
              for (const auto& [field, value] : *part) d.setField(field, value);
            }
            d.UpdateDerivedFields();
            add(std::string(s.first) + ", " + l.first + ", " + t.first + ", " + f.first + ", " + sh.first, d);
          }
        }
      }
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // Unoptimised sanitizer builds take every eighth descriptor; the optimised build checks them all.
  std::vector<NamedDescriptor> sample;
  // This takes indices 0, 8, 16 and so on: 20 descriptors give entries 0, 8 and 16. The moved-from
  // out is then discarded.
  for (size_t i = 0; i < out.size(); i += 8) sample.push_back(std::move(out[i]));
  return sample;
#else
  return out;
#endif
}

// The program of every descriptor for every target: programs[i][t] for matrix[i] and targets[t], made on
// every core. A program that fails to generate is left empty.
inline std::vector<std::vector<std::string>> GeneratePrograms(const std::vector<NamedDescriptor>& matrix,
                                                              const std::vector<const char*>& targets) {
  // The table is sized before any thread starts, so each thread writes only the row of the index
  // it drew. No two threads share a row, and no lock is needed.
  std::vector<std::vector<std::string>> programs(matrix.size(), std::vector<std::string>(targets.size()));
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // next++ is atomic, so each index goes to exactly one thread. A thread stops at the first
    // index past the end; next may overshoot the size, which is harmless.
    for (size_t i; (i = next++) < matrix.size();) {
      for (size_t t = 0; t < targets.size(); ++t) {
        GenerateShaderProgram(matrix[i].descriptor, targets[t], &programs[i][t]);
      }
    }
  };
  // hardware_concurrency returns 0 when the count is unknown; the max with 1 keeps at least one
  // worker.
  std::vector<std::thread> threads(std::max(1u, std::thread::hardware_concurrency()));
  for (auto& thread : threads) thread = std::thread(work);
  // Every thread is joined before returning, so all rows are complete when the caller reads them.
  for (auto& thread : threads) thread.join();
  return programs;
}

}  // namespace tarvi::testing
