// Posing methods of oruCore.editableFigure.
#include "host/oruCore/figure_posing.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "animation/world_matrices.h"
#include "base/name_hash.h"
#include "host/oruCore/editable_figure_object.h"
#include "host/oruCore/py_ref.h"
#include "host/oruCore/py_values.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"

namespace {

using namespace py_values;

using tarvi::tarviEditableFigure;

// The name scripts pass to bind the base animation; it is hashed with BaseAnimationNameHash
// instead of NameHash and counts as known only while the figure has a base animation.
constexpr const char* kBaseAnimationName = ".BaseAnime";

tarviEditableFigure* figureOf(PyObject* self) {
  // Every method reads the engine figure through this pointer held by the Python object passed as
  // self.
  return reinterpret_cast<EditableFigureObject*>(self)->figure;
}

// A 3x4 row-major matrix as three rows of four floats.
PyRef matrixRows(const float* m) {
  // Row r starts at m + 4 * r, so the rows read m[0..3], m[4..7] and m[8..11]; a matrix spans 12
  // floats, the stride the callers use.
  return tupleOf(3, [&](int r) { return floatTuple(m + 4 * r, 4); });
}

// False with RuntimeError pending when there is no render context yet.
bool renderContextReady() {
  // Each posing entry point calls this before entering guarded, so nothing touches the engine
  // without a render context.
  if (tarvi::tarviRenderContext::Instance() != nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "posing needs the render context that importing _oruTools makes: import _oruTools first");
  return false;
}

// False with ValueError pending for a slot outside 0-6.
bool validSlot(int slot) {
  // Slots run from 0 to AnimatorSlotCount - 1; a slot of -1 is rejected here, before the figure is
  // touched.
  if (slot >= 0 && slot < tarvi::AnimatorSlotCount) return true;
  PyErr_Format(PyExc_ValueError, "animator slot %d is not one of 0-6", slot);
  return false;
}

// Poses the figure; false with RuntimeError pending when the pose is not valid afterwards.
bool posed(tarviEditableFigure& figure) {
  figure.Pose();
  // Both the state flag and the matrix pointer are checked because callers read poseMatrices
  // directly right after this returns true.
  if (figure.CheckState(tarvi::PoseValid) && figure.poseMatrices != nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "the figure could not be posed (no compiled skeleton, or the evaluation failed): see the "
                  "engine log on standard error");
  return false;
}

// The joints of the compiled blob, which the pose block and GetJoint are sized for. The editable skeleton
// may hold others (a later load whose joints did not compile); its count is never used to read them.
int compiledJoints(const tarviEditableFigure& figure) {
  // Counting from the compiled blob keeps reads of poseMatrices and GetJoint within the blocks
  // that were built.
  return tarvi::SkeletonBlobView(figure.skeletonBlob).NumJoints();
}

}  // namespace

PyObject* bindAnimation(PyObject* self, PyObject* args) noexcept {
  int slot = 0;
  PyObject* name_object = nullptr;
  // The checks short-circuit, so only the first failure's error is left pending.
  if (!PyArg_ParseTuple(args, "iO", &slot, &name_object) || !renderContextReady() || !validSlot(slot)) {
    return nullptr;
  }
  const char* name = nullptr;
  // None clears the slot; any other object must be a str, or PyUnicode_AsUTF8 fails with its own
  // error pending.
  if (name_object != Py_None) {
    name = PyUnicode_AsUTF8(name_object);
    if (name == nullptr) return nullptr;
  }
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    if (name == nullptr) {
      figure.BindAnimator(slot, nullptr, true);
      return PyRef::fromBorrowed(Py_None);
    }
    // A name is known if it is the base name while a base animation exists, or if it appears in
    // animationNames.
    bool known = std::strcmp(name, kBaseAnimationName) == 0 && figure.baseAnimation != nullptr;
    for (const std::string& n : figure.animationNames) known = known || n == name;
    if (!known) {
      PyErr_Format(PyExc_KeyError, "the figure has no animation called '%s'", name);
      return PyRef();
    }
    // The animation info is refreshed before animatorMap is searched, so the lookup below sees the
    // figure's current animations.
    figure.UpdateAnimationInfo();
    const uint32_t hash =
        std::strcmp(name, kBaseAnimationName) == 0 ? tarvi::BaseAnimationNameHash() : tarvi::NameHash(name);
    const auto entry = figure.animatorMap.find(hash);
    // A missing entry, a null animator and an animator without a block are all reported as an
    // animation that did not compile.
    if (entry == figure.animatorMap.end() || entry->second == nullptr || entry->second->block == nullptr) {
      PyErr_Format(PyExc_RuntimeError,
                   "animation '%s' did not compile into a block: see the engine log on standard error", name);
      return PyRef();
    }
    figure.BindAnimator(slot, entry->second, true);
    return PyRef::fromBorrowed(Py_None);
  });
}

PyObject* setAnimationTime(PyObject* self, PyObject* args) noexcept {
  int slot = 0;
  double seconds = 0.0;
  if (!PyArg_ParseTuple(args, "id", &slot, &seconds) || !renderContextReady() || !validSlot(slot)) {
    return nullptr;
  }
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    // An empty slot yields null here and becomes a ValueError instead of a write through the
    // pointer.
    tarvi::tarviAnimator* animator = figure.GetBindedAnimator(slot);
    if (animator == nullptr) {
      PyErr_Format(PyExc_ValueError, "animator slot %d is empty", slot);
      return PyRef();
    }
    // The Python float is narrowed to the engine's single-precision time.
    animator->time = static_cast<float>(seconds);
    // The next Pose looks at the times again; the change test decides whether anything is evaluated.
    figure.ResetState(tarvi::PoseValid);
    return PyRef::fromBorrowed(Py_None);
  });
}

PyObject* setBlendingWeight(PyObject* self, PyObject* args) noexcept {
  int index = 0;
  double w = 0.0;
  if (!PyArg_ParseTuple(args, "id", &index, &w) || !renderContextReady()) return nullptr;
  // Weights are checked against kBlendingWeightCount here, since validSlot only covers animator
  // slots.
  if (index < 0 || index >= tarvi::kBlendingWeightCount) {
    PyErr_Format(PyExc_ValueError, "blending weight %d is not one of 0-2", index);
    return nullptr;
  }
  return guarded([&] {
    figureOf(self)->SetBlendingWeight(static_cast<uint32_t>(index), static_cast<float>(w));
    return PyRef::fromBorrowed(Py_None);
  });
}

PyObject* pose(PyObject* self, PyObject*) noexcept {
  if (!renderContextReady()) return nullptr;
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    if (!posed(figure)) return PyRef();
    const float* m = figure.poseMatrices;
    // One entry per compiled joint; joint j's matrix starts at m + 12 * j, so joint 3 reads
    // m[36..47].
    return listOf(static_cast<std::size_t>(compiledJoints(figure)),
                  [&](std::size_t j) { return matrixRows(m + 12 * j); });
  });
}

PyObject* joint(PyObject* self, PyObject* args) noexcept {
  int index = 0;
  const char* space = "world";
  // The space is optional and stays "world" when omitted.
  if (!PyArg_ParseTuple(args, "i|s", &index, &space) || !renderContextReady()) return nullptr;
  int code = 0;
  if (std::strcmp(space, "world") == 0) {
    code = tarvi::JointSpaceWorld;
  } else if (std::strcmp(space, "local") == 0) {
    code = tarvi::JointSpaceBase;  // GetJoint reads local space for 0
  } else if (std::strcmp(space, "base") == 0) {
    code = tarvi::JointSpaceBlobBasePose;
  } else {
    PyErr_Format(PyExc_ValueError, "joint space '%s' is not one of 'world', 'local', 'base'", space);
    return nullptr;
  }
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    // An empty editable skeleton is reported as an out-of-range index before any posing is tried.
    if (figure.NumJoints() == 0) {
      PyErr_SetString(PyExc_IndexError, "joint index out of range");
      return PyRef();
    }
    // The "base" space reads the blob's base pose, so posing is skipped for it; the other spaces
    // need a valid pose.
    if (code != tarvi::JointSpaceBlobBasePose && !posed(figure)) return PyRef();
    figure.UpdateAnimationInfo();
    // The blob is checked only after the refresh above, and compiledJoints reads from it.
    if (figure.skeletonBlob == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "the figure's skeleton did not compile: see the engine log");
      return PyRef();
    }
    const int joints = compiledJoints(figure);
    // Negative indices count from the end as in Python: with 5 joints, -1 becomes 4, while -6
    // becomes -1 and is rejected.
    if (index < 0) index += joints;
    if (index < 0 || index >= joints) {
      PyErr_SetString(PyExc_IndexError, "joint index out of range");
      return PyRef();
    }
    const tarvi::Joint j = figure.GetJoint(index, code);
    // The N format takes over each tuple reference that release hands out, so the dict owns all
    // three tuples.
    return PyRef(Py_BuildValue("{s:N,s:N,s:N}", "rotation", floatTuple(j.rotation.P(), 4).release(),
                               "translation", floatTuple(j.translation.P(), 3).release(), "scale",
                               floatTuple(j.scale.P(), 3).release()));
  });
}

PyObject* skinningMatrices(PyObject* self, PyObject*) noexcept {
  if (!renderContextReady()) return nullptr;
  return guarded([&] {
    tarviEditableFigure& figure = *figureOf(self);
    if (!posed(figure)) return PyRef();
    const auto joints = static_cast<uint32_t>(compiledJoints(figure));
    // The buffer starts zero-filled, so joints past the end of inverseBindMatrices keep all-zero
    // inverse bind matrices.
    std::vector<float> inverse_bind(std::size_t{joints} * 12);
    for (uint32_t j = 0; j < joints && j < figure.inverseBindMatrices.size(); ++j) {
      std::memcpy(&inverse_bind[std::size_t{j} * 12], figure.inverseBindMatrices[j].P(), 12 * sizeof(float));
    }
    std::vector<float> out(std::size_t{joints} * 12);
    // Each joint's pose matrix is combined with its inverse bind matrix into out, 12 floats per
    // joint in the same layout that matrixRows reads.
    tarvi::ComputeSkinningMatrices(out.data(), figure.poseMatrices, inverse_bind.data(), joints);
    return listOf(joints, [&](std::size_t j) { return matrixRows(&out[12 * j]); });
  });
}
