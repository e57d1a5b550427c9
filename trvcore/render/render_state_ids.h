// Render-state ids: parameter ids 220-238 of the render context's parameter table, in the order of the
// COLLADA pass states (alpha_func ... scissor). Material state entries carry them in place of a name hash.
#pragma once

#include <cstdint>

namespace tarvi {

inline constexpr std::uint32_t kRenderStateAlphaFunc = 220;
inline constexpr std::uint32_t kRenderStateAlphaTestEnable = 221;
inline constexpr std::uint32_t kRenderStateBlendFunc = 222;
inline constexpr std::uint32_t kRenderStateBlendEquation = 223;
inline constexpr std::uint32_t kRenderStateBlendEnable = 224;
inline constexpr std::uint32_t kRenderStateCullFace = 225;
inline constexpr std::uint32_t kRenderStateCullFaceEnable = 226;
inline constexpr std::uint32_t kRenderStateDepthFunc = 227;
inline constexpr std::uint32_t kRenderStateDepthMask = 228;
inline constexpr std::uint32_t kRenderStateDepthTestEnable = 229;
inline constexpr std::uint32_t kRenderStatePolygonOffset = 230;
inline constexpr std::uint32_t kRenderStatePolygonOffsetFillEnable = 231;
inline constexpr std::uint32_t kRenderStateColorMask = 232;
inline constexpr std::uint32_t kRenderStateStencilFunc = 233;
inline constexpr std::uint32_t kRenderStateStencilMask = 234;
inline constexpr std::uint32_t kRenderStateStencilOp = 235;
inline constexpr std::uint32_t kRenderStateStencilTestEnable = 236;
inline constexpr std::uint32_t kRenderStateScissorTestEnable = 237;
inline constexpr std::uint32_t kRenderStateScissor = 238;

inline constexpr std::uint32_t kRenderStateFirst = kRenderStateAlphaFunc;
inline constexpr std::uint32_t kRenderStateLast = kRenderStateScissor;

// Whether id names a render state (220-238); no other id may reach the render context's state setters.
inline constexpr bool IsRenderStateId(std::uint32_t id) {
  return id >= kRenderStateFirst && id <= kRenderStateLast;
}

}  // namespace tarvi
