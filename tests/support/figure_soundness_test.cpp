/*
 * Tests FindFigureFaults by loading a sound skinned quad fixture for each case, breaking one
 * invariant and expecting exactly one fault whose text holds the case's words. The undamaged case
 * expects no fault at all. The resource manager and render context are created once for the suite,
 * before any load. Each case loads a fresh figure, so damage never carries over from one case to
 * the next.
 */
#include "tests/support/figure_soundness.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi::testing {
namespace {

class FigureSoundness : public ::testing::Test {
 protected:
  // Created once for the suite, before any Load runs.
  static void SetUpTestSuite() {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
  }

  // A sound figure: a skinned quad over a two-joint chain.
  static std::unique_ptr<tarviEditableFigure> Load() {
    // Reset so that each load starts from the same export settings.
    tarviFigureExportConfigManager::Instance().Reset();
    auto figure = NewFigure();
    // The loader's log and stdout output are captured and dropped.
    LogCapture quiet;
    ::testing::internal::CaptureStdout();
    const std::string path = std::string(TRV_FIXTURES_DIR) + "/fbx/mesh_skin_weights.fbx";
    const bool ok = tarviSceneLoader().LoadModel(path.c_str(), figure.get());
    ::testing::internal::GetCapturedStdout();
    // Null when loading fails, which each case asserts against.
    return ok ? std::move(figure) : nullptr;
  }

  // Collects each fault text in the order FindFigureFaults reports it.
  static std::vector<std::string> Faults(const tarviEditableFigure& figure) {
    std::vector<std::string> faults;
    FindFigureFaults(figure, [&](const std::string& fault) { faults.push_back(fault); });
    return faults;
  }
};

// Pointer to one component of attribute id in vertex: a vertex spans stride 32-bit words, and the
// attribute offset counts words.
float* Word(EditableMesh* mesh, uint32_t vertex, int id, int component) {
  return reinterpret_cast<float*>(mesh->vertices + size_t{vertex} * mesh->stride)
         + Attribute(*mesh, id)->offset + component;
}

TEST_F(FigureSoundness, EachBrokenInvariantIsNamed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case names the text its single fault must contain; the first, empty case damages nothing
  // and expects no fault.
  const struct {
    const char* fault;
    std::function<void(tarviEditableFigure*)> damage;
  } cases[] = {
      {"", [](tarviEditableFigure*) {}},
      {"joint 0 before its parent", [](tarviEditableFigure* f) { f->skeleton->parents[0] = 0; }},
      {"joint 1 base pose NaN", [&](tarviEditableFigure* f) { f->skeleton->basePose[1].P()[4] = nan; }},
      {"joint 0 inverse bind NaN", [&](tarviEditableFigure* f) { f->inverseBindMatrices[0].P()[11] = nan; }},
      {"inverse binds for", [](tarviEditableFigure* f) { f->inverseBindMatrices.pop_back(); }},
      {"mesh names for", [](tarviEditableFigure* f) { f->meshNames.push_back("extra"); }},
      {"no material of the figure", [](tarviEditableFigure* f) { f->meshes[0]->materialHash ^= 1u; }},
      {"a triangle index past the vertices",
       [](tarviEditableFigure* f) {
         static_cast<uint32_t*>(f->meshes[0]->indices)[2] = f->meshes[0]->numVertices;
       }},
      {"vertex 1: NaN", [&](tarviEditableFigure* f) { *Word(f->meshes[0], 1, AttributePosition, 2) = nan; }},
      {"vertex 0: joint index", [](tarviEditableFigure* f) { f->meshes[0]->jointIndices[1] = 1000; }},
      {"vertex 2: weights sum to",
       [](tarviEditableFigure* f) { *Word(f->meshes[0], 2, AttributeWeights, 0) += 0.01f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto figure = Load();
    ASSERT_NE(figure, nullptr);
    ASSERT_FALSE(figure->meshes.empty());
    // The cases touch joints 0 and 1 and mesh 0.
    ASSERT_GE(figure->skeleton->numJoints, 2u);
    c.damage(figure.get());
    const std::vector<std::string> faults = Faults(*figure);
    if (*c.fault == '\0') {
      EXPECT_TRUE(faults.empty()) << faults.front();
      continue;
    }
    // Exactly one fault is expected, so a single broken invariant must not trip any other check.
    ASSERT_EQ(faults.size(), 1u) << faults.front() << " / " << faults.back();
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
  }
}

}  // namespace
}  // namespace tarvi::testing
