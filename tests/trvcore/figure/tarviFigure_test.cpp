// The run-time figure without OpenGL: builds from images of the example arm (failing ones included), its
// animators, textures, shaders, lights and cameras, and clones of every copy mode destroyed in both orders.
#include "trvcore/figure/tarviFigure.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/trvcore/figure/tarviFigure_test_support.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

using testing::BuildFigure;
using testing::FigureFile;
using testing::Get;
using testing::Put;
using testing::WriteImage;
using testing::WrittenImage;

// Byte offsets the tests patch or read with Put and Get: kVersion, kSkeletonSlot and kMeshSlotHigh
// count from the start of the whole image, while the others count from the start of a mesh record,
// an animation block or a camera record.
constexpr uint64_t kVersion = 0;
constexpr uint64_t kSkeletonSlot = 24;
constexpr uint64_t kMeshSlotHigh = 44;
constexpr uint64_t kMeshMaterialHash = 44;
constexpr uint64_t kBlockNameHash = 92;
constexpr uint64_t kCameraNodeHash = 8;

// A resource manager and a render context without OpenGL per test, so reference counts start afresh.
class RuntimeFigure : public ::testing::Test {
 protected:
  // The resource manager is created before the render context, and TearDown destroys them in the
  // reverse order.
  void SetUp() override {
    tarviResourceManager::Create();
    tarviRenderContext::CreateInstance(nullptr);
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }

  testing::RenderTableSnapshot tables_;
};

// The hash is printed as a signed 32-bit number, so figure "arm" with hash 0xFFFFFFFF gives
// "arm/-1"; animator resource names are checked against this form.
std::string AnimatorName(const char* figure, uint32_t hash) {
  return std::string(figure) + "/" + std::to_string(static_cast<int32_t>(hash));
}

TEST_F(RuntimeFigure, FailedBuildsEndWithTheirErrorAndHoldNothing) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  const WrittenImage written = WriteImage(arm.get());
  const struct {
    const char* what;
    void (*patch)(std::vector<uint8_t>*);
    bool write;
    uint16_t error;
  } cases[] = {
      {"version 12", [](std::vector<uint8_t>* b) { Put<uint32_t>(b, kVersion, 12); }, true,
       ResourceErrorFileVersion},
      {"no skeleton blob", [](std::vector<uint8_t>* b) { Put<uint64_t>(b, kSkeletonSlot, 0); }, true,
       ResourceErrorInvalidFormat},
      {"a slot's high word set", [](std::vector<uint8_t>* b) { Put<uint32_t>(b, kMeshSlotHigh, 1); }, true,
       ResourceErrorInvalidFormat},
      {"cut in half", [](std::vector<uint8_t>* b) { b->resize(b->size() / 2); }, true,
       ResourceErrorInvalidFormat},
      {"no file", [](std::vector<uint8_t>*) {}, false, ResourceErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches its own copy of the written bytes, so one case's damage never reaches the
    // next.
    std::vector<uint8_t> bytes = written.bytes;
    c.patch(&bytes);
    FigureFile file(bytes);
    // Removing the .trvf file that carries the figure's name gives the missing-file case.
    if (!c.write) std::filesystem::remove(std::string(file.Name()) + ".trvf");
    testing::LogCapture log;
    auto figure = std::make_unique<tarviFigure>(file.Name(), 0);
    // A failed build still ends. The figure then keeps no header, materials, pose matrices,
    // skeleton or animators.
    figure->Build();
    EXPECT_FALSE(figure->WaitBuild());  // returns: the build has ended
    EXPECT_TRUE(figure->IsBuidEnd());
    EXPECT_EQ(figure->GetErrorCode(), c.error);
    EXPECT_EQ(figure->GetHeader(), nullptr);
    EXPECT_EQ(figure->NumMaterials(), 0u);
    EXPECT_EQ(figure->GetMaterial(0), nullptr);
    EXPECT_EQ(figure->poseMatrices, nullptr);
    EXPECT_EQ(figure->skeletonBlob, nullptr);
    EXPECT_TRUE(figure->animatorMap.empty());
    // The log must contain the message for the same error code that GetErrorCode reports.
    EXPECT_NE(log.text().find(ResourceErrorMessage(c.error)), std::string::npos) << log.text();
  }
}

TEST_F(RuntimeFigure, AnimatorsAreNamedByFigureAndHashAndTheBaseOneIsBound) {
  auto arm = testing::LoadArm(testing::ArmDocument(), {"arm_wave.dae"});
  ASSERT_NE(arm, nullptr);
  const WrittenImage written = WriteImage(arm.get());
  ASSERT_EQ(written.layout.animationBlocks.size(), 2u);
  // The name hash sits kBlockNameHash bytes into each animation block, and the second block is the
  // one for arm_wave.
  const uint32_t wave = Get<uint32_t>(written.bytes, written.layout.animationBlocks[1] + kBlockNameHash);
  ASSERT_EQ(wave, NameHash("arm_wave"));

  FigureFile file(written.bytes);
  auto figure = BuildFigure(file);
  ASSERT_TRUE(figure->WaitBuild());
  // Animator blocks point into the loaded image, so each block pointer is the header address plus
  // that block's offset in the written bytes.
  const auto* base = reinterpret_cast<const uint8_t*>(figure->GetHeader());
  const struct {
    uint32_t hash;
    uint64_t block;
  } expected[] = {{BaseAnimationNameHash(), written.layout.animationBlocks[0]},
                  {wave, written.layout.animationBlocks[1]}};
  ASSERT_EQ(figure->animatorMap.size(), 2u);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.hash);
    ASSERT_EQ(figure->animatorMap.count(e.hash), 1u);
    const tarviAnimator* animator = figure->animatorMap.at(e.hash);
    EXPECT_STREQ(animator->ResourceName(), AnimatorName(file.Name(), e.hash).c_str());
    EXPECT_EQ(animator->block, base + e.block);
    EXPECT_GT(animator->blockSize, 0u);
  }
  // After the build the base animator is bound to AnimatorSlotBase.
  EXPECT_EQ(figure->GetBindedAnimator(AnimatorSlotBase), figure->animatorMap.at(BaseAnimationNameHash()));
}

TEST_F(RuntimeFigure, ASecondAnimationOfTheSameHashReleasesTheFirst) {
  auto arm = testing::LoadArm(testing::ArmDocument(), {"arm_wave.dae"});
  ASSERT_NE(arm, nullptr);
  WrittenImage written = WriteImage(arm.get());
  ASSERT_EQ(written.layout.animationBlocks.size(), 2u);
  // Both blocks now carry the base animation's hash, and the map keeps a single animator, the one
  // for the later block.
  Put<uint32_t>(&written.bytes, written.layout.animationBlocks[1] + kBlockNameHash, BaseAnimationNameHash());
  FigureFile file(written.bytes);
  auto figure = BuildFigure(file);
  ASSERT_TRUE(figure->WaitBuild());

  ASSERT_EQ(figure->animatorMap.size(), 1u);
  const tarviAnimator* kept = figure->animatorMap.at(BaseAnimationNameHash());
  const auto* base = reinterpret_cast<const uint8_t*>(figure->GetHeader());
  EXPECT_EQ(kept->block, base + written.layout.animationBlocks[1]);
  EXPECT_EQ(figure->GetBindedAnimator(AnimatorSlotBase), kept);
  // The first animator of that name is still registered, without a holder and without a block.
  const std::string name = AnimatorName(file.Name(), BaseAnimationNameHash());
  tarviResource* first =
      tarviResourceManager::Instance()->FindResource(name.c_str(), ResourceTypeAnimator, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, kept);
  EXPECT_EQ(first->ReferenceCount(), 0);
  EXPECT_EQ(static_cast<tarviAnimator*>(first)->block, nullptr);
}

TEST_F(RuntimeFigure, OneTextureOfTwoMaterialsIsOneResourceWithTwoReferences) {
  auto arm = testing::LoadArm(testing::ArmWithSharedTexture());
  ASSERT_NE(arm, nullptr);
  const WrittenImage written = WriteImage(arm.get());
  FigureFile file(written.bytes);
  auto figure = BuildFigure(file);
  ASSERT_TRUE(figure->WaitBuild());
  ASSERT_EQ(figure->NumMaterials(), 2u);

  // Collects every sampler entry across both materials; the test needs exactly two.
  std::vector<FigureMaterialParam*> samplers;
  for (uint32_t k = 0; k < figure->NumMaterials(); ++k) {
    FigureMaterial* material = figure->GetMaterial(k);
    for (uint32_t p = 0; p < material->numParams; ++p) {
      if (material->Entries()[p].type == MaterialParamSampler) samplers.push_back(&material->Entries()[p]);
    }
  }
  ASSERT_EQ(samplers.size(), 2u);
  tarviResource* texture = samplers[0]->value.sampler.texture;
  ASSERT_NE(texture, nullptr);
  // Both samplers point at one texture resource, which holds one reference per sampler, 2 in all.
  EXPECT_EQ(samplers[1]->value.sampler.texture, texture);
  EXPECT_EQ(texture->ResourceType(), ResourceTypeTexture);
  EXPECT_EQ(texture->ReferenceCount(), 2);
  for (const FigureMaterialParam* sampler : samplers) EXPECT_EQ(sampler->value.sampler.textureUnit, 0xFFFF);
  // Destroying the figure drops both references and takes the count to 0.
  figure.reset();
  EXPECT_EQ(texture->ReferenceCount(), 0);
}

// Shaders of a mesh: the material's key with the mesh's skinning; a shadow shader only when the material
// makes a shadow, made from the skinning and the depth bit alone.
TEST_F(RuntimeFigure, ShadowShadersFollowTheMaterialsShadowBits) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  const WrittenImage written = WriteImage(arm.get());
  constexpr uint32_t kMakeShadow = 1u << 6;    // word 2
  constexpr uint32_t kDepthShadow = 1u << 11;  // word 5
  const struct {
    const char* what;
    uint32_t word2;
    uint32_t word5;
  } cases[] = {{"no shadow", 0, 0}, {"shadow", kMakeShadow, 0}, {"depth shadow", kMakeShadow, kDepthShadow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = written.bytes;
    const uint64_t material = written.layout.materials[0];
    // Offsets 8 and 20 of a material are key words 2 and 5. Only the make-shadow and depth-shadow
    // bits are replaced, and the other bits of those words stay as written.
    Put<uint32_t>(&bytes, material + 8, (Get<uint32_t>(bytes, material + 8) & ~kMakeShadow) | c.word2);
    Put<uint32_t>(&bytes, material + 20, (Get<uint32_t>(bytes, material + 20) & ~kDepthShadow) | c.word5);
    FigureFile file(bytes);
    auto figure = BuildFigure(file);
    ASSERT_TRUE(figure->WaitBuild());
    // Shader resource names are hex strings of descriptor keys, so parsing a name back shows the
    // bits the figure asked for.
    for (uint32_t m = 0; m < figure->GetHeader()->numMeshes; ++m) {
      SCOPED_TRACE(m);
      const auto* record = reinterpret_cast<const FigureMeshRecord*>(figure->GetHeader()->meshes) + m;
      const FigureMeshRenderInfo& info = figure->meshRenderInfo[m];
      ASSERT_NE(info.shader, nullptr);
      tarviShaderDescriptor drawn;
      drawn.SetFromHexString(info.shader->ResourceName());
      // Skinning is on exactly when the mesh has a nonzero palette size.
      EXPECT_EQ(drawn.IsSkiningEnable(), record->paletteSize != 0);
      // After the build, materialHash holds the mesh's material index. Only meshes using material
      // 0, the patched one, can get a shadow shader, and only when the make-shadow bit was set.
      if (record->materialHash != 0 || c.word2 == 0) {
        EXPECT_EQ(info.shadowShader, nullptr);
        continue;
      }
      ASSERT_NE(info.shadowShader, nullptr);
      tarviShaderDescriptor shadow;
      shadow.SetFromHexString(info.shadowShader->ResourceName());
      // The expected shadow key starts from a fresh descriptor and gets only the skinning and the
      // make and depth shadow settings, so nothing else from the material's key may appear in it.
      tarviShaderDescriptor expected;
      expected.SetSkinning(record->boneInfluences, record->paletteSize);
      expected.SetMakeShadowShader(true, c.word5 != 0);
      EXPECT_STREQ(info.shadowShader->ResourceName(), expected.ToHexString().c_str());
      EXPECT_EQ(shadow.IsDepthShadow(), c.word5 != 0);
    }
  }
}

TEST_F(RuntimeFigure, LightsAndCamerasHangOnTheirJointsPoseMatricesOrOnNothing) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  WrittenImage written = WriteImage(arm.get());
  ASSERT_NE(written.layout.lights, 0u);
  ASSERT_NE(written.layout.cameras, 0u);
  // The light count is a 16-bit value at byte 8 of the image. At least two lights are needed for
  // the two patched records, which lie 80 bytes apart.
  const uint32_t lights = Get<uint16_t>(written.bytes, 8);
  ASSERT_GE(lights, 2u);
  Put<uint32_t>(&written.bytes, written.layout.lights, NameHash("elbow"));               // light 0: a joint
  Put<uint32_t>(&written.bytes, written.layout.lights + 80, NameHash("no such joint"));  // light 1: none
  Put<uint32_t>(&written.bytes, written.layout.cameras + kCameraNodeHash, NameHash("shoulder"));
  FigureFile file(written.bytes);
  auto figure = BuildFigure(file);
  ASSERT_TRUE(figure->WaitBuild());

  const int shoulder = figure->FindJointIndex(NameHash("shoulder"));
  const int elbow = figure->FindJointIndex(NameHash("elbow"));
  ASSERT_EQ(shoulder, 0);
  ASSERT_EQ(elbow, 1);
  EXPECT_EQ(figure->FindJointIndex(NameHash("no such joint")), -1);
  const auto* light = reinterpret_cast<const FigureLight*>(figure->GetHeader()->lights);
  const auto* camera = reinterpret_cast<const FigureCamera*>(figure->GetHeader()->cameras);
  // Pose matrices hold 12 floats per joint, three rows of four, so joint j's matrix starts at
  // poseMatrices + 12 * j; the elbow, joint 1, starts at float 12.
  EXPECT_EQ(light[0].poseMatrix, figure->poseMatrices + 12 * elbow);
  // A node hash that names no joint leaves the light with no pose matrix instead of failing the
  // build.
  EXPECT_EQ(light[1].poseMatrix, nullptr);
  EXPECT_EQ(camera[0].poseMatrix, figure->poseMatrices + 12 * shoulder);
  // The pose matrices start as identities.
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(std::memcmp(figure->poseMatrices + 12 * elbow, identity, sizeof(identity)), 0);
}

TEST_F(RuntimeFigure, AMeshWhoseMaterialIsUnknownGetsNoShader) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  WrittenImage written = WriteImage(arm.get());
  ASSERT_EQ(written.layout.meshData.size(), 2u);
  // Mesh 0's material hash is replaced with a value that no material has.
  Put<uint32_t>(&written.bytes, written.layout.meshData[0].record + kMeshMaterialHash, 0x12345678u);
  FigureFile file(written.bytes);
  testing::LogCapture log;
  auto figure = std::make_unique<tarviFigure>(file.Name(), 0);
  figure->Build();
  // An unknown material does not fail the build. Only that mesh is left without shaders, and a log
  // line reports it.
  ASSERT_TRUE(figure->WaitBuild());
  const auto* records = reinterpret_cast<const FigureMeshRecord*>(figure->GetHeader()->meshes);
  EXPECT_EQ(figure->meshRenderInfo[0].shader, nullptr);
  EXPECT_EQ(figure->meshRenderInfo[0].shadowShader, nullptr);
  EXPECT_EQ(records[0].materialHash, 0x12345678u);  // never taken for an index
  EXPECT_NE(figure->meshRenderInfo[1].shader, nullptr);
  // The other mesh's field has been turned into an index below NumMaterials.
  EXPECT_LT(records[1].materialHash, figure->NumMaterials());
  EXPECT_NE(log.text().find("names no material"), std::string::npos) << log.text();
}

// References of every texture and shader a figure holds, by resource.
std::map<const tarviResource*, int32_t> HeldResources(tarviFigure& figure) {
  // A resource used by several entries appears once, with its current count. Shaders and shadow
  // shaders come from each mesh's render info, and null ones are skipped.
  std::map<const tarviResource*, int32_t> held;
  for (uint32_t k = 0; k < figure.GetHeader()->numMaterials; ++k) {
    const FigureMaterial* material = figure.materials[k];
    for (uint32_t p = 0; p < material->numParams; ++p) {
      const FigureMaterialParam& entry = material->Entries()[p];
      if (entry.type == MaterialParamSampler && entry.value.sampler.texture != nullptr)
        held[entry.value.sampler.texture] = entry.value.sampler.texture->ReferenceCount();
    }
  }
  for (uint32_t m = 0; m < figure.GetHeader()->numMeshes; ++m) {
    for (const tarviShader* shader : {figure.meshRenderInfo[m].shader, figure.meshRenderInfo[m].shadowShader})
      if (shader != nullptr) held[shader] = shader->ReferenceCount();
  }
  return held;
}

// Clones of each copy mode: what they share and copy, a restore that keeps their references as they were,
// and both orders of destruction (the sanitizer tree sees every block freed once and nothing leaked).
TEST_F(RuntimeFigure, ClonesOfEveryCopyModeSurviveEitherOrderOfDestruction) {
  auto arm = testing::LoadArm(testing::ArmDocument());
  ASSERT_NE(arm, nullptr);
  WrittenImage written = WriteImage(arm.get());
  // Make the paint material cast shadows, so shadow shaders are shared too.
  Put<uint32_t>(&written.bytes, written.layout.materials[0] + 8,
                Get<uint32_t>(written.bytes, written.layout.materials[0] + 8) | (1u << 6));
  FigureFile file(written.bytes);
  // Each of the flag values 0 to 3 is tried twice: once with the original destroyed first and once
  // with the clone destroyed first.
  for (uint8_t flags = 0; flags < 4; ++flags) {
    for (const bool original_first : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "flags " << int(flags) << (original_first ? ", original first" : ", clone first"));
      auto original = BuildFigure(file, flags);
      ASSERT_TRUE(original->WaitBuild());
      const std::map<const tarviResource*, int32_t> alone = HeldResources(*original);
      ASSERT_FALSE(alone.empty());
      auto clone = std::make_unique<tarviFigure>(*original);
      ASSERT_TRUE(clone->WaitBuild());
      ASSERT_TRUE(clone->WaitInitialize());

      const FigureHeader* from = original->GetHeader();
      const FigureHeader* header = clone->GetHeader();
      ASSERT_NE(header, from);
      EXPECT_EQ(std::memcmp(header, from, 24), 0);  // counts and version
      // In the clone, the bytes after FigureHeader up to kFigureHeaderCopySize are all zero.
      const auto* tail = reinterpret_cast<const uint8_t*>(header) + sizeof(FigureHeader);
      EXPECT_EQ(std::vector<uint8_t>(tail, tail + kFigureHeaderCopySize - sizeof(FigureHeader)),
                std::vector<uint8_t>(kFigureHeaderCopySize - sizeof(FigureHeader), 0));
      // Materials are copied in every mode: each is a new block with the same bytes,
      // FigureMaterialStride long.
      for (uint32_t k = 0; k < header->numMaterials; ++k) {
        EXPECT_NE(clone->materials[k], original->materials[k]);
        EXPECT_EQ(std::memcmp(clone->materials[k], original->materials[k],
                              FigureMaterialStride(*original->materials[k])),
                  0);
      }
      // The skeleton is shared unless kFigureCloneCopiesSkeleton is set, and the mesh records and
      // buffers are shared unless kFigureCloneCopiesMeshes is set. The clone's header always
      // points at the skeleton the clone uses.
      const bool own_skeleton = (flags & kFigureCloneCopiesSkeleton) != 0;
      const bool own_meshes = (flags & kFigureCloneCopiesMeshes) != 0;
      EXPECT_EQ(clone->skeletonBlob == original->skeletonBlob, !own_skeleton);
      EXPECT_EQ(header->skeletonBlob, reinterpret_cast<uint64_t>(clone->skeletonBlob));
      EXPECT_EQ(header->meshes == from->meshes, !own_meshes);
      EXPECT_EQ(clone->meshBuffers == original->meshBuffers, !own_meshes);
      const auto* records = reinterpret_cast<const FigureMeshRecord*>(header->meshes);
      const auto* source = reinterpret_cast<const FigureMeshRecord*>(from->meshes);
      for (uint32_t m = 0; m < header->numMeshes; ++m) {
        // Mesh records match for 32 bytes from nameHash, and the vertex bytes match whether they
        // are shared or copied.
        EXPECT_EQ(std::memcmp(&records[m].nameHash, &source[m].nameHash, 32), 0);
        const uint8_t* vertices = reinterpret_cast<const uint8_t*>(records[m].vertices);
        EXPECT_EQ((vertices == reinterpret_cast<const uint8_t*>(source[m].vertices)), !own_meshes);
        EXPECT_EQ(std::memcmp(vertices, reinterpret_cast<const uint8_t*>(source[m].vertices),
                              std::size_t{records[m].stride} * records[m].numVertices),
                  0);
      }
      EXPECT_EQ(clone->FindJointIndex(NameHash("elbow")), 1);
      // Pose matrices are never shared, so each figure poses its own joints.
      EXPECT_NE(clone->poseMatrices, original->poseMatrices);

      // Every texture and shader gained exactly the clone's references; a restore keeps them so.
      std::map<const tarviResource*, int32_t> both = HeldResources(*original);
      // Every held texture and shader now has a strictly higher count than it had with the
      // original alone.
      for (const auto& [resource, count] : both) EXPECT_GT(count, alone.at(resource));
      // Restore must leave the clone holding exactly the counts it had before.
      EXPECT_TRUE(clone->Restore());
      EXPECT_TRUE(clone->IsInitializeSuccess());
      EXPECT_EQ(HeldResources(*clone), both);

      if (original_first) {
        original.reset();
        // The image, the shared buffers and the clone's copies outlive the original.
        const auto* kept = reinterpret_cast<const FigureMeshRecord*>(clone->GetHeader()->meshes);
        for (uint32_t m = 0; m < clone->GetHeader()->numMeshes; ++m) {
          // Reading one vertex byte through a volatile forces the access, so the sanitizer build
          // reports it if the vertices were freed along with the original.
          volatile uint8_t first = *reinterpret_cast<const uint8_t*>(kept[m].vertices);
          (void)first;
        }
        // With the original gone, each count is back to its single-figure value, so the clone held
        // as many references as the original.
        for (const auto& [resource, count] : HeldResources(*clone)) EXPECT_EQ(count, alone.at(resource));
        clone.reset();
      } else {
        clone.reset();
        EXPECT_EQ(HeldResources(*original), alone);
        original.reset();
      }
      // Once both figures are gone, every texture and shader they held has a count of 0.
      for (const auto& [resource, count] : alone) EXPECT_EQ(resource->ReferenceCount(), 0);
    }
  }
}

}  // namespace
}  // namespace tarvi
