// The editable figure drawn on Mesa into a framebuffer object: the skinned arm at two poses, palettes,
// 32-bit indices, passes, render states between meshes, GPU records and shader references.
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
#include "tests/support/figure_test_resources.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

constexpr int kSize = 100;
// World to pixels: px = 40 x + 10, py = 40 y + 30 (ViewProj below, row vectors).
constexpr float kPixelsPerUnit = 40.0f;
// With kOriginX and kOriginY, world (0, 0) lands at pixel (10, 30). The arm at 30 degrees ends
// near (1.73, 1), which is pixel (79, 70), so both poses fit.
constexpr float kOriginX = 10.0f;
constexpr float kOriginY = 30.0f;

// The scene is reached relative to the fixtures directory that the build defines.
const std::string kArm = std::string(TRV_FIXTURES_DIR) + "/../../examples/assets/scenes/arm.dae";

class EditableFigureDraw : public testing::GlContextTest {
 protected:
  // The order matters: the GL context comes first, then the resource manager, then the render
  // context that draws into it, then a complete offscreen target. Only after that can the matrices
  // be set and the target cleared.
  void SetUp() override {
    GlContextTest::SetUp();
    // When the context test is skipped or failed, context_ stays null, and TearDown relies on that
    // to do nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    tarviResourceManager::Create();
    context_ = tarviRenderContext::CreateInstance(nullptr);
    ASSERT_NE(context_, nullptr);
    target_ = std::make_unique<gl::OffscreenTarget>(kSize, kSize, true);
    ASSERT_TRUE(target_->Complete());
    // Here s = 0.8. World x = 1 gives clip 0.8 - 0.8 = 0, which is pixel (0 + 1) / 2 * 100 = 50 =
    // 40 * 1 + 10, as the mapping above says.
    const float s = 2.0f * kPixelsPerUnit / kSize;
    const float view_projection[16] = {
        s, 0, 0, 0, 0, s, 0, 0, 0, 0, 0.1f, 0, 2.0f * kOriginX / kSize - 1.0f, 2.0f * kOriginY / kSize - 1.0f,
        0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    setMatrix("ViewProj", view_projection);
    setMatrix("World", identity);
    setMatrix("WorldInverse", identity);
    clear();
  }
  // The GL target is destroyed before the render context, and the manager made by Create in SetUp
  // is deleted last.
  void TearDown() override {
    // A null context_ means SetUp stopped early and made nothing to undo.
    if (context_ == nullptr) return;
    target_.reset();
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }

  void setMatrix(const char* name, const float (&values)[16]) {
    // The name must be a known parameter, because the lookup result is dereferenced without a
    // check.
    context_->SetParameterValue(tarviRenderContext::FindParameter(name)->id, values);
  }
  void clear() { target_->Clear(); }
  // The filter goes back to 0 after each draw, so the next render or test starts from the same
  // filter value.
  void render(tarviEditableFigure& figure, uint32_t pass) {
    context_->SetCurrentPassFilter(pass);
    figure.Render();
    context_->SetCurrentPassFilter(0);
  }
  std::vector<uint8_t> pixels() const { return target_->Pixels(); }
  // Reads from the bound framebuffer with the origin at the bottom left, so y grows upward as
  // PixelY does.
  static std::vector<uint8_t> pixel(int x, int y) {
    std::vector<uint8_t> out(4);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }
  // Counts pixels with a nonzero alpha byte. The index starts at 3, the alpha of the first RGBA
  // pixel.
  static int covered(const std::vector<uint8_t>& image) {
    int n = 0;
    for (std::size_t i = 3; i < image.size(); i += 4) n += image[i] != 0;
    return n;
  }

  testing::RenderTableSnapshot tables_;
  tarviRenderContext* context_ = nullptr;
  std::unique_ptr<gl::OffscreenTarget> target_;
};

// ---- Figures built through the mutators ----

// A figure of joint_count root joints (joint j at translations[j], else at the origin) and one material of
// the generated default shader with DiffuseColor colour.
std::unique_ptr<tarviEditableFigure> NewFigure(
    int joint_count, const std::vector<Vec<3>>& translations = {},
    const tarviShaderDescriptor& descriptor = tarviShaderDescriptor(), const char* material = "m") {
  // Each joint is a root (parent -1) named "j0", "j1" and so on. Joints without an entry in
  // translations keep the default pose.
  auto figure = testing::NewFigure();
  figure->SetResourceName("drawn");
  for (int j = 0; j < joint_count; ++j) {
    Joint pose;
    if (static_cast<std::size_t>(j) < translations.size()) pose.translation = translations[j];
    EXPECT_TRUE(figure->AddJoint(-1, pose, false, ("j" + std::to_string(j)).c_str()));
  }
  EXPECT_TRUE(figure->SetMaterial(material, descriptor));
  const float colour[4] = {1.0f, 0.8f, 0.6f, 1.0f};
  // NumMaterials() - 1 is the material just set by SetMaterial. The four floats include alpha 1.
  figure->SetMaterialParam(figure->NumMaterials() - 1, NameHash("DiffuseColor"), colour, 4);
  return figure;
}

// A vertex is two-dimensional (AddMesh adds z = 0), with four joint slots and four matching
// weights.
struct Vertex {
  float x, y;
  uint32_t joints[4];
  float weights[4];
};

// Adds mesh name of material with its triangles; skinned adds Indices and Weights. Returns its index.
int AddMesh(tarviEditableFigure& figure, const char* name, const char* material,
            const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices, bool skinned = true) {
  EXPECT_TRUE(figure.AddMesh(name, material));
  // The new mesh is the last one, so its index is the count minus one.
  const int mesh = figure.NumMeshes() - 1;
  std::vector<float> positions;
  std::vector<uint32_t> joints;
  std::vector<float> weights;
  for (const Vertex& v : vertices) {
    positions.insert(positions.end(), {v.x, v.y, 0.0f});
    joints.insert(joints.end(), v.joints, v.joints + 4);
    weights.insert(weights.end(), v.weights, v.weights + 4);
  }
  const auto count = static_cast<uint32_t>(vertices.size());
  EXPECT_TRUE(figure.SetMeshVertices(mesh, positions.data(), count, AttributePosition, 0, 1));
  if (skinned) {
    EXPECT_TRUE(figure.SetMeshVertices(mesh, joints.data(), count, AttributeIndices, 0, 1));
    EXPECT_TRUE(figure.SetMeshVertices(mesh, weights.data(), count, AttributeWeights, 0, 1));
  }
  // The count passed is triangles, not indices: 12 indices give 4, and any leftover indices past a
  // multiple of three are dropped.
  EXPECT_TRUE(
      figure.SetMeshIndices(mesh, 0, indices.data(), static_cast<uint32_t>(indices.size() / 3), 4, 1));
  return mesh;
}

// A quad x0-x1, y0-y1 bound wholly to joint.
int AddQuad(tarviEditableFigure& figure, const char* name, const char* material, float x0, float y0, float x1,
            float y1, uint32_t joint = 0) {
  // Unused joint slots name no joint, and their weights are 0.
  const uint32_t none = kJointIndexNone;
  const std::vector<Vertex> vertices = {{x0, y0, {joint, none, none, none}, {1, 0, 0, 0}},
                                        {x1, y0, {joint, none, none, none}, {1, 0, 0, 0}},
                                        {x1, y1, {joint, none, none, none}, {1, 0, 0, 0}},
                                        {x0, y1, {joint, none, none, none}, {1, 0, 0, 0}}};
  // The corners run counter-clockwise, and the quad is split into triangles 0-1-2 and 0-2-3.
  return AddMesh(figure, name, material, vertices, {0, 1, 2, 0, 2, 3});
}

// Animation info is updated before posing. The ASSERT only returns from this helper, so a caller
// carries on after a failure here.
void Pose(tarviEditableFigure& figure) {
  figure.UpdateAnimationInfo();
  figure.Pose();
  ASSERT_TRUE(figure.CheckState(PoseValid));
}

// Truncates to a pixel whose centre lies just past the point. For example, PixelX(0.25) = 20,
// whose centre is at x = 0.2625.
int PixelX(float x) {
  return static_cast<int>(kPixelsPerUnit * x + kOriginX);
}
int PixelY(float y) {
  return static_cast<int>(kPixelsPerUnit * y + kOriginY);
}

// ---- The arm ----

// Pixels whose centres lie inside the rectangle 0 <= x <= 2, |y| <= 0.2 turned by degrees about the origin
// must be covered, the others not; centres within one pixel of an edge may go either way.
void ExpectArmSilhouette(const std::vector<uint8_t>& image, double degrees) {
  // Cosine and sine of the turn in radians, used to rotate each pixel centre back into the arm's
  // own frame.
  const double c = std::cos(degrees * M_PI / 180.0), s = std::sin(degrees * M_PI / 180.0);
  // One pixel in world units is 0.025. Centres closer than this to an edge are not checked.
  const double band = 1.0 / kPixelsPerUnit;
  int wrong = 0, inside = 0;
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      // Pixel centre to world point. For example, px = 0 gives x = (0.5 - 10) / 40 = -0.2375.
      const double x = (px + 0.5 - kOriginX) / kPixelsPerUnit, y = (py + 0.5 - kOriginY) / kPixelsPerUnit;
      const double along = x * c + y * s, across = -x * s + y * c;
      // The smallest distance to the four edges: the shoulder end, the far end at 2, and the two
      // long sides at 0.2 across.
      const double depth = std::min({along, 2.0 - along, 0.2 - std::abs(across)});  // > 0 inside
      if (std::abs(depth) <= band) continue;
      const bool want = depth > 0;
      inside += want;
      const bool got = image[(py * kSize + px) * 4 + 3] != 0;
      // Only the first five wrong pixels are reported, so a badly drawn arm does not flood the
      // output; all of them are still counted.
      if (got != want && ++wrong <= 5) ADD_FAILURE() << "pixel " << px << "," << py << " covered " << got;
    }
  }
  EXPECT_EQ(wrong, 0);
  // Of the 1280 pixels in the rectangle, those in the edge band are left out of this count.
  EXPECT_GT(inside, 800);  // the rectangle is 80 x 16 pixels
}

TEST_F(EditableFigureDraw, ArmFollowsItsBaseAnimation) {
  // The export configuration is reset so that settings from earlier tests do not affect the load.
  tarviFigureExportConfigManager::Instance().Reset();
  auto figure = testing::NewFigure();
  {
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    // Loader messages go to the log capture and to stdout. The captured stdout is fetched and
    // discarded so that the capture is always ended.
    const bool loaded = tarviColladaLoader().LoadCollada(kArm.c_str(), figure.get());
    ::testing::internal::GetCapturedStdout();
    // The assertion comes after the scope closes, so the capture has already ended when a failure
    // message is printed.
    ASSERT_TRUE(loaded) << kArm;
  }
  figure->UpdateAnimationInfo();
  // at() throws if the scene has no base animation.
  tarviAnimator* base = figure->animatorMap.at(BaseAnimationNameHash());
  figure->BindAnimator(AnimatorSlotBase, base, true);
  for (const double seconds : {0.0, 1.0}) {
    SCOPED_TRACE(seconds);
    base->time = static_cast<float>(seconds);
    // Only the animator time changed, so PoseValid is reset before Pose to have the pose worked
    // out at the new time.
    figure->ResetState(PoseValid);
    figure->Pose();
    clear();
    // Both passes are drawn, so the silhouette includes meshes from either pass.
    render(*figure, kMaterialPassOpaque);
    render(*figure, kMaterialPassTransparent);
    // The expected turn is 0 degrees at 0 seconds and 30 degrees at 1 second.
    ExpectArmSilhouette(pixels(), 30.0 * seconds);
  }
}

// ---- Palettes and indices ----

TEST_F(EditableFigureDraw, PaletteOfTwoJointsOfTen) {
  // Joint 5 stays at the origin, joint 9 moves the right quad one unit up.
  std::vector<Vec<3>> translations(10, Vec<3>(0, 0, 0));
  translations[9] = Vec<3>(0, 1, 0);
  // Ten joints are made so that the palette must pick two of them out of a larger set.
  auto figure = NewFigure(10, translations);
  const uint32_t none = kJointIndexNone;
  // The left quad on joint 5, the right one on joint 9 (a zero weight on joint 5 and a slot naming none).
  const std::vector<Vertex> vertices = {
      {0.0f, 0.0f, {5, none, none, none}, {1, 0, 0, 0}}, {0.5f, 0.0f, {5, none, none, none}, {1, 0, 0, 0}},
      {0.5f, 0.5f, {5, none, none, none}, {1, 0, 0, 0}}, {0.0f, 0.5f, {5, none, none, none}, {1, 0, 0, 0}},
      {1.0f, 0.0f, {9, 5, none, none}, {1, 0, 0, 0}},    {1.5f, 0.0f, {9, 5, none, none}, {1, 0, 0, 0}},
      {1.5f, 0.5f, {9, 5, none, none}, {1, 0, 0, 0}},    {1.0f, 0.5f, {9, 5, none, none}, {1, 0, 0, 0}}};
  // Two quads from 12 indices, giving 4 triangles.
  const int mesh = AddMesh(*figure, "two", "m", vertices, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7});
  Pose(*figure);
  render(*figure, kMaterialPassOpaque);
  const EditableMesh& record = *figure->meshes[static_cast<std::size_t>(mesh)];
  // The palette lists only the joints the mesh uses, in ascending order: 5, then 9.
  ASSERT_EQ(record.numPaletteJoints, 2u);
  EXPECT_EQ(record.palette[0], 5u);
  EXPECT_EQ(record.palette[1], 9u);
  // Pixel (20, 40) lies inside the left quad, x 0 to 0.5 and y 0 to 0.5.
  EXPECT_NE(pixel(PixelX(0.25f), PixelY(0.25f))[3], 0);  // joint 5: in place
  // Pixel (60, 80) lies at world y near 1.26, inside the right quad after joint 9 lifts it to y 1
  // to 1.5.
  EXPECT_NE(pixel(PixelX(1.25f), PixelY(1.25f))[3], 0);  // joint 9: one unit up
  // Pixel (60, 40) is where the right quad would be without joint 9, and it must stay empty.
  EXPECT_EQ(pixel(PixelX(1.25f), PixelY(0.25f))[3], 0);
}

TEST_F(EditableFigureDraw, LastTriangleOf70000Vertices) {
  auto figure = NewFigure(1);
  const uint32_t none = kJointIndexNone;
  // The filler vertices map to pixel (-190, -170), off the target.
  std::vector<Vertex> vertices(70000, Vertex{-5.0f, -5.0f, {0, none, none, none}, {1, 0, 0, 0}});
  // The last three vertices form a triangle with x from 1 to 1.5 and y from 0 to 0.5.
  vertices[69997] = {1.0f, 0.0f, {0, none, none, none}, {1, 0, 0, 0}};
  vertices[69998] = {1.5f, 0.0f, {0, none, none, none}, {1, 0, 0, 0}};
  vertices[69999] = {1.0f, 0.5f, {0, none, none, none}, {1, 0, 0, 0}};
  std::vector<uint32_t> indices = {0, 1, 2, 3, 4, 5};  // degenerate, off the target
  indices.insert(indices.end(), {69997, 69998, 69999});
  const int mesh = AddMesh(*figure, "big", "m", vertices, indices);
  // Index 69999 does not fit in 16 bits, so the mesh keeps indices 4 bytes wide.
  EXPECT_EQ(figure->meshes[static_cast<std::size_t>(mesh)]->indexSize, 4u);
  Pose(*figure);
  render(*figure, kMaterialPassOpaque);
  // Pixel (54, 34) lies inside the far triangle.
  EXPECT_NE(pixel(PixelX(1.1f), PixelY(0.1f))[3], 0);
  // The triangle's area is 0.125 square units, about 200 pixels at 1600 pixels per square unit.
  EXPECT_GT(covered(pixels()), 100);
}

TEST_F(EditableFigureDraw, UnposedFigureDrawsNothing) {
  auto figure = NewFigure(1);
  AddQuad(*figure, "quad", "m", 0, 0, 1, 1);
  Pose(*figure);
  // Marking the transform dirty after Pose leaves the figure unposed. Render then draws nothing
  // and makes no GPU records.
  figure->MarkTransformDirty();
  render(*figure, kMaterialPassOpaque);
  EXPECT_EQ(covered(pixels()), 0);
  EXPECT_TRUE(figure->gpuRecords.empty());
}

// ---- Passes ----

struct PassCase {
  const char* name;
  float alpha;
  uint32_t blendEnable;
  // Whether the quad shows when drawn with the opaque pass filter.
  bool opaquePass;       // drawn in pass 2
  // Whether the quad shows when drawn with the transparent pass filter.
  bool transparentPass;  // drawn in pass 4
};

TEST_F(EditableFigureDraw, PassOfEachMesh) {
  // Alpha 0.005 hides the mesh in both passes even with blending on. Alpha 0.5, or blending at
  // alpha 1, moves it to the transparent pass.
  const std::vector<PassCase> cases = {
      {"opaque", 1.0f, 0, true, false},
      {"hidden", 0.005f, 0, false, false},
      {"hidden and blended", 0.005f, 1, false, false},
      {"half transparent", 0.5f, 0, false, true},
      {"blend_enable at alpha 1", 1.0f, 1, false, true},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto figure = NewFigure(1);
    // Only the first of the state's four values is used, to switch blending.
    const uint32_t blend[4] = {c.blendEnable, 0, 0, 0};
    ASSERT_TRUE(figure->SetMaterialState(0, kRenderStateBlendEnable, blend));
    AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
    // Alpha is set on the mesh record after the mesh exists, and before Pose and render.
    figure->meshes[0]->alpha = c.alpha;
    Pose(*figure);
    for (const uint32_t pass : {kMaterialPassOpaque, kMaterialPassTransparent}) {
      clear();
      render(*figure, pass);
      const bool want = pass == kMaterialPassOpaque ? c.opaquePass : c.transparentPass;
      // Pixel (30, 40) is the middle of the quad.
      EXPECT_EQ(pixel(PixelX(0.5f), PixelY(0.25f))[3] != 0, want) << "pass " << pass;
    }
  }
}

TEST_F(EditableFigureDraw, HalfAlphaBlendsToHalfAndKeepsDiffuseColor) {
  auto figure = NewFigure(1);
  const uint32_t blend[4] = {1, 0, 0, 0};
  // Standard "over" blending: the source is weighted by its alpha and the destination by one minus
  // it.
  const uint32_t over[4] = {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, 0, 0};
  ASSERT_TRUE(figure->SetMaterialState(0, kRenderStateBlendEnable, blend));
  ASSERT_TRUE(figure->SetMaterialState(0, kRenderStateBlendFunc, over));
  AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
  Pose(*figure);
  // The DiffuseColor entry is looked up once. Its stored value is checked after each draw.
  const FigureMaterial& material = *figure->materials[0];
  const FigureMaterialParam* diffuse = nullptr;
  for (int i = 0; i < material.numParams; ++i) {
    if (material.Entries()[i].nameHash == NameHash("DiffuseColor")) diffuse = &material.Entries()[i];
  }
  ASSERT_NE(diffuse, nullptr);
  std::vector<int> red;
  for (const float alpha : {1.0f, 0.5f}) {
    figure->meshes[0]->alpha = alpha;
    clear();
    render(*figure, kMaterialPassTransparent);
    red.push_back(pixel(PixelX(0.5f), PixelY(0.25f))[0]);
    // Drawing at mesh alpha 0.5 must not write that alpha into the material's stored DiffuseColor.
    EXPECT_EQ(diffuse->value.floats[3], 1.0f);
  }
  // Full red at alpha 1 reads about 255.
  EXPECT_GT(red[0], 100);
  // Onto the cleared black target with source alpha 0.5, red halves: 255 gives about 127, within
  // 2.
  EXPECT_NEAR(red[1], red[0] / 2, 2);
}

TEST_F(EditableFigureDraw, ShadowPassUsesTheShadowShader) {
  struct ShadowCase {
    const char* name;
    bool makeShadow;
    float alpha;
    bool drawn;
  };
  const std::vector<ShadowCase> cases = {
      // The shadow shader, once made, stays registered: the case that makes it comes last.
      {"transparent, make-shadow", true, 0.5f, false},
      {"opaque, no make-shadow", false, 1.0f, false},
      {"opaque, make-shadow", true, 1.0f, true},
  };
  for (const ShadowCase& c : cases) {
    SCOPED_TRACE(c.name);
    tarviShaderDescriptor descriptor;
    // The descriptor carries the make-shadow flag only in the cases that ask for it.
    descriptor.SetShadow(c.makeShadow, false, false);
    auto figure = NewFigure(1, {}, descriptor);
    AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
    figure->meshes[0]->alpha = c.alpha;
    Pose(*figure);
    // Pass 1, the pass these cases treat as the shadow pass.
    render(*figure, 1);
    EXPECT_EQ(figure->meshes[0]->uploaded != 0, c.drawn);
    // Builds the descriptor the shadow shader is expected to have, skinned with the source's depth
    // flag, and looks it up by its hex string name.
    tarviShaderDescriptor shadow;
    shadow.SetSkinning(1, 1);
    shadow.SetMakeShadowShader(true, descriptor.IsDepthShadow());
    tarviResource* made =
        tarviResourceManager::Instance()->FindResource(shadow.ToHexString().c_str(), ResourceTypeShader, 1);
    // Because the shader stays registered, this check depends on the case that makes it coming
    // last.
    EXPECT_EQ(made != nullptr, c.drawn);
    if (made != nullptr) {
      EXPECT_TRUE(made->IsInitializeSuccess());
    }
  }
}

// ---- Render states ----

TEST_F(EditableFigureDraw, MeshStatesReturnToDefaultAfterTheNextMesh) {
  auto figure = NewFigure(1);
  // A second material, "plain", with no states. Material 0, "m", gets the polygon offset.
  ASSERT_TRUE(figure->SetMaterial("plain", tarviShaderDescriptor()));
  const uint32_t on[4] = {1, 0, 0, 0};
  ASSERT_TRUE(figure->SetMaterialState(0, kRenderStatePolygonOffsetFillEnable, on));
  AddQuad(*figure, "offset", "m", 0, 0, 0.5f, 0.5f);
  Pose(*figure);
  render(*figure, kMaterialPassOpaque);
  // After drawing only the offset mesh, the state is still on when Render returns.
  EXPECT_TRUE(glIsEnabled(GL_POLYGON_OFFSET_FILL));  // the state reached OpenGL
  // The plain mesh is added after the offset mesh, so it is drawn after it.
  AddQuad(*figure, "plain", "plain", 1, 0, 1.5f, 0.5f);
  Pose(*figure);
  render(*figure, kMaterialPassOpaque);
  // Drawing the next mesh, which sets no offset, turned the state back to its default.
  EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
}

// ---- GPU records ----

TEST_F(EditableFigureDraw, GpuRecordsMadeDeletedAndMadeAgain) {
  auto figure = NewFigure(1);
  const int mesh = AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
  Pose(*figure);
  // Records are made by the first Render, not by Pose or by the mutators.
  ASSERT_TRUE(figure->gpuRecords.empty());
  render(*figure, kMaterialPassOpaque);
  ASSERT_EQ(figure->gpuRecords.size(), 1u);
  // A copy, so the old object names stay available after the record is changed.
  const MeshGpuRecord first = figure->gpuRecords[0];
  ASSERT_TRUE(glIsBuffer(first.vertexBuffer) && glIsBuffer(first.indexBuffer)
              && glIsVertexArray(first.vertexArray));

  // Changed indices: the next Render deletes the objects (a pass that draws nothing makes none).
  const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
  ASSERT_TRUE(figure->SetMeshIndices(mesh, 0, indices, 2, 4, 1));
  // Changing the indices alone leaves the GL objects in place until the next Render.
  EXPECT_TRUE(glIsBuffer(first.vertexBuffer));
  // The transparent pass draws nothing for this opaque mesh, but it still deletes the stale
  // objects.
  render(*figure, kMaterialPassTransparent);
  EXPECT_FALSE(glIsBuffer(first.vertexBuffer) || glIsBuffer(first.indexBuffer)
               || glIsVertexArray(first.vertexArray));
  // The record stays, with its object names zeroed.
  EXPECT_EQ(figure->gpuRecords[0].vertexBuffer, 0u);

  render(*figure, kMaterialPassOpaque);
  const MeshGpuRecord second = figure->gpuRecords[0];
  // Remaking the objects reuses the one record instead of adding another.
  ASSERT_EQ(figure->gpuRecords.size(), 1u);
  EXPECT_TRUE(glIsBuffer(second.vertexBuffer) && glIsVertexArray(second.vertexArray));
  EXPECT_NE(pixel(PixelX(0.5f), PixelY(0.25f))[3], 0);

  // Release deletes the GL objects, and the next opaque Render makes them again.
  EXPECT_TRUE(figure->Release());
  EXPECT_FALSE(glIsBuffer(second.vertexBuffer) || glIsVertexArray(second.vertexArray));
  clear();
  render(*figure, kMaterialPassOpaque);
  EXPECT_TRUE(glIsBuffer(figure->gpuRecords[0].vertexBuffer));
  EXPECT_NE(pixel(PixelX(0.5f), PixelY(0.25f))[3], 0);
}

// ---- Materials and shaders ----

TEST_F(EditableFigureDraw, MeshWithoutMaterialIsSkippedOnce) {
  auto figure = NewFigure(1);
  AddQuad(*figure, "lost", "m", 0, 0, 1, 0.5f);
  AddQuad(*figure, "kept", "m", 1, 0, 1.5f, 0.5f);
  // The mesh now names a material the figure does not have.
  figure->meshes[0]->materialHash = NameHash("nothing");
  Pose(*figure);
  // Capture starts after Pose, so only messages from Render are collected.
  testing::LogCapture log;
  render(*figure, kMaterialPassOpaque);
  // A second render checks that the missing material is reported only once.
  render(*figure, kMaterialPassOpaque);
  EXPECT_EQ(figure->meshes[0]->uploaded, 0);
  EXPECT_EQ(pixel(PixelX(0.5f), PixelY(0.25f))[3], 0);
  EXPECT_NE(pixel(PixelX(1.25f), PixelY(0.25f))[3], 0);
  const std::string& text = log.text();
  const std::size_t first = text.find("mesh lost");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("mesh lost", first + 1), std::string::npos) << text;
}

// The generator reports success but returns source that cannot compile, so the failure shows up
// when the shader is initialised, not when it is generated.
bool UncompilableProgram(const tarviShaderDescriptor&, const char*, std::string* out_source) {
  *out_source = "#version 330\nthis does not compile\n";
  return true;
}

// A mesh whose shader cannot be initialised is skipped with a line of its own in the log.
TEST_F(EditableFigureDraw, MeshWhoseShaderCannotBeUsedIsSkippedWithALogLine) {
  auto figure = NewFigure(1);
  AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
  Pose(*figure);
  testing::LogCapture log;
  // The generator is installed only around this render and reset to nullptr before any check, so
  // later tests get the default one.
  tarviShader::SetProgramGenerator(&UncompilableProgram);
  render(*figure, kMaterialPassOpaque);
  tarviShader::SetProgramGenerator(nullptr);
  EXPECT_EQ(pixel(PixelX(0.5f), PixelY(0.25f))[3], 0);
  // The expected log text is matched exactly, including its spelling.
  EXPECT_NE(log.text().find("DrawMesh of drawn skiped !!\n"), std::string::npos) << log.text();
}

TEST_F(EditableFigureDraw, DrawingThenClearKeepsShaderReferences) {
  auto figure = NewFigure(1);
  AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
  Pose(*figure);
  tarviShaderDescriptor skinned;
  skinned.SetSkinning(1, 1);
  // The test's own references are included in the counts taken before drawing.
  tarviShader* own = tarviResourceCreator::Instance()->CreateShader(tarviShaderDescriptor());
  tarviShader* drawn = tarviResourceCreator::Instance()->CreateShader(skinned);
  const int own_before = own->ReferenceCount(), drawn_before = drawn->ReferenceCount();
  render(*figure, kMaterialPassOpaque);
  // A second draw must not take another reference.
  render(*figure, kMaterialPassOpaque);
  EXPECT_TRUE(figure->meshes[0]->uploaded);
  // Clear gives back whatever references drawing took, leaving both counts as they were before.
  figure->Clear();
  EXPECT_EQ(own->ReferenceCount(), own_before);
  EXPECT_EQ(drawn->ReferenceCount(), drawn_before);
}

// A drawn material replaced by SetMaterial gives back the reference its draw took on its shader; the new
// material takes one of its own with its first draw.
TEST_F(EditableFigureDraw, ReplacedDrawnMaterialDropsItsShaderReference) {
  auto figure = NewFigure(1);
  AddQuad(*figure, "quad", "m", 0, 0, 1, 0.5f);
  Pose(*figure);
  tarviShaderDescriptor lit;
  lit.setField(shader_field::kNumDirLamp, 1);
  // Derived fields are brought up to date after the field is set and before the descriptor is
  // used.
  lit.UpdateDerivedFields();
  tarviShader* own = tarviResourceCreator::Instance()->CreateShader(tarviShaderDescriptor());
  tarviShader* replacing = tarviResourceCreator::Instance()->CreateShader(lit);
  const int own_before = own->ReferenceCount(), replacing_before = replacing->ReferenceCount();
  render(*figure, kMaterialPassOpaque);
  // The first draw took one reference on the material's shader.
  EXPECT_EQ(own->ReferenceCount(), own_before + 1);
  ASSERT_TRUE(figure->SetMaterial("m", lit));
  // Replacing the material gives that reference back at once.
  EXPECT_EQ(own->ReferenceCount(), own_before);
  // The new material takes no reference until it is drawn.
  EXPECT_EQ(replacing->ReferenceCount(), replacing_before);
  render(*figure, kMaterialPassOpaque);
  // Drawn twice, the new material still holds just one reference.
  render(*figure, kMaterialPassOpaque);
  EXPECT_EQ(replacing->ReferenceCount(), replacing_before + 1);
  EXPECT_EQ(own->ReferenceCount(), own_before);
  figure->Clear();
  // Clear gives back the reference taken by the replacing material's draw.
  EXPECT_EQ(replacing->ReferenceCount(), replacing_before);
}

}  // namespace
}  // namespace tarvi
