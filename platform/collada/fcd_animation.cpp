// Animation curves of the COLLADA document model: evaluation of STEP, LINEAR, BEZIER and TCB segments and
// of the pre- and post-infinities; animated values.
#include "platform/collada/fcd_animation.h"

#include <algorithm>
#include <cmath>

namespace tarvi {

// Appends a key with only its interpolation set and returns a pointer into keys_; a later AddKey
// that grows the vector moves the keys and leaves earlier pointers dangling, unless ReserveKeys
// made room first.
FCDAnimationKey* FCDAnimationCurve::AddKey(uint32_t interpolation) {
  keys_.emplace_back();
  keys_.back().interpolation = interpolation;
  return &keys_.back();
}

// Only the value components change: tangents are absolute (time, value) points, so their times
// stay put, and the TCB parameters carry no units.
void FCDAnimationCurve::ScaleValues(float factor) {
  for (FCDAnimationKey& key : keys_) {
    key.output *= factor;
    key.inTangent.y *= factor;
    key.outTangent.y *= factor;
  }
}

namespace {

// Cubic Bezier through P0..P3 (time, value): the value where the time curve reaches t. The control times
// are clamped into the segment, so the time curve is monotonic and bisection finds the parameter.
float BezierValue(const FMVector2& p0, FMVector2 p1, FMVector2 p2, const FMVector2& p3, float t) {
  // std::clamp needs p0.x <= p3.x, which the caller ensures by returning early when the segment's
  // span is not positive; clamping keeps the time curve monotonic so bisection is valid.
  p1.x = std::clamp(p1.x, p0.x, p3.x);
  p2.x = std::clamp(p2.x, p0.x, p3.x);
  auto at = [](float a, float b, float c, float d, double s) {
    const double u = 1.0 - s;
    return u * u * u * a + 3.0 * u * u * s * b + 3.0 * u * s * s * c + s * s * s * d;
  };
  // Forty halvings narrow s to within 2^-40 of the parameter whose time is t; the value is then
  // taken at the last midpoint.
  double low = 0.0, high = 1.0, s = 0.5;
  for (int i = 0; i < 40; ++i) {
    s = 0.5 * (low + high);
    if (at(p0.x, p1.x, p2.x, p3.x, s) < t)
      low = s;
    else
      high = s;
  }
  return static_cast<float>(at(p0.y, p1.y, p2.y, p3.y, s));
}

}  // namespace

float FCDAnimationCurve::EvaluateInside(float t) const {
  // Callers guarantee at least one key; the two edge tests mean t lies strictly between the first
  // and last key times below.
  if (t <= keys_.front().input) return keys_.front().output;
  if (t >= keys_.back().input) return keys_.back().output;
  // upper_bound gives the first key later than t, which is never the first or past the end here,
  // so i and i+1 are valid: keys at 0, 1, 2 and t = 1.5 give next at index 2, i = 1.
  const auto next = std::upper_bound(keys_.begin(), keys_.end(), t,
                                     [](float time, const FCDAnimationKey& key) { return time < key.input; });
  const size_t i = static_cast<size_t>(next - keys_.begin()) - 1;
  const FCDAnimationKey& a = keys_[i];
  const FCDAnimationKey& b = keys_[i + 1];
  const float dx = b.input - a.input;
  // A zero or negative span returns the later output instead of dividing by it.
  if (!(dx > 0.0f)) return b.output;
  const float s = (t - a.input) / dx;
  // The segment takes the interpolation of its starting key.
  switch (a.interpolation) {
    case FUDaeInterpolation::STEP:
      return a.output;
    case FUDaeInterpolation::BEZIER: {
      const float dy = b.output - a.output;
      // When the end key is not Bezier its in-tangent is unused, so a point one third back along
      // the straight segment stands in: a = (0, 0), b = (3, 6) gives (2, 4).
      const FMVector2 p2 = b.interpolation == FUDaeInterpolation::BEZIER
                               ? b.inTangent
                               : FMVector2{b.input - dx / 3.0f, b.output - dy / 3.0f};
      return BezierValue({a.input, a.output}, a.outTangent, p2, {b.input, b.output}, t);
    }
    case FUDaeInterpolation::TCB: {
      // Kochanek-Bartels: tangents from the neighbouring keys (the segment itself at the curve's ends).
      const float d_here = b.output - a.output;
      const float d_before = i > 0 ? a.output - keys_[i - 1].output : d_here;
      const float d_after = i + 2 < keys_.size() ? keys_[i + 2].output - b.output : d_here;
      const float out_t = 0.5f
                          * ((1 - a.tension) * (1 + a.continuity) * (1 + a.bias) * d_before
                             + (1 - a.tension) * (1 - a.continuity) * (1 - a.bias) * d_here);
      const float in_t = 0.5f
                         * ((1 - b.tension) * (1 - b.continuity) * (1 + b.bias) * d_here
                            + (1 - b.tension) * (1 + b.continuity) * (1 - b.bias) * d_after);
      const float s2 = s * s, s3 = s2 * s;
      // Hermite basis: s = 0 yields a.output and s = 1 yields b.output.
      return (2 * s3 - 3 * s2 + 1) * a.output + (s3 - 2 * s2 + s) * out_t + (-2 * s3 + 3 * s2) * b.output
             + (s3 - s2) * in_t;
    }
    default:
      // LINEAR and any other value, UNKNOWN included: outputs 2 and 6 at s = 0.25 give 3.
      return a.output + s * (b.output - a.output);
  }
}

float FCDAnimationCurve::Evaluate(float t) const {
  if (keys_.empty()) return 0.0f;
  const FCDAnimationKey& first = keys_.front();
  const FCDAnimationKey& last = keys_.back();
  // A NaN time would fail every comparison below, so it takes the first output.
  if (keys_.size() == 1 || std::isnan(t)) return first.output;
  const double span = static_cast<double>(last.input) - first.input;
  const bool before = t < first.input;
  if (!before && t <= last.input) return EvaluateInside(t);
  const FUDaeInfinity::Infinity infinity = before ? pre_infinity_ : post_infinity_;
  const FCDAnimationKey& edge = before ? first : last;
  switch (infinity) {
    case FUDaeInfinity::LINEAR: {
      const FCDAnimationKey& other = before ? keys_[1] : keys_[keys_.size() - 2];
      const double dx = static_cast<double>(other.input) - edge.input;
      if (dx == 0.0) return edge.output;
      const double slope = (static_cast<double>(other.output) - edge.output) / dx;
      return static_cast<float>(edge.output + slope * (static_cast<double>(t) - edge.input));
    }
    case FUDaeInfinity::CYCLE:
    case FUDaeInfinity::CYCLE_RELATIVE:
    case FUDaeInfinity::OSCILLATE: {
      if (!(span > 0.0) || !std::isfinite(t)) return edge.output;
      // Keys from 0 to 2 and t = 5 give cycles = 2, local = 1; t = -1 gives cycles = -1, local =
      // 1.
      const double cycles = std::floor((static_cast<double>(t) - first.input) / span);
      double local = static_cast<double>(t) - cycles * span;
      // Odd cycles run backwards: t = 2.5 over keys 0 to 2 gives cycles 1, local 0.5, mirrored to
      // 1.5; fabs lets negative cycles count too.
      if (infinity == FUDaeInfinity::OSCILLATE && std::fmod(std::fabs(cycles), 2.0) == 1.0)
        local = static_cast<double>(last.input) - (local - first.input);
      double offset = 0.0;
      // Each whole cycle adds the curve's rise: outputs 0 to 10 and cycles = 2 add 20.
      if (infinity == FUDaeInfinity::CYCLE_RELATIVE)
        offset = cycles * (static_cast<double>(last.output) - first.output);
      return static_cast<float>(EvaluateInside(static_cast<float>(local)) + offset);
    }
    default:
      return edge.output;
  }
}

// value_count_ is declared before qualifiers_ and heap_curves_, so it is set before both use it;
// qualifiers.first requires the table to hold at least value_count_ names.
FCDAnimated::FCDAnimated(std::initializer_list<float*> values, std::span<const std::string> qualifiers)
    : value_count_(std::min(values.size(), kMaxValues)),
      qualifiers_(qualifiers.first(value_count_)),
      heap_curves_(value_count_ > kInPlaceCurves ? value_count_ : 0) {
  std::copy_n(values.begin(), value_count_, values_.begin());
}

std::span<const std::string> FCDAnimated::UnnamedQualifier() {
  static const std::string table[] = {""};
  return table;
}

int FCDAnimated::FindQualifier(const char* qualifier) const {
  if (!qualifier) return -1;
  for (size_t i = 0; i < qualifiers_.size(); ++i)
    if (qualifiers_[i] == qualifier) return static_cast<int>(i);
  return -1;
}

bool FCDAnimated::HasCurve() const {
  for (const auto& list : GetCurves())
    if (!list.empty()) return true;
  return false;
}

bool FCDAnimated::AddCurve(size_t index, FCDAnimationCurve* curve) {
  if (index >= value_count_ || !curve) return false;
  Curves()[index].push_back(curve);
  return true;
}

// Only each value's first curve is evaluated; further curves bound to the same value are kept but
// not applied.
void FCDAnimated::Evaluate(float t) {
  const std::span<std::vector<FCDAnimationCurve*>> curves = Curves();
  for (size_t i = 0; i < value_count_; ++i)
    if (!curves[i].empty()) *values_[i] = curves[i].front()->Evaluate(t);
}

FCDAnimation::FCDAnimation(FCDocument* document)
    : FCDEntity(document, ANIMATION), channels_(MemoryOf(document)), children_(MemoryOf(document)) {}

// The curve and, through the resource passed to it, its keys come from the channel's memory.
FCDAnimationCurve* FCDAnimationChannel::AddCurve() {
  curves_.push_back(MakeInMemory<FCDAnimationCurve>(*memory_, memory_));
  return curves_.back().get();
}

}  // namespace tarvi
