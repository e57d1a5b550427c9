// The shader resource with the render context on Mesa: every program of the compile matrix initialises,
// applies the context's values, takes its locals and draws; context values reach the program on the
// first Apply and again after they change; a red triangle and a textured one read back as drawn.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/math_types.h"
#include "base/name_hash.h"
#include "platform/gl/gl_api.h"
#include "tests/support/gl_triangle_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_context_gl_test.h"
#include "tests/support/requirements.h"
#include "tests/support/shader_matrix.h"
#include "trvcore/render/ogl/gl_call_count.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

class ShaderContextGl : public testing::RenderContextGlTest {
 protected:
  // Creates the shader through the resource creator instance and waits for its build, so the
  // caller can Apply at once; a null result is passed through for the caller's ASSERT_NE.
  static tarviShader* shaderOf(const tarviShaderDescriptor& descriptor) {
    tarviShader* shader = tarviResourceCreator::Instance()->CreateShader(descriptor);
    if (shader != nullptr) shader->WaitBuild();
    return shader;
  }

  // Looks the parameter up by name and asserts the set succeeded; the result of FindParameter is
  // dereferenced unchecked, so the name must be one the context knows. ASSERT_TRUE here returns
  // only from this helper, not from the calling test.
  void setMatrix(const char* name, const float (&m)[16]) {
    ASSERT_TRUE(context_->SetParameterValue(tarviRenderContext::FindParameter(name)->id, m));
  }
};

// Symmetric, so it reads the same in row-major and column-major order.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A Float4 material value matched to the DiffuseColor local by name hash, with the colour in
// floats 0 to 3.
FigureMaterialParam diffuse(float r, float g, float b, float a) {
  FigureMaterialParam p{};
  p.nameHash = NameHash("DiffuseColor");
  p.type = MaterialParamFloat4;
  p.value.floats[0] = r;
  p.value.floats[1] = g;
  p.value.floats[2] = b;
  p.value.floats[3] = a;
  return p;
}

// A material value for every local: a sampler without texture, floats 0.5 (nothing for other types).
FigureMaterialParam materialValueFor(const ShaderParameter& local) {
  FigureMaterialParam p{};
  p.nameHash = local.nameHash;
  p.type = static_cast<int32_t>(local.type);
  // Only types 1 to 4 get the 0.5 fill, in every float of the value. Any other type keeps the
  // zeroed value from p{}, so a sampler gets no texture.
  if (local.type >= 1 && local.type <= 4) {
    for (float& f : p.value.floats) f = 0.5f;
  }
  return p;
}

TEST_F(ShaderContextGl, EveryMatrixProgramInitialisesAppliesAndDraws) {
  const auto matrix = testing::ShaderCompileMatrix();
  testing::TriangleTarget target;
  std::set<std::pair<std::string, std::string>> seen;
  int failures = 0;
  for (const testing::NamedDescriptor& entry : matrix) {
    // Each program is made from the entry's hex name and built synchronously, without the resource
    // creator.
    auto shader = std::make_unique<tarviShader>(entry.descriptor.ToHexString().c_str());
    shader->Build();
    ASSERT_TRUE(shader->IsBuidSuccess());
    // Descriptors that generate identical sources are tested once. The pair of vertex and fragment
    // source is the key, and insert reports false for a repeat.
    if (!seen.insert({shader->VertexSource(), shader->FragmentSource()}).second) continue;
    SCOPED_TRACE(entry.name + " " + entry.descriptor.ToHexString());
    // Captures log output so that a failed expectation shows the compiler or linker messages.
    testing::LogCapture log;
    shader->Apply();
    EXPECT_TRUE(shader->IsInitializeSuccess()) << log.text();
    int count = 0;
    ShaderParameter* locals = shader->GetLocalParameters(&count);
    for (int i = 0; i < count; ++i) {
      FigureMaterialParam p = materialValueFor(locals[i]);
      shader->SetParameter(p);
    }
    target.draw(*shader);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_NE(shader->GetErrorCode(), ResourceErrorShader) << log.text();
    // HasFailure is test-wide and stays true once set. After the first failure, every later
    // program adds to the count, so the loop stops at the fifth iteration from that point.
    if (::testing::Test::HasFailure() && ++failures >= 5) break;
  }
  // More than a quarter of the entries must give distinct sources, for example more than 10 of 40,
  // or the check fails.
  EXPECT_GT(seen.size(), matrix.size() / 4);
}

TEST_F(ShaderContextGl, ContextValuesReachTheProgramWhenTheyChange) {
  tarviShaderDescriptor descriptor;
  descriptor.UpdateDerivedFields();
  tarviShader* shader = shaderOf(descriptor);
  ASSERT_NE(shader, nullptr);
  // Set before the first Apply, so that Apply has a value to upload.
  setMatrix("World", kIdentity);
  shader->Apply();
  ASSERT_TRUE(shader->IsInitializeSuccess());
  int count = 0;
  // World is looked up among the shader's globals by its name string.
  const ShaderParameter* globals = shader->GetGlobalParameters(&count);
  const ShaderParameter* world = nullptr;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(globals[i].name, "World") == 0) world = &globals[i];
  }
  ASSERT_NE(world, nullptr);
  float read[16] = {};
  glGetUniformfv(shader->Program(), world->location, read);
  EXPECT_EQ(std::vector<float>(read, read + 16), std::vector<float>(kIdentity, kIdentity + 16));
  // The global's uploadedStamp equals the context parameter's stamp once the shader holds the
  // current value.
  EXPECT_EQ(world->uploadedStamp, world->renderParameter->stamp);

  const float scaled[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  // Setting the value gives the parameter a new stamp, which the next Apply sees as a change.
  setMatrix("World", scaled);
  // A changed value is uploaded on the next Apply; one changed behind the shader's back is not.
  shader->Apply();
  glGetUniformfv(shader->Program(), world->location, read);
  EXPECT_EQ(std::vector<float>(read, read + 16), std::vector<float>(scaled, scaled + 16));
  // Writes straight to the program left current by Apply, without changing any stamp.
  glUniformMatrix4fv(world->location, 1, GL_FALSE, kIdentity);
  shader->Apply();
  glGetUniformfv(shader->Program(), world->location, read);
  EXPECT_EQ(std::vector<float>(read, read + 16), std::vector<float>(kIdentity, kIdentity + 16));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The per-draw calls are counted with the render context's: glUseProgram on each Apply, one per upload.
TEST_F(ShaderContextGl, ApplyAndUploadsAreCountedOncePerCall) {
  tarviShaderDescriptor descriptor;
  descriptor.UpdateDerivedFields();
  tarviShader* shader = shaderOf(descriptor);
  ASSERT_NE(shader, nullptr);
  setMatrix("World", kIdentity);
  shader->Apply();
  ASSERT_TRUE(shader->IsInitializeSuccess());
  FigureMaterialParam red = diffuse(1, 0, 0, 1);
  shader->SetParameter(red);

  // StateCallCount counts the OpenGL state calls made so far; each check below compares it before
  // and after one step.
  uint64_t calls = ogl::StateCallCount();
  shader->Apply();  // nothing changed: the program alone
  // The single call is the glUseProgram of Apply; no global or local is uploaded.
  EXPECT_EQ(ogl::StateCallCount(), calls + 1);
  calls = ogl::StateCallCount();
  shader->SetParameter(red);  // the stored value: no upload
  EXPECT_EQ(ogl::StateCallCount(), calls);
  FigureMaterialParam green = diffuse(0, 1, 0, 1);
  shader->SetParameter(green);
  // A changed local value costs one upload call.
  EXPECT_EQ(ogl::StateCallCount(), calls + 1);
  // The same identity values still get a new stamp, so the matrix counts as changed.
  setMatrix("World", kIdentity);  // a new stamp: uploaded again
  calls = ogl::StateCallCount();
  shader->Apply();
  // Two calls: glUseProgram and the World upload.
  EXPECT_EQ(ogl::StateCallCount(), calls + 2);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderContextGl, RedTriangle) {
  tarviShaderDescriptor descriptor;
  descriptor.UpdateDerivedFields();
  tarviShader* shader = shaderOf(descriptor);
  ASSERT_NE(shader, nullptr);
  setMatrix("World", kIdentity);
  // With World and ViewProj both identity, positions reach clip space unchanged.
  setMatrix("ViewProj", kIdentity);
  testing::TriangleTarget target;
  shader->Apply();
  FigureMaterialParam red = diffuse(1, 0, 0, 1);
  shader->SetParameter(red);
  target.draw(*shader);
  const std::vector<uint8_t> pixels = target.pixels();
  // Every pixel of the read-back, four RGBA bytes each, must be opaque red, so the triangle has to
  // cover the whole target.
  for (size_t i = 0; i < pixels.size(); i += 4) {
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + i, pixels.begin() + i + 4),
              (std::vector<uint8_t>{255, 0, 0, 255}));
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderContextGl, TexturedTriangleShowsTheTexture) {
  tarviShaderDescriptor descriptor;
  // Requests a colour texture, which gives the program the ColorSampler local set below.
  descriptor.setField(shader_field::kColorTexture, 1);
  descriptor.UpdateDerivedFields();
  tarviShader* shader = shaderOf(descriptor);
  ASSERT_NE(shader, nullptr);
  // A 2x2 RGBA texture in row-major order: red, green, then blue, white.
  const uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  tarviTexture* texture =
      tarviResourceCreator::Instance()->CreateTexture("shader test 2x2", texels, 2, 2, GL_RGBA, false);
  ASSERT_NE(texture, nullptr);
  setMatrix("World", kIdentity);
  setMatrix("ViewProj", kIdentity);
  testing::TriangleTarget target;
  shader->Apply();
  FigureMaterialParam white = diffuse(1, 1, 1, 1);
  // A white DiffuseColor, so the texel colours are expected unchanged in the read-back.
  shader->SetParameter(white);
  FigureMaterialParam sampler{};
  sampler.nameHash = NameHash("ColorSampler");
  sampler.type = MaterialParamSampler;
  sampler.value.sampler.texture = texture;
  sampler.value.sampler.samplerBits =
      (1u << kSamplerMinFilterShift) | (1u << kSamplerMagFilterShift);  // nearest
  shader->SetParameter(sampler);
  target.draw(*shader);
  // Texture coordinates run from -1 to 1 over the target with repeat: texel (x % 2, y % 2) at pixel (x, y).
  const std::vector<uint8_t> pixels = target.pixels();
  for (int y = 0; y < testing::TriangleTarget::kSize; ++y) {
    for (int x = 0; x < testing::TriangleTarget::kSize; ++x) {
      // Example: pixel (3, 2) gives texel (1, 0), index 1, bytes 4 to 7, which is green.
      const uint8_t* want = texels + ((y % 2) * 2 + x % 2) * 4;
      // The read-back is row-major, kSize pixels per row, four bytes per pixel.
      const size_t at = static_cast<size_t>((y * testing::TriangleTarget::kSize + x) * 4);
      EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + at, pixels.begin() + at + 4),
                std::vector<uint8_t>(want, want + 4))
          << x << "," << y;
    }
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace tarvi
