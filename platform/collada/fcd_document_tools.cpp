// Up-axis and unit standardisation of a COLLADA document: signed axis permutations applied to transforms,
// curves, skins, mesh sources and cameras, and pivots for light and camera instances.
#include "platform/collada/fcd_document_tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "platform/collada/fcd_document.h"

namespace tarvi::FCDocumentTools {

namespace {

// A change of up axis and unit: new[i] = sign[i] * old[source[i]] (the axis part, a proper rotation),
// lengths multiplied by length.
struct Conversion {
  // Old component read for each new component; Z up to Y up holds {0, 2, 1} with sign {1, 1, -1},
  // so (x, y, z) becomes (x, z, -y).
  int source[3] = {0, 1, 2};
  float sign[3] = {1.0f, 1.0f, 1.0f};
  // Source metres per unit divided by the target's: a centimetre source with a metre target gives
  // 0.01.
  float length = 1.0f;

  // True for any axis change, including a pure sign flip; AddPivots checks only this, so a change
  // of unit alone adds no pivots.
  bool ChangesAxis() const {
    return source[0] != 0 || source[1] != 1 || source[2] != 2 || sign[0] != 1.0f || sign[1] != 1.0f
           || sign[2] != 1.0f;
  }
  // Transforms, meshes and skins are skipped when this holds; cameras are multiplied anyway, which
  // by 1 changes nothing.
  bool IsIdentity() const { return !ChangesAxis() && length == 1.0f; }
  // Directions (normals, rotation axes, up vectors) take the axis change only.
  FMVector3 Vector(const FMVector3& v) const {
    return {sign[0] * v[source[0]], sign[1] * v[source[1]], sign[2] * v[source[2]]};
  }
  FMVector3 Point(const FMVector3& p) const { return Vector(p) * length; }
  // Scale factors are permuted without sign or length: (2, 3, 4) from Z up gives (2, 4, 3).
  FMVector3 Scale(const FMVector3& s) const { return {s[source[0]], s[source[1]], s[source[2]]}; }
  // Computes P·M·Pᵀ for the signed permutation P: entry (row, column) reads old (source[row],
  // source[column]) times both signs, row and column 3 stay in place, and only the translation
  // column takes the length, so the 3×3 part keeps its rotation and scale.
  FMMatrix44 Matrix(const FMMatrix44& m) const {
    FMMatrix44 out;
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column) {
        const int r = row < 3 ? source[row] : 3, c = column < 3 ? source[column] : 3;
        float factor = (row < 3 ? sign[row] : 1.0f) * (column < 3 ? sign[column] : 1.0f);
        if (column == 3 && row < 3) factor *= length;
        out.Set(row, column, factor * m.Get(r, c));
      }
    return out;
  }
};

// The dominant axis of an up vector: 0 X, 1 Y, 2 Z.
int AxisOf(const FMVector3& up) {
  // Ties fall to Y: (1, 0, 1) and a zero vector both give 1, since each test needs a strict
  // maximum.
  const float x = std::fabs(up.x), y = std::fabs(up.y), z = std::fabs(up.z);
  if (x > y && x > z) return 0;
  if (z > y && z > x) return 2;
  return 1;
}

// The rotation taking `axis`-up coordinates to Y-up: Z up (x, y, z) -> (x, z, -y); X up -> (-y, x, z).
void ToYUp(int axis, int out_source[3], float out_sign[3]) {
  const int identity_source[3] = {0, 1, 2};
  const int z_source[3] = {0, 2, 1};
  const float z_sign[3] = {1, 1, -1};
  const int x_source[3] = {1, 0, 2};
  const float x_sign[3] = {-1, 1, 1};
  for (int i = 0; i < 3; ++i) {
    // Any axis other than 0 or 2 takes the identity, so Y up and out-of-range values leave
    // coordinates as they are.
    out_source[i] = axis == 2 ? z_source[i] : axis == 0 ? x_source[i] : identity_source[i];
    out_sign[i] = axis == 2 ? z_sign[i] : axis == 0 ? x_sign[i] : 1.0f;
  }
}

// Composes the two rotations through Y up without matrices: Y up to Z up gives source {0, 2, 1}
// and sign {1, -1, 1}, (x, y, z) to (x, -z, y), taking (0, 1, 0) to (0, 0, 1); equal axes give the
// identity.
Conversion MakeConversion(int from_axis, int to_axis, float length) {
  // from -> Y, then Y -> to (the inverse of to -> Y).
  int a_source[3], b_source[3];
  float a_sign[3], b_sign[3];
  ToYUp(from_axis, a_source, a_sign);
  ToYUp(to_axis, b_source, b_sign);
  Conversion out;
  out.length = length;
  for (int i = 0; i < 3; ++i) {
    // Inverse of b: y[b_source[k]] = b_sign[k] * x[k]  =>  target[j] = b_sign[k] * a(k) where b_source[k] ==
    // j.
    for (int k = 0; k < 3; ++k)
      if (b_source[k] == i) {
        out.source[i] = a_source[k];
        // Each sign is +1 or -1 and so its own inverse, which is why inverting b needs no
        // division.
        out.sign[i] = b_sign[k] * a_sign[k];
      }
  }
  return out;
}

// Target settings shared by every entity; document_conversion is the fallback for an entity with
// no asset of its own.
struct Standardizer {
  FMVector3 up;
  float target_unit;
  int target_axis;
  Conversion document_conversion;

  // A null asset, or one stating neither unit nor axis, returns inherited; otherwise the
  // conversion is rebuilt from scratch, a missing field falling back to the document asset rather
  // than to inherited. A node asset of 0.01 under a 1-metre target gives length 0.01.
  Conversion For(const FCDAsset* asset, const Conversion& inherited, const FCDAsset& document_asset) const {
    if (!asset || (!asset->HasUnits() && !asset->HasUpAxis())) return inherited;
    const float unit =
        asset->HasUnits() ? asset->GetUnitConversionFactor() : document_asset.GetUnitConversionFactor();
    const FMVector3 axis = asset->HasUpAxis() ? asset->GetUpAxis() : document_asset.GetUpAxis();
    return MakeConversion(AxisOf(axis), target_axis, unit / target_unit);
  }
};

// The most values a transform animates (a matrix).
constexpr size_t kMaxTransformValues = 16;

// New value i = factor(i) * old value source(i), with the curves following their values.
void ConvertAnimated(FCDAnimated& animated, std::span<const int> source, std::span<const float> factor) {
  // source.size() and every source index must stay below kMaxTransformValues, since the fixed
  // arrays are indexed by both.
  const size_t n = source.size();
  std::array<float, kMaxTransformValues> old_values;
  std::array<std::vector<FCDAnimationCurve*>, kMaxTransformValues> old_curves;
  std::array<uint8_t, kMaxTransformValues> uses{};  // a value's curve list moves to its last user
  // Everything is copied out before any write because the rewrite is in place: with indices 1 and
  // 2 swapped, writing value 1 would lose the old value 1 that value 2 still reads.
  for (size_t i = 0; i < n; ++i) {
    old_values[i] = *animated.GetValue(i);
    old_curves[i] = std::move(animated.GetCurves()[i]);
    ++uses[static_cast<size_t>(source[i])];
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t from = static_cast<size_t>(source[i]);
    *animated.GetValue(i) = factor[i] * old_values[from];
    // The last output reading a source takes its list by move; earlier readers get copies of the
    // same curve pointers.
    if (--uses[from] == 0)
      animated.GetCurves()[i] = std::move(old_curves[from]);
    else
      animated.GetCurves()[i] = old_curves[from];
    // Each curve is scaled by its value's factor and retargeted to index i: for a Z-up translation
    // the curve on old z now drives index 1, scaled by length.
    for (FCDAnimationCurve* curve : animated.GetCurves()[i]) {
      if (factor[i] != 1.0f) curve->ScaleValues(factor[i]);
      curve->SetTarget(&animated, static_cast<int>(i));
    }
  }
}

// Describes each transform type as (old index, factor) pairs in value order and hands them to
// ConvertAnimated, so values and their curves change together; a type not listed adds no pairs and
// is left unchanged.
void ConvertTransform(FCDTransform& transform, const Conversion& c) {
  FCDAnimated& animated = *transform.GetAnimated();
  std::array<int, kMaxTransformValues> source;
  std::array<float, kMaxTransformValues> factor;
  size_t count = 0;
  auto add = [&](int from, float f) {
    source[count] = from;
    factor[count] = f;
    ++count;
  };
  auto vector3 = [&](int base, bool point) {
    // Three consecutive values from base: a point takes sign and length, a direction the sign
    // only.
    for (int i = 0; i < 3; ++i) add(base + c.source[i], c.sign[i] * (point ? c.length : 1.0f));
  };
  switch (transform.GetType()) {
    case FCDTransform::TRANSLATION:
      vector3(0, true);
      break;
    case FCDTransform::ROTATION:
      vector3(0, false);
      // P is a proper rotation, so the angle about the converted axis is unchanged and index 3
      // maps to itself.
      add(3, 1.0f);
      break;
    case FCDTransform::SCALE:
      for (int i = 0; i < 3; ++i) add(c.source[i], 1.0f);
      break;
    case FCDTransform::MATRIX:
      // Value index row * 4 + column (document order).
      for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
          // The same P·M·Pᵀ rule as Conversion::Matrix flattened to row * 4 + column; translation
          // entries 3, 7 and 11 take the length.
          const int r = row < 3 ? c.source[row] : 3, col = column < 3 ? c.source[column] : 3;
          float f = (row < 3 ? c.sign[row] : 1.0f) * (column < 3 ? c.sign[column] : 1.0f);
          if (column == 3 && row < 3) f *= c.length;
          add(r * 4 + col, f);
        }
      break;
    case FCDTransform::LOOKAT:
      // Eye and target positions are points; the up vector at 6 to 8 is a direction.
      vector3(0, true);
      vector3(3, true);
      vector3(6, false);
      break;
    case FCDTransform::SKEW:
      // The angle at index 0 is kept; the two axes at 1 to 3 and 4 to 6 are directions without
      // length.
      add(0, 1.0f);
      vector3(1, false);
      vector3(4, false);
      break;
  }
  ConvertAnimated(animated, std::span(source).first(count), std::span(factor).first(count));
}

// Only positions and the five direction semantics are touched; texture coordinates, colours and
// other sources keep their data.
void ConvertMesh(FCDGeometryMesh& mesh, const Conversion& c) {
  for (size_t s = 0; s < mesh.GetSourceCount(); ++s) {
    FCDGeometrySource& source = *mesh.GetSource(s);
    const FUDaeGeometryInput::Semantic type = source.GetType();
    const bool position = type == FUDaeGeometryInput::POSITION;
    const bool direction = type == FUDaeGeometryInput::NORMAL || type == FUDaeGeometryInput::GEOTANGENT
                           || type == FUDaeGeometryInput::GEOBINORMAL
                           || type == FUDaeGeometryInput::TEXTANGENT
                           || type == FUDaeGeometryInput::TEXBINORMAL;
    if (!position && !direction) continue;
    const size_t stride = source.GetStride();
    float* data = source.GetData();
    // The loop treats count as a number of elements, stepping stride floats each.
    const size_t count = source.GetValueCount();
    for (size_t v = 0; v < count; ++v) {
      float* element = data + v * stride;
      // Only the first three floats of a wider element are converted; a 1- or 2-float position can
      // only be scaled, having no full set of axes to permute, and a short direction is left
      // alone.
      if (stride >= 3) {
        const FMVector3 in{element[0], element[1], element[2]};
        const FMVector3 out = position ? c.Point(in) : c.Vector(in);
        element[0] = out.x, element[1] = out.y, element[2] = out.z;
      } else if (position) {
        for (size_t k = 0; k < stride; ++k) element[k] *= c.length;
      }
    }
  }
}

// An axis-angle (degrees) for a proper rotation given as a conversion, with the axis's largest component
// positive: Z up to Y up gives (1, 0, 0, -90).
void PivotRotation(const Conversion& c, FMVector3& out_axis, float& out_angle) {
  float m[3][3] = {};
  // Row i holds sign[i] in column source[i], so m times old coordinates gives Vector's result.
  for (int i = 0; i < 3; ++i) m[i][c.source[i]] = c.sign[i];
  // For Z up to Y up, m[0][0] = 1, m[1][2] = 1, m[2][1] = -1: trace 1 gives acos(0) = 90 degrees
  // and the axis comes out (-2, 0, 0), normalised to (-1, 0, 0), which the sign rule below turns
  // into (1, 0, 0) with -90.
  const double trace = m[0][0] + m[1][1] + m[2][2];
  const double angle = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0));
  FMVector3 axis{m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1]};
  // At 0 or 180 degrees the antisymmetric part vanishes; the diagonal then gives each component's
  // magnitude, and max(0) stops rounding from producing a negative root.
  if (axis.Length() < 1e-6f) {  // 180 degrees: the axis from the diagonal
    axis = {std::sqrt(std::max(0.0f, (m[0][0] + 1) / 2)), std::sqrt(std::max(0.0f, (m[1][1] + 1) / 2)),
            std::sqrt(std::max(0.0f, (m[2][2] + 1) / 2))};
  }
  axis = axis.Normalized();
  float degrees = static_cast<float>(angle * 180.0 / 3.14159265358979323846);
  int dominant = 0;
  for (int i = 1; i < 3; ++i)
    if (std::fabs(axis[i]) > std::fabs(axis[dominant])) dominant = i;
  // Fixes one of the two equal (axis, angle) forms, so a conversion always yields the same pivot,
  // (1, 0, 0, -90) rather than (-1, 0, 0, 90).
  if (axis[dominant] < 0.0f) axis = axis * -1.0f, degrees = -degrees;
  out_axis = axis;
  out_angle = degrees;
}

// True only for a static rotation whose axis is parallel or antiparallel to axis within 1e-4 and
// whose angle, sign-flipped when antiparallel, cancels angle modulo 360 within 1e-3: (1, 0, 0, 90)
// and (-1, 0, 0, -90) both cancel (1, 0, 0, -90).
bool IsOppositeRotation(const FCDTransform* transform, const FMVector3& axis, float angle) {
  if (!transform || transform->GetType() != FCDTransform::ROTATION || transform->IsAnimated()) return false;
  const auto* rotation = static_cast<const FCDTRotation*>(transform);
  const FMVector3 own = rotation->GetAxis().Normalized();
  const float alignment = Dot(own, axis);
  const float own_angle = alignment < 0.0f ? -rotation->GetAngle() : rotation->GetAngle();
  if (std::fabs(std::fabs(alignment) - 1.0f) > 1e-4f) return false;
  // fmod keeps the sign of the sum, so a full turn shows as 360 or -360 and both are accepted: 270
  // + 90 gives 360.
  const double sum = std::fmod(static_cast<double>(own_angle) + angle, 360.0);
  return std::fabs(sum) < 1e-3 || std::fabs(std::fabs(sum) - 360.0) < 1e-3;
}

// Node transforms became P·M·Pᵀ; appending P itself makes that P·M, so a light or camera, which
// has no vertex data to convert, keeps its old facing in the new coordinates.
void AddPivots(FCDocument& doc, const std::vector<std::pair<FCDSceneNode*, Conversion>>& nodes) {
  for (const auto& [node, conversion] : nodes) {
    if (!conversion.ChangesAxis()) continue;
    // Instances are gathered first so the node's instance list is not changed while it is indexed.
    std::vector<FCDEntityInstance*> pivoted;
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      FCDEntityInstance* instance = node->GetInstance(i);
      if (instance->GetEntityType() == FCDEntity::LIGHT || instance->GetEntityType() == FCDEntity::CAMERA)
        pivoted.push_back(instance);
    }
    if (pivoted.empty()) continue;
    FMVector3 axis;
    float angle = 0.0f;
    PivotRotation(conversion, axis, angle);
    // A leaf whose one instance is the light or camera takes the rotation on its own transforms;
    // dropping a last rotation equal to P's inverse gives the same product as appending P, without
    // a pair that cancels out.
    if (node->GetChildrenCount() == 0 && node->GetInstanceCount() == 1) {
      FCDTransform* last =
          node->GetTransformCount() ? node->GetTransform(node->GetTransformCount() - 1) : nullptr;
      if (IsOppositeRotation(last, axis, angle)) {
        node->RemoveTransform(last);
      } else {
        auto* rotation = static_cast<FCDTRotation*>(node->AddTransform(FCDTransform::ROTATION));
        rotation->SetAxis(axis);
        rotation->SetAngle(angle);
      }
      continue;
    }
    // Otherwise each instance gets a child of its own, so the node's other instances and children
    // keep the unpivoted transform; the clone is made before the original leaves the node.
    for (FCDEntityInstance* instance : pivoted) {
      FCDSceneNode* pivot = node->AddChildNode();
      pivot->SetName(node->GetName() + "_pivot");
      pivot->SetDaeId(node->GetDaeId() + "_pivot");
      auto* rotation = static_cast<FCDTRotation*>(pivot->AddTransform(FCDTransform::ROTATION));
      rotation->SetAxis(axis);
      rotation->SetAngle(angle);
      pivot->AddInstance(instance->Clone(pivot));
      node->RemoveInstance(instance);
    }
  }
  (void)doc;
}

}  // namespace

void StandardizeUpAxisAndLength(FCDocument* document, const FMVector3& up, float unit_in_meters, bool) {
  if (!document) return;
  FCDocument& doc = *document;
  FCDAsset& asset = *doc.GetAsset();
  Standardizer s;
  s.up = up;
  s.target_axis = AxisOf(up);
  // A unit of zero, below zero, infinite or NaN keeps the document's own unit, making the
  // document's length factor 1.
  s.target_unit = unit_in_meters > 0.0f && std::isfinite(unit_in_meters) ? unit_in_meters
                                                                         : asset.GetUnitConversionFactor();
  // A Z-up document in centimetres standardised to Y up in metres gets source {0, 2, 1}, sign {1,
  // 1, -1}, length 0.01.
  s.document_conversion = MakeConversion(AxisOf(asset.GetUpAxis()), s.target_axis,
                                         asset.GetUnitConversionFactor() / s.target_unit);

  // Nodes: each node's conversion is its own asset's, else its first parent's, else the document's.
  // conversion_of holds only the nodes under an asset of their own (theirs or an ancestor's): any other
  // node's conversion is the document's.
  std::vector<std::pair<FCDSceneNode*, Conversion>> nodes;
  std::unordered_map<const FCDSceneNode*, Conversion> conversion_of;
  auto walk = [&](FCDSceneNode* root) {
    for (FCDSceneNodeIterator it(root); !it.IsDone(); it.Next()) {
      FCDSceneNode* node = it.GetNode();
      // A root's parent, or a parent under no asset, has no entry, so the document conversion
      // applies; a parent's entry is found only if the iterator visited that parent first.
      auto parent = conversion_of.find(node->GetParent());
      const bool own = node->GetAsset() != nullptr;
      if (parent == conversion_of.end() && !own) {
        nodes.emplace_back(node, s.document_conversion);
        continue;
      }
      const Conversion inherited = parent != conversion_of.end() ? parent->second : s.document_conversion;
      const Conversion conversion = s.For(node->GetAsset(), inherited, asset);
      // Recorded even when the asset states nothing, so its descendants find it.
      conversion_of[node] = conversion;
      nodes.emplace_back(node, conversion);
    }
  };
  // Library nodes are walked as roots of their own, so their conversion starts from the
  // document's.
  for (size_t i = 0; i < doc.GetVisualSceneLibrary()->GetEntityCount(); ++i)
    walk(doc.GetVisualSceneLibrary()->GetEntity(i));
  for (size_t i = 0; i < doc.GetNodeLibrary()->GetEntityCount(); ++i)
    walk(doc.GetNodeLibrary()->GetEntity(i));
  // Converts only after every node is collected; identity nodes are skipped.
  for (const auto& [node, conversion] : nodes) {
    if (conversion.IsIdentity()) continue;
    for (size_t t = 0; t < node->GetTransformCount(); ++t)
      ConvertTransform(*node->GetTransform(t), conversion);
  }

  for (size_t i = 0; i < doc.GetGeometryLibrary()->GetEntityCount(); ++i) {
    FCDGeometry* geometry = doc.GetGeometryLibrary()->GetEntity(i);
    // Only meshes are converted; a geometry without one is left unchanged.
    const Conversion c = s.For(geometry->GetAsset(), s.document_conversion, asset);
    if (geometry->GetMesh() && !c.IsIdentity()) ConvertMesh(*geometry->GetMesh(), c);
  }
  for (size_t i = 0; i < doc.GetControllerLibrary()->GetEntityCount(); ++i) {
    FCDController* controller = doc.GetControllerLibrary()->GetEntity(i);
    FCDSkinController* skin = controller->GetSkinController();
    const Conversion c = s.For(controller->GetAsset(), s.document_conversion, asset);
    if (!skin || c.IsIdentity()) continue;
    // The bind-shape matrix takes P·M·Pᵀ directly.
    skin->SetBindShapeTransform(c.Matrix(skin->GetBindShapeTransform()));
    for (size_t j = 0; j < skin->GetJointCount(); ++j) {
      // The bind pose is a world matrix: convert it and invert back (a singular matrix converts as is).
      FCDSkinControllerJoint* joint = skin->GetJoint(j);
      bool invertible = false;
      const FMMatrix44 bind_pose = joint->GetBindPoseInverse().Inverted(&invertible);
      joint->SetBindPoseInverse(invertible ? c.Matrix(bind_pose).Inverted()
                                           : c.Matrix(joint->GetBindPoseInverse()));
    }
    controller->SetDirtyFlag();
  }
  for (size_t i = 0; i < doc.GetCameraLibrary()->GetEntityCount(); ++i) {
    FCDCamera* camera = doc.GetCameraLibrary()->GetEntity(i);
    const Conversion c = s.For(camera->GetAsset(), s.document_conversion, asset);
    // Clip distances are lengths and take only the length factor; orientation is handled by the
    // pivots of camera instances.
    camera->SetNearZ(camera->GetNearZ() * c.length);
    camera->SetFarZ(camera->GetFarZ() * c.length);
  }

  // Runs after transform conversion so pivot rotations, already in target coordinates, are not
  // converted again; pivot nodes are absent from nodes, so they are neither converted nor settled.
  AddPivots(doc, nodes);

  // Every asset now states the target, so a second standardisation changes nothing.
  const FMVector3 target_up = s.target_axis == 0   ? FMVector3{1, 0, 0}
                              : s.target_axis == 2 ? FMVector3{0, 0, 1}
                                                   : FMVector3{0, 1, 0};
  // Rewrites only fields an asset already states; a missing field keeps falling back to the
  // document asset, which is set to the target last, so For then yields the identity.
  auto settle = [&](FCDAsset* own) {
    if (!own) return;
    if (own->HasUpAxis()) own->SetUpAxis(target_up);
    if (own->HasUnits()) own->SetUnitConversionFactor(s.target_unit);
  };
  for (const auto& [node, conversion] : nodes) settle(node->GetAsset());
  for (size_t i = 0; i < doc.GetGeometryLibrary()->GetEntityCount(); ++i)
    settle(doc.GetGeometryLibrary()->GetEntity(i)->GetAsset());
  for (size_t i = 0; i < doc.GetControllerLibrary()->GetEntityCount(); ++i)
    settle(doc.GetControllerLibrary()->GetEntity(i)->GetAsset());
  for (size_t i = 0; i < doc.GetCameraLibrary()->GetEntityCount(); ++i)
    settle(doc.GetCameraLibrary()->GetEntity(i)->GetAsset());
  asset.SetUpAxis(target_up);
  asset.SetUnitConversionFactor(s.target_unit);
}

}  // namespace tarvi::FCDocumentTools
