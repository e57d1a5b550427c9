// Key-track sampling and the two key interpolators that sampling, key reduction and frame-set sampling
// share.
#pragma once

#include <span>

#include "animation/editable_animation.h"

namespace tarvi {

// out[i] = (b[i] - a[i]) * fraction + a[i] for all four components. out may be a or b. Any thread.
void LerpKeyValue(std::span<float, 4> out, std::span<const float, 4> a, std::span<const float, 4> b,
                  float fraction);

// Spherical interpolation of the quaternions a and b (x, y, z, w) along the shorter arc: when dot(a, b) is
// negative, a is negated first. With d the (non-negative) dot product and theta = acos(d), the weights are
// sin((1 - fraction) * theta) / sin(theta) for a and sin(fraction * theta) / sin(theta) for b when
// d < 0.999, else 1 - fraction and fraction (nearly equal rotations interpolate linearly). The result is
// not normalised. out may be a or b. Any thread.
void SlerpKeyValue(std::span<float, 4> out, std::span<const float, 4> a, std::span<const float, 4> b,
                   float fraction);

// Evaluates the key track `keys` (sorted by time, seconds) at `time` (seconds) into out. A key up to half a
// period (`period`, seconds) after `time` counts as reached: key i is the last key whose time is at most
// time + period / 2. Before any such key the value is the first key's; at or past the last key it is the
// last key's value; otherwise keys i and i + 1 are interpolated at the fraction
// (time - time_i) / (time_{i+1} - time_i), which is slightly negative when key i lies ahead of `time`:
// with SlerpKeyValue when `spherical` (rotations), else with LerpKeyValue. O(log n) in the key count.
//
// An empty track has no value: logs a bare newline through EngineLog and returns false, out untouched.
bool SampleTrack(std::span<float, 4> out, std::span<const AnimKey> keys, float time, float period,
                 bool spherical);

}  // namespace tarvi
