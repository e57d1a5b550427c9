// The render context instance without OpenGL: value pointers and start values, stamps, the shared samplers'
// "dummy" texture, the pose caches and the render-state lists.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "animation/pose_cache.h"
#include "platform/gl/egl_context.h"
#include "tests/support/render_table_snapshot.h"
#include "trvcore/render/ogl/gl_call_count.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// The test fixes that the context can be neither copy-constructed nor copy-assigned, so the
// instance made in SetUp is the only object the tests reach through Instance().
static_assert(
    !std::is_copy_constructible_v<tarviRenderContext> && !std::is_copy_assignable_v<tarviRenderContext>);

// Each test gets a fresh resource manager and context; tables_ is a member, so it is built before
// SetUp makes the instance and destroyed after TearDown has destroyed it.
class RenderContextInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager must exist first: the shared samplers take their reference to the registered
    // "dummy" texture through it.
    tarviResourceManager::Create();
    // A null handle makes the instance without an OpenGL context, which is why every test here
    // runs with gl::IsReady() false.
    context_ = tarviRenderContext::CreateInstance(nullptr);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    // The context goes before the manager, because destroying it releases its sampler references
    // to the registry's "dummy" texture.
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }

  // The lookup result is dereferenced without a check, so only names the table holds may be
  // passed.
  static int Stamp(const char* name) { return tarviRenderContext::FindParameter(name)->stamp; }
  // The lists are copied into vectors so that gtest can compare them with expected vectors and
  // print them on failure.
  static std::vector<uint8_t> Changed() {
    const auto list = tarviRenderContext::ChangedRenderStates();
    return {list.begin(), list.end()};
  }
  static std::vector<uint8_t> SetThisDraw() {
    const auto list = tarviRenderContext::RenderStatesSetThisDraw();
    return {list.begin(), list.end()};
  }

  testing::RenderTableSnapshot tables_;  // made before and restored after the instance
  tarviRenderContext* context_ = nullptr;
};

// A second CreateInstance returns the existing instance rather than a new one; the start values
// checked here are a field of view of 45 and a frame counter of 1.
TEST_F(RenderContextInstance, IsMadeOnceAndWithoutAnOpenGLContext) {
  EXPECT_EQ(tarviRenderContext::Instance(), context_);
  EXPECT_EQ(tarviRenderContext::CreateInstance(nullptr), context_);
  EXPECT_FALSE(gl::IsReady());
  EXPECT_EQ(tarviRenderContext::GetDefaultFramebuffer(), 0u);
  // With no OpenGL available, CreateGLContext returns false even for a non-null handle.
  EXPECT_FALSE(context_->CreateGLContext(reinterpret_cast<gl::DeviceHandle>(std::intptr_t{-1})));
  EXPECT_EQ(context_->GetFov(), 45.0f);
  EXPECT_EQ(context_->GetFrameCounter(), 1);
  EXPECT_EQ(context_->GetCurrentPassFilter(), 0u);
  EXPECT_EQ(context_->GetCurrentRenderTarget(), nullptr);
  EXPECT_EQ(context_->GetCurrentShader(), nullptr);
  EXPECT_STREQ(tarviRenderContext::GetGLErrorName(0x502), "INVALID_OPERATION");
}

// Every context-supplied parameter points at the field its accessor returns, holding its start value; all
// other rows point nowhere.
TEST_F(RenderContextInstance, ContextSuppliedParametersPointAtTheFieldsWithTheirStartValues) {
  tarviRenderContext& c = *context_;
  // The world, world-inverse and light view-projection matrices start as identity; the three view
  // matrices start all zero.
  const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const std::vector<float> zero16(16, 0.0f);
  // The directional lamps start along (0.5, 1, 0.5) normalized: its length is sqrt(1.5) ≈ 1.2247,
  // so k ≈ 0.8165 and the direction is about (0.408, 0.816, 0.408).
  const float k = 1.0f / std::sqrt(1.5f);  // normalize(0.5, 1, 0.5)
  // One expected row: the parameter name, the address its value pointer must equal (nullptr when
  // only the value is checked) and the floats expected there; the sampler rows carry no floats.
  struct Row {
    std::string name;
    const void* field;
    std::vector<float> start;
  };
  std::vector<Row> rows = {
      {"World", c.GetWorldMatrix().P(), identity},
      {"WorldInverse", c.GetWorldInverseMatrix().P(), identity},
      {"View", c.GetViewMatrix().P(), zero16},
      {"ViewProj", c.GetViewProjectionMatrix().P(), zero16},
      {"ViewInverse", c.GetViewInverseMatrix().P(), zero16},
      {"LightViewProj", c.GetLightViewProjectionMatrix().P(), identity},
      {"CameraPosition", c.GetCameraPosition().P(), {0, 0, 0}},
      {"AmbientColor", c.GetAmbientLightColor().P(), {0.5f, 0.5f, 0.5f}},
      {"SkyDir", c.GetHemisphereLightDirection().P(), {0, -1, 0}},
      {"GroundColor", c.GetHemisphereLightGroundColor().P(), {0.3f, 0.3f, 0.3f}},
      {"FogParams", c.GetFogParams().P(), {1.5f, -0.005f, 1.0f}},
      {"FogColor", c.GetFogColor().P(), {1, 1, 1}},
      {"MipBias", nullptr, {-1.5f}},
      {"Time", nullptr, {0.0f}},
      {"ShadowBias", nullptr, {0.005f}},
      {"ShadowSampler", &c.GetShadowSampler(), {}},
      {"BackBufferSampler", &c.GetBackBufferSampler(), {}},
      {"CoverSampler", &c.GetCoverSampler(), {}},
      {"CoverScale", c.GetCoverScale().P(), {1, 1}},
      {"CoverOffset", c.GetCoverOffset().P(), {0, 0}},
      {"ShadowColor", c.GetShadowColor().P(), {0, 0, 0, 0.2f}},
      {"UnifiedColor", c.GetUnifiedColor().P(), {0, 0, 0, 1}},
  };
  // 32 bytes hold the longest generated name, such as "SpotLamp07Color", with its NUL.
  char name[32];
  // The lamp counts come from the class constants, spelled numDirLithts and so on as the header
  // has them.
  for (int i = 0; i < tarviRenderContext::numDirLithts; ++i) {
    std::snprintf(name, sizeof(name), "DirLamp%02dDir", i + 1);
    rows.push_back({name, c.GetDirectionalLightDir(i).P(), {0.5f * k, k, 0.5f * k}});
    std::snprintf(name, sizeof(name), "DirLamp%02dColor", i + 1);
    rows.push_back({name, c.GetDirectionalLightColor(i).P(), {0.5f, 0.5f, 0.5f, 0.0f}});
  }
  for (int i = 0; i < tarviRenderContext::numPointLithts; ++i) {
    std::snprintf(name, sizeof(name), "PointLamp%02dPos", i + 1);
    rows.push_back({name, c.GetPointLightPosition(i).P(), {0, 1, 0, 1000}});
    std::snprintf(name, sizeof(name), "PointLamp%02dColor", i + 1);
    rows.push_back({name, c.GetPointLightColor(i).P(), {0.3f, 0.3f, 0.3f, 1.0f}});
  }
  for (int i = 0; i < tarviRenderContext::numSpotLithts; ++i) {
    std::snprintf(name, sizeof(name), "SpotLamp%02dPos", i + 1);
    rows.push_back({name, c.GetSpotLightPosition(i).P(), {0, 1, 0, 1000}});
    std::snprintf(name, sizeof(name), "SpotLamp%02dColor", i + 1);
    rows.push_back({name, c.GetSpotLightColor(i).P(), {0.3f, 0.3f, 0.3f, 1.0f}});
    std::snprintf(name, sizeof(name), "SpotLamp%02dDir", i + 1);
    rows.push_back({name, c.GetSpotLightDirection(i).P(), {0, -1, 0, 0.6666666f}});
  }
  // The total is the 22 fixed rows plus two rows per directional lamp, two per point lamp and
  // three per spot lamp.
  EXPECT_EQ(rows.size(), 63u);

  std::set<std::string> listed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RenderParameter* p = tarviRenderContext::FindParameter(row.name.c_str());
    ASSERT_NE(p, nullptr);
    listed.insert(row.name);
    // Once the instance exists, every listed row has a value pointer, including the three checked
    // only by value.
    ASSERT_NE(p->value, nullptr);
    if (row.field != nullptr) {
      EXPECT_EQ(p->value, row.field);
    }
    // Values are read as floats; the sampler rows have empty start lists, so nothing is read
    // through their pointers.
    const auto* floats = static_cast<const float*>(p->value);
    for (std::size_t i = 0; i < row.start.size(); ++i) EXPECT_NEAR(floats[i], row.start[i], 1e-6f) << i;
  }
  // The reverse check: a row has a value pointer exactly when its name was listed and that name
  // resolves to this very id, so an unlisted row holding a pointer fails here.
  for (int id = 0; id < tarviRenderContext::NumParameters(); ++id) {
    const RenderParameter* p = tarviRenderContext::GetParameterInfo(id);
    EXPECT_EQ(p->value != nullptr,
              listed.count(p->name) != 0 && id == tarviRenderContext::FindParameter(p->name)->id)
        << p->name;
  }
}

TEST_F(RenderContextInstance, SharedSamplersHoldTheDummyTextureOnceEach) {
  tarviResource* dummy = tarviResourceManager::Instance()->FindResource("dummy", ResourceTypeTexture, 1);
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->ReferenceCount(), 4);  // the registry and three samplers
  auto* texture = static_cast<tarviTexture*>(dummy);
  EXPECT_EQ(texture->GetTextureWidth(), 32u);
  EXPECT_EQ(texture->GetTextureHeight(), 32u);
  EXPECT_EQ(texture->GetFormat(), 0x1908u);  // GL_RGBA
  // Expected sampler state per shared sampler: the shadow sampler's settings differ from the other
  // two.
  const struct {
    SamplerState& sampler;
    uint16_t settings;
  } samplers[] = {{context_->GetShadowSampler(), 0x8012},
                  {context_->GetBackBufferSampler(), 0x12},
                  {context_->GetCoverSampler(), 0x12}};
  // Each of the three samplers starts with the dummy texture on unit 0.
  for (const auto& s : samplers) {
    EXPECT_EQ(s.sampler.texture, texture);
    EXPECT_EQ(s.sampler.settings, s.settings);
    EXPECT_EQ(s.sampler.unit, 0);
  }
  // In a fresh instance the frame counter is 1 and table stamps start at 1, so the stamp is
  // checked against the counter.
  EXPECT_EQ(Stamp("ShadowSampler"), context_->GetFrameCounter());

  // A context made again beside the registered dummy holds it three times, not four.
  tarviRenderContext::DestroyInstance();
  // Destroying the instance drops the three sampler references and clears the value pointers; the
  // registry's reference keeps dummy alive for the checks that follow.
  EXPECT_EQ(dummy->ReferenceCount(), 1);
  EXPECT_EQ(tarviRenderContext::FindParameter("ShadowSampler")->value, nullptr);
  context_ = tarviRenderContext::CreateInstance(nullptr);
  EXPECT_EQ(dummy->ReferenceCount(), 4);

  // A sampler value set through the table moves the reference.
  tarviTexture other(4, 4, 0x1908, 0x1401, nullptr, "other");
  // memcmp later checks that the whole SamplerState, all four members, is copied into the cover
  // sampler byte for byte.
  const SamplerState value = {&other, 7, 0x49, 2};
  ASSERT_TRUE(context_->SetParameterValue(tarviRenderContext::FindParameter("CoverSampler")->id, &value));
  EXPECT_EQ(dummy->ReferenceCount(), 3);
  EXPECT_EQ(other.ReferenceCount(), 1);
  EXPECT_EQ(std::memcmp(&context_->GetCoverSampler(), &value, sizeof(value)), 0);
  const SamplerState none = {};
  // An empty SamplerState is accepted and releases the previous texture, so other has no
  // references left before it goes out of scope.
  ASSERT_TRUE(context_->SetParameterValue(tarviRenderContext::FindParameter("CoverSampler")->id, &none));
  EXPECT_EQ(other.ReferenceCount(), 0);
}

TEST_F(RenderContextInstance, SettersBumpTheStampsShadersWatch) {
  const int scale = Stamp("CoverScale"), offset = Stamp("CoverOffset"), bias = Stamp("MipBias");
  context_->SetCoverScale(2.0f, 4.0f);
  // SetCoverScale stores reciprocals: 2 becomes 0.5 and 4 becomes 0.25, while the third component
  // stays 0.
  EXPECT_EQ(context_->GetCoverScale(), Vec<3>(0.5f, 0.25f, 0.0f));
  context_->SetCoverOffset(3.0f, -1.0f);
  EXPECT_EQ(context_->GetCoverOffset(), Vec<3>(3.0f, -1.0f, 0.0f));
  context_->SetMipmapBias(0.25f);
  EXPECT_EQ(context_->GetMipBias(), 0.25f);
  // Both getters read the float behind the MipBias row, as the next line checks through the table.
  EXPECT_EQ(context_->GetMipmapBias(), 0.25f);
  EXPECT_EQ(*static_cast<const float*>(tarviRenderContext::FindParameter("MipBias")->value), 0.25f);
  // Each setter raises its row's stamp by exactly one.
  EXPECT_EQ(Stamp("CoverScale"), scale + 1);
  EXPECT_EQ(Stamp("CoverOffset"), offset + 1);
  EXPECT_EQ(Stamp("MipBias"), bias + 1);

  const RenderParameter* fog = tarviRenderContext::FindParameter("FogColor");
  const int fogStamp = fog->stamp;
  const float color[3] = {0.25f, 0.5f, 0.75f};
  // SetParameterValue copies three floats into the Vec3 row and raises the stamp, like the named
  // setters do.
  EXPECT_TRUE(context_->SetParameterValue(fog->id, color));
  EXPECT_EQ(context_->GetFogColor(), Vec<3>(0.25f, 0.5f, 0.75f));
  EXPECT_EQ(fog->stamp, fogStamp + 1);

  const RenderParameter* world = tarviRenderContext::FindParameter("World");
  float matrix[16];
  // The values 0 to 15 make a transposed or partial copy show up in the memcmp.
  for (int i = 0; i < 16; ++i) matrix[i] = static_cast<float>(i);
  EXPECT_TRUE(context_->SetParameterValue(world->id, matrix));
  EXPECT_EQ(std::memcmp(context_->GetWorldMatrix().P(), matrix, sizeof(matrix)), 0);

  // Rows without a value pointer, ids outside the table and a null value change nothing.
  const RenderParameter* diffuse = tarviRenderContext::FindParameter("DiffuseColor");
  const int diffuseStamp = diffuse->stamp;
  // 216 and 229 are rows inside the table without a value pointer, while -1 and 239 lie outside
  // the 239 rows.
  for (int id : {diffuse->id, 216, 229, -1, 239}) EXPECT_FALSE(context_->SetParameterValue(id, color)) << id;
  EXPECT_EQ(diffuse->stamp, diffuseStamp);
  // A null value is refused even for a row that has a pointer, and the stamp stays as it was.
  EXPECT_FALSE(context_->SetParameterValue(fog->id, nullptr));

  // The stamp wraps past its largest value to 1, never to 0.
  const_cast<RenderParameter*>(fog)->stamp = -1;
  EXPECT_TRUE(context_->SetParameterValue(fog->id, color));
  EXPECT_EQ(fog->stamp, 1);
}

TEST_F(RenderContextInstance, BackupShaderReportsAChangeOfShader) {
  // The address is a non-null value the test never dereferences; BackupShader only compares it
  // with the current shader.
  auto* a = reinterpret_cast<tarviShader*>(std::uintptr_t{0x1000});
  EXPECT_TRUE(context_->BackupShader(a));
  // The same shader again reports no change; switching to null does count as a change and makes
  // null current.
  EXPECT_FALSE(context_->BackupShader(a));
  EXPECT_TRUE(context_->BackupShader(nullptr));
  EXPECT_EQ(context_->GetCurrentShader(), nullptr);
}

TEST_F(RenderContextInstance, PoseCacheHasABlockApartFromTheScratch) {
  // 0x80000 bytes is 512 KiB.
  EXPECT_EQ(tarviRenderContext::GetPoseCacheCapacity(), 0x80000u);
  const PoseCacheTable* table = context_->GetPoseCacheTable();
  const uint8_t* scratch = context_->GetPoseCacheMemory();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(scratch, nullptr);
  const PoseCacheEntry& cache = table->entries[0];
  EXPECT_EQ(cache.size, 0x80000u);
  ASSERT_NE(cache.memory, nullptr);
  // The cache block and the scratch memory must not overlap: either the block ends before scratch
  // starts or scratch's 0x80000 bytes end before the block.
  EXPECT_TRUE(cache.memory + cache.size <= scratch || scratch + 0x80000 <= cache.memory);
  // The block, the scratch and the table itself are each 16-byte aligned.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cache.memory) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(scratch) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table) % 16, 0u);
  // Only entry 0 is filled; entries 1 to 5 start with no size and no memory.
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(table->entries[i].size, 0u);
    EXPECT_EQ(table->entries[i].memory, nullptr);
  }
}

// Without an OpenGL context the records and lists follow the algorithm and nothing reaches OpenGL.
TEST_F(RenderContextInstance, StateListsFollowTheSettingsWithoutOpenGL) {
  // Comparing this count at the end shows that no state call reached OpenGL during the test.
  const uint64_t calls = ogl::StateCallCount();
  // k is the state's position in the lists: render-state ids start at 220, so the lists hold the
  // id minus 220.
  const int depthTest = static_cast<int>(kRenderStateDepthTestEnable), k = depthTest - 220;
  const RenderStateInfo* record = tarviRenderContext::GetRenderStateInfo(depthTest);
  // A record's current values start as all ones, so this first setting writes current; because it
  // equals the default, neither list takes it.
  tarviRenderContext::SetRenderState(depthTest, {1, 0, 0, 0});  // the default: applied, not listed
  EXPECT_EQ(record->current[0], 1u);
  EXPECT_TRUE(Changed().empty());
  EXPECT_TRUE(SetThisDraw().empty());
  // A value other than the default puts the state into both the changed list and the set-this-draw
  // list.
  tarviRenderContext::SetRenderState(depthTest, {0, 0, 0, 0});
  EXPECT_EQ(Changed(), std::vector<uint8_t>{static_cast<uint8_t>(k)});
  EXPECT_EQ(SetThisDraw(), std::vector<uint8_t>{static_cast<uint8_t>(k)});
  tarviRenderContext::SetRenderState(depthTest, {0, 0, 0, 0});  // equal: listed once
  EXPECT_EQ(SetThisDraw(), std::vector<uint8_t>{static_cast<uint8_t>(k)});
  // Clearing empties only the set-this-draw list; the state stays in the changed list.
  tarviRenderContext::ClearRenderStateSet();
  EXPECT_TRUE(SetThisDraw().empty());
  tarviRenderContext::SetRenderState(depthTest, {0, 0, 0, 0});  // still current: set in this draw again
  EXPECT_EQ(SetThisDraw(), std::vector<uint8_t>{static_cast<uint8_t>(k)});
  // Flushing leaves states set in this draw untouched and returns other changed states to their
  // defaults.
  tarviRenderContext::FlushRenderStates();
  EXPECT_EQ(record->current[0], 0u);  // set in this draw: kept
  tarviRenderContext::ClearRenderStateSet();
  // With the set list cleared, the flush now restores the default 1 and the state leaves the
  // changed list.
  tarviRenderContext::FlushRenderStates();
  EXPECT_EQ(record->current[0], 1u);
  EXPECT_TRUE(Changed().empty());

  // Ids outside the states are ignored.
  for (int id : {219, 239, -1, 0}) tarviRenderContext::SetRenderState(id, {5, 5, 5, 5});
  EXPECT_TRUE(Changed().empty());
  EXPECT_TRUE(SetThisDraw().empty());
  EXPECT_EQ(ogl::StateCallCount(), calls);
}

TEST_F(RenderContextInstance, AllNineteenStatesSetTwiceListEachOnce) {
  // The test starts from an empty set-this-draw list.
  tarviRenderContext::ClearRenderStateSet();
  for (int round = 0; round < 2; ++round) {
    for (int id = 220; id <= 238; ++id) {
      const RenderStateInfo* record = tarviRenderContext::GetRenderStateInfo(id);
      // Round 0 sets default+1 and round 1 default+2 in the first component, so both settings
      // differ from the default and from each other.
      const uint32_t v[4] = {record->defaults[0] + 1 + static_cast<uint32_t>(round), record->defaults[1],
                             record->defaults[2], record->defaults[3]};
      tarviRenderContext::SetRenderState(id, v);
    }
  }
  // Each state appears once in each list, though every state was set twice.
  EXPECT_EQ(Changed().size(), 19u);
  const std::vector<uint8_t> set = SetThisDraw();
  EXPECT_EQ(set.size(), 19u);
  EXPECT_EQ(std::set<uint8_t>(set.begin(), set.end()).size(), 19u);
  // Half of them return to their defaults: they leave the changed list at once.
  for (int id = 220; id <= 238; id += 2) {
    const RenderStateInfo* record = tarviRenderContext::GetRenderStateInfo(id);
    tarviRenderContext::SetRenderState(id, record->defaults);
  }
  EXPECT_EQ(Changed().size(), 9u);
  // Clearing first lets the flush restore the remaining nine states to their defaults.
  tarviRenderContext::ClearRenderStateSet();
  tarviRenderContext::FlushRenderStates();
  EXPECT_TRUE(Changed().empty());
  for (int id = 220; id <= 238; ++id) {
    const RenderStateInfo* record = tarviRenderContext::GetRenderStateInfo(id);
    // The comparison covers all four components of every record.
    EXPECT_EQ(std::memcmp(record->current, record->defaults, sizeof(record->current)), 0) << id;
  }
}

}  // namespace
}  // namespace tarvi
