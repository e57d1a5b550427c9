// The render context on Mesa: render states against glGet*, sampler binding against glGetTexParameteriv,
// the bound-sampler cache, the error check, and textures the resource creator fills.
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_context_gl_test.h"
#include "tests/support/requirements.h"
#include "trvcore/render/ogl/gl_call_count.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// Reinterprets a float's bits as uint32_t, so float state values such as polygon offset fit the
// uint32_t value arrays.
uint32_t Bits(float f) {
  return std::bit_cast<uint32_t>(f);
}

class RenderContextGl : public testing::RenderContextGlTest {
 protected:
  static std::vector<uint8_t> Changed() {
    const auto list = tarviRenderContext::ChangedRenderStates();
    return {list.begin(), list.end()};
  }
};

// Reads up to four integers and returns the first count of them as doubles, so every read-back
// compares with the table's double vectors.
std::vector<double> Ints(GLenum name, int count) {
  GLint values[4] = {};
  glGetIntegerv(name, values);
  return {values, values + count};
}

std::vector<double> Enabled(GLenum capability) {
  return {static_cast<double>(glIsEnabled(capability))};
}

TEST_F(RenderContextGl, DepthTestFollowsTheSettingsAndReturnsToItsDefault) {
  const int id = static_cast<int>(kRenderStateDepthTestEnable);
  // The changed and set-this-draw lists hold each state id minus 220, stored as a byte.
  const auto k = static_cast<uint8_t>(id - 220);
  // Each state-call count is compared before and after a step, to show whether that step reached
  // OpenGL.
  uint64_t calls = ogl::StateCallCount();
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));               // the default, applied when the context was made
  tarviRenderContext::SetRenderState(id, {1, 0, 0, 0});  // the default again: no OpenGL call
  EXPECT_EQ(ogl::StateCallCount(), calls);
  EXPECT_TRUE(Changed().empty());
  tarviRenderContext::SetRenderState(id, {0, 0, 0, 0});
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  // Only states away from their defaults are listed as changed.
  EXPECT_EQ(Changed(), std::vector<uint8_t>{k});
  calls = ogl::StateCallCount();
  tarviRenderContext::SetRenderState(id, {0, 0, 0, 0});  // equal: no OpenGL call
  EXPECT_EQ(ogl::StateCallCount(), calls);
  const auto set = tarviRenderContext::RenderStatesSetThisDraw();
  EXPECT_EQ(std::vector<uint8_t>(set.begin(), set.end()), std::vector<uint8_t>{k});
  // ClearRenderStateSet starts a new draw with nothing set. FlushRenderStates then restores the
  // default of each state not set since, so the depth test comes back on and the changed list
  // empties.
  tarviRenderContext::ClearRenderStateSet();
  tarviRenderContext::FlushRenderStates();
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(Changed().empty());

  // A context made again, left with the state away from its default, starts over with every default
  // applied and recorded: OpenGL's own start value (depth test off) does not stay.
  tarviRenderContext::SetRenderState(id, {0, 0, 0, 0});
  static int device = 0;
  calls = ogl::StateCallCount();
  ASSERT_TRUE(context_->CreateGLContext(&device));
  // 19 states minus the 2 alpha states, which make no call, gives 17 default calls on creation.
  EXPECT_EQ(ogl::StateCallCount(), calls + 17);  // alpha_func and alpha_test_enable call nothing
  EXPECT_EQ(tarviRenderContext::GetRenderStateInfo(id)->current[0], 1u);
  EXPECT_TRUE(Changed().empty());
  EXPECT_TRUE(tarviRenderContext::RenderStatesSetThisDraw().empty());
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  calls = ogl::StateCallCount();
  // After creation the cache holds the default 1, so setting it again makes no call.
  tarviRenderContext::SetRenderState(id, {1, 0, 0, 0});
  EXPECT_EQ(ogl::StateCallCount(), calls);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Each state with a non-default value reaches OpenGL; a draw that sets nothing puts every default back.
TEST_F(RenderContextGl, EveryStateReadsBackAndADrawSettingNothingRestoresTheDefaults) {
  // The table lists, for each state, its id, a non-default value, a read-back from OpenGL, what
  // that read-back should show for the value, and what it should show at the default.
  const struct {
    uint32_t id;
    uint32_t value[4];
    std::function<std::vector<double>()> read;  // empty: no OpenGL effect
    std::vector<double> set, initial;
  } states[] = {
      {kRenderStateAlphaFunc, {GL_LESS, Bits(0.5f)}, nullptr, {}, {}},
      {kRenderStateAlphaTestEnable, {1}, nullptr, {}, {}},
      {kRenderStateBlendFunc,
       {GL_ONE, GL_ZERO},
       [] {
         auto v = Ints(GL_BLEND_SRC_RGB, 1);
         v.push_back(Ints(GL_BLEND_DST_RGB, 1)[0]);
         return v;
       },
       {GL_ONE, GL_ZERO},
       {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}},
      {kRenderStateBlendEquation,
       {GL_FUNC_SUBTRACT},
       [] {
         auto v = Ints(GL_BLEND_EQUATION_RGB, 1);
         v.push_back(Ints(GL_BLEND_EQUATION_ALPHA, 1)[0]);
         return v;
       },
       {GL_FUNC_SUBTRACT, GL_FUNC_SUBTRACT},
       {GL_FUNC_ADD, GL_FUNC_ADD}},
      {kRenderStateBlendEnable, {1}, [] { return Enabled(GL_BLEND); }, {1}, {0}},
      {kRenderStateCullFace, {GL_FRONT}, [] { return Ints(GL_CULL_FACE_MODE, 1); }, {GL_FRONT}, {GL_BACK}},
      {kRenderStateCullFaceEnable, {0}, [] { return Enabled(GL_CULL_FACE); }, {0}, {1}},
      {kRenderStateDepthFunc, {GL_ALWAYS}, [] { return Ints(GL_DEPTH_FUNC, 1); }, {GL_ALWAYS}, {GL_LEQUAL}},
      {kRenderStateDepthMask, {0x100}, [] { return Ints(GL_DEPTH_WRITEMASK, 1); }, {0}, {1}},  // low byte
      {kRenderStateDepthTestEnable, {0}, [] { return Enabled(GL_DEPTH_TEST); }, {0}, {1}},
      {kRenderStatePolygonOffset,
       {Bits(1.5f), Bits(-2.0f)},
       [] {
         GLfloat factor = 0, units = 0;
         glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
         glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
         return std::vector<double>{factor, units};
       },
       {1.5, -2.0},
       {0, 0}},
      {kRenderStatePolygonOffsetFillEnable, {1}, [] { return Enabled(GL_POLYGON_OFFSET_FILL); }, {1}, {0}},
      {kRenderStateColorMask,
       {1, 0, 0x101, 0},
       [] {
         GLboolean mask[4] = {};
         glGetBooleanv(GL_COLOR_WRITEMASK, mask);
         return std::vector<double>{static_cast<double>(mask[0]), static_cast<double>(mask[1]),
                                    static_cast<double>(mask[2]), static_cast<double>(mask[3])};
       },
       {1, 0, 1, 0},
       {1, 1, 1, 1}},
      {kRenderStateStencilFunc,
       {GL_EQUAL, 3, 0x0F},
       [] {  // the reference is clamped to the stencil bits, which a surfaceless context has none of
         return std::vector<double>{Ints(GL_STENCIL_FUNC, 1)[0], Ints(GL_STENCIL_VALUE_MASK, 1)[0]};
       },
       {GL_EQUAL, 0x0F},
       {GL_ALWAYS, 0xFF}},
      {kRenderStateStencilMask, {0x0F}, [] { return Ints(GL_STENCIL_WRITEMASK, 1); }, {0x0F}, {0xFF}},
      {kRenderStateStencilOp,
       {GL_ZERO, GL_INCR, GL_REPLACE},
       [] {
         return std::vector<double>{Ints(GL_STENCIL_FAIL, 1)[0], Ints(GL_STENCIL_PASS_DEPTH_FAIL, 1)[0],
                                    Ints(GL_STENCIL_PASS_DEPTH_PASS, 1)[0]};
       },
       {GL_ZERO, GL_INCR, GL_REPLACE},
       {GL_KEEP, GL_KEEP, GL_KEEP}},
      {kRenderStateStencilTestEnable, {1}, [] { return Enabled(GL_STENCIL_TEST); }, {1}, {0}},
      {kRenderStateScissorTestEnable, {1}, [] { return Enabled(GL_SCISSOR_TEST); }, {1}, {0}},
      {kRenderStateScissor,
       {Bits(100), Bits(100), Bits(250), Bits(250)},
       [] { return Ints(GL_SCISSOR_BOX, 4); },
       {20, 20, 50, 50},
       {0, 0, 0, 0}},
  };
  // Every state the context tracks is in the table, so the draw that sets nothing below must
  // restore all of them.
  ASSERT_EQ(std::size(states), 19u);
  testing::LogCapture log;
  // The made context holds every default already.
  for (const auto& s : states) {
    if (s.read) {
      EXPECT_EQ(s.read(), s.initial) << s.id;
    }
  }
  // First draw: every default set, so OpenGL holds the table's defaults.
  tarviRenderContext::ClearRenderStateSet();
  // The first draw sets every state to the default from its own info record.
  for (const auto& s : states) {
    tarviRenderContext::SetRenderState(
        static_cast<int>(s.id), tarviRenderContext::GetRenderStateInfo(static_cast<int>(s.id))->defaults);
  }
  tarviRenderContext::FlushRenderStates();
  for (const auto& s : states) {
    if (s.read) {
      EXPECT_EQ(s.read(), s.initial) << s.id;
    }
  }
  // Second draw: every state changed.
  tarviRenderContext::ClearRenderStateSet();
  // Some values read back only their low byte: DepthMask 0x100 reads as 0 and ColorMask's 0x101
  // reads as 1, as the set column shows.
  for (const auto& s : states) tarviRenderContext::SetRenderState(static_cast<int>(s.id), s.value);
  tarviRenderContext::FlushRenderStates();
  for (const auto& s : states) {
    if (s.read) {
      EXPECT_EQ(s.read(), s.set) << s.id;
    }
  }
  // All 19 count as changed, the two alpha states included, although those have no OpenGL effect.
  EXPECT_EQ(Changed().size(), 19u);
  // Third draw: nothing set, every default back.
  tarviRenderContext::ClearRenderStateSet();
  tarviRenderContext::FlushRenderStates();
  EXPECT_TRUE(Changed().empty());
  for (const auto& s : states) {
    if (s.read) {
      EXPECT_EQ(s.read(), s.initial) << s.id;
    }
  }
  // An empty log means no OpenGL error came up in any of the three draws.
  EXPECT_EQ(log.text(), "");
}

TEST_F(RenderContextGl, AFailedStateCallIsLoggedWithFileAndLine) {
  testing::LogCapture log;
  // 0x1234 is not a cull-face mode, so OpenGL raises INVALID_ENUM, and the check inside the
  // context logs it under the context's own source file.
  tarviRenderContext::SetRenderState(static_cast<int>(kRenderStateCullFace), {0x1234, 0, 0, 0});
  EXPECT_TRUE(std::regex_match(
      log.text(),
      std::regex("INVALID_ENUM\\(0x500\\):trvcore/render/ogl/tarviRenderContextOGL\\.cpp[0-9]+\n")))
      << log.text();
  // The record keeps the requested value even though OpenGL refused it.
  EXPECT_EQ(tarviRenderContext::GetRenderStateInfo(static_cast<int>(kRenderStateCullFace))->current[0],
            0x1234u);
}

// ---- Samplers ----

using TexturePtr = std::unique_ptr<tarviTexture>;

// An RGBA8 texture of size x size with the given levels (each half the one before), from an in-memory image.
TexturePtr RgbaTexture(uint32_t size, uint32_t levels, const char* name) {
  std::size_t bytes = 0;
  // MakeTextureImage gives a one-level image; it is copied into a vector so more levels can be
  // appended.
  MallocBytes first = MakeTextureImage(size, size, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, &bytes);
  std::vector<uint8_t> image(first.get(), first.get() + bytes);
  // Only the low byte of the level-count word is overwritten.
  image[56] = static_cast<uint8_t>(levels);  // numberOfMipmapLevels
  // Each further level appends its imageSize and then s * s * 4 bytes of level * 40. Size 4 with 3
  // levels gives 4 x 4, 2 x 2 (16 bytes) and 1 x 1 (4 bytes), all multiples of four, so no padding
  // is needed.
  for (uint32_t level = 1, s = size / 2; level < levels; ++level, s /= 2) {
    const uint32_t imageSize = s * s * 4;
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(imageSize >> (8 * i)));
    image.insert(image.end(), imageSize, static_cast<uint8_t>(level * 40));
  }
  // The bytes go into a malloc block because tarviTexture takes a MallocBytes.
  MallocBytes block(static_cast<uint8_t*>(std::malloc(image.size())));
  std::memcpy(block.get(), image.data(), image.size());
  TexturePtr texture(new tarviTexture(std::move(block), image.size(), name));
  EXPECT_TRUE(texture->IsBuidSuccess()) << name;
  return texture;
}

uint16_t Settings(int wrapS, int wrapT, int minFilter, int magFilter) {
  // Packs each code into 3 bits: wrapS in bits 0 to 2, wrapT in 3 to 5, min filter in 6 to 8, mag
  // filter in 9 to 11. For example, Settings(2, 2, 0, 0) is 2 | 16 = 18.
  return static_cast<uint16_t>(wrapS | wrapT << 3 | minFilter << 6 | magFilter << 9);
}

GLint TexParameter(GLenum name) {
  // Reads from the texture bound to GL_TEXTURE_2D on the active unit, which SetSampler leaves on
  // the sampler's unit.
  GLint value = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  return value;
}

TEST_F(RenderContextGl, SamplerSettingsBindThroughTheCodeTables) {
  TexturePtr single = RgbaTexture(4, 1, "single");
  TexturePtr mipped = RgbaTexture(4, 3, "mipped");
  // The min code binds by level count. On the one-level texture, 0 binds LINEAR and 1 binds
  // NEAREST, and codes 5 and 7 fall back to 0. On the three-level texture, 0 binds
  // LINEAR_MIPMAP_LINEAR and is rewritten as 5, and 1 binds LINEAR and is rewritten as 2. Wrap
  // codes 0 to 3 map to REPEAT, MIRRORED_REPEAT, CLAMP_TO_EDGE and CLAMP_TO_EDGE, and 4 to 7 map
  // to REPEAT.
  const struct {
    tarviTexture* texture;
    int wrapS, wrapT, minCode, magCode;
    GLint wantS, wantT, wantMin, wantMag;
    int writtenMin;  // the adjusted code written back
  } cases[] = {
      {single.get(), 0, 1, 0, 0, GL_REPEAT, GL_MIRRORED_REPEAT, GL_LINEAR, GL_LINEAR, 0},
      {single.get(), 2, 3, 1, 1, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST, 1},
      {single.get(), 4, 5, 5, 2, GL_REPEAT, GL_REPEAT, GL_LINEAR, GL_LINEAR, 0},  // one level: no mipmaps
      {single.get(), 6, 7, 7, 7, GL_REPEAT, GL_REPEAT, GL_LINEAR, GL_LINEAR, 0},
      {mipped.get(), 0, 0, 0, 1, GL_REPEAT, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_NEAREST, 5},
      {mipped.get(), 1, 2, 1, 0, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR, 2},
      {mipped.get(), 0, 0, 3, 3, GL_REPEAT, GL_REPEAT, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST, 3},
      {mipped.get(), 0, 0, 4, 4, GL_REPEAT, GL_REPEAT, GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR, 4},
      {mipped.get(), 5, 6, 6, 5, GL_REPEAT, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, 6},
      {mipped.get(), 7, 4, 7, 6, GL_REPEAT, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, 7},
  };
  testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.texture->ResourceName() << " " << c.wrapS << c.wrapT << c.minCode << c.magCode);
    SamplerState s = {
        c.texture, 0,
        static_cast<uint16_t>(Settings(c.wrapS, c.wrapT, c.minCode, c.magCode) | kSamplerWhiteBorder), 3};
    // SetSampler writes the adjusted min code back into s.settings, which the next line reads.
    context_->SetSampler(s);
    EXPECT_EQ((s.settings >> kSamplerMinFilterShift) & 7, c.writtenMin);
    // The sampler's unit, 3, is left active.
    EXPECT_EQ(Ints(GL_ACTIVE_TEXTURE, 1)[0], GL_TEXTURE3);
    EXPECT_EQ(static_cast<uint32_t>(Ints(GL_TEXTURE_BINDING_2D, 1)[0]), c.texture->GetTextureHandle());
    EXPECT_EQ(TexParameter(GL_TEXTURE_WRAP_S), c.wantS);
    EXPECT_EQ(TexParameter(GL_TEXTURE_WRAP_T), c.wantT);
    EXPECT_EQ(TexParameter(GL_TEXTURE_MIN_FILTER), c.wantMin);
    EXPECT_EQ(TexParameter(GL_TEXTURE_MAG_FILTER), c.wantMag);
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(RenderContextGl, EveryUnitBindsAndAnEqualRecordBindsNothing) {
  TexturePtr a = RgbaTexture(2, 1, "a");
  TexturePtr b = RgbaTexture(2, 1, "b");
  GLint combined = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &combined);
  // Units are capped at the smaller of the driver's combined unit count and the context's cache
  // size, and at least 16 are required.
  const uint16_t units =
      static_cast<uint16_t>(std::min<GLint>(combined, tarviRenderContext::kMaxTextureUnits));
  ASSERT_GE(units, 16);
  for (uint16_t unit = 0; unit < units; ++unit) {
    // Even units get a and odd units get b, so neighbouring units hold different textures.
    SamplerState s = {unit % 2 == 0 ? a.get() : b.get(), 0, Settings(2, 2, 0, 0), unit};
    context_->SetSampler(s);
    const uint64_t calls = ogl::StateCallCount();
    // An equal record on the same unit finds its cache entry and makes no state call.
    context_->SetSampler(s);
    EXPECT_EQ(ogl::StateCallCount(), calls) << unit;
  }
  for (uint16_t unit = 0; unit < units; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    EXPECT_EQ(static_cast<uint32_t>(Ints(GL_TEXTURE_BINDING_2D, 1)[0]),
              (unit % 2 == 0 ? a : b)->GetTextureHandle())
        << unit;
  }
  // A unit past the cache is refused with a message, without an OpenGL call.
  testing::LogCapture log;
  const uint64_t calls = ogl::StateCallCount();
  // One unit at exactly the cap and one at 0xFFFF, both beyond the cache.
  SamplerState past = {a.get(), 0, 0, static_cast<uint16_t>(units)};
  context_->SetSampler(past);
  SamplerState far = {a.get(), 0, 0, 0xFFFF};
  context_->SetSampler(far);
  EXPECT_EQ(ogl::StateCallCount(), calls);
  EXPECT_NE(log.text().find("SetSampler : texture unit"), std::string::npos) << log.text();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RenderContextGl, ABindingChangedBehindTheCacheIsBoundAgain) {
  TexturePtr a = RgbaTexture(2, 1, "a");
  SamplerState s = {a.get(), 0, Settings(0, 0, 0, 0), 0};
  context_->SetSampler(s);

  // Released and restored: a new OpenGL name, bound again.
  ASSERT_TRUE(a->Release());
  ASSERT_TRUE(a->Restore());
  uint64_t calls = ogl::StateCallCount();
  context_->SetSampler(s);
  EXPECT_GT(ogl::StateCallCount(), calls);
  glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(static_cast<uint32_t>(Ints(GL_TEXTURE_BINDING_2D, 1)[0]), a->GetTextureHandle());
  EXPECT_NE(a->GetTextureHandle(), 0u);

  // Another texture uploaded on the active unit leaves it unbound there: the record is dropped.
  TexturePtr b = RgbaTexture(2, 1, "b");
  // Unit 0 is made active so that b's upload happens there.
  glActiveTexture(GL_TEXTURE0);
  ASSERT_NE(b->GetTextureHandle(), 0u);  // uploads, binding b then 0 on unit 0
  calls = ogl::StateCallCount();
  context_->SetSampler(s);
  // The upload left unit 0 without a, so the dropped record leads to a real bind of a.
  EXPECT_GT(ogl::StateCallCount(), calls);
  EXPECT_EQ(static_cast<uint32_t>(Ints(GL_TEXTURE_BINDING_2D, 1)[0]), a->GetTextureHandle());

  // A texture without an OpenGL name binds the white texel on its unit.
  TexturePtr broken(new tarviTexture(MallocBytes(), 0, "broken"));
  SamplerState none = {broken.get(), 0, 0, 5};
  context_->SetSampler(none);
  EXPECT_EQ(Ints(GL_ACTIVE_TEXTURE, 1)[0], GL_TEXTURE5);
  EXPECT_EQ(static_cast<uint32_t>(Ints(GL_TEXTURE_BINDING_2D, 1)[0]), context_->WhiteTexture());
  // The white texel is a real OpenGL texture, not name 0.
  EXPECT_NE(context_->WhiteTexture(), 0u);
}

// ---- Resource creator textures on OpenGL ----

TEST_F(RenderContextGl, CreatedTextureUploadsTheCallersPaddedRows) {
  // 3 x 2 RGB: rows of 9 bytes padded to 12.
  std::vector<uint8_t> pixels(24);
  // Distinct byte values, so any byte that lands in the wrong place shows up.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 11 + 1);
  tarviTexture* texture =
      tarviResourceCreator::Instance()->CreateTexture("rgb", pixels.data(), 3, 2, GL_RGB, false);
  ASSERT_NE(texture, nullptr);
  // A nonzero name shows the texture was uploaded.
  const GLuint name = texture->GetTextureHandle();
  ASSERT_NE(name, 0u);
  // The buffer is prefilled with 0xEE, a value none of the pixels hold.
  std::vector<uint8_t> back(24, 0xEE);
  glBindTexture(GL_TEXTURE_2D, name);
  // A pack alignment of 4 makes the read-back use the same 12-byte rows as the caller's buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, back.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  // Only the 9 texel bytes of each row are compared; bytes 9 to 11 are padding.
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t i = 0; i < 9; ++i)
      EXPECT_EQ(back[row * 12 + i], pixels[row * 12 + i]) << row << " " << i;
  }
}

}  // namespace
}  // namespace tarvi
