// Fuzz target for skeleton blobs: CheckSkeletonBlob on the input, and every blob it passes walked through
// the in-place reader (hierarchy pairs, base pose, parent words, name hashes) from a 16-byte aligned copy
// of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "animation/frame_set_decoder.h"
#include "trvcore/figure/skeleton_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{16}); }
  };
  const std::unique_ptr<uint8_t[], Free> copy(
      static_cast<uint8_t*>(::operator new[](size, std::align_val_t{16})));
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::string error;
  if (!tarvi::CheckSkeletonBlob(std::span<const uint8_t>(copy.get(), size), &error)) return 0;
  const tarvi::SkeletonBlobView view(copy.get());
  float sum = 0.0f;
  uint32_t words = 0;
  for (int e = 0; e < view.NumHierarchyEntries(); ++e)
    for (const auto& pair : view.Hierarchy()[e].pairs) words += pair[0] + pair[1];
  for (int j = 0; j < view.NumJoints(); ++j) {
    const tarvi::Joint& joint = view.BasePose()[j];
    sum += joint.rotation.W() + joint.translation.X() + joint.scale[0];
    words += view.ParentWord(j) + view.JointNameHash(j);
  }
  volatile float keepSum = sum;  // keeps the reads
  volatile uint32_t keepWords = words;
  (void)keepSum;
  (void)keepWords;
  return 0;
}
