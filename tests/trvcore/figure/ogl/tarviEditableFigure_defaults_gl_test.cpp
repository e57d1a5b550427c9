// Figures drawn on Mesa through the render context's own OpenGL context: the states no material sets are
// the render context's defaults (depth test, back-face culling, source-alpha blending) from the first draw
// on, and the picture of a figure does not depend on what was drawn before it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/gl/gl_api.h"
#include "platform/gl/offscreen_target.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/render_context_gl_test.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

constexpr int kSize = 32;

struct Quad {
  const char* material;
  float z;          // -1 near ... 1 far (depth (z + 1) / 2 through the projection below)
  bool backFacing;  // wound clockwise as seen
  float alpha = 1.0f;
};

// A figure of one root joint with a material per colour ("red", "green") and a quad over the middle of the
// image per entry of quads, in that order.
std::unique_ptr<tarviEditableFigure> QuadFigure(const std::vector<Quad>& quads, bool blendedRed = false) {
  auto figure = testing::NewFigure();
  figure->SetResourceName("quads");
  EXPECT_TRUE(figure->AddJoint(-1, Joint{}, false, "root"));
  const struct {
    const char* name;
    float colour[4];
  } materials[] = {{"red", {1, 0, 0, 1}}, {"green", {0, 1, 0, 1}}};
  for (const auto& m : materials) {
    EXPECT_TRUE(figure->SetMaterial(m.name, tarviShaderDescriptor()));
    figure->SetMaterialParam(figure->NumMaterials() - 1, NameHash("DiffuseColor"), m.colour, 4);
  }
  if (blendedRed) {
    const uint32_t on[4] = {1, 0, 0, 0};  // blend_enable alone: the blend function is the default's
    EXPECT_TRUE(figure->SetMaterialState(0, kRenderStateBlendEnable, on));
  }
  for (std::size_t q = 0; q < quads.size(); ++q) {
    const Quad& quad = quads[q];
    const std::string name = "quad" + std::to_string(q);
    EXPECT_TRUE(figure->AddMesh(name.c_str(), quad.material));
    const int mesh = figure->NumMeshes() - 1;
    const float positions[] = {-0.5f, -0.5f, quad.z, 0.5f,  -0.5f, quad.z,
                               0.5f,  0.5f,  quad.z, -0.5f, 0.5f,  quad.z};
    const uint32_t none = kJointIndexNone;
    const uint32_t joints[16] = {0, none, none, none, 0, none, none, none,
                                 0, none, none, none, 0, none, none, none};
    const float weights[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(figure->SetMeshVertices(mesh, positions, 4, AttributePosition, 0, 1));
    EXPECT_TRUE(figure->SetMeshVertices(mesh, joints, 4, AttributeIndices, 0, 1));
    EXPECT_TRUE(figure->SetMeshVertices(mesh, weights, 4, AttributeWeights, 0, 1));
    const uint32_t front[6] = {0, 1, 2, 0, 2, 3};
    const uint32_t back[6] = {0, 2, 1, 0, 3, 2};
    EXPECT_TRUE(figure->SetMeshIndices(mesh, 0, quad.backFacing ? back : front, 2, 4, 1));
    figure->meshes[static_cast<std::size_t>(mesh)]->alpha = quad.alpha;
  }
  figure->UpdateAnimationInfo();
  figure->Pose();
  EXPECT_TRUE(figure->CheckState(PoseValid));
  return figure;
}

// A figure whose material turns every state the quads rely on away from its default.
std::unique_ptr<tarviEditableFigure> ContraryFigure() {
  auto figure = QuadFigure({{"red", 0.9f, true}});
  const struct {
    uint32_t id;
    uint32_t value[4];
  } states[] = {
      {kRenderStateDepthTestEnable, {0}},
      {kRenderStateDepthFunc, {GL_GREATER}},
      {kRenderStateDepthMask, {0}},
      {kRenderStateCullFaceEnable, {0}},
      {kRenderStateCullFace, {GL_FRONT}},
      {kRenderStateBlendEnable, {1}},
      {kRenderStateBlendFunc, {GL_ONE, GL_ONE}},
  };
  for (const auto& s : states) EXPECT_TRUE(figure->SetMaterialState(0, s.id, s.value));
  return figure;
}

class FigureDefaultsGl : public testing::RenderContextGlTest {
 protected:
  void SetUp() override {
    RenderContextGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    target_ = std::make_unique<gl::OffscreenTarget>(kSize, kSize, true);
    ASSERT_TRUE(target_->Complete());
    // x and y as they are, z halved: the quads' z of -1 ... 1 stays inside the clip volume.
    const float view_projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const auto& [name, values] : {std::pair{"ViewProj", &view_projection}, std::pair{"World", &identity},
                                       std::pair{"WorldInverse", &identity}}) {
      context_->SetParameterValue(tarviRenderContext::FindParameter(name)->id, *values);
    }
  }
  void TearDown() override {
    target_.reset();
    RenderContextGlTest::TearDown();
  }

  // The figure's opaque and then its blended meshes, on a cleared target; the pixels.
  std::vector<uint8_t> Draw(tarviEditableFigure& figure) {
    target_->Clear();
    for (const uint32_t pass : {kMaterialPassOpaque, kMaterialPassTransparent}) {
      context_->SetCurrentPassFilter(pass);
      figure.Render();
    }
    context_->SetCurrentPassFilter(0);
    return target_->Pixels();
  }
  static std::vector<int> Centre(const std::vector<uint8_t>& image) {
    const std::size_t at = (std::size_t{kSize / 2} * kSize + kSize / 2) * 4;
    return {image[at], image[at + 1], image[at + 2], image[at + 3]};
  }

  std::unique_ptr<gl::OffscreenTarget> target_;
};

TEST_F(FigureDefaultsGl, AMadeContextHoldsEveryStateDefault) {
  for (int id = static_cast<int>(kRenderStateFirst); id <= static_cast<int>(kRenderStateLast); ++id) {
    const RenderStateInfo* record = tarviRenderContext::GetRenderStateInfo(id);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(record->current[c], record->defaults[c]) << record->name << c;
  }
  EXPECT_TRUE(tarviRenderContext::ChangedRenderStates().empty());
  GLint src = 0, dst = 0, cull = 0, depth = 0;
  glGetIntegerv(GL_BLEND_SRC_RGB, &src);
  glGetIntegerv(GL_BLEND_DST_RGB, &dst);
  glGetIntegerv(GL_CULL_FACE_MODE, &cull);
  glGetIntegerv(GL_DEPTH_FUNC, &depth);
  EXPECT_EQ(src, GL_SRC_ALPHA);
  EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(cull, GL_BACK);
  EXPECT_EQ(depth, GL_LEQUAL);
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A sampler record without a texture binds the context's white texel on its unit.
TEST_F(FigureDefaultsGl, ASamplerWithoutATextureBindsTheWhiteTexel) {
  const GLuint white = context_->WhiteTexture();
  ASSERT_NE(white, 0u);
  SamplerState sampler{nullptr, 0, 0x12, 3};
  context_->SetSampler(sampler);
  glActiveTexture(GL_TEXTURE3);
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), white);
  uint8_t texel[4] = {};
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  EXPECT_EQ(std::vector<uint8_t>(texel, texel + 4), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A material whose colour sampler holds only a texture-source index draws in its own colour, whatever the
// units held before: the same pixels as the material without a texture.
TEST_F(FigureDefaultsGl, AMaterialWithoutItsTextureDrawsItsOwnColour) {
  const auto colourFigure = [](const tarviShaderDescriptor& descriptor) {
    auto figure = QuadFigure({});
    EXPECT_TRUE(figure->SetMaterial("tinted", descriptor));
    const float colour[4] = {1.0f, 0.8f, 0.6f, 1.0f};
    figure->SetMaterialParam(figure->NumMaterials() - 1, NameHash("DiffuseColor"), colour, 4);
    EXPECT_TRUE(figure->AddMesh("quad", "tinted"));
    const int mesh = figure->NumMeshes() - 1;
    const float positions[] = {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0.5f, 0.5f, 0, -0.5f, 0.5f, 0};
    const float texcoords[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    EXPECT_TRUE(figure->SetMeshVertices(mesh, positions, 4, AttributePosition, 0, 1));
    EXPECT_TRUE(figure->SetMeshVertices(mesh, texcoords, 4, AttributeTexcoord0, 0, 1));
    EXPECT_TRUE(figure->SetMeshIndices(mesh, 0, indices, 2, 4, 1));
    figure->UpdateAnimationInfo();
    figure->Pose();
    return figure;
  };
  tarviShaderDescriptor textured;
  textured.setField(shader_field::kColorTexture, 1);
  textured.UpdateDerivedFields();
  const std::vector<int> plain = Centre(Draw(*colourFigure(tarviShaderDescriptor())));
  ASSERT_GT(plain[0], 100);
  // Another texture (black) left bound on every unit the shader may use, behind the context's back.
  GLuint black = 0;
  const uint8_t texel[4] = {0, 0, 0, 0xFF};
  glGenTextures(1, &black);
  for (uint32_t unit = 0; unit < 4; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, black);
    tarviRenderContext::ForgetUnitBinding(unit);
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  const std::vector<int> got = Centre(Draw(*colourFigure(textured)));
  for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], plain[ch], 2) << "channel " << ch;
  glDeleteTextures(1, &black);
}

struct QuadCase {
  const char* name;
  std::vector<Quad> quads;
  bool blendedRed;
  // The centre pixel: 'r' red's, 'g' green's, 'h' halfway between them; 0 nothing covered anywhere.
  char centre;
};

class FigureDefaultsCase : public FigureDefaultsGl, public ::testing::WithParamInterface<QuadCase> {};

// The first picture is taken on the fixture's fresh context; after a figure that turned the states away
// from their defaults the same figure gives the same bytes, twice.
TEST_P(FigureDefaultsCase, QuadsDrawWithTheDefaultsWhateverWasDrawnBefore) {
  const QuadCase& c = GetParam();
  auto figure = QuadFigure(c.quads, c.blendedRed);
  const std::vector<uint8_t> fresh = Draw(*figure);
  const std::vector<int> red = Centre(Draw(*QuadFigure({{"red", 0.0f, false}})));
  const std::vector<int> green = Centre(Draw(*QuadFigure({{"green", 0.0f, false}})));
  ASSERT_GT(red[0], 100);
  ASSERT_GT(green[1], 100);
  if (c.centre == 0) {
    EXPECT_EQ(fresh, std::vector<uint8_t>(fresh.size(), 0));
  } else {
    const std::vector<int> got = Centre(fresh);
    for (int ch = 0; ch < 3; ++ch) {
      const int want = c.centre == 'r' ? red[ch] : c.centre == 'g' ? green[ch] : (red[ch] + green[ch]) / 2;
      EXPECT_NEAR(got[ch], want, 2) << "channel " << ch;
    }
  }
  Draw(*ContraryFigure());
  EXPECT_EQ(Draw(*figure), fresh);
  EXPECT_EQ(Draw(*figure), fresh);  // the same figure twice
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FigureDefaultsCase,
    ::testing::Values(
        QuadCase{"NearerRedDrawnFirst", {{"red", -0.5f, false}, {"green", 0.5f, false}}, false, 'r'},
        QuadCase{"NearerRedDrawnLast", {{"green", 0.5f, false}, {"red", -0.5f, false}}, false, 'r'},
        QuadCase{"BackFacing", {{"red", 0.0f, true}, {"green", 0.2f, true}}, false, 0},
        QuadCase{
            "HalfTransparentRedOverGreen", {{"green", 0.5f, false}, {"red", -0.5f, false, 0.5f}}, true, 'h'}),
    [](const ::testing::TestParamInfo<QuadCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace tarvi
