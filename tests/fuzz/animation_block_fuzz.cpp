// Fuzz target for animation blocks as the evaluator takes them: a small skeleton (three joints, two user
// channels) built into a blob, the input checked as a block against it, and every frame set of a block
// that passes evaluated through DecompressFrameSet at its first, middle and last frame, from exact-size
// copies of the header and of each transfer; the vector decoder's results equal the scalar decoder's bit for
// bit (any NaN equal to any NaN), without a plan area and with one that lives from input to input (each
// input's header copy lands at a new address with its own bytes, and its samples key, plan and use it).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "animation/animation_block.h"
#include "animation/detail/frame_set_decoder_scalar.h"
#include "animation/frame_set_decoder.h"
#include "tests/support/frame_set_sampling.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace {

const std::vector<uint8_t>& Blob() {
  static const std::vector<uint8_t> blob = [] {
    tarvi::EditableSkeleton s;
    s.numJoints = 3;
    s.numUserChannels = 2;
    for (uint32_t j = 0; j < 3; ++j) {
      s.parents.push_back(static_cast<int32_t>(j) - 1);
      s.basePose.emplace_back();
      s.noScaleCompensation.push_back(false);
      s.jointNameHashes.push_back(0x100u + j);
      s.jointNames.push_back("joint" + std::to_string(j));
    }
    for (uint32_t u = 0; u < 2; ++u) s.userChannels.push_back({0x200u + u, 0x300u + u, 0, 0});
    std::vector<uint8_t> out;
    if (!tarvi::tarviEditableFigure::BuildSkeletonBlob(&out, &s)) std::abort();
    return out;
  }();
  return blob;
}

// The plan area the inputs share: as large as the buffers the inputs are checked against.
constexpr std::size_t kPlanAreaSize = tarvi::kFrameSetTransferLimit + tarvi::kEvaluatorSpareBytes;
alignas(16) uint8_t g_planArea[kPlanAreaSize];

void DecompressKeeping(tarvi::Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                       std::size_t frameSetSize, uint32_t n, uint32_t f, float x) {
  tarvi::DecompressFrameSet(joints, channels, header, frameSet, frameSetSize, n, f, x, g_planArea,
                            kPlanAreaSize);
}

// One sample through both decoders (the vector one with and without the plan area); aborts when they
// differ.
void SampleBoth(std::span<const uint8_t> block, std::span<const tarvi::Joint> base, uint32_t frame, float x,
                tarvi::testing::FrameSetDecoder vector) {
  std::vector<tarvi::Joint> joints, scalarJoints;
  std::vector<float> user, scalarUser;
  tarvi::testing::SampleBlockFrame(block, base, 2, frame, x, &joints, &user, vector);
  tarvi::testing::SampleBlockFrame(block, base, 2, frame, x, &scalarJoints, &scalarUser,
                                   tarvi::detail::DecompressFrameSetScalar);
  auto same = [](const float* a, const float* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i])))
        return false;
    return true;
  };
  if (!same(joints.front().P(), scalarJoints.front().P(), 12 * joints.size())
      || !same(user.data(), scalarUser.data(), user.size()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> block(data, data + size);  // exact size
  const std::vector<uint8_t>& blob = Blob();
  std::string error;
  if (!tarvi::CheckSkeletonBlob(blob, &error)) std::abort();
  if (!tarvi::CheckAnimationBlock(block, blob, tarvi::kFrameSetTransferLimit + tarvi::kEvaluatorSpareBytes,
                                  &error))
    return 0;
  const tarvi::SkeletonBlobView view(blob.data());
  const std::span<const tarvi::Joint> base(view.BasePose(), 3);
  const uint32_t frames = tarvi::testing::BlockU16(block, 16);
  for (const tarvi::testing::FrameSetDecoder vector :
       {tarvi::testing::FrameSetDecoder{tarvi::DecompressFrameSet},
        tarvi::testing::FrameSetDecoder{DecompressKeeping}}) {
    for (uint32_t frame = 0; frame < frames; ++frame) {
      for (float x : {0.0f, 0.5f, 1.0f}) SampleBoth(block, base, frame, x, vector);
    }
    if (frames == 0) SampleBoth(block, base, 0, 0.0f, vector);
  }
  return 0;
}
