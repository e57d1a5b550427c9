// Animation part of the COLLADA document model: keys, curves, channels, animations and animated values.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <vector>

#include "platform/collada/fcd_entity.h"

namespace tarvi {

class FCDAnimated;

namespace FUDaeInterpolation {
// Key interpolations; the numbers are the kit's (STEP is 0).
enum Interpolation { STEP = 0, LINEAR = 1, BEZIER = 2, TCB = 3, UNKNOWN = 4, DEFAULT = STEP };
}  // namespace FUDaeInterpolation

namespace FUDaeInfinity {
// What a curve does before its first key and after its last.
enum Infinity { CONSTANT = 0, LINEAR = 1, CYCLE = 2, CYCLE_RELATIVE = 3, OSCILLATE = 4, UNKNOWN = 5 };
}  // namespace FUDaeInfinity

// One key of a curve. Times are seconds. The Bezier tangents are control points (time, value) in absolute
// terms; the TCB fields are Kochanek-Bartels parameters. Fields a key's interpolation does not use are
// ignored.
struct FCDAnimationKey {
  float input = 0.0f;
  float output = 0.0f;
  uint32_t interpolation = FUDaeInterpolation::LINEAR;
  FMVector2 inTangent;
  FMVector2 outTangent;
  float tension = 0.0f, continuity = 0.0f, bias = 0.0f, easeIn = 0.0f, easeOut = 0.0f;
};

// One animated float over time: keys sorted by time (as the document gives them), with pre- and
// post-infinity behaviour. Bound to at most one value of an FCDAnimated.
class FCDAnimationCurve {
 public:
  FCDAnimationCurve() = default;
  // Keys in memory (a document's: see FCDocument::Memory).
  explicit FCDAnimationCurve(std::pmr::memory_resource* memory) : keys_(memory) {}

  size_t GetKeyCount() const { return keys_.size(); }
  FCDAnimationKey* GetKey(size_t i) { return i < keys_.size() ? &keys_[i] : nullptr; }
  const FCDAnimationKey* GetKey(size_t i) const { return i < keys_.size() ? &keys_[i] : nullptr; }
  FCDAnimationKey* AddKey(uint32_t interpolation);
  // Room for count keys in all, so that adding up to that many moves none.
  void ReserveKeys(size_t count) { keys_.reserve(count); }
  FUDaeInfinity::Infinity GetPreInfinity() const { return pre_infinity_; }
  FUDaeInfinity::Infinity GetPostInfinity() const { return post_infinity_; }
  void SetPreInfinity(FUDaeInfinity::Infinity infinity) { pre_infinity_ = infinity; }
  void SetPostInfinity(FUDaeInfinity::Infinity infinity) { post_infinity_ = infinity; }
  // The curve's value at time t (seconds): STEP, LINEAR, BEZIER and TCB segments, and the infinities
  // outside the key range. No keys give 0.
  float Evaluate(float t) const;
  // Multiplies every output and tangent value by factor (unit conversion).
  void ScaleValues(float factor);

  // The animated value and its index that this curve drives; null while unbound.
  FCDAnimated* GetTarget() const { return target_; }
  int GetTargetElement() const { return target_element_; }
  void SetTarget(FCDAnimated* animated, int element) { target_ = animated, target_element_ = element; }

 private:
  float EvaluateInside(float t) const;
  std::pmr::vector<FCDAnimationKey> keys_;
  FUDaeInfinity::Infinity pre_infinity_ = FUDaeInfinity::CONSTANT;
  FUDaeInfinity::Infinity post_infinity_ = FUDaeInfinity::CONSTANT;
  FCDAnimated* target_ = nullptr;
  int target_element_ = -1;
};

// A list of animatable floats owned by a transform, a morph weight or another animatable object, with the
// curves bound to each. The floats are the owner's own storage: Evaluate writes into them.
class FCDAnimated {
 public:
  // values point into the owner, at most kMaxValues of them; qualifiers name each value (".X", "(0)(0)",
  // ...): a table shared by every owner of one kind, which outlives this object and names at least as many
  // values as values holds.
  FCDAnimated(std::initializer_list<float*> values, std::span<const std::string> qualifiers);
  // The table of one empty qualifier, for an owner of one unnamed value (a morph weight).
  static std::span<const std::string> UnnamedQualifier();
  FCDAnimated(const FCDAnimated&) = delete;
  FCDAnimated& operator=(const FCDAnimated&) = delete;

  // The most values an owner has (a matrix).
  static constexpr size_t kMaxValues = 16;

  size_t GetValueCount() const { return value_count_; }
  float* GetValue(size_t i) const { return i < value_count_ ? values_[i] : nullptr; }
  const std::string& GetQualifier(size_t i) const { return qualifiers_[i]; }
  // The index of the value with this qualifier, or -1.
  int FindQualifier(const char* qualifier) const;
  // One curve list per value; a value without curves has an empty list.
  std::span<std::vector<FCDAnimationCurve*>> GetCurves() { return Curves(); }
  std::span<const std::vector<FCDAnimationCurve*>> GetCurves() const { return Curves(); }
  bool HasCurve() const;
  // Binds curve to value index; false when the index is out of range.
  bool AddCurve(size_t index, FCDAnimationCurve* curve);
  // Writes the value of each bound value's first curve at time t (seconds) into the owner.
  void Evaluate(float t);

 private:
  std::array<float*, kMaxValues> values_{};  // the first value_count_ are the owner's
  size_t value_count_;
  std::span<const std::string> qualifiers_;  // the shared table
  // The lists in place for up to kInPlaceCurves values (a translation, rotation or scale), else on the heap.
  static constexpr size_t kInPlaceCurves = 4;
  std::span<std::vector<FCDAnimationCurve*>> Curves() {
    return value_count_ <= kInPlaceCurves ? std::span(in_place_curves_).first(value_count_)
                                          : std::span(heap_curves_);
  }
  std::span<const std::vector<FCDAnimationCurve*>> Curves() const {
    return value_count_ <= kInPlaceCurves ? std::span(in_place_curves_).first(value_count_)
                                          : std::span(heap_curves_);
  }
  std::array<std::vector<FCDAnimationCurve*>, kInPlaceCurves> in_place_curves_;
  std::vector<std::vector<FCDAnimationCurve*>> heap_curves_;
};

// One <channel>: the curves of one sampler, with the target text they drive.
class FCDAnimationChannel {
 public:
  // Curves and their keys in memory (a document's: see FCDocument::Memory), which outlives the channel.
  explicit FCDAnimationChannel(std::pmr::memory_resource& memory) : memory_(&memory), curves_(&memory) {}
  FCDAnimationChannel(const FCDAnimationChannel&) = delete;
  FCDAnimationChannel& operator=(const FCDAnimationChannel&) = delete;

  size_t GetCurveCount() const { return curves_.size(); }
  FCDAnimationCurve* GetCurve(size_t i) const { return i < curves_.size() ? curves_[i].get() : nullptr; }
  const std::string& GetTargetPointer() const { return target_; }
  FCDAnimationCurve* AddCurve();

 private:
  friend struct ColladaReader;
  std::pmr::memory_resource* memory_;
  std::string target_;
  std::pmr::vector<FCDOwned<FCDAnimationCurve>> curves_;
};

// One <animation>: its channels and its nested animations.
class FCDAnimation : public FCDEntity {
 public:
  explicit FCDAnimation(FCDocument* document);
  size_t GetChannelCount() const { return channels_.size(); }
  FCDAnimationChannel* GetChannel(size_t i) const {
    return i < channels_.size() ? channels_[i].get() : nullptr;
  }
  size_t GetChildrenCount() const { return children_.size(); }
  FCDAnimation* GetChild(size_t i) const { return i < children_.size() ? children_[i] : nullptr; }

 private:
  friend struct ColladaReader;
  // The lists and channels in the document's memory.
  std::pmr::vector<FCDOwned<FCDAnimationChannel>> channels_;
  std::pmr::vector<FCDAnimation*> children_;  // owned by the document
};

}  // namespace tarvi
