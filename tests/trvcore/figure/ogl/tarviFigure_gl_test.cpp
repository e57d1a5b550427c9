// The run-time figure drawing on Mesa into a framebuffer object: the arm's silhouette at two poses (as
// triangles and as strips), large meshes' index widths, the pass table, render states between meshes, GL
// objects made, released and made again, and a clone's own buffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/gl/gl_api.h"
#include "platform/gl/offscreen_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_context_gl_test.h"
#include "tests/trvcore/figure/tarviFigure_test_support.h"
#include "trvcore/figure/tarviFigure.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {
namespace {

using testing::FigureFile;
using testing::Get;
using testing::Put;
using testing::WriteImage;
using testing::WrittenImage;

// The view: world x in [-0.5, 2.5] and y in [-1.5, 1.5] fill the target (row vectors: clip = world x VP).
constexpr float kHalfView = 1.5f;
constexpr float kViewCentreX = 1.0f;

// A size x size RGBA8 colour target cleared to transparent black, bound while it lives.
class Target {
 public:
  static constexpr int kSize = 96;
  Target() : target_(kSize, kSize, false) {}

  void clear() { target_.Clear(); }
  // RGBA of every pixel, bottom row first.
  std::vector<uint8_t> pixels() const { return target_.Pixels(); }
  static bool covered(const std::vector<uint8_t>& pixels, int x, int y) {
    const uint8_t* p = &pixels[(std::size_t(y) * kSize + x) * 4];
    return (p[0] | p[1] | p[2] | p[3]) != 0;
  }
  static int count(const std::vector<uint8_t>& pixels) {
    int n = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) n += covered(pixels, x, y) ? 1 : 0;
    return n;
  }
  // The world point at the centre of pixel (x, y).
  static void world(int x, int y, float* wx, float* wy) {
    *wx = ((static_cast<float>(x) + 0.5f) / kSize * 2.0f - 1.0f) * kHalfView + kViewCentreX;
    *wy = ((static_cast<float>(y) + 0.5f) / kSize * 2.0f - 1.0f) * kHalfView;
  }
  static constexpr float kPixel = 2.0f * kHalfView / kSize;

 private:
  gl::OffscreenTarget target_;
};

class RuntimeFigureGl : public testing::RenderContextGlTest {
 protected:
  void SetUp() override {
    testing::RenderContextGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const float s = 1.0f / kHalfView;
    const float view_projection[16] = {s, 0, 0, 0, 0, s, 0, 0, 0, 0, 0.1f, 0, -kViewCentreX * s, 0, 0, 1};
    ASSERT_TRUE(
        context_->SetParameterValue(tarviRenderContext::FindParameter("ViewProj")->id, view_projection));
    target_ = std::make_unique<Target>();
  }
  void TearDown() override {
    target_.reset();
    testing::RenderContextGlTest::TearDown();
  }

  // Poses figure at time of its base animation and draws it in each pass.
  static void Draw(tarviFigure& figure, float time, std::initializer_list<uint32_t> passes) {
    if (tarviAnimator* animator = figure.GetBindedAnimator(AnimatorSlotBase)) animator->time = time;
    figure.MarkTransformDirty();
    figure.Pose();
    for (uint32_t pass : passes) {
      tarviRenderContext::Instance()->SetCurrentPassFilter(pass);
      figure.Render();
    }
    glFinish();
  }

  // Samples that pass 'pass' of figure writes.
  static GLuint SamplesDrawn(tarviFigure& figure, uint32_t pass) {
    GLuint query = 0;
    glGenQueries(1, &query);
    glBeginQuery(GL_SAMPLES_PASSED, query);
    tarviRenderContext::Instance()->SetCurrentPassFilter(pass);
    figure.Render();
    glEndQuery(GL_SAMPLES_PASSED);
    GLuint samples = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &samples);
    glDeleteQueries(1, &query);
    return samples;
  }

  std::unique_ptr<Target> target_;
};

std::unique_ptr<tarviFigure> BuiltFigure(const FigureFile& file, uint8_t flags = 0) {
  auto figure = testing::BuildFigure(file, flags);
  EXPECT_TRUE(figure->WaitBuild());
  return figure;
}

// The arm is the strip x in [0, 2], y in [-0.2, 0.2], turned by the shoulder (at the origin) from 0 degrees
// at t = 0 to 30 degrees at t = 1. Pixels farther than one pixel inside it are covered, those farther than
// one pixel outside are not.
TEST_F(RuntimeFigureGl, TheArmCoversItsStripTurnedAboutTheShoulder) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  for (const bool strips : {false, true}) {
    testing::FigureImageOptions options;
    options.strips = strips;
    const WrittenImage written = WriteImage(arm.get(), options);
    FigureFile file(written.bytes);
    auto figure = BuiltFigure(file);
    for (const auto& [time, degrees] : {std::pair{0.0f, 0.0f}, std::pair{1.0f, 30.0f}}) {
      SCOPED_TRACE(::testing::Message() << (strips ? "strips" : "triangles") << ", t = " << time);
      target_->clear();
      Draw(*figure, time, {kMaterialPassOpaque, kMaterialPassTransparent});
      const std::vector<uint8_t> pixels = target_->pixels();
      const float c = std::cos(degrees * 3.14159265f / 180.0f);
      const float s = std::sin(degrees * 3.14159265f / 180.0f);
      int wrong = 0;
      int inside = 0;
      for (int y = 0; y < Target::kSize; ++y) {
        for (int x = 0; x < Target::kSize; ++x) {
          float wx, wy;
          Target::world(x, y, &wx, &wy);
          const float u = c * wx + s * wy;                                  // along the arm
          const float v = -s * wx + c * wy;                                 // across it
          const float depth = std::min({u, 2.0f - u, v + 0.2f, 0.2f - v});  // > 0 inside
          if (std::fabs(depth) <= Target::kPixel) continue;                 // the edge band
          const bool in = depth > 0;
          inside += in ? 1 : 0;
          if (in != Target::covered(pixels, x, y)) ++wrong;
        }
      }
      EXPECT_GT(inside, 100);
      EXPECT_EQ(wrong, 0) << "covered " << Target::count(pixels);
    }
  }
}

// A mesh of n vertices whose only visible triangle uses the last three: 16-bit indices up to 65535
// vertices, 32-bit beyond.
TEST_F(RuntimeFigureGl, TheLastTriangleOfALargeMeshShows) {
  for (const uint32_t n : {65535u, 65536u, 70000u}) {
    SCOPED_TRACE(n);
    auto arm = testing::LoadArm(testing::ArmDocument());
    ASSERT_NE(arm, nullptr);
    ASSERT_TRUE(arm->AddMesh("large", "armPaint"));
    const int mesh = arm->NumMeshes() - 1;
    std::vector<float> positions(std::size_t{n} * 3, -50.0f);
    const float corner[3][3] = {{0.8f, -0.3f, 0}, {1.2f, -0.3f, 0}, {1.0f, 0.3f, 0}};
    std::memcpy(&positions[std::size_t{n - 3} * 3], corner, sizeof(corner));
    std::vector<uint32_t> joints(std::size_t{n} * 4, 0);
    std::vector<float> weights(std::size_t{n} * 4, 0.0f);
    for (uint32_t v = 0; v < n; ++v) weights[std::size_t{v} * 4] = 1.0f;
    ASSERT_TRUE(arm->SetMeshVertices(mesh, positions.data(), n, AttributePosition, 0, 1));
    ASSERT_TRUE(arm->SetMeshVertices(mesh, joints.data(), n, AttributeIndices, 0, 1));
    ASSERT_TRUE(arm->SetMeshVertices(mesh, weights.data(), n, AttributeWeights, 0, 1));
    const uint32_t triangles[] = {0, 0, 0, n - 3, n - 2, n - 1};
    ASSERT_TRUE(arm->SetMeshIndices(mesh, 0, triangles, 2, 4, 1));
    const WrittenImage written = WriteImage(arm.get());
    FigureFile file(written.bytes);
    auto figure = BuiltFigure(file);
    ASSERT_EQ(figure->GetHeader()->numMeshes, 3u);
    for (uint32_t m = 0; m + 1 < figure->GetHeader()->numMeshes; ++m) figure->meshRenderInfo[m].alpha = 0.0f;
    target_->clear();
    Draw(*figure, 0.0f, {kMaterialPassOpaque});
    const std::vector<uint8_t> pixels = target_->pixels();
    EXPECT_TRUE(Target::covered(pixels, Target::kSize / 2, Target::kSize / 2));
    EXPECT_FALSE(Target::covered(pixels, 2, 2));
    EXPECT_GT(Target::count(pixels), 20);
  }
}

TEST_F(RuntimeFigureGl, AFigureNeverPosedDrawsNothing) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  FigureFile file(WriteImage(arm.get()).bytes);
  auto figure = BuiltFigure(file);
  for (uint32_t pass : {kMaterialPassOpaque, kMaterialPassTransparent}) {
    EXPECT_EQ(SamplesDrawn(*figure, pass), 0u);
  }
  EXPECT_EQ(figure->meshBuffers[0].vertexBuffer, 0u);
}

// Which passes draw the paint mesh, by its alpha and its material's shadow bit.
TEST_F(RuntimeFigureGl, PassesFollowAlphaPassByteAndShadowBit) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  const WrittenImage plain = WriteImage(arm.get());
  WrittenImage shadowed = plain;
  const uint64_t paint = plain.layout.materials[0];
  Put<uint32_t>(&shadowed.bytes, paint + 8, Get<uint32_t>(shadowed.bytes, paint + 8) | (1u << 6));
  shadowed.bytes[paint + 39] |= kMaterialFlagMakeShadow;
  ASSERT_EQ(plain.bytes[paint + 40] & kMaterialPassOpaque, kMaterialPassOpaque);
  FigureFile plain_file(plain.bytes, "plain");
  FigureFile shadow_file(shadowed.bytes, "shadow");
  const struct {
    bool shadow;
    float alpha;
    uint32_t pass;
    bool drawn;
  } cases[] = {
      {false, 1.0f, kMaterialPassOpaque, true},         {false, 1.0f, kMaterialPassTransparent, false},
      {false, 1.0f, kFigureShadowPass, false},          {false, 0.005f, kMaterialPassOpaque, false},
      {false, 0.005f, kMaterialPassTransparent, false}, {false, 0.5f, kMaterialPassOpaque, false},
      {false, 0.5f, kMaterialPassTransparent, true},    {true, 1.0f, kFigureShadowPass, true},
      {true, 0.5f, kFigureShadowPass, false},           {true, 1.0f, kMaterialPassOpaque, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "shadow " << c.shadow << ", alpha " << c.alpha << ", pass " << c.pass);
    auto figure = BuiltFigure(c.shadow ? shadow_file : plain_file);
    ASSERT_NE(figure->meshRenderInfo[1].shader, nullptr);
    figure->meshRenderInfo[1].alpha = 0.0f;  // the glass
    figure->meshRenderInfo[0].alpha = c.alpha;
    Draw(*figure, 0.0f, {});
    glUseProgram(0);
    const GLuint samples = SamplesDrawn(*figure, c.pass);
    EXPECT_EQ(samples > 0, c.drawn) << samples;
    if (!c.drawn) continue;
    const tarviShader* used = c.pass == kFigureShadowPass ? figure->meshRenderInfo[0].shadowShader
                                                          : figure->meshRenderInfo[0].shader;
    ASSERT_NE(used, nullptr);
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(static_cast<GLuint>(program), used->Program());
    EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, c.alpha < kFigureOpaqueAlpha);
  }
}

// Blending forced on halves what the opaque draw writes; the stored DiffuseColor keeps its alpha.
TEST_F(RuntimeFigureGl, AHalfTransparentMeshBlendsAtHalfItsDiffuseAlpha) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  FigureFile file(WriteImage(arm.get()).bytes);
  // With the paint's own blend_enable entry (0), and without any (its id moved outside the states).
  for (const bool own_entry : {true, false}) {
    SCOPED_TRACE(own_entry ? "blend_enable 0 in the material" : "no blend_enable in the material");
    auto figure = BuiltFigure(file);
    figure->meshRenderInfo[1].alpha = 0.0f;
    FigureMaterial* paint = figure->GetMaterial(0);
    if (!own_entry)
      for (uint32_t st = 0; st < paint->numStates; ++st) paint->States()[st].nameHash = 0x12345u;
    FigureMaterialParam* diffuse = nullptr;
    for (uint32_t p = 0; p < paint->numParams; ++p)
      if (paint->Entries()[p].nameHash == kDiffuseColorNameHash) diffuse = &paint->Entries()[p];
    ASSERT_NE(diffuse, nullptr);
    float stored[4];
    std::memcpy(stored, diffuse->value.floats, sizeof(stored));

    // No material of the arm sets blend_func: OpenGL's own (ONE, ZERO) would stay. Put the render context's
    // default in place.
    tarviRenderContext::ApplyRenderState(
        static_cast<int>(kRenderStateBlendFunc),
        tarviRenderContext::GetRenderStateInfo(kRenderStateBlendFunc)->defaults);
    target_->clear();
    Draw(*figure, 0.0f, {kMaterialPassOpaque});
    const std::vector<uint8_t> opaque = target_->pixels();
    figure->meshRenderInfo[0].alpha = 0.5f;
    target_->clear();
    Draw(*figure, 0.0f, {kMaterialPassTransparent});
    const std::vector<uint8_t> blended = target_->pixels();
    EXPECT_EQ(std::memcmp(diffuse->value.floats, stored, sizeof(stored)), 0);

    // Onto transparent black with (SRC_ALPHA, ONE_MINUS_SRC_ALPHA) the colour is scaled by the source alpha:
    // the stored alpha times 0.5.
    int compared = 0;
    int far = 0;
    for (std::size_t i = 0; i < opaque.size(); i += 4) {
      if (opaque[i + 3] == 0) continue;
      for (int ch = 0; ch < 3; ++ch) {
        const float expected = opaque[i + ch] * stored[3] * 0.5f;
        if (std::fabs(blended[i + ch] - expected) > 2.0f) ++far;
        ++compared;
      }
    }
    EXPECT_GT(compared, 100);
    EXPECT_EQ(far, 0);
  }
}

// The glass sets blend_enable; the paint drawn after it sets no blend state (its entry's id is changed to
// one outside the render states, which must never reach the render context): it draws with the default.
TEST_F(RuntimeFigureGl, AMeshsRenderStatesDoNotOutliveIt) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  WrittenImage written = WriteImage(arm.get());
  ASSERT_EQ(written.layout.meshData.size(), 2u);
  ASSERT_EQ(written.layout.materials.size(), 2u);
  // Mesh 0 wears the glass (drawn in pass 2 too), mesh 1 the paint.
  const uint32_t paint_hash = Get<uint32_t>(written.bytes, written.layout.meshData[0].record + 44);
  const uint32_t glass_hash = Get<uint32_t>(written.bytes, written.layout.meshData[1].record + 44);
  Put<uint32_t>(&written.bytes, written.layout.meshData[0].record + 44, glass_hash);
  Put<uint32_t>(&written.bytes, written.layout.meshData[1].record + 44, paint_hash);
  const uint64_t glass = written.layout.materials[1];
  const uint64_t paint = written.layout.materials[0];
  ASSERT_EQ(Get<uint32_t>(written.bytes, glass + 32), glass_hash);
  written.bytes[glass + 40] |= kMaterialPassOpaque;
  // Every state entry of the glass: blend on; of the paint: an id outside 220-238.
  const uint8_t glass_params = written.bytes[glass + 36];
  const uint8_t glass_states = written.bytes[glass + 37];
  bool glass_blends = false;
  for (uint32_t s = 0; s < glass_states; ++s) {
    const uint64_t entry = glass + 48 + 24 * (glass_params + s);
    if (Get<uint32_t>(written.bytes, entry + 16) == kRenderStateBlendEnable) {
      Put<uint32_t>(&written.bytes, entry, 1);
      glass_blends = true;
    }
  }
  ASSERT_TRUE(glass_blends);
  const uint8_t paint_params = written.bytes[paint + 36];
  for (uint32_t s = 0; s < written.bytes[paint + 37]; ++s)
    Put<uint32_t>(&written.bytes, paint + 48 + 24 * (paint_params + s) + 16, 0x12345u);
  FigureFile file(written.bytes);
  auto figure = BuiltFigure(file);

  testing::LogCapture log;
  Draw(*figure, 0.0f, {kMaterialPassOpaque});
  EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);
  // Both were drawn.
  EXPECT_NE(figure->meshBuffers[0].vertexArray, 0u);
  EXPECT_NE(figure->meshBuffers[1].vertexArray, 0u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The shader name whose programs BreakOne replaces by ones that do not compile.
std::string& BrokenShaderName() {
  static std::string name;
  return name;
}

bool BreakOne(const tarviShaderDescriptor& descriptor, const char* target, std::string* out_source) {
  if (descriptor.ToHexString() != BrokenShaderName())
    return GenerateShaderProgram(descriptor, target, out_source);
  *out_source = "#version 330\nthis does not compile\n";
  return true;
}

// The glass's shader cannot be initialised: the glass is skipped with the log line, the paint drawn before it
// still draws.
TEST_F(RuntimeFigureGl, AMeshWhoseShaderCannotBeUsedIsSkippedAndLogged) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  WrittenImage written = WriteImage(arm.get());
  written.bytes[written.layout.materials[1] + 40] |= kMaterialPassOpaque;  // the glass draws in pass 2 too
  FigureFile file(written.bytes);
  {
    auto first = BuiltFigure(file);
    BrokenShaderName() = first->meshRenderInfo[1].shader->ResourceName();
    ASSERT_NE(BrokenShaderName(), first->meshRenderInfo[0].shader->ResourceName());
  }
  tarviResourceManager::Instance()->CollectGarbage();
  ASSERT_EQ(tarviResourceManager::Instance()->FindResource(BrokenShaderName().c_str(), ResourceTypeShader, 1),
            nullptr);
  tarviShader::SetProgramGenerator(&BreakOne);
  auto figure = BuiltFigure(file);
  tarviShader::SetProgramGenerator(nullptr);

  testing::LogCapture log;
  figure->MarkTransformDirty();
  figure->Pose();
  EXPECT_GT(SamplesDrawn(*figure, kMaterialPassOpaque), 0u);
  EXPECT_FALSE(figure->meshRenderInfo[1].shader->IsInitializeSuccess());
  EXPECT_NE(log.text().find(std::string("DrawMesh of ") + file.Name() + " skiped !!\n"), std::string::npos)
      << log.text();
  EXPECT_NE(figure->meshBuffers[0].vertexArray, 0u);
  EXPECT_EQ(figure->meshBuffers[1].vertexArray, 0u);
}

TEST_F(RuntimeFigureGl, ReleaseDeletesTheBuffersAndTheNextDrawMakesThemAgain) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  FigureFile file(WriteImage(arm.get()).bytes);
  auto figure = BuiltFigure(file);
  Draw(*figure, 0.0f, {kMaterialPassOpaque});
  const FigureMeshBuffers first = figure->meshBuffers[0];
  ASSERT_NE(first.vertexBuffer, 0u);
  EXPECT_TRUE(glIsBuffer(first.vertexBuffer));
  EXPECT_TRUE(glIsBuffer(first.indexBuffer));
  EXPECT_TRUE(glIsVertexArray(first.vertexArray));

  EXPECT_TRUE(figure->Release());
  EXPECT_FALSE(figure->IsInitializeSuccess());
  EXPECT_FALSE(glIsBuffer(first.vertexBuffer));
  EXPECT_FALSE(glIsBuffer(first.indexBuffer));
  EXPECT_FALSE(glIsVertexArray(first.vertexArray));
  EXPECT_EQ(figure->meshBuffers[0].vertexBuffer, 0u);

  target_->clear();
  Draw(*figure, 0.0f, {kMaterialPassOpaque});
  EXPECT_TRUE(glIsBuffer(figure->meshBuffers[0].vertexBuffer));
  EXPECT_GT(Target::count(target_->pixels()), 100);
}

// A clone that copies the mesh area draws from buffers of its own; one that shares it, from the original's.
// The last member of the family deletes the shared buffers, whichever it is.
TEST_F(RuntimeFigureGl, ACloneWithItsOwnMeshAreaUploadsItsOwnBuffers) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  FigureFile file(WriteImage(arm.get()).bytes);
  for (const uint8_t flags : {uint8_t{0}, kFigureCloneCopiesMeshes}) {
    SCOPED_TRACE(int(flags));
    auto original = BuiltFigure(file, flags);
    Draw(*original, 0.0f, {kMaterialPassOpaque});
    const FigureMeshBuffers shared = original->meshBuffers[0];
    ASSERT_TRUE(glIsBuffer(shared.vertexBuffer));
    auto clone = std::make_unique<tarviFigure>(*original);
    ASSERT_TRUE(clone->WaitInitialize());
    target_->clear();
    Draw(*clone, 1.0f, {kMaterialPassOpaque});
    EXPECT_GT(Target::count(target_->pixels()), 100);
    const FigureMeshBuffers own = clone->meshBuffers[0];
    if (flags == 0) {
      EXPECT_EQ(own.vertexBuffer, shared.vertexBuffer);
    } else {
      EXPECT_NE(own.vertexBuffer, shared.vertexBuffer);
      EXPECT_TRUE(glIsBuffer(own.vertexBuffer));
    }
    original.reset();
    EXPECT_TRUE(glIsBuffer(shared.vertexBuffer));  // the clone still draws from the image
    EXPECT_TRUE(glIsBuffer(own.vertexBuffer));
    clone.reset();
    EXPECT_FALSE(glIsBuffer(shared.vertexBuffer));
    EXPECT_FALSE(glIsBuffer(own.vertexBuffer));
  }
}

// The loaded arm, the run-time figure of its image and an editable figure read back from that image cover
// the same pixels at both poses.
TEST_F(RuntimeFigureGl, TheArmItsImageAndTheImageReadBackDrawAlike) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  FigureFile file(WriteImage(arm.get()).bytes);
  auto runtime = BuiltFigure(file);
  auto reread = std::make_unique<tarviEditableFigure>();
  reread->SetResourceName(file.Name());
  {
    testing::LogCapture quiet;
    reread->Build();
  }
  ASSERT_EQ(reread->NumMeshes(), arm->NumMeshes());
  const auto drawEditable = [&](tarviEditableFigure& figure, float time) {
    figure.UpdateAnimationInfo();
    tarviAnimator* base = figure.animatorMap.at(BaseAnimationNameHash());
    figure.BindAnimator(AnimatorSlotBase, base, true);
    base->time = time;
    figure.ResetState(PoseValid);
    figure.Pose();
    for (uint32_t pass : {kMaterialPassOpaque, kMaterialPassTransparent}) {
      tarviRenderContext::Instance()->SetCurrentPassFilter(pass);
      figure.Render();
    }
    glFinish();
  };
  const auto mask = [](const std::vector<uint8_t>& pixels) {
    std::vector<bool> out;
    for (int y = 0; y < Target::kSize; ++y)
      for (int x = 0; x < Target::kSize; ++x) out.push_back(Target::covered(pixels, x, y));
    return out;
  };
  for (const float time : {0.0f, 1.0f}) {
    SCOPED_TRACE(time);
    target_->clear();
    Draw(*runtime, time, {kMaterialPassOpaque, kMaterialPassTransparent});
    const std::vector<bool> drawn = mask(target_->pixels());
    EXPECT_GT(std::count(drawn.begin(), drawn.end(), true), 100);
    for (tarviEditableFigure* figure : {arm.get(), reread.get()}) {
      target_->clear();
      drawEditable(*figure, time);
      EXPECT_EQ(mask(target_->pixels()), drawn) << (figure == arm.get() ? "loaded arm" : "image read back");
    }
  }
}

}  // namespace
}  // namespace tarvi
