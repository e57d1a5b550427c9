// World and skinning matrices of a 100-joint skeleton: the vector path (four joints per hierarchy entry)
// beside the one-joint-at-a-time form and beside the same math written plainly on glm 0.9.9 (mat4 from
// T·R·S, parent products in walk order, world × inverse-bind). Items are joints. Warm cache: the pose, the
// blob and the outputs are made once and reused. The program stops when the three disagree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "animation/detail/world_matrices_scalar.h"
#include "animation/world_matrices.h"
#include "base/name_hash.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace {

using tarvi::Joint;

// The joint count sizes every buffer here: 12 floats per joint for the 3x4 outputs and one
// glm::mat4 per joint. Each benchmark also counts this many items per iteration.
constexpr uint32_t kJoints = 100;

// Everything a benchmark reads, built once by makeRig. The blob is built from skeleton, and both
// inverse-bind tables are inverses of glm's base-pose world matrices, so world times inverse bind
// should be identity.
struct Rig {
  tarvi::EditableSkeleton skeleton;
  std::vector<uint8_t> blob;
  Joint root;
  std::vector<float> inverseBind;  // 3x4 per joint
  // glm's side: joints in an order with parents first.
  std::vector<uint32_t> order;
  std::vector<glm::mat4> glmInverseBind;
};

// Builds translate × rotate × scale. glm::quat takes w first, so the engine quaternion's
// components are reordered. The fourth scale component is not used.
glm::mat4 glmJoint(const Joint& j) {
  const glm::quat q(j.rotation.W(), j.rotation.X(), j.rotation.Y(), j.rotation.Z());
  return glm::translate(glm::mat4(1.0f), glm::vec3(j.translation[0], j.translation[1], j.translation[2]))
         * glm::mat4_cast(q) * glm::scale(glm::mat4(1.0f), glm::vec3(j.scale[0], j.scale[1], j.scale[2]));
}

// Plain world matrices on glm, parents first.
void glmWorld(const Rig& rig, std::vector<glm::mat4>* world) {
  // The root transform is computed once. Every joint whose parent index is negative hangs directly
  // under it.
  const glm::mat4 root = glmJoint(rig.root);
  const tarvi::EditableSkeleton& s = rig.skeleton;
  // Each joint reads its parent's finished matrix from *world. So order must list every parent
  // before its children, or a stale matrix is used.
  for (uint32_t j : rig.order) {
    const int p = s.parents[j];
    (*world)[j] = (p < 0 ? root : (*world)[static_cast<std::size_t>(p)]) * glmJoint(s.basePose[j]);
  }
}

// A tree of 100 joints, each under one of the 8 joints before it (chains with branches, as an arm rig has),
// random rotations and translations, scales 0.8-1.25.
Rig makeRig() {
  Rig rig;
  // A fixed seed gives the same rig, and so the same timings and checks, on every run.
  std::mt19937 random(100);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), scale(0.8f, 1.25f);
  tarvi::EditableSkeleton& s = rig.skeleton;
  s.numJoints = kJoints;
  auto randomJoint = [&] {
    Joint j;
    j.rotation = tarvi::Quat::Normalize(tarvi::Quat(unit(random), unit(random), unit(random), unit(random)));
    j.translation = tarvi::Vec<3>(unit(random), unit(random), unit(random));
    j.scale = tarvi::Vec<4>(scale(random), scale(random), scale(random), 1.0f);
    return j;
  };
  for (uint32_t j = 0; j < kJoints; ++j) {
    // The parent is one of the up to eight joints just before j: j=3 gives 2, 1 or 0, and j=20
    // gives 12 to 19. Parents therefore always have smaller indices, so index order is
    // parents-first. The j == 0 test also keeps the modulo off min(0, 8) = 0.
    s.parents.push_back(j == 0 ? -1 : static_cast<int32_t>(j - 1 - random() % std::min(j, 8u)));
    s.basePose.push_back(randomJoint());
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(tarvi::NameHash(std::to_string(j).c_str()));
    rig.order.push_back(j);
  }
  rig.root = randomJoint();
  // Without a blob no walk can run, so the program stops before any benchmark.
  if (!tarvi::tarviEditableFigure::BuildSkeletonBlob(&rig.blob, &s)) {
    std::fprintf(stderr, "world_matrices_bench: no skeleton blob\n");
    std::exit(1);
  }
  // The inverse binds come from glm's world matrices of this same base pose. The skinning check
  // therefore expects identity matrices.
  std::vector<glm::mat4> world(kJoints);
  glmWorld(rig, &world);
  for (const glm::mat4& m : world) {
    const glm::mat4 inverse = glm::inverse(m);
    rig.glmInverseBind.push_back(inverse);
    // glm indexes [column][row], so this stores each joint's top three rows in row order, 12
    // floats, dropping the (0,0,0,1) row.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) rig.inverseBind.push_back(inverse[c][r]);
    }
  }
  return rig;
}

const Rig& TheRig() {
  // A function-local static is built on first use and then shared by every benchmark, which keeps
  // the data warm between them.
  static const Rig rig = makeRig();
  return rig;
}

void localToWorld(const Rig& rig, bool vector, float* world) {
  // The view reads rig.blob in place, so the blob must outlive it.
  const tarvi::SkeletonBlobView view(rig.blob.data());
  // The walks take the hierarchy entry count times four; for example, 25 entries would give 100.
  const auto pairs = static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u;
  if (vector) {
    tarvi::LocalToWorld4x4(view.BasePose(), &rig.root, view.Hierarchy(), pairs, world, kJoints);
  } else {
    tarvi::detail::LocalToWorld4x4Scalar(view.BasePose(), &rig.root, view.Hierarchy(), pairs, world, kJoints);
  }
}

// The vector path, the scalar form and glm give the same world and skinning matrices, or the program stops.
void checkAgreement() {
  const Rig& rig = TheRig();
  std::vector<float> vector(12 * kJoints), scalar(12 * kJoints), skin(12 * kJoints);
  localToWorld(rig, true, vector.data());
  localToWorld(rig, false, scalar.data());
  // Skinning is run on the vector path's world matrices, so the check covers it against the
  // glm-derived inverse binds.
  tarvi::ComputeSkinningMatrices(skin.data(), vector.data(), rig.inverseBind.data(), kJoints);
  std::vector<glm::mat4> world(kJoints);
  glmWorld(rig, &world);
  float worst = 0.0f, worstSkin = 0.0f;
  for (uint32_t j = 0; j < kJoints; ++j) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        // Joint j, row r, column c of a 3x4 block: j=2, r=1, c=3 gives 24 + 7 = 31. The glm side
        // is read as [c][r] for the same element.
        const std::size_t i = 12 * j + static_cast<std::size_t>(4 * r + c);
        worst =
            std::max({worst, std::fabs(vector[i] - world[j][c][r]), std::fabs(scalar[i] - world[j][c][r])});
        worstSkin = std::max(worstSkin, std::fabs(skin[i] - (r == c ? 1.0f : 0.0f)));
      }
    }
  }
  // The tolerance is an absolute 1e-4 on every element of both the world and the skinning
  // matrices.
  if (!(worst <= 1e-4f && worstSkin <= 1e-4f)) {
    std::fprintf(stderr, "world_matrices_bench: results disagree (world %g, skinning %g)\n", worst,
                 worstSkin);
    std::exit(1);
  }
}

void worldMatricesWalk(benchmark::State& state, bool vector) {
  // Runs untimed before the loop, each time the benchmark function is entered.
  checkAgreement();
  const Rig& rig = TheRig();
  std::vector<float> world(12 * kJoints);
  for (auto _ : state) {
    localToWorld(rig, vector, world.data());
    // The pointer escape and memory clobber keep the stores to world from being optimised away.
    benchmark::DoNotOptimize(world.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJoints));
}

void worldMatricesGlm(benchmark::State& state) {
  checkAgreement();
  const Rig& rig = TheRig();
  std::vector<glm::mat4> world(kJoints);
  for (auto _ : state) {
    glmWorld(rig, &world);
    benchmark::DoNotOptimize(world.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJoints));
}

void skinningMatrices(benchmark::State& state, bool vector) {
  const Rig& rig = TheRig();
  std::vector<float> world(12 * kJoints), skin(12 * kJoints);
  // Both skinning variants read the same world matrices from the vector path, filled once outside
  // the loop, so only the skinning is timed.
  localToWorld(rig, true, world.data());
  for (auto _ : state) {
    if (vector) {
      tarvi::ComputeSkinningMatrices(skin.data(), world.data(), rig.inverseBind.data(), kJoints);
    } else {
      tarvi::detail::ComputeSkinningMatricesScalar(skin.data(), world.data(), rig.inverseBind.data(),
                                                   kJoints);
    }
    benchmark::DoNotOptimize(skin.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJoints));
}

void skinningMatricesGlm(benchmark::State& state) {
  const Rig& rig = TheRig();
  std::vector<glm::mat4> world(kJoints), skin(kJoints);
  glmWorld(rig, &world);
  for (auto _ : state) {
    // A full 4x4 product per joint, as the plain form does it.
    for (uint32_t j = 0; j < kJoints; ++j) skin[j] = world[j] * rig.glmInverseBind[j];
    benchmark::DoNotOptimize(skin.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJoints));
}

// The base-pose walk with scale compensation (scalar only), for scale.
void worldMatrices3x4(benchmark::State& state) {
  const Rig& rig = TheRig();
  const tarvi::SkeletonBlobView view(rig.blob.data());
  std::vector<float> world(12 * kJoints);
  for (auto _ : state) {
    // This walk takes the output first and gets no separate joint count.
    tarvi::LocalToWorld3x4(world.data(), view.BasePose(), &rig.root, view.Hierarchy(),
                           static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u);
    benchmark::DoNotOptimize(world.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kJoints));
}

// Name replaces the captured names so results group under worldMatrices/ and skinningMatrices/.
BENCHMARK_CAPTURE(worldMatricesWalk, Vector, true)->Name("worldMatrices/Vector");
BENCHMARK_CAPTURE(worldMatricesWalk, Scalar, false)->Name("worldMatrices/Scalar");
BENCHMARK(worldMatricesGlm)->Name("worldMatrices/Glm");
BENCHMARK(worldMatrices3x4)->Name("worldMatrices/Compensated3x4");
BENCHMARK_CAPTURE(skinningMatrices, Vector, true)->Name("skinningMatrices/Vector");
BENCHMARK_CAPTURE(skinningMatrices, Scalar, false)->Name("skinningMatrices/Scalar");
BENCHMARK(skinningMatricesGlm)->Name("skinningMatrices/Glm");

}  // namespace

BENCHMARK_MAIN();
