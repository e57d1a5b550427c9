// A second COLLADA model loaded into a figure that was already posed: the new joints replace the skeleton,
// the next pose compiles them into a new blob, and everything read from the figure afterwards (pose block,
// joints, written image) describes the second model as it is when loaded alone.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/figure_image_writer.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/support/requirements.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

const std::string kArm = TRV_FIXTURES_DIR "/../../examples/assets/scenes/arm.dae";
// 128 joints in a deep chain: many more than the arm's five.
const std::string kDeepRig = "/usr/share/assimp/models/Collada/anims_with_full_rotations_between_keys.DAE";

class ColladaSecondLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    ASSERT_NE(tarviRenderContext::CreateInstance(nullptr), nullptr);
    tarviFigureExportConfigManager::Instance().Reset();
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    tarviFigureExportConfigManager::Instance().Reset();
  }

  static void Load(const std::string& path, tarviEditableFigure* figure) {
    testing::LogCapture quiet;
    ::testing::internal::CaptureStdout();
    std::string error;
    const bool ok = tarviSceneLoader().LoadModel(path.c_str(), figure, &error);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << path << ": " << error;
  }

  // The figure posed in its base pose (no animation bound), as a list of 3x4 matrices.
  static std::vector<float> BasePose(tarviEditableFigure* figure) {
    figure->BindAnimator(AnimatorSlotBase, nullptr, true);
    figure->Pose();
    EXPECT_TRUE(figure->CheckState(PoseValid));
    const int joints = SkeletonBlobView(figure->skeletonBlob).NumJoints();
    if (figure->poseMatrices == nullptr) return {};
    return std::vector<float>(figure->poseMatrices, figure->poseMatrices + 12 * joints);
  }

  // The joints of a blob: their count, hierarchy, base pose, parents and name hashes.
  static std::vector<uint8_t> JointSections(const uint8_t* blob) {
    const SkeletonBlobView view(blob);
    std::vector<uint8_t> out;
    const auto append = [&](const void* data, std::size_t size) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      out.insert(out.end(), bytes, bytes + size);
    };
    const int joints = view.NumJoints();
    append(&joints, sizeof(joints));
    append(view.Hierarchy(),
           static_cast<std::size_t>(view.NumHierarchyEntries()) * sizeof(SimdHierarchyEntry));
    append(view.BasePose(), static_cast<std::size_t>(joints) * sizeof(Joint));
    for (int j = 0; j < joints; ++j) {
      const uint16_t parent = view.ParentWord(j);
      const uint32_t hash = view.JointNameHash(j);
      append(&parent, sizeof(parent));
      append(&hash, sizeof(hash));
    }
    return out;
  }

  testing::RenderTableSnapshot tables_;
};

TEST_F(ColladaSecondLoad, TheNextPoseCompilesTheNewJoints) {
  if (!std::filesystem::exists(kDeepRig)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  auto alone = testing::NewFigure();
  Load(kDeepRig, alone.get());
  const std::vector<float> alone_pose = BasePose(alone.get());
  ASSERT_NE(alone->skeletonBlob, nullptr);
  const std::vector<uint8_t> alone_joints = JointSections(alone->skeletonBlob);

  auto figure = testing::NewFigure();
  Load(kArm, figure.get());
  ASSERT_EQ(BasePose(figure.get()).size(), 12u * 5);  // posed: the skeleton is clean, its blob holds 5
  ASSERT_EQ(figure->skeleton->dirty, 0);

  Load(kDeepRig, figure.get());
  EXPECT_EQ(figure->skeleton->dirty, 1);
  EXPECT_FALSE(figure->CheckState(PoseValid));
  const std::vector<float> pose = BasePose(figure.get());
  ASSERT_EQ(figure->skeleton->numJoints, 128u);
  ASSERT_EQ(SkeletonBlobView(figure->skeletonBlob).NumJoints(), 128);
  ASSERT_EQ(pose.size(), alone_pose.size());
  for (std::size_t i = 0; i < pose.size(); ++i) EXPECT_EQ(pose[i], alone_pose[i]) << "joint " << i / 12;
  // The joints of the blob are the second model's (its user channels follow the arm's, which stay).
  EXPECT_EQ(JointSections(figure->skeletonBlob), alone_joints);

  // The image written from the figure holds the new blob.
  std::vector<uint8_t> image;
  testing::FigureImageLayout layout;
  std::string error;
  ASSERT_TRUE(testing::WriteFigureImage(figure.get(), {}, &image, &layout, &error)) << error;
  const auto* header = reinterpret_cast<const SkeletonBlobHeader*>(figure->skeletonBlob);
  ASSERT_LE(layout.skeletonBlob + header->totalSize, image.size());
  EXPECT_EQ(std::memcmp(image.data() + layout.skeletonBlob, figure->skeletonBlob, header->totalSize), 0);
  const testing::AlignedImage stored(image.data() + layout.skeletonBlob, header->totalSize);
  EXPECT_EQ(JointSections(stored.Data()), alone_joints);
}

}  // namespace
}  // namespace tarvi
