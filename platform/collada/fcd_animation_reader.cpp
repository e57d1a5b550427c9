// Reads <library_animations>: samplers into curves, and channel targets bound to transform values and
// morph weights ("node/sid", ".X/.Y/.Z/.ANGLE", "(i)", "(i)(j)", whole values, "weights(i)").
#include <cmath>
#include <cstring>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace {

// Bounds the recursion of readAnimation over nested <animation> elements, so an element nested
// deeper than this fails the whole read rather than deepening the call stack.
constexpr int kMaxAnimationDepth = 64;

// The source's accessor stride (1 without one), at most 0xFFFFFFFF; false on a stride that is not a number.
bool AccessorStride(pugi::xml_node source, uint32_t* out, std::string* out_error) {
  // Without <technique_common><accessor> the stride stays 1, and a zero stride is passed on
  // unchanged for each caller to reject or ignore.
  pugi::xml_node accessor = FirstChild(FirstChild(source, "technique_common"), "accessor");
  uint64_t stride = 1;
  if (accessor && !ReadUIntAttr(accessor, "stride", &stride, out_error)) {
    if (out_error) *out_error = "source '" + Attr(source, "id") + "': " + *out_error;
    return false;
  }
  *out = static_cast<uint32_t>(std::min<uint64_t>(stride, 0xFFFFFFFFu));
  return true;
}

// Maps one INTERPOLATION token to a key interpolation code: HERMITE shares the BEZIER code, and
// any name not listed here falls back to LINEAR.
uint32_t InterpolationOf(std::string_view name) {
  if (name == "STEP") return FUDaeInterpolation::STEP;
  if (name == "BEZIER" || name == "HERMITE") return FUDaeInterpolation::BEZIER;
  if (name == "TCB") return FUDaeInterpolation::TCB;
  return FUDaeInterpolation::LINEAR;
}

// Maps the text of a pre_infinity or post_infinity extra node to a curve infinity mode by exact,
// case-sensitive match, and unknown text gives CONSTANT.
FUDaeInfinity::Infinity InfinityOf(const char* text) {
  if (std::strcmp(text, "LINEAR") == 0) return FUDaeInfinity::LINEAR;
  if (std::strcmp(text, "CYCLE") == 0) return FUDaeInfinity::CYCLE;
  if (std::strcmp(text, "CYCLE_RELATIVE") == 0) return FUDaeInfinity::CYCLE_RELATIVE;
  if (std::strcmp(text, "OSCILLATE") == 0) return FUDaeInfinity::OSCILLATE;
  return FUDaeInfinity::CONSTANT;
}

// The value index of a member suffix: ".X", ".ANGLE", "(3)", "(1)(2)"; -1 when it names nothing.
int MemberIndex(const FCDAnimated& animated, std::string_view member) {
  if (member.empty()) return -1;
  // Qualifiers that the animated value declares itself are tried first, so a name such as ".ANGLE"
  // resolves through FindQualifier before the fixed component tables below.
  const int found = animated.FindQualifier(std::string(member).c_str());
  if (found >= 0) return found;
  if (member[0] == '.') {
    // ".X" through ".W" and ".R" through ".A" name indices 0 to 3, each accepted only while inside
    // the value count; for example, ".Z" on a two-value target gives -1.
    static const char* const kComponents[] = {".X", ".Y", ".Z", ".W"};
    static const char* const kColors[] = {".R", ".G", ".B", ".A"};
    for (int i = 0; i < 4; ++i)
      if (member == kComponents[i] || member == kColors[i])
        return i < static_cast<int>(animated.GetValueCount()) ? i : -1;
    return -1;
  }
  // "(i)" or "(i)(j)": i, or i * 4 + j for a matrix.
  int indices[2] = {-1, -1};
  int n = 0;
  size_t pos = 0;
  // Reads at most two parenthesised groups of decimal digits. "()" and groups of more than five
  // digits are rejected, and a third group leaves pos short of the end, so the check after the
  // loop returns -1.
  while (pos < member.size() && n < 2) {
    if (member[pos] != '(') return -1;
    const size_t close = member.find(')', pos);
    if (close == std::string_view::npos || close == pos + 1 || close - pos > 6) return -1;
    int value = 0;
    for (size_t k = pos + 1; k < close; ++k) {
      if (member[k] < '0' || member[k] > '9') return -1;
      value = value * 10 + (member[k] - '0');
    }
    indices[n++] = value;
    pos = close + 1;
  }
  if (pos != member.size()) return -1;
  // For example, "(1)(2)" gives 1 * 4 + 2 = 6, and a single "(7)" gives 7, limited only by the
  // value count.
  const int index = n == 1 ? indices[0] : indices[0] * 4 + indices[1];
  // Each matrix index must lie in 0..3, since otherwise "(0)(5)" would give 5 and alias "(1)(1)".
  if (n == 2 && (indices[0] > 3 || indices[1] > 3)) return -1;
  return index < static_cast<int>(animated.GetValueCount()) ? index : -1;
}

// Binds curve c of the channel to value first_index + c and registers it with the animated value.
// Curves that would fall past the last value stay unbound, so a 3-curve channel at index 2 of a
// 4-value target binds only curves 0 and 1.
void Bind(FCDAnimationChannel& channel, FCDAnimated& animated, int first_index) {
  for (size_t c = 0; c < channel.GetCurveCount(); ++c) {
    const size_t index = static_cast<size_t>(first_index) + c;
    if (index >= animated.GetValueCount()) break;
    FCDAnimationCurve* curve = channel.GetCurve(c);
    curve->SetTarget(&animated, static_cast<int>(index));
    animated.AddCurve(index, curve);
  }
}

}  // namespace

// Resolves a channel target to a scene node transform or to a morph weight and attaches the
// channel's curves to it. Targets that resolve to nothing leave the curves unbound rather than
// failing.
bool ColladaReader::bindChannel(FCDAnimationChannel& channel, const std::string& target) {
  // "ID/sid[/sid...][member]" or "ID[member]".
  const size_t slash = target.find('/');
  // For example, "node1/rotateX.ANGLE" splits at the slash into id "node1" and path
  // "rotateX.ANGLE". "src(2)" has no slash, so the id ends at the first '(' or '.', giving id
  // "src" and path "(2)".
  const size_t id_end = slash != std::string::npos ? slash : target.find_first_of("(.");
  const std::string id = target.substr(0, id_end);
  std::string path = id_end == std::string::npos ? std::string() : target.substr(id_end);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);

  // Splits one path segment into its sid and member suffix: "rotateX.ANGLE" gives "rotateX" and
  // ".ANGLE", and "weights" gives "weights" with an empty member.
  auto split_member = [](const std::string& segment, std::string& out_sid) -> std::string {
    const size_t cut = segment.find_first_of("(.");
    out_sid = segment.substr(0, cut);
    return cut == std::string::npos ? std::string() : segment.substr(cut);
  };

  const std::string url = "#" + id;
  // The id is tried as a scene node first, and every node match returns from this branch, so the
  // controller lookup below runs only for ids that name no node.
  if (auto* node = static_cast<FCDSceneNode*>(findEntity(url, FCDEntity::SCENE_NODE))) {
    if (path.find('/') != std::string::npos) return true;  // deeper sid paths are not bound
    std::string sid;
    const std::string member = split_member(path, sid);
    // A target with no sid, such as "node1" or "node1(0)", binds nothing.
    if (sid.empty()) return true;
    for (size_t i = 0; i < node->GetTransformCount(); ++i) {
      FCDTransform* transform = node->GetTransform(i);
      // Only the first transform whose sid matches is used, because the loop returns right after
      // handling it.
      if (transform->GetSubId() != sid) continue;
      FCDAnimated& animated = *transform->GetAnimated();
      if (member.empty()) {
        // With no member, a channel with one curve per value binds all of them from index 0, and a
        // single curve on a rotation goes to value index 3. Any other curve count leaves the
        // channel unbound.
        if (channel.GetCurveCount() == animated.GetValueCount())
          Bind(channel, animated, 0);
        else if (channel.GetCurveCount() == 1 && transform->GetType() == FCDTransform::ROTATION)
          Bind(channel, animated, 3);
      } else {
        const int index = MemberIndex(animated, member);
        if (index >= 0) Bind(channel, animated, index);
      }
      return true;
    }
    return true;
  }

  // Morph weights: "controller/weights(i)" or "<weights source id>(i)".
  auto* controller = static_cast<FCDController*>(findEntity(url, FCDEntity::CONTROLLER));
  if (!controller) {
    const pugi::xml_node element = elementById(id);  // a null node's parent is a null node too
    const pugi::xml_node parent = element.parent();
    // Falls back to an id that names a <source> directly inside a <morph>; the controller is then
    // found by the id of the morph's parent element.
    if (IsElement(element, "source") && IsElement(parent, "morph") && parent.parent()) {
      controller =
          static_cast<FCDController*>(findEntity("#" + Attr(parent.parent(), "id"), FCDEntity::CONTROLLER));
    }
  }
  // A controller that is found but is not a morph, such as a skin, binds nothing here.
  if (controller && controller->IsMorph()) {
    std::string sid;
    const std::string member = split_member(path, sid);
    FCDMorphController* morph = controller->GetMorphController();
    const size_t open = member.find('(');
    // Without an index, the channel must carry exactly one curve per morph target, and curve t
    // then drives the weight of target t at value index 0. A mismatched count binds nothing.
    if (open == std::string::npos) {
      if (channel.GetCurveCount() == morph->GetTargetCount())
        for (size_t t = 0; t < morph->GetTargetCount(); ++t) {
          FCDAnimated* animated = morph->GetTarget(t)->GetAnimated();
          channel.GetCurve(t)->SetTarget(animated, 0);
          animated->AddCurve(0, channel.GetCurve(t));
        }
      return true;
    }
    // Takes the text between '(' and the next ')', so "(12)" gives "12". With no ')', the length
    // wraps and substr keeps everything after '('.
    const std::string number = member.substr(open + 1, member.find(')', open) - open - 1);
    char* end = nullptr;
    const unsigned long index = std::strtoul(number.c_str(), &end, 10);
    // The index text must be non-empty, fully consumed by strtoul and below the target count. Only
    // the channel's first curve is bound, to that target's single weight value.
    if (!number.empty() && end && *end == '\0' && index < morph->GetTargetCount()
        && channel.GetCurveCount() >= 1) {
      FCDAnimated* animated = morph->GetTarget(index)->GetAnimated();
      channel.GetCurve(0)->SetTarget(animated, 0);
      animated->AddCurve(0, channel.GetCurve(0));
    }
  }
  // Lights, cameras and effect parameters keep their curves unbound: the loaders read them by channel.
  return true;
}

// Reads one <animation>, then, after all its channels, its nested animations depth-first. A
// top-level animation joins the document's animation library, while a nested one is created
// through the document and listed in its parent's children.
bool ColladaReader::readAnimation(pugi::xml_node element, FCDAnimation* parent, int depth) {
  if (depth > kMaxAnimationDepth) return fail("animations nested deeper than 64 levels");
  FCDAnimation* animation = parent ? doc.NewEntity<FCDAnimation>() : doc.animations_.AddEntity();
  if (parent) parent->children_.push_back(animation);
  readEntityId(element, *animation);
  // Built only when a failure message needs it.
  auto label = [animation] { return "animation '" + animation->GetDaeId() + "'"; };
  std::string message;

  // The samplers and sources with their ids, gathered once for the channels' look-ups (off the stack again
  // when this animation is read).
  const size_t first_child = animation_children.size();
  // Restores the stack to first_child on every return, including each early fail, so neither
  // nested reads nor errors leave entries behind for the caller.
  struct Unstack {
    std::vector<IdentifiedChild>& children;
    size_t size;
    ~Unstack() { children.resize(size); }
  } unstack{animation_children, first_child};
  // In the same pass: the first channel and nested animation, and the animation's <asset> and <extra>.
  size_t nested = 0;
  pugi::xml_node first_channel, first_nested;
  EntityParts parts;
  // A single pass over the children. Sources and samplers are pushed with their id, channels and
  // nested animations are only located, and every other child is passed to parts.
  for (pugi::xml_node child = FirstChild(element); child; child = NextSibling(child)) {
    const std::string_view name = Name(child);
    if (name == "source" || name == "sampler") {
      animation_children.push_back({child.attribute("id").value(), child, name == "sampler"});
    } else if (name == "channel") {
      if (!first_channel) first_channel = child;
    } else if (name == "animation") {
      if (!first_nested) first_nested = child;
      ++nested;
    } else {
      parts.Note(child);
    }
  }
  readEntityParts(parts, *animation);
  animation->children_.reserve(nested);
  // The first sampler or source child with the id of "#id" (none for another form).
  auto child_by_id = [&](bool sampler, std::string_view url) {
    const std::string_view id = LocalId(url);
    if (!id.empty())
      for (size_t i = first_child; i < animation_children.size(); ++i)
        if (animation_children[i].sampler == sampler && animation_children[i].id == id)
          return animation_children[i].node;
    return pugi::xml_node();
  };

  // Starts at the first channel found in the pass and moves to each following <channel> sibling.
  for (pugi::xml_node channel = first_channel; channel; channel = NextSibling(channel, "channel")) {
    const std::string_view sampler_url = channel.attribute("source").value();
    pugi::xml_node sampler = child_by_id(true, sampler_url);
    if (!sampler) {
      return fail(label() + ": <channel source=\"" + std::string(sampler_url)
                  + "\"> names no sampler of the animation");
    }
    // sampler_lists is reused by every channel, so each list is cleared first; otherwise a sampler
    // lacking some input would inherit the previous sampler's values.
    auto& [inputs, outputs, in_tangents, out_tangents, tcb, ease, interpolations] = sampler_lists;
    for (std::vector<float>* list : {&inputs, &outputs, &in_tangents, &out_tangents, &tcb, &ease})
      list->clear();
    interpolations.clear();
    uint32_t output_stride = 1, in_stride = 1, out_stride = 1;
    bool has_input = false, has_output = false;
    pugi::xml_node sampler_extra_element;  // the sampler's first <extra>, noted in the pass over its inputs
    for (pugi::xml_node input = FirstChild(sampler); input; input = NextSibling(input)) {
      const char* const input_name = Name(input);
      // A cheap first-letter test runs before strcmp. Children other than <input> are skipped,
      // except that the first <extra> is kept for the infinity settings.
      if (input_name[0] != 'i' || std::strcmp(input_name, "input") != 0) {
        if (!sampler_extra_element && std::strcmp(input_name, "extra") == 0) sampler_extra_element = input;
        continue;
      }
      const std::string_view semantic = input.attribute("semantic").value();
      pugi::xml_node source = child_by_id(false, input.attribute("source").value());
      if (!source) {
        return fail(label() + ": sampler input " + std::string(semantic)
                    + " names no source of the animation");
      }
      pugi::xml_node floats = FirstChild(source, "float_array");
      auto read = [&](std::vector<float>& out) {
        // A source without <float_array> leaves the list empty and counts as success, while a
        // parse error fails the read with the parser's message.
        return !floats || ParseFloats(floats, out, &message) || fail(label() + ": " + message);
      };
      if (semantic == "INPUT") {
        if (!read(inputs)) return false;
        uint32_t stride = 1;
        if (!AccessorStride(source, &stride, &message)) return fail(label() + ": " + message);
        // For example, stride 2 over 0 1 5 6 9 keeps 0 and 5, and the unpaired trailing 9 is
        // dropped.
        if (stride > 1) {  // keep the first component of each element
          size_t kept = 0;
          for (size_t i = 0; i + stride <= inputs.size(); i += stride) inputs[kept++] = inputs[i];
          inputs.resize(kept);
        }
        has_input = true;
      } else if (semantic == "OUTPUT") {
        if (!read(outputs)) return false;
        if (!AccessorStride(source, &output_stride, &message)) return fail(label() + ": " + message);
        has_output = true;
      } else if (semantic == "INTERPOLATION") {
        // Only a Name_array is read. A later INTERPOLATION input replaces an earlier one, and one
        // without a Name_array leaves the list as it was.
        if (pugi::xml_node names = FirstChild(source, "Name_array")) {
          interpolations.clear();
          std::vector<uint32_t>& codes = interpolations;  // a binding itself cannot be captured
          ForEachToken(names, [&codes](std::string_view name) { codes.push_back(InterpolationOf(name)); });
        }
      } else if (semantic == "IN_TANGENT") {
        if (!read(in_tangents)) return false;
        if (!AccessorStride(source, &in_stride, &message)) return fail(label() + ": " + message);
      } else if (semantic == "OUT_TANGENT") {
        if (!read(out_tangents)) return false;
        if (!AccessorStride(source, &out_stride, &message)) return fail(label() + ": " + message);
      } else if (semantic == "TCB") {
        if (!read(tcb)) return false;
      } else if (semantic == "EASE_IN_OUT") {
        if (!read(ease)) return false;
      }
    }
    if (!has_input || !has_output) return fail(label() + ": a sampler needs INPUT and OUTPUT");
    const size_t keys = inputs.size();
    // The output stride is the number of curves, limited to 1..64. For example, 3 keys with stride
    // 3 need at least 9 output values.
    if (output_stride == 0 || output_stride > 64)
      return fail(label() + ": OUTPUT stride " + std::to_string(output_stride));
    if (outputs.size() / output_stride < keys) {
      return fail(label() + ": OUTPUT holds " + std::to_string(outputs.size()) + " values for "
                  + std::to_string(keys) + " keys of " + std::to_string(output_stride));
    }
    // An empty list makes every key LINEAR, while a non-empty list must cover every key; entries
    // past the key count are ignored.
    if (!interpolations.empty() && interpolations.size() < keys) {
      return fail(label() + ": INTERPOLATION lists " + std::to_string(interpolations.size()) + " keys of "
                  + std::to_string(keys));
    }
    for (uint32_t stride : {in_stride, out_stride})
      if (stride == 0 || stride > 128) return fail(label() + ": tangent stride " + std::to_string(stride));
    // With a tangent stride of at least twice the output stride, each curve reads an explicit
    // (time, value) pair at 2 * curve. With a stride of at least the output stride, it reads one
    // value placed at time + time_offset. Otherwise, or when the array is short for this key, the
    // tangent is flat at the key's own value. For example, with output stride 1 and IN_TANGENT
    // stride 2 over a b c d, key 1 gets (c, d).
    auto tangent = [&](const std::vector<float>& values, uint32_t stride, size_t key, size_t curve,
                       float time, float value, float time_offset, FMVector2& out) {
      // Two floats (time, value) per curve, or one value with the time a third of the way to the neighbour.
      if (stride >= 2 * output_stride && (key + 1) * stride <= values.size()) {
        out = {values[key * stride + 2 * curve], values[key * stride + 2 * curve + 1]};
      } else if (stride >= output_stride && (key + 1) * stride <= values.size()) {
        out = {time + time_offset, values[key * stride + curve]};
      } else {
        out = {time + time_offset, value};
      }
    };

    // The channel is allocated through doc.memory_ and is also handed that same memory.
    FCDOwned<FCDAnimationChannel> out = MakeInMemory<FCDAnimationChannel>(doc.memory_, doc.memory_);
    out->target_ = Attr(channel, "target");
    const FCDENode* pre = nullptr;
    const FCDENode* post = nullptr;
    FCDExtra sampler_extra(&doc.memory_);
    readExtraFrom(sampler_extra_element, sampler_extra);
    // Infinity nodes in the sampler's <extra> take precedence. Each missing one falls back to the
    // animation's <extra> on its own, so pre and post can come from different places.
    pre = sampler_extra.FindNodeInAnyTechnique("pre_infinity");
    post = sampler_extra.FindNodeInAnyTechnique("post_infinity");
    if (!pre) pre = animation->GetExtra()->FindNodeInAnyTechnique("pre_infinity");
    if (!post) post = animation->GetExtra()->FindNodeInAnyTechnique("post_infinity");
    // One curve per output component: an OUTPUT with stride 3 yields three curves, and curve c
    // reads outputs[k * 3 + c].
    for (uint32_t c = 0; c < output_stride; ++c) {
      FCDAnimationCurve* curve = out->AddCurve();
      curve->ReserveKeys(keys);
      if (pre) curve->SetPreInfinity(InfinityOf(pre->GetContent()));
      if (post) curve->SetPostInfinity(InfinityOf(post->GetContent()));
      for (size_t k = 0; k < keys; ++k) {
        FCDAnimationKey* key =
            curve->AddKey(interpolations.empty() ? uint32_t{FUDaeInterpolation::LINEAR} : interpolations[k]);
        key->input = inputs[k];
        key->output = outputs[k * output_stride + c];
        // Default tangent times lie a third of the way to the neighbouring key. With inputs 0, 3,
        // 6, key 1 gets in-tangent time 3 + (0 - 3) / 3 = 2 and out-tangent time 4, and each end
        // key uses offset 0 on its open side.
        const float before = k > 0 ? (inputs[k - 1] - inputs[k]) / 3.0f : 0.0f;
        const float after = k + 1 < keys ? (inputs[k + 1] - inputs[k]) / 3.0f : 0.0f;
        tangent(in_tangents, in_stride, k, c, key->input, key->output, before, key->inTangent);
        tangent(out_tangents, out_stride, k, c, key->input, key->output, after, key->outTangent);
        // TCB and EASE_IN_OUT supply 3 and 2 floats per key respectively, and keys beyond the end
        // of that data keep whatever AddKey gave them.
        if ((k + 1) * 3 <= tcb.size())
          key->tension = tcb[k * 3], key->continuity = tcb[k * 3 + 1], key->bias = tcb[k * 3 + 2];
        if ((k + 1) * 2 <= ease.size()) key->easeIn = ease[k * 2], key->easeOut = ease[k * 2 + 1];
      }
    }
    // The pointer is taken before the move so the channel, now owned by channels_, can still be
    // bound. Because it is stored first, it stays with the animation even when its target resolves
    // to nothing.
    FCDAnimationChannel* raw = out.get();
    animation->channels_.push_back(std::move(out));
    if (!bindChannel(*raw, raw->target_)) return false;
  }

  // Nested animations are read only after every channel of this one, each one level deeper.
  for (pugi::xml_node child = first_nested; child; child = NextSibling(child, "animation"))
    if (!readAnimation(child, animation, depth + 1)) return false;
  return true;
}

}  // namespace tarvi
