// The shader resource on Mesa (headless OpenGL 3.3 core) without the render context instance: material
// values upload only when they change, again after Release and Restore; compile and link failures end
// the initialisation with 0x800B and leave no OpenGL object behind; cube samplers get units of their own.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/gl/gl_api.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/gl_triangle_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_directory.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

// Shaders here are built and applied directly on the fixture's OpenGL context, with no render
// context.
class ShaderGl : public testing::GlContextTest {
 protected:
  static void SetUpTestSuite() {
    GlContextTest::SetUpTestSuite();
    // The resource manager is created once for the whole suite, after the GL context.
    tarviResourceManager::Create();
  }
  // Clears the cache directories after each test, including a failed one, so a later build does
  // not read a scratch file.
  void TearDown() override { tarviShader::SetSourceCacheDirectories("", ""); }

  // A built shader of descriptor's name.
  static std::unique_ptr<tarviShader> built(const tarviShaderDescriptor& descriptor) {
    // Build only; the program is made by the first Apply.
    auto shader = std::make_unique<tarviShader>(descriptor.ToHexString().c_str());
    shader->Build();
    return shader;
  }

  // A shader built from a cache file holding vertex and fragment.
  std::unique_ptr<tarviShader> cached(const std::string& vertex, const std::string& fragment) {
    // A fixed name, so each call overwrites the same cache file.
    const std::string name = "6000000000000000";
    // The cache file holds the vertex source, a line "?-?", then the fragment source.
    scratch_.write(name + ".trvs", vertex + "\n?-?\n" + fragment);
    // The directory is passed with a trailing slash.
    tarviShader::SetSourceCacheDirectories((scratch_.path().string() + "/").c_str(), "");
    auto shader = std::make_unique<tarviShader>(name.c_str());
    shader->Build();
    // Cleared right after Build, so only this build reads the scratch file.
    tarviShader::SetSourceCacheDirectories("", "");
    return shader;
  }

  testing::ScratchDirectory scratch_;
};

FigureMaterialParam vec4Param(const char* name, float x, float y, float z, float w) {
  FigureMaterialParam p{};
  p.nameHash = NameHash(name);
  p.type = MaterialParamFloat4;
  p.value.floats[0] = x;
  p.value.floats[1] = y;
  p.value.floats[2] = z;
  p.value.floats[3] = w;
  return p;
}

TEST_F(ShaderGl, EqualValueUploadsNothingAndReleaseUploadsAgain) {
  tarviShaderDescriptor descriptor;
  // Two textures and one directional lamp give the DiffuseColor local and two sampler locals.
  descriptor.setField(shader_field::kColorTexture, 1);
  descriptor.setField(shader_field::kNormalTexture, 1);
  descriptor.setField(shader_field::kNumDirLamp, 1);
  descriptor.UpdateDerivedFields();
  auto shader = built(descriptor);
  shader->Apply();
  ASSERT_TRUE(shader->IsInitializeSuccess());
  const GLuint program = shader->Program();

  int count = 0;
  ShaderParameter* locals = shader->GetLocalParameters(&count);
  std::map<std::string, const ShaderParameter*> by_name;
  for (int i = 0; i < count; ++i) by_name[locals[i].name] = &locals[i];
  ASSERT_EQ(by_name.count("DiffuseColor"), 1u);
  ASSERT_EQ(by_name.count("ColorSampler"), 1u);
  ASSERT_EQ(by_name.count("NormalSampler"), 1u);
  const GLint colour = by_name["DiffuseColor"]->location;
  const GLint samplers[2] = {by_name["ColorSampler"]->location, by_name["NormalSampler"]->location};
  const uint16_t units[2] = {by_name["ColorSampler"]->value.sampler.unit,
                             by_name["NormalSampler"]->value.sampler.unit};
  EXPECT_NE(units[0], units[1]);

  FigureMaterialParam red = vec4Param("DiffuseColor", 1, 0, 0, 1);
  shader->SetParameter(red);
  GLfloat read[4] = {};
  glGetUniformfv(program, colour, read);
  EXPECT_EQ(std::vector<float>(read, read + 4), (std::vector<float>{1, 0, 0, 1}));
  // Behind the shader's back; an equal value must upload nothing, so the uniform keeps it.
  glUniform4f(colour, 0, 1, 0, 1);
  shader->SetParameter(red);
  glGetUniformfv(program, colour, read);
  EXPECT_EQ(std::vector<float>(read, read + 4), (std::vector<float>{0, 1, 0, 1}));

  FigureMaterialParam sampler_params[2] = {};
  const char* sampler_names[2] = {"ColorSampler", "NormalSampler"};
  for (int k = 0; k < 2; ++k) {
    sampler_params[k].nameHash = NameHash(sampler_names[k]);
    sampler_params[k].type = MaterialParamSampler;
    sampler_params[k].value.sampler.samplerBits = 0x12;
    shader->SetParameter(sampler_params[k]);
    // SetParameter writes the sampler's unit back into the caller's value as textureUnit.
    EXPECT_EQ(sampler_params[k].value.sampler.textureUnit, units[k]);
  }

  // Release deletes the program and resets initialisation; Restore builds it again.
  EXPECT_TRUE(shader->Release());
  EXPECT_EQ(shader->Program(), 0u);
  EXPECT_FALSE(shader->IsInitializeEnd());
  EXPECT_TRUE(shader->Restore());
  ASSERT_TRUE(shader->IsInitializeSuccess());
  const GLuint restored = shader->Program();
  // Overwrites the restored program's uniforms, unit 7 and a zero colour, so the reads below can
  // only pass if SetParameter uploaded again.
  glUseProgram(restored);
  for (const GLint location : samplers) glUniform1i(location, 7);
  glUniform4f(colour, 0, 0, 0, 0);
  // The same values as before Release are uploaded again, the samplers on their own units.
  shader->SetParameter(red);
  for (FigureMaterialParam& p : sampler_params) shader->SetParameter(p);
  glGetUniformfv(restored, colour, read);
  EXPECT_EQ(std::vector<float>(read, read + 4), (std::vector<float>{1, 0, 0, 1}));
  for (int k = 0; k < 2; ++k) {
    GLint unit = -1;
    glGetUniformiv(restored, samplers[k], &unit);
    EXPECT_EQ(unit, units[k]) << sampler_names[k];
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A shader that is built but has no program yet uploads nothing: the program current then (another
// shader's) keeps its values, and neither shader is marked with an OpenGL error.
TEST_F(ShaderGl, SetParameterBeforeInitializeUploadsNothing) {
  tarviShaderDescriptor descriptor;
  descriptor.setField(shader_field::kNumDirLamp, 1);
  descriptor.UpdateDerivedFields();
  auto current = built(descriptor);
  current->Apply();
  ASSERT_TRUE(current->IsInitializeSuccess());
  // Built but never applied, so it has no program and each local location is still -1.
  auto waiting = built(descriptor);
  ASSERT_TRUE(waiting->IsBuidSuccess());
  ASSERT_FALSE(waiting->IsInitializeEnd());
  int count = 0;
  const ShaderParameter* locals = waiting->GetLocalParameters(&count);
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) EXPECT_EQ(locals[i].location, -1) << locals[i].name;

  // The values of every active uniform of the current program (its first element, of an array).
  const auto values = [&] {
    std::vector<std::vector<GLfloat>> out;
    GLint uniforms = 0;
    glGetProgramiv(current->Program(), GL_ACTIVE_UNIFORMS, &uniforms);
    for (GLint u = 0; u < uniforms; ++u) {
      char name[64] = {};
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(current->Program(), static_cast<GLuint>(u), sizeof(name), nullptr, &size, &type,
                         name);
      out.emplace_back(16, 0.0f);
      glGetUniformfv(current->Program(), glGetUniformLocation(current->Program(), name), out.back().data());
    }
    return out;
  };
  const std::vector<std::vector<GLfloat>> before = values();
  ASSERT_FALSE(before.empty());
  FigureMaterialParam red = vec4Param("DiffuseColor", 1, 0, 0, 1);
  waiting->SetParameter(red);
  EXPECT_EQ(values(), before);
  EXPECT_EQ(waiting->GetErrorCode(), ResourceErrorNone);
  EXPECT_EQ(current->GetErrorCode(), ResourceErrorNone);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // Initialised, it uploads the value into its own program.
  waiting->Apply();
  ASSERT_TRUE(waiting->IsInitializeSuccess());
  // Set again after Apply; the read below shows the value in this shader's own program.
  waiting->SetParameter(red);
  GLint colour = -1;
  // The locals pointer taken before Apply is read again here, so the test expects the array to
  // stay at the same address through initialisation.
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(locals[i].name, "DiffuseColor") == 0) colour = locals[i].location;
  }
  ASSERT_GE(colour, 0);
  GLfloat read[4] = {};
  glGetUniformfv(waiting->Program(), colour, read);
  EXPECT_EQ(std::vector<float>(read, read + 4), (std::vector<float>{1, 0, 0, 1}));
}

TEST_F(ShaderGl, MatrixLocalTakesNoValue) {
  auto shader = cached(
      "#version 330\nuniform mat4 MyMatrix;\nin vec4 Position;\n"
      "void main() { gl_Position = MyMatrix * Position; }",
      "#version 330\nout vec4 c;\nvoid main() { c = vec4(1.0); }");
  shader->Apply();
  ASSERT_TRUE(shader->IsInitializeSuccess());
  FigureMaterialParam p{};
  p.nameHash = NameHash("MyMatrix");
  p.type = MaterialParamMatrix;
  p.value.floats[0] = 2;
  // A matrix-typed material value is passed with floats[0] set to 2.
  shader->SetParameter(p);
  int count = 0;
  const ShaderParameter* locals = shader->GetLocalParameters(&count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(locals[0].value.floats[0], 0.0f);
  // Pre-filled with 1, so reading zero shows that glGetUniformfv wrote the matrix's first element.
  GLfloat read[16] = {1};
  glGetUniformfv(shader->Program(), locals[0].location, read);
  EXPECT_EQ(read[0], 0.0f);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderGl, CompileAndLinkFailuresLeaveNothingBehind) {
  const std::string good_vertex = "#version 330\nin vec4 Position;\nvoid main() { gl_Position = Position; }";
  const std::string good_fragment =
      "#version 330\nout vec4 c;\nvoid main() { c = vec4(1.0, 0.0, 0.0, 1.0); }";
  struct Row {
    const char* what;
    std::string vertex;
    std::string fragment;
  };
  // One row fails the vertex compile, one fails the fragment compile, and one compiles both stages
  // but fails the link on a declared function that has no body.
  const Row rows[] = {
      {"vertex does not compile", "#version 330\nvoid main() { gl_Position = undeclared; }", good_fragment},
      {"fragment does not compile", good_vertex, "#version 330\nout vec4 c;\nvoid main() { c = 1 +; }"},
      {"does not link", good_vertex,
       "#version 330\nvec4 undefinedFunction();\nout vec4 c;\nvoid main() { c = undefinedFunction(); }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      testing::LogCapture log;
      auto failed = cached(row.vertex, row.fragment);
      failed->Apply();
      EXPECT_TRUE(failed->IsBuidSuccess());
      EXPECT_TRUE(failed->IsInitializeEnd());
      EXPECT_FALSE(failed->IsInitializeSuccess());
      // The shader's error code must be ResourceErrorUnknown.
      EXPECT_EQ(failed->GetErrorCode(), ResourceErrorUnknown);
      EXPECT_NE(log.text().find("error"), std::string::npos) << log.text();
      EXPECT_EQ(failed->Program(), 0u);
      EXPECT_EQ(failed->VertexShaderName(), 0u);
      EXPECT_EQ(failed->FragmentShaderName(), 0u);
      int count = 0;
      // The built data survives the failed initialisation.
      EXPECT_NE(failed->GetShaderAttributes(&count), nullptr);  // still built
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Once the failed shader is gone, another one compiles, links and draws red.
    auto other = cached(good_vertex, good_fragment);
    testing::TriangleTarget target;
    other->Apply();
    ASSERT_TRUE(other->IsInitializeSuccess());
    target.draw(*other);
    // Only the centre pixel is checked here.
    EXPECT_EQ(target.centre(), (std::vector<uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(other->GetErrorCode(), ResourceErrorNone);
  }
}

TEST_F(ShaderGl, CubeSamplerBesideColourSamplerDraws) {
  // samplerCube declared first: on unit 0 beside ColorSampler, OpenGL would refuse the draw.
  auto shader = cached("#version 330\nin vec4 Position;\nvoid main() { gl_Position = Position; }",
                       "#version 330\nuniform samplerCube EnvSampler;\nuniform sampler2D ColorSampler;\n"
                       "out vec4 c;\nvoid main() { c = texture(ColorSampler, vec2(0.5)) + "
                       "texture(EnvSampler, vec3(1.0)); }");
  testing::TriangleTarget target;
  shader->Apply();
  ASSERT_TRUE(shader->IsInitializeSuccess());
  int count = 0;
  const ShaderParameter* locals = shader->GetLocalParameters(&count);
  ASSERT_EQ(count, 2);
  GLint units[2] = {-1, -1};
  // The texture units are read back from the program, in the order of the locals.
  for (int i = 0; i < 2; ++i) glGetUniformiv(shader->Program(), locals[i].location, &units[i]);
  EXPECT_EQ(units[0], 1);  // EnvSampler after the sampler2D
  EXPECT_EQ(units[1], 0);
  target.draw(*shader);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderGl, MatrixPaletteUploadsThreeRowsPerJoint) {
  tarviShaderDescriptor descriptor;
  // Skinning with two bone influences gives the program a MatrixPalette uniform.
  descriptor.setField(shader_field::kSkinning, 1);
  descriptor.setField(shader_field::kBoneInfluence, 2);
  descriptor.UpdateDerivedFields();
  auto shader = built(descriptor);
  shader->Apply();
  ASSERT_TRUE(shader->IsInitializeSuccess());
  ASSERT_NE(shader->MatrixPaletteLocation(), -1);
  // Two joints with 12 floats each: three vec4 rows per joint, six rows in all, holding 0 to 23.
  std::vector<float> rows(2 * 12);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i);
  shader->SetMatrixPalette(2, rows.data());
  GLfloat read[4] = {};
  // Row 5 is the last row of joint 1 and holds floats 20 to 23.
  const GLint last_row = glGetUniformLocation(shader->Program(), "MatrixPalette[5]");
  glGetUniformfv(shader->Program(), last_row, read);
  EXPECT_EQ(std::vector<float>(read, read + 4), (std::vector<float>{20, 21, 22, 23}));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace tarvi
