// Controllers of the COLLADA document model and their reader: <skin> joints, inverse bind poses and
// influences; <morph> targets and weights.
#include "platform/collada/fcd_controller.h"

#include <unordered_set>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

// The animated value wraps the single weight_ float, so a curve bound at value index 0, as
// bindChannel does for morph weights, drives weight_.
FCDMorphTarget::FCDMorphTarget()
    : animated_(std::make_unique<FCDAnimated>(std::initializer_list<float*>{&weight_},
                                              FCDAnimated::UnnamedQualifier())) {}

// Forwards the dirty flag to the owning controller, and does nothing when there is none.
void FCDSkinController::SetDirtyFlag() {
  if (parent_) parent_->SetDirtyFlag();
}

// A skin takes precedence when both are set, and a controller with neither has no base target.
FCDEntity* FCDController::GetBaseTarget() const {
  if (skin_) return skin_->GetTarget();
  if (morph_) return morph_->GetBaseTarget();
  return nullptr;
}

FCDGeometry* FCDController::GetBaseGeometry() const {
  // Controller chains are acyclic (checked at load); the bound guards documents built by hand.
  const FCDEntity* entity = this;
  // Follows base targets until it reaches a geometry. A target that is neither geometry nor
  // controller, a null target, or 1024 steps each give nullptr.
  for (int guard = 0; entity && guard < 1024; ++guard) {
    if (entity->GetType() == FCDEntity::GEOMETRY)
      return const_cast<FCDGeometry*>(static_cast<const FCDGeometry*>(entity));
    if (entity->GetType() != FCDEntity::CONTROLLER) return nullptr;
    entity = static_cast<const FCDController*>(entity)->GetBaseTarget();
  }
  return nullptr;
}

// ---- reader ----

namespace {

// A <source> of the controller by "#id": its array values as floats or as tokens, and the accessor stride.
struct ControllerSource {
  // Filled from <float_array>; names is filled from Name_array or IDREF_array. Each source fills
  // at most one of the two.
  std::vector<float> floats;
  std::vector<std::string> names;
  // Comes from the accessor's stride attribute when present, and is 1 otherwise.
  uint32_t stride = 1;
};

// Searches only the direct <source> children of parent, and a url with an empty local id matches
// nothing.
pugi::xml_node FindSource(pugi::xml_node parent, std::string_view url) {
  const std::string_view id = LocalId(url);
  if (id.empty()) return pugi::xml_node();
  for (pugi::xml_node source = FirstChild(parent, "source"); source; source = NextSibling(source, "source"))
    if (Attr(source, "id") == id) return source;
  return pugi::xml_node();
}

bool ReadControllerSource(pugi::xml_node source, ControllerSource& out, std::string& message) {
  // Only the first array kind present is read, checked in the order float, Name, IDREF.
  if (pugi::xml_node array = FirstChild(source, "float_array")) {
    if (!ParseFloats(array, out.floats, &message)) return false;
  } else if (pugi::xml_node names = FirstChild(source, "Name_array")) {
    out.names = ParseTokens(names);
  } else if (pugi::xml_node idrefs = FirstChild(source, "IDREF_array")) {
    out.names = ParseTokens(idrefs);
  }
  pugi::xml_node accessor = FirstChild(FirstChild(source, "technique_common"), "accessor");
  // A missing stride attribute keeps 1, while a present one must lie in 1..1024.
  if (accessor && HasAttr(accessor, "stride")) {
    uint64_t stride = 0;
    if (!ReadUIntAttr(accessor, "stride", &stride, &message)) {
      message = "source '" + Attr(source, "id") + "': " + message;
      return false;
    }
    if (stride == 0 || stride > 1024) {
      message = "source '" + Attr(source, "id") + "' has accessor stride " + Attr(accessor, "stride");
      return false;
    }
    out.stride = static_cast<uint32_t>(stride);
  }
  return true;
}

}  // namespace

// Reads each pending element into the controller at the same index of the library, so both lists
// must be in the same order, and then rejects base-target cycles.
bool ColladaReader::linkControllers() {
  for (size_t i = 0; i < pending_controllers.size(); ++i)
    if (!readController(pending_controllers[i], *doc.controllers_.GetEntity(i))) return false;
  // Refuse base-target cycles (a controller that deforms itself through others).
  for (size_t i = 0; i < doc.controllers_.GetEntityCount(); ++i) {
    // For example, if A is based on B and B on A, the walk from A inserts A and B, meets A again
    // and fails. The walk ends at the first non-controller or null target.
    std::unordered_set<const FCDEntity*> seen;
    const FCDEntity* entity = doc.controllers_.GetEntity(i);
    while (entity && entity->GetType() == FCDEntity::CONTROLLER) {
      if (!seen.insert(entity).second) {
        return fail("controller '" + doc.controllers_.GetEntity(i)->GetDaeId()
                    + "': its base targets form a cycle");
      }
      entity = static_cast<const FCDController*>(entity)->GetBaseTarget();
    }
  }
  // Cleared only on success, because every failure returns before this point.
  pending_controllers.clear();
  return true;
}

bool ColladaReader::readController(pugi::xml_node element, FCDController& controller) {
  const std::string label = "controller '" + controller.GetDaeId() + "'";
  // The source url is resolved as a geometry first and then as a controller, which lets a
  // controller deform another controller's result.
  auto target_of = [&](pugi::xml_node node) -> FCDEntity* {
    const std::string url = Attr(node, "source");
    FCDEntity* target = findEntity(url, FCDEntity::GEOMETRY);
    if (!target) target = findEntity(url, FCDEntity::CONTROLLER);
    return target;
  };
  std::string message;

  // A <skin> is handled and returns before <morph> is looked at, so a controller holding both gets
  // only the skin.
  if (pugi::xml_node skin = FirstChild(element, "skin")) {
    controller.skin_ = std::make_unique<FCDSkinController>(&controller);
    FCDSkinController& out = *controller.skin_;
    out.target_ = target_of(skin);
    if (!out.target_)
      return fail(label + ": <skin source=\"" + Attr(skin, "source") + "\"> names no geometry or controller");
    // The bind shape matrix is optional but needs at least 16 values, read row-major, and values
    // past the 16th are ignored.
    if (pugi::xml_node bind_shape = FirstChild(skin, "bind_shape_matrix")) {
      std::vector<float> values;
      if (!ParseFloats(bind_shape, values, &message)) return fail(label + ": " + message);
      if (values.size() < 16)
        return fail(label + ": <bind_shape_matrix> holds " + std::to_string(values.size()) + " values");
      out.bind_shape_ = FMMatrix44::FromRowMajor(values.data());
    }

    pugi::xml_node joints = FirstChild(skin, "joints");
    if (!joints) return fail(label + ": <skin> without <joints>");
    ControllerSource names, matrices;
    bool has_names = false, has_matrices = false;
    // The source is looked up before the semantic test, but only JOINT and INV_BIND_MATRIX inputs
    // need it to exist; inputs with other semantics are skipped.
    for (pugi::xml_node input = FirstChild(joints, "input"); input; input = NextSibling(input, "input")) {
      const std::string semantic = Attr(input, "semantic");
      pugi::xml_node source = FindSource(skin, Attr(input, "source"));
      if (semantic != "JOINT" && semantic != "INV_BIND_MATRIX") continue;
      if (!source) return fail(label + ": <joints> " + semantic + " input names no source of the skin");
      ControllerSource& into = semantic == "JOINT" ? names : matrices;
      if (!ReadControllerSource(source, into, message)) return fail(label + ": " + message);
      (semantic == "JOINT" ? has_names : has_matrices) = true;
    }
    if (!has_names) return fail(label + ": <joints> without a JOINT input");
    // The joint count is the number of JOINT names, so a JOINT source holding only floats gives
    // zero joints.
    out.joints_.resize(names.names.size());
    for (size_t j = 0; j < names.names.size(); ++j) out.joints_[j].id_ = names.names[j];
    if (has_matrices) {
      // Each joint needs 16 floats; for example, 3 joints need at least 48, and matrices beyond
      // the joint count are ignored.
      if (matrices.floats.size() / 16 < out.joints_.size()) {
        return fail(label + ": INV_BIND_MATRIX holds " + std::to_string(matrices.floats.size() / 16)
                    + " matrices for " + std::to_string(out.joints_.size()) + " joints");
      }
      for (size_t j = 0; j < out.joints_.size(); ++j)
        out.joints_[j].inverse_bind_pose_ = FMMatrix44::FromRowMajor(matrices.floats.data() + j * 16);
    }

    if (pugi::xml_node weights = FirstChild(skin, "vertex_weights")) {
      int64_t joint_offset = -1, weight_offset = -1;
      // The highest offset of any input fixes how many <v> integers make up one influence pair.
      uint32_t max_offset = 0;
      ControllerSource weight_values;
      for (pugi::xml_node input = FirstChild(weights, "input"); input; input = NextSibling(input, "input")) {
        const std::string semantic = Attr(input, "semantic");
        uint64_t offset = 0;
        if (!ReadUIntAttr(input, "offset", &offset, &message))
          return fail(label + ": <vertex_weights>: " + message);
        // Capping each offset at 255 keeps the pair stride at most 256.
        if (offset > 255) return fail(label + ": <vertex_weights> input offset " + Attr(input, "offset"));
        max_offset = std::max(max_offset, static_cast<uint32_t>(offset));
        if (semantic == "JOINT") joint_offset = static_cast<int64_t>(offset);
        if (semantic == "WEIGHT") {
          weight_offset = static_cast<int64_t>(offset);
          pugi::xml_node source = FindSource(skin, Attr(input, "source"));
          if (!source) return fail(label + ": <vertex_weights> WEIGHT input names no source of the skin");
          if (!ReadControllerSource(source, weight_values, message)) return fail(label + ": " + message);
        }
      }
      if (joint_offset < 0 || weight_offset < 0)
        return fail(label + ": <vertex_weights> needs JOINT and WEIGHT inputs");
      std::vector<uint32_t> vcount;
      std::vector<int32_t> v;
      if (pugi::xml_node node = FirstChild(weights, "vcount"))
        if (!ParseUInts(node, vcount, &message)) return fail(label + ": " + message);
      if (pugi::xml_node node = FirstChild(weights, "v"))
        if (!ParseInts(node, v, &message)) return fail(label + ": " + message);
      uint64_t count = 0;
      if (!ReadUIntAttr(weights, "count", &count, &message)) return fail(label + ": " + message);
      // The count may not exceed the <vcount> entries, and any extra entries are dropped by the
      // resize below.
      if (vcount.size() < count) {
        return fail(label + ": <vertex_weights count=\"" + std::to_string(count) + "\"> but <vcount> lists "
                    + std::to_string(vcount.size()));
      }
      vcount.resize(static_cast<size_t>(count));
      // For example, JOINT offset 0 and WEIGHT offset 1 give stride 2. With vcount "2" and v "0 3
      // 1 4", the vertex gets joint 0 with weight_values[3] and joint 1 with weight_values[4].
      const uint64_t stride = static_cast<uint64_t>(max_offset) + 1;
      uint64_t pairs = 0;
      for (uint32_t n : vcount) pairs += n;
      // Checking the total pair count against <v> up front keeps every read in the loop below
      // inside v.
      if (pairs > v.size() / stride) {
        return fail(label + ": <vcount> needs " + std::to_string(pairs) + " pairs, <v> holds "
                    + std::to_string(v.size() / stride));
      }
      out.influences_.resize(vcount.size());
      size_t position = 0;
      const int64_t joint_count = static_cast<int64_t>(out.joints_.size());
      for (size_t i = 0; i < vcount.size(); ++i) {
        auto& list = out.influences_[i].pairs_;
        list.reserve(vcount[i]);
        for (uint32_t k = 0; k < vcount[i]; ++k, position += stride) {
          const int64_t joint = v[position + static_cast<size_t>(joint_offset)];
          const int64_t weight_index = v[position + static_cast<size_t>(weight_offset)];
          // Joint index -1 is accepted alongside 0..joint_count-1, and anything else fails the
          // read.
          if (joint < -1 || joint >= joint_count) {
            return fail(label + ": influence " + std::to_string(i) + " names joint " + std::to_string(joint)
                        + " of " + std::to_string(joint_count));
          }
          // The weight index must name a float of the WEIGHT source, which is empty if that source
          // held no float_array.
          if (weight_index < 0 || static_cast<uint64_t>(weight_index) >= weight_values.floats.size()) {
            return fail(label + ": influence " + std::to_string(i) + " names weight "
                        + std::to_string(weight_index) + " of "
                        + std::to_string(weight_values.floats.size()));
          }
          list.push_back(
              {static_cast<int32_t>(joint), weight_values.floats[static_cast<size_t>(weight_index)]});
        }
      }
    }
    return true;
  }

  if (pugi::xml_node morph = FirstChild(element, "morph")) {
    controller.morph_ = std::make_unique<FCDMorphController>(&controller);
    FCDMorphController& out = *controller.morph_;
    out.base_target_ = target_of(morph);
    if (!out.base_target_) {
      return fail(label + ": <morph source=\"" + Attr(morph, "source")
                  + "\"> names no geometry or controller");
    }
    // Only the exact text RELATIVE selects RELATIVE; any other or missing method is NORMALIZED.
    out.method_ =
        Attr(morph, "method") == "RELATIVE" ? FCDMorphController::RELATIVE : FCDMorphController::NORMALIZED;
    ControllerSource targets, weights;
    pugi::xml_node targets_element = FirstChild(morph, "targets");
    for (pugi::xml_node input = FirstChild(targets_element, "input"); input;
         input = NextSibling(input, "input")) {
      const std::string semantic = Attr(input, "semantic");
      if (semantic != "MORPH_TARGET" && semantic != "MORPH_WEIGHT") continue;
      pugi::xml_node source = FindSource(morph, Attr(input, "source"));
      if (!source) return fail(label + ": <targets> " + semantic + " input names no source of the morph");
      // A later input with the same semantic is read into the same ControllerSource.
      if (!ReadControllerSource(source, semantic == "MORPH_TARGET" ? targets : weights, message))
        return fail(label + ": " + message);
    }
    // Target ids come from names, and each is resolved as "#id" against geometries only, so a
    // MORPH_TARGET source holding only floats gives no targets.
    for (size_t t = 0; t < targets.names.size(); ++t) {
      auto target = std::make_unique<FCDMorphTarget>();
      target->geometry_ = static_cast<FCDGeometry*>(findEntity("#" + targets.names[t], FCDEntity::GEOMETRY));
      if (!target->geometry_)
        return fail(label + ": morph target '" + targets.names[t] + "' names no geometry");
      // Missing weights default to 0; for example, three targets with two weights give the third
      // target weight 0.
      target->weight_ = t < weights.floats.size() ? weights.floats[t] : 0.0f;
      out.targets_.push_back(std::move(target));
    }
    return true;
  }
  return true;  // a controller of another kind deforms nothing we read
}

}  // namespace tarvi
