// COLLADA lights and cameras: the records of hand-written scenes byte for byte (slot limits per kind, nodes
// and instances in order, non-finite values), and the lights and cameras of real files through the model
// road.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/support/requirements.h"
#include "tests/trvtools/collada_load_test_support.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

using testing::ExportOptions;
using testing::FindById;

std::string Fixture(const char* name) {
  return std::string(TRV_FIXTURES_DIR) + "/collada_lights/" + name;
}

struct Color {
  float r, g, b;
};

// The record expected for a light on the node named node; every byte not named is zero.
FigureLight Light(const char* node, uint16_t type, uint8_t index, Color color, float intensity, Color shadow,
                  float range) {
  FigureLight record;
  std::memset(&record, 0, sizeof record);
  record.nodeNameHash = NameHash(node);
  record.type = type;
  record.marker = 2;
  record.indexInType = index;
  record.color[0] = color.r, record.color[1] = color.g, record.color[2] = color.b;
  record.intensity = intensity;
  record.shadowColor[0] = shadow.r, record.shadowColor[1] = shadow.g, record.shadowColor[2] = shadow.b;
  record.range = range;
  return record;
}

FigureLight Point(const char* node, uint8_t index, Color color, float range, float intensity = 1.0f) {
  return Light(node, 0, index, color, intensity, {0, 0, 0}, range);
}

FigureCamera Camera(const char* node, float view, float near_clip, float far_clip, float aspect_view,
                    uint32_t orthographic) {
  FigureCamera record;
  std::memset(&record, 0, sizeof record);
  record.nodeNameHash = NameHash(node);
  record.fieldOfView = view;
  record.minusOne0 = -1.0f;
  record.nearClip = near_clip;
  record.farClip = far_clip;
  record.aspectFieldOfView = aspect_view;
  record.orthographic = orthographic;
  record.minusOne1 = -1.0f;
  return record;
}

std::string Describe(const FigureLight& l) {
  return "hash " + std::to_string(l.nodeNameHash) + " type " + std::to_string(l.type) + " marker "
         + std::to_string(l.marker) + " index " + std::to_string(l.indexInType) + " colour "
         + std::to_string(l.color[0]) + " " + std::to_string(l.color[1]) + " " + std::to_string(l.color[2])
         + " intensity " + std::to_string(l.intensity) + " shadow " + std::to_string(l.shadowColor[0]) + " "
         + std::to_string(l.shadowColor[1]) + " " + std::to_string(l.shadowColor[2]) + " range "
         + std::to_string(l.range);
}

std::string Describe(const FigureCamera& c) {
  return "hash " + std::to_string(c.nodeNameHash) + " view " + std::to_string(c.fieldOfView) + " "
         + std::to_string(c.minusOne0) + " near " + std::to_string(c.nearClip) + " far "
         + std::to_string(c.farClip) + " aspect view " + std::to_string(c.aspectFieldOfView) + " ortho "
         + std::to_string(c.orthographic) + " " + std::to_string(c.minusOne1);
}

// Every record equals its expected one in every byte (pose slot and trailing zero bytes included).
template <typename Record>
void ExpectRecords(const std::vector<Record>& actual, const std::vector<Record>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(Record)), 0)
        << "record " << i << "\n  actual:   " << Describe(actual[i])
        << "\n  expected: " << Describe(expected[i]);
}

// A fixture's document loaded through the model road's first stage (kept and renamed nodes, light ranges).
struct Loaded {
  explicit Loaded(const char* name) {
    testing::LogCapture quiet;  // the "_cpy" renames
    ok = context.LoadDocument(Fixture(name).c_str(), &error);
    context.CollectPolygonsInstances();
  }
  void Run(tarviEditableFigure& figure) const {
    tarviColladaLoader::LoadLightAndCamera(context.nodes, context.sceneLights, &figure);
  }
  FCDLight* LightById(const char* id) const { return context.document->GetLightLibrary()->FindDaeId(id); }

  ColladaLoadContext context;
  bool ok = false;
  std::string error;
};

TEST(ColladaLightsCameras, PointLightsFillSevenSlotsInNodeOrder) {
  ExportOptions options;
  Loaded loaded("point_lights.dae");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  const auto owned = testing::NewFigure();
  tarviEditableFigure& figure = *owned;
  loaded.Run(figure);
  // The directional light's node stays a joint but gets no record; lamp0-3 carry lamp names, and the
  // records name the nodes by them. lamp7 and lamp8 find no slot.
  ASSERT_NE(FindById(*loaded.context.document, "sun"), nullptr);
  EXPECT_EQ(loaded.context.nodes.size(), 10u);
  ExpectRecords(figure.lights,
                {Point("PointLamp00", 0, {0.1f, 0.5f, 1}, 10000),
                 Point("PointLamp01", 1, {0.2f, 0.5f, 1}, 2.5f),  // "VOLUME", "scale" 2.5
                 Point("PointLamp02", 2, {0.3f, 0.5f, 1}, 10000, 3.0f),
                 Point("PointLamp03", 3, {0.4f, 0.5f, 1}, 1.0f),  // "VOLUME", no transform
                 Point("lamp4", 4, {0.5f, 0.5f, 1}, 10000), Point("lamp5", 5, {0.6f, 0.5f, 1}, 10000),
                 Point("lamp6", 6, {0.7f, 0.5f, 1}, 10000)});
  EXPECT_TRUE(figure.cameras.empty());
}

TEST(ColladaLightsCameras, SpotAmbientDirectionalAndRepeatedInstances) {
  ExportOptions options;
  Loaded loaded("light_kinds.dae");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The spot-only node without joint flag or kept descendants is no joint and gets no record, so the
  // first spot on a joint takes the one spot slot, with the shadow colour set on its light.
  ASSERT_EQ(FindById(*loaded.context.document, "loose")->GetName(), "loose");
  for (const FCDSceneNode* node : loaded.context.nodes) EXPECT_NE(node->GetDaeId(), "loose");
  loaded.LightById("s1")->SetShadowColor(FMVector3(0.25f, 0.5f, 0.75f));
  loaded.LightById("s2")->SetShadowColor(FMVector3(1, 1, 1));
  // Point and ambient records carry no shadow colour, whatever their lights hold.
  loaded.LightById("a0")->SetShadowColor(FMVector3(1, 1, 1));
  loaded.LightById("pt")->SetShadowColor(FMVector3(1, 1, 1));
  const auto owned = testing::NewFigure();
  tarviEditableFigure& figure = *owned;
  loaded.Run(figure);
  ExpectRecords(figure.lights, {Light("DirLamp01", 1, 0, {0, 1, 0}, 1, {0.25f, 0.5f, 0.75f}, 0),
                                Light("AmbientLamp", 2, 0, {0.1f, 0.1f, 0.1f}, 1, {0, 0, 0}, 0),
                                Light("AmbientLamp_cpy", 2, 1, {0.2f, 0.2f, 0.2f}, 1, {0, 0, 0}, 0),
                                Light("AmbientLamp_cpy_cpy", 2, 2, {0.3f, 0.3f, 0.3f}, 1, {0, 0, 0}, 0),
                                // one light instanced twice by one node: two records
                                Point("twice", 0, {0.25f, 0.5f, 0.75f}, 10000),
                                Point("twice", 1, {0.25f, 0.5f, 0.75f}, 10000)});
}

TEST(ColladaLightsCameras, ASecondLoadCountsItsOwnSlots) {
  ExportOptions options;
  Loaded points("point_lights.dae");
  Loaded kinds("light_kinds.dae");
  ASSERT_TRUE(points.ok && kinds.ok);
  const auto owned = testing::NewFigure();
  tarviEditableFigure& figure = *owned;
  points.Run(figure);
  kinds.Run(figure);
  points.Run(figure);
  ASSERT_EQ(figure.lights.size(), 7u + 6u + 7u);
  std::vector<int> indices;
  for (const FigureLight& light : figure.lights) indices.push_back(light.indexInType);
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0, 0, 1, 2, 0, 1, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::memcmp(&figure.lights[0], &figure.lights[13], sizeof(FigureLight) * 7), 0);
}

TEST(ColladaLightsCameras, CamerasPerspectiveOrthographicAndOutOfRangeProducts) {
  ExportOptions options;
  Loaded loaded("cameras.dae");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  const auto owned = testing::NewFigure();
  tarviEditableFigure& figure = *owned;
  loaded.Run(figure);
  EXPECT_TRUE(figure.lights.empty());
  ExpectRecords(figure.cameras, {Camera("eye", 45, 0.1f, 1000, 67.5f, 0), Camera("top", 3, 1, 50, 6, 1),
                                 // 2 x 3e38 leaves float range: the aspect view counts as absent
                                 Camera("wide", 3e38f, 0.5f, 10, 0, 0)});
  // A second load appends its own records; cameras have no limit.
  loaded.Run(figure);
  ASSERT_EQ(figure.cameras.size(), 6u);
  EXPECT_EQ(std::memcmp(&figure.cameras[0], &figure.cameras[3], sizeof(FigureCamera) * 3), 0);
}

// No NaN or infinity reaches a record: such a value takes the document model's value for a light or camera
// that does not state it (colour 1, intensity 1, shadow colour 0, range 1, near 1, far 1000).
TEST(ColladaLightsCameras, NonFiniteValuesCountAsAbsent) {
  ExportOptions options;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  {
    // From the document: a colour beyond float range, a range from a "scale" beyond it.
    Loaded loaded("non_finite.dae");
    ASSERT_TRUE(loaded.ok) << loaded.error;
    ASSERT_TRUE(std::isinf(loaded.LightById("hot")->GetColor().x));
    ASSERT_TRUE(std::isinf(loaded.LightById("VOLUME_huge")->GetRange()));
    const auto owned = testing::NewFigure();
    tarviEditableFigure& figure = *owned;
    loaded.Run(figure);
    ExpectRecords(figure.lights, {Point("hot", 0, {1, 0.5f, 1}, 10000), Point("huge", 1, {1, 1, 1}, 1)});
  }
  {
    // Set on the document model: every light value of each kind, and a camera's clip distances.
    Loaded loaded("light_kinds.dae");
    ASSERT_TRUE(loaded.ok);
    FCDLight* spot = loaded.LightById("s1");
    spot->SetColor(FMVector3(kNaN, 0.5f, -kInf));
    spot->SetIntensity(kInf);
    spot->SetShadowColor(FMVector3(kNaN, 0.25f, kInf));
    loaded.LightById("a0")->SetIntensity(kNaN);
    loaded.LightById("pt")->SetRange(kNaN);
    const auto owned = testing::NewFigure();
    tarviEditableFigure& figure = *owned;
    loaded.Run(figure);
    ASSERT_EQ(figure.lights.size(), 6u);
    ExpectRecords(std::vector<FigureLight>{figure.lights[0], figure.lights[1], figure.lights[4]},
                  {Light("DirLamp01", 1, 0, {1, 0.5f, 1}, 1, {0, 0.25f, 0}, 0),
                   Light("AmbientLamp", 2, 0, {0.1f, 0.1f, 0.1f}, 1, {0, 0, 0}, 0),
                   Point("twice", 0, {0.25f, 0.5f, 0.75f}, 1)});

    Loaded cameras("cameras.dae");
    ASSERT_TRUE(cameras.ok);
    FCDCamera* eye = cameras.context.document->GetCameraLibrary()->FindDaeId("c_persp");
    eye->SetNearZ(kNaN);
    eye->SetFarZ(kInf);
    cameras.Run(figure);
    ASSERT_EQ(figure.cameras.size(), 3u);
    ExpectRecords(std::vector<FigureCamera>{figure.cameras[0]}, {Camera("eye", 45, 1, 1000, 67.5f, 0)});
  }
}

// ---- The model road over real files ----

const char kColladaModels[] = "/usr/share/assimp/models/Collada/";

// The road as the module runs it: resource manager and render context made as its start-up makes them,
// BASE_SCALE 1.
class ColladaLightsCamerasRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    ASSERT_NE(tarviRenderContext::CreateInstance(nullptr), nullptr);
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }

  std::unique_ptr<tarviEditableFigure> Load(const std::string& path) {
    auto figure = testing::NewFigure();
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    std::string error;
    const bool ok = tarviColladaLoader().LoadCollada(path.c_str(), figure.get(), &error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << error;
    return figure;
  }

  testing::RenderTableSnapshot tables_;
  ExportOptions options_;
};

TEST_F(ColladaLightsCamerasRoad, FixtureThroughLoadCollada) {
  const auto figure = Load(Fixture("light_kinds.dae"));
  ASSERT_EQ(figure->lights.size(), 6u);
  EXPECT_EQ(figure->lights[0].nodeNameHash, NameHash("DirLamp01"));
  // Every record names a joint of the figure.
  ASSERT_TRUE(figure->skeleton);
  const std::vector<uint32_t>& joints = figure->skeleton->jointNameHashes;
  for (const FigureLight& light : figure->lights)
    EXPECT_NE(std::find(joints.begin(), joints.end(), light.nodeNameHash), joints.end()) << Describe(light);
}

TEST_F(ColladaLightsCamerasRoad, RealFiles) {
  if (!std::filesystem::exists(std::string(kColladaModels) + "duck.dae"))
    TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  {
    SCOPED_TRACE("duck.dae");
    const auto figure = Load(std::string(kColladaModels) + "duck.dae");
    EXPECT_TRUE(figure->lights.empty());  // its one light is a directional light
    ASSERT_EQ(figure->cameras.size(), 1u);
    EXPECT_NEAR(figure->cameras[0].fieldOfView, 54.4321f, 1e-4f);
    EXPECT_NEAR(figure->cameras[0].aspectFieldOfView, 81.6482f, 1e-3f);
    EXPECT_EQ(figure->cameras[0].orthographic, 0u);
  }
  {
    SCOPED_TRACE("COLLADA.dae");
    const auto figure = Load(std::string(kColladaModels) + "COLLADA.dae");
    ASSERT_EQ(figure->lights.size(), 2u);
    for (uint8_t i = 0; i < 2; ++i) {
      EXPECT_EQ(figure->lights[i].type, 0u);
      EXPECT_EQ(figure->lights[i].indexInType, i);
      EXPECT_EQ(figure->lights[i].range, 10000.0f);
    }
    EXPECT_EQ(figure->cameras.size(), 2u);
  }
  {
    SCOPED_TRACE("cameras.dae");
    const auto figure = Load(std::string(kColladaModels) + "cameras.dae");
    EXPECT_TRUE(figure->lights.empty());
    const struct {
      float view, aspect_view, far_clip;
      uint32_t orthographic;
    } expected[] = {{49.13434f, 87.349945f, 100, 0}, {3, 5.333334f, 100, 1}, {29.86284f, 53.0895f, 50, 0}};
    ASSERT_EQ(figure->cameras.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(figure->cameras[i].fieldOfView, expected[i].view, 1e-4f);
      EXPECT_NEAR(figure->cameras[i].aspectFieldOfView, expected[i].aspect_view, 1e-4f);
      EXPECT_EQ(figure->cameras[i].farClip, expected[i].far_clip);
      EXPECT_EQ(figure->cameras[i].orthographic, expected[i].orthographic);
    }
  }
  {
    SCOPED_TRACE("lights.dae");
    const auto figure = Load(std::string(kColladaModels) + "lights.dae");
    std::vector<int> types;
    for (const FigureLight& light : figure->lights) types.push_back(light.type);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<int>{0, 0, 2}));
    EXPECT_TRUE(figure->cameras.empty());
  }
}

}  // namespace
}  // namespace tarvi
