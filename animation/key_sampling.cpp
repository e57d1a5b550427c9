// Key-track sampling: the reached key found by binary search, then linear or spherical interpolation.
#include "animation/key_sampling.h"

#include <array>
#include <cmath>
#include <cstddef>

#include "base/engine_log.h"

namespace tarvi {
namespace {

std::array<float, 4> KeyValue(const AnimKey& key) {
  return {key.x, key.y, key.z, key.w};
}

}  // namespace

void LerpKeyValue(std::span<float, 4> out, std::span<const float, 4> a, std::span<const float, 4> b,
                  float fraction) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = (b[i] - a[i]) * fraction + a[i];
}

void SlerpKeyValue(std::span<float, 4> out, std::span<const float, 4> a, std::span<const float, 4> b,
                   float fraction) {
  std::array<float, 4> first{a[0], a[1], a[2], a[3]};
  const std::array<float, 4> second{b[0], b[1], b[2], b[3]};
  float d = first[0] * second[0] + first[1] * second[1] + first[2] * second[2] + first[3] * second[3];
  if (d < 0.0f) {
    for (float& component : first) component = -component;
    d = -d;
  }
  float weight_first = 1.0f - fraction;
  float weight_second = fraction;
  // Near 1 the sine of the angle vanishes; the linear weights are then as good and stay finite.
  if (d < 0.999f) {
    const float theta = std::acos(d);
    const float sin_theta = std::sin(theta);
    weight_first = std::sin((1.0f - fraction) * theta) / sin_theta;
    weight_second = std::sin(fraction * theta) / sin_theta;
  }
  for (std::size_t i = 0; i < 4; ++i) out[i] = weight_first * first[i] + weight_second * second[i];
}

bool SampleTrack(std::span<float, 4> out, std::span<const AnimKey> keys, float time, float period,
                 bool spherical) {
  if (keys.empty()) {
    EngineLog("\n");
    return false;
  }
  const float reached = time + period / 2.0f;
  // Binary search for the first key later than `reached`. Each step keeps: every key before `low` is not
  // later than `reached`, and the key at `high` (when there is one) is later.
  std::size_t low = 0;
  std::size_t high = keys.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (keys[middle].time <= reached) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) {
    const std::array<float, 4> value = KeyValue(keys.front());
    for (std::size_t c = 0; c < 4; ++c) out[c] = value[c];
    return true;
  }
  const std::size_t i = low - 1;
  const std::array<float, 4> current = KeyValue(keys[i]);
  if (i + 1 == keys.size()) {
    for (std::size_t c = 0; c < 4; ++c) out[c] = current[c];
    return true;
  }
  const std::array<float, 4> next = KeyValue(keys[i + 1]);
  // keys[i].time <= reached < keys[i + 1].time, so the span is positive.
  const float fraction = (time - keys[i].time) / (keys[i + 1].time - keys[i].time);
  if (spherical) {
    SlerpKeyValue(out, current, next, fraction);
  } else {
    LerpKeyValue(out, current, next, fraction);
  }
  return true;
}

}  // namespace tarvi
