#include "animation/world_matrices.h"

#include <cassert>
#include <cmath>
#include <cstring>

namespace tarvi {
namespace {

// The 4x4 row-vector form of a joint: rotation rows times the matching scale component, row 3 the
// translation (or (0, 0, 0, 1) without it).
void jointRowMatrix(const Joint& joint, bool withTranslation, float* m) {
  const float x = joint.rotation.X(), y = joint.rotation.Y(), z = joint.rotation.Z(), w = joint.rotation.W();
  const float sx = joint.scale[0], sy = joint.scale[1], sz = joint.scale[2];
  m[0] = (1.0f - 2.0f * y * y - 2.0f * z * z) * sx;
  m[1] = (2.0f * x * y + 2.0f * w * z) * sx;
  m[2] = (2.0f * x * z - 2.0f * w * y) * sx;
  m[3] = 0.0f;
  m[4] = (2.0f * x * y - 2.0f * w * z) * sy;
  m[5] = (1.0f - 2.0f * x * x - 2.0f * z * z) * sy;
  m[6] = (2.0f * y * z + 2.0f * w * x) * sy;
  m[7] = 0.0f;
  m[8] = (2.0f * x * z + 2.0f * w * y) * sz;
  m[9] = (2.0f * y * z - 2.0f * w * x) * sz;
  m[10] = (1.0f - 2.0f * x * x - 2.0f * y * y) * sz;
  m[11] = 0.0f;
  m[12] = withTranslation ? joint.translation[0] : 0.0f;
  m[13] = withTranslation ? joint.translation[1] : 0.0f;
  m[14] = withTranslation ? joint.translation[2] : 0.0f;
  m[15] = 1.0f;
}

// 4x4 row-vector form <-> 3x4 column-vector form: world row r is column r of the 4x4.
void rowToWorld(const float* m, float* world) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) world[r * 4 + c] = m[c * 4 + r];
  }
}

void worldToRow(const float* world, float* m) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) m[c * 4 + r] = world[r * 4 + c];
  }
  m[3] = m[7] = m[11] = 0.0f;
  m[15] = 1.0f;
}

// out = b × a (affine, row-vector form), out distinct from a and b. Row 3 of b is a point: it picks up
// a's translation row; rows 0-2 are directions.
void multiplyAffine(const float* a, float* out, const float* b) {
  for (int i = 0; i < 4; ++i) {
    const float b0 = b[i * 4], b1 = b[i * 4 + 1], b2 = b[i * 4 + 2];
    for (int j = 0; j < 3; ++j) {
      float v = b0 * a[j] + b1 * a[4 + j] + b2 * a[8 + j];
      if (i == 3) v += a[12 + j];
      out[i * 4 + j] = v;
    }
    out[i * 4 + 3] = i == 3 ? 1.0f : 0.0f;
  }
}

// The factor that removes a parent's own scale component s from its basis: 1/s, or 1 where that would not
// be a finite number (s zero, infinite, NaN or so small that 1/s overflows).
float compensation(float s) {
  const float c = 1.0f / s;
  return std::isfinite(s) && std::isfinite(c) ? c : 1.0f;
}

}  // namespace

void LocalToWorld3x4(float* worldOut, const Joint* local, const Joint* root,
                     const SimdHierarchyEntry* entries, uint32_t pairCount) {
  float rootMatrix[16];
  jointRowMatrix(*root, true, rootMatrix);
  const uint32_t entryCount = (pairCount + 3) / 4;
  for (uint32_t e = 0; e < entryCount; ++e) {
    for (int k = 0; k < 4; ++k) {
      const uint16_t j = entries[e].pairs[k][0];
      const uint16_t p = entries[e].pairs[k][1];
      const uint16_t parent = p & kParentIndexMask;
      float parentMatrix[16];
      const float* full = rootMatrix;
      if ((p & kParentIsRoot) == 0) {
        worldToRow(worldOut + 12 * parent, parentMatrix);
        full = parentMatrix;
      }
      float c[3] = {1.0f, 1.0f, 1.0f};
      if ((p & kParentNoScaleCompensation) == 0) {
        const Vec<4>& s = (p & kParentIsRoot) != 0 ? root->scale : local[parent].scale;
        for (int i = 0; i < 3; ++i) c[i] = compensation(s[i]);
      }
      // P': the parent's basis without its own scale, its translation row the child's world position
      // (taken with the full parent, so the position does follow the parent's scale).
      float compensated[16];
      const Vec<3>& t = local[j].translation;
      for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) compensated[row * 4 + col] = full[row * 4 + col] * c[row];
        compensated[12 + col] =
            t[0] * full[col] + t[1] * full[4 + col] + t[2] * full[8 + col] + full[12 + col];
      }
      float l[16], w[16];
      jointRowMatrix(local[j], false, l);
      multiplyAffine(compensated, w, l);
      rowToWorld(w, worldOut + 12 * j);
    }
  }
}

MatrixScratchList& MatrixScratchList::ThisThread() {
  static thread_local MatrixScratchList list;
  return list;
}

float* MatrixScratchList::Grow(uint32_t count) {
  if (count > matrices_.size()) matrices_.resize(count);
  return matrices_.empty() ? nullptr : matrices_[0].m;
}

void LocalToWorld4x4(const Joint* local, const Joint* root, const SimdHierarchyEntry* entries,
                     uint32_t pairCount, float* worldOut, uint32_t jointCount) {
  float* scratch = MatrixScratchList::ThisThread().Grow(jointCount);
  float rootMatrix[16];
  jointRowMatrix(*root, true, rootMatrix);
  const uint32_t entryCount = (pairCount + 3) / 4;
  for (uint32_t e = 0; e < entryCount; ++e) {
    for (int k = 0; k < 4; ++k) {
      const uint16_t j = entries[e].pairs[k][0];
      const uint16_t p = entries[e].pairs[k][1];
      assert(j < jointCount && ((p & kParentIsRoot) != 0 || (p & kParentIndexMask) < jointCount));
      const float* parent = (p & kParentIsRoot) != 0 ? rootMatrix : scratch + 16 * (p & kParentIndexMask);
      float l[16];
      jointRowMatrix(local[j], true, l);
      multiplyAffine(parent, scratch + 16 * j, l);
    }
  }
  for (uint32_t i = 0; i < jointCount; ++i) rowToWorld(scratch + 16 * i, worldOut + 12 * i);
}

void ComputeSkinningMatrices(float* out, const float* world, const float* inverseBind, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const float* a = world + 12 * i;
    const float* b = inverseBind + 12 * i;
    float r[12];
    for (int row = 0; row < 3; ++row) {
      const float a0 = a[row * 4], a1 = a[row * 4 + 1], a2 = a[row * 4 + 2];
      for (int col = 0; col < 4; ++col) r[row * 4 + col] = a0 * b[col] + a1 * b[4 + col] + a2 * b[8 + col];
      r[row * 4 + 3] += a[row * 4 + 3];
    }
    std::memcpy(out + 12 * i, r, sizeof(r));
  }
}

void MultiplyAffine3x4(const float* a, float* out, const float* b) {
  float r[16];
  multiplyAffine(a, r, b);
  std::memcpy(out, r, sizeof(r));
}

void RotationTranslationMatrix(float* out, const Quat& rotation, const Vec<3>& translation) {
  Joint joint;
  joint.rotation = rotation;
  joint.translation = translation;
  jointRowMatrix(joint, true, out);
}

}  // namespace tarvi
