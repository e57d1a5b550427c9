// Base-pose world matrices of a figure's skeleton, computed the way a figure without animation poses it: the
// skeleton's blob, then LocalToWorld3x4 over the blob's base pose and hierarchy. For tests of loaders.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "animation/world_matrices.h"
#include "trvcore/math_types.h"
#include "trvcore/skeleton_blob.h"
#include "trvcore/tarviEditableFigure.h"

namespace tarvi::testing {

// One 3x4 world matrix per joint, in joint order, under root (the figure's placement; identity by default),
// with the scale compensation the blob's parent words ask for. Empty, with a test failure recorded, when the
// skeleton's blob cannot be built.
inline std::vector<Mat<3, 4>> BasePoseWorld(const EditableSkeleton& skeleton, const Joint& root = Joint()) {
  std::vector<uint8_t> blob;
  if (!tarviEditableFigure::BuildSkeletonBlob(&blob, &skeleton)) {
    ADD_FAILURE() << "BasePoseWorld: the skeleton of " << skeleton.numJoints << " joints has no blob";
    return {};
  }
  const SkeletonBlobView view(blob.data());
  std::vector<Mat<3, 4>> world(static_cast<std::size_t>(view.NumJoints()));
  LocalToWorld3x4(world.empty() ? nullptr : world[0].P(), view.BasePose(), &root, view.Hierarchy(),
                  static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u);
  return world;
}

}  // namespace tarvi::testing
