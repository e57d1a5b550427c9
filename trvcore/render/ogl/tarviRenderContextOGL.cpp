// The OpenGL half of the render context: render-state calls, sampler binding and context creation.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/engine_log.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "trvcore/render/ogl/gl_call_count.h"
#include "trvcore/render/ogl/gl_error_check.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviTexture.h"

namespace tarvi {
namespace {

// The framebuffer bound when the last context was made.
std::uint32_t gDefaultFramebuffer = 0;

// Minification filter codes. 7 has no meaning of its own and binds as 6.
constexpr GLint kMinFilters[8] = {GL_LINEAR,
                                  GL_NEAREST,
                                  GL_LINEAR,
                                  GL_NEAREST_MIPMAP_NEAREST,
                                  GL_LINEAR_MIPMAP_NEAREST,
                                  GL_LINEAR_MIPMAP_LINEAR,
                                  GL_LINEAR_MIPMAP_LINEAR,
                                  GL_LINEAR_MIPMAP_LINEAR};
// Magnification takes no mipmap filter (OpenGL refuses one with INVALID_ENUM): the codes of the mipmap
// filters bind as the filter they apply within a level.
constexpr GLint kMagFilters[8] = {GL_LINEAR, GL_NEAREST, GL_LINEAR, GL_NEAREST,
                                  GL_LINEAR, GL_LINEAR,  GL_LINEAR, GL_LINEAR};
// Wrap codes; 5-7 have no meaning of their own and bind as 0.
constexpr GLint kWraps[8] = {GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE,
                             GL_REPEAT, GL_REPEAT,          GL_REPEAT,        GL_REPEAT};

std::uint16_t Code(std::uint16_t settings, std::uint16_t shift) {
  return static_cast<std::uint16_t>((settings >> shift) & kSamplerCodeMask);
}

void EnableOrDisable(GLenum capability, std::uint32_t enabled) {
  if (enabled != 0) {
    glEnable(capability);
  } else {
    glDisable(capability);
  }
  ogl::CountStateCall();
}

GLboolean LowByte(std::uint32_t word) {
  return static_cast<GLboolean>(word & 0xFFu);
}

void TexParameter(GLenum target, GLenum name, GLint value) {
  glTexParameteri(target, name, value);
  ogl::CountStateCall();
}

}  // namespace

void tarviRenderContext::ApplyRenderState(int id, const uint32_t (&v)[4]) {
  if (id < static_cast<int>(kRenderStateFirst) || id > static_cast<int>(kRenderStateLast)) return;
  if (!gl::IsReady()) return;
  switch (static_cast<std::uint32_t>(id)) {
    case kRenderStateAlphaFunc:
    case kRenderStateAlphaTestEnable:
      break;  // no fixed-function alpha test in a core context: the error check alone
    case kRenderStateBlendFunc:
      glBlendFunc(v[0], v[1]);
      ogl::CountStateCall();
      break;
    case kRenderStateBlendEquation:
      glBlendEquationSeparate(v[0], v[0]);
      ogl::CountStateCall();
      break;
    case kRenderStateBlendEnable:
      EnableOrDisable(GL_BLEND, v[0]);
      break;
    case kRenderStateCullFace:
      glCullFace(v[0]);
      ogl::CountStateCall();
      break;
    case kRenderStateCullFaceEnable:
      EnableOrDisable(GL_CULL_FACE, v[0]);
      break;
    case kRenderStateDepthFunc:
      glDepthFunc(v[0]);
      ogl::CountStateCall();
      break;
    case kRenderStateDepthMask:
      glDepthMask(LowByte(v[0]));
      ogl::CountStateCall();
      break;
    case kRenderStateDepthTestEnable:
      EnableOrDisable(GL_DEPTH_TEST, v[0]);
      break;
    case kRenderStatePolygonOffset:
      glPolygonOffset(std::bit_cast<float>(v[0]), std::bit_cast<float>(v[1]));
      ogl::CountStateCall();
      break;
    case kRenderStatePolygonOffsetFillEnable:
      EnableOrDisable(GL_POLYGON_OFFSET_FILL, v[0]);
      break;
    case kRenderStateColorMask:
      glColorMask(LowByte(v[0]), LowByte(v[1]), LowByte(v[2]), LowByte(v[3]));
      ogl::CountStateCall();
      break;
    case kRenderStateStencilFunc:
      glStencilFunc(v[0], static_cast<GLint>(v[1]), v[2]);
      ogl::CountStateCall();
      break;
    case kRenderStateStencilMask:
      glStencilMask(v[0]);
      ogl::CountStateCall();
      break;
    case kRenderStateStencilOp:
      glStencilOp(v[0], v[1], v[2]);
      ogl::CountStateCall();
      return;  // without the error check
    case kRenderStateStencilTestEnable:
      EnableOrDisable(GL_STENCIL_TEST, v[0]);
      break;
    case kRenderStateScissorTestEnable:
      EnableOrDisable(GL_SCISSOR_TEST, v[0]);
      break;
    case kRenderStateScissor: {
      // No render target class exists yet, so the current target is always null and the rectangle maps
      // onto the virtual screen's pixels.
      const float rect[4] = {std::bit_cast<float>(v[0]), std::bit_cast<float>(v[1]),
                             std::bit_cast<float>(v[2]), std::bit_cast<float>(v[3])};
      std::int32_t pixels[4];
      ToScreenRect(rect, pixels);
      glScissor(pixels[0], pixels[1], pixels[2], pixels[3]);
      ogl::CountStateCall();
      break;
    }
    default:
      return;
  }
  TRV_GL_CHECK();
}

void tarviRenderContext::SetSampler(SamplerState& sampler) {
  if (!gl::IsReady()) return;
  const std::uint32_t unit = sampler.unit;
  if (unit >= textureUnits_) {
    EngineLog("SetSampler : texture unit %u is past the %u units\n", unit, textureUnits_);
    return;
  }
  BoundSampler& bound = boundSamplers_[unit];
  if (bound.valid && std::memcmp(&bound.state, &sampler, sizeof(SamplerState)) == 0) return;

  glActiveTexture(GL_TEXTURE0 + unit);
  ogl::CountStateCall();
  TRV_GL_CHECK();
  tarviTexture* texture = sampler.texture;
  std::uint32_t name = 0;
  if (texture != nullptr) {
    texture->EnsureInitialized();
    name = texture->GetTextureHandle();
  }
  if (name == 0) {
    // Nothing of its own to sample (a material holding only a texture-source index, a texture that did
    // not load): the white texel, so the material draws in its own colour, not in whatever the unit held.
    if (whiteTexture_ == 0) return;
    glBindTexture(GL_TEXTURE_2D, whiteTexture_);
    ogl::CountStateCall();
    TRV_GL_CHECK();
    bound = {sampler, whiteTexture_, true};
    return;
  }
  texture->EnsureBuilt();

  // The minification filter follows the texture's levels: no mipmap filter on one level, a mipmapped one
  // for the plain codes on several.
  std::uint16_t minFilter = Code(sampler.settings, kSamplerMinFilterShift);
  if (texture->GetNumMips() <= 1) {
    if (minFilter >= 2) minFilter = 0;
  } else if (minFilter == 0) {
    minFilter = 5;
  } else if (minFilter == 1) {
    minFilter = 2;
  }
  sampler.settings =
      static_cast<std::uint16_t>((sampler.settings & ~(kSamplerCodeMask << kSamplerMinFilterShift))
                                 | (minFilter << kSamplerMinFilterShift));

  const GLenum target = texture->GetTextureType();
  glBindTexture(target, name);
  ogl::CountStateCall();
  TexParameter(target, GL_TEXTURE_MAG_FILTER, kMagFilters[Code(sampler.settings, kSamplerMagFilterShift)]);
  TexParameter(target, GL_TEXTURE_MIN_FILTER, kMinFilters[minFilter]);
  TexParameter(target, GL_TEXTURE_WRAP_S, kWraps[Code(sampler.settings, kSamplerWrapSShift)]);
  const GLint wrapT = kWraps[Code(sampler.settings, kSamplerWrapTShift)];
  TexParameter(target, GL_TEXTURE_WRAP_T, wrapT);
  if (wrapT == GL_CLAMP_TO_BORDER) {  // the white-border bit picks the border colour
    const GLfloat white[4] = {1, 1, 1, 1}, clear[4] = {0, 0, 0, 0};
    glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR,
                     (sampler.settings & kSamplerWhiteBorder) != 0 ? white : clear);
    ogl::CountStateCall();
  }
  TRV_GL_CHECK();
  bound = {sampler, name, true};
}

bool tarviRenderContext::CreateGLContext(gl::DeviceHandle device) {
  if (gl::IsNoDevice(device)) return false;  // no context: no loader, no framebuffer read
  std::string error;
  std::unique_ptr<gl::EglContext> context = gl::EglContext::Create(device, &error);
  if (context == nullptr) {
    EngineLog("CreateGLContext : %s\n", error.c_str());
    return false;
  }
  if (!gl::InitializeLoader(&error)) {
    EngineLog("CreateGLContext : %s\n", error.c_str());
    context.reset();  // a context made before stays and is current again
    if (glContext_ != nullptr) glContext_->MakeCurrent();
    return false;
  }
  device_ = device;
  glContext_ = std::move(context);
  GLint framebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  TRV_GL_CHECK();
  gDefaultFramebuffer = static_cast<std::uint32_t>(framebuffer);
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  TRV_GL_CHECK();
  textureUnits_ = std::min<std::uint32_t>(kMaxTextureUnits, static_cast<std::uint32_t>(std::max(units, 0)));
  ResetTracking();
  // The white 1 x 1 texture bound for samplers without a texture; it goes with the context.
  const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  GLuint whiteName = 0;
  glGenTextures(1, &whiteName);
  glBindTexture(GL_TEXTURE_2D, whiteName);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  whiteTexture_ = TRV_GL_CHECK() == 0 ? whiteName : 0;
  // OpenGL's own start values are not the records' defaults (depth test and culling off, blend function
  // ONE, ZERO): every state is brought to its default and recorded as current, so that a state no material
  // sets is the default from the first draw on.
  for (int id = static_cast<int>(kRenderStateFirst); id <= static_cast<int>(kRenderStateLast); ++id) {
    RenderStateInfo* record = MutableRenderStateInfo(id);
    ApplyRenderState(id, record->defaults);
    std::memcpy(record->current, record->defaults, sizeof(record->current));
  }
  return true;
}

std::uint32_t tarviRenderContext::GetDefaultFramebuffer() {
  return gDefaultFramebuffer;
}

const char* tarviRenderContext::GetGLErrorName(std::uint32_t code) {
  return ogl::GLErrorName(code);
}

}  // namespace tarvi
