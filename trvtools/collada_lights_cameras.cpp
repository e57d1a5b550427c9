// COLLADA lights and cameras: the light and camera records of the figure, one per instance on a kept node.
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// The engine's light slots per kind; lights beyond them are dropped. Counted per load.
constexpr uint8_t kPointLightSlots = 7;
constexpr uint8_t kSpotLightSlots = 1;
constexpr uint8_t kAmbientLightSlots = 3;

// The record's fixed marker byte and camera constants.
constexpr uint8_t kLightMarker = 2;
constexpr float kCameraMinusOne = -1.0f;

// A value that is not finite counts as absent: the document model's value for a light or camera that does
// not state it.
float Finite(float value, float absent) {
  return std::isfinite(value) ? value : absent;
}

// Defaults of the document model (FCDLight, FCDCamera).
constexpr float kDefaultColor = 1.0f;
constexpr float kDefaultIntensity = 1.0f;
constexpr float kDefaultShadowColor = 0.0f;
constexpr float kDefaultRange = 1.0f;
constexpr float kDefaultView = 60.0f;
constexpr float kDefaultAspect = 1.0f;
constexpr float kDefaultNear = 1.0f;
constexpr float kDefaultFar = 1000.0f;

FigureLight MakeLight(uint32_t node_hash, const FCDLight& light, uint8_t index) {
  FigureLight record{};
  record.nodeNameHash = node_hash;
  record.type = static_cast<uint16_t>(light.GetLightType());
  record.marker = kLightMarker;
  record.indexInType = index;
  const FMVector3& color = light.GetColor();
  record.color[0] = Finite(color.x, kDefaultColor);
  record.color[1] = Finite(color.y, kDefaultColor);
  record.color[2] = Finite(color.z, kDefaultColor);
  record.intensity = Finite(light.GetIntensity(), kDefaultIntensity);
  if (light.GetLightType() == FCDLight::SPOT) {
    const FMVector3& shadow = light.GetShadowColor();
    record.shadowColor[0] = Finite(shadow.x, kDefaultShadowColor);
    record.shadowColor[1] = Finite(shadow.y, kDefaultShadowColor);
    record.shadowColor[2] = Finite(shadow.z, kDefaultShadowColor);
  }
  if (light.GetLightType() == FCDLight::POINT) record.range = Finite(light.GetRange(), kDefaultRange);
  return record;
}

FigureCamera MakeCamera(uint32_t node_hash, const FCDCamera& camera) {
  FigureCamera record{};
  record.nodeNameHash = node_hash;
  const bool orthographic = camera.GetProjectionType() == FCDCamera::ORTHOGRAPHIC;
  const float view = Finite(orthographic ? camera.GetMagX() : camera.GetFovX(), kDefaultView);
  record.fieldOfView = view;
  record.minusOne0 = kCameraMinusOne;
  record.nearClip = Finite(camera.GetNearZ(), kDefaultNear);
  record.farClip = Finite(camera.GetFarZ(), kDefaultFar);
  // A product beyond float range has no value of its own to fall back to: it counts as absent, 0.
  record.aspectFieldOfView = Finite(Finite(camera.GetAspectRatio(), kDefaultAspect) * view, 0.0f);
  record.orthographic = orthographic ? 1u : 0u;
  record.minusOne1 = kCameraMinusOne;
  return record;
}

}  // namespace

void tarviColladaLoader::LoadLightAndCamera(const std::vector<FCDSceneNode*>& nodes,
                                            const std::vector<FCDLight*>& /*lights*/,
                                            tarviEditableFigure* figure) {
  if (figure == nullptr) return;
  uint8_t points = 0, spots = 0, ambients = 0;
  for (const FCDSceneNode* node : nodes) {
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      const FCDEntityInstance* instance = node->GetInstance(i);
      const FCDEntity* entity = instance->GetEntity();  // null for an external reference
      if (entity == nullptr || entity->GetType() != FCDEntity::LIGHT) continue;
      const auto& light = static_cast<const FCDLight&>(*entity);
      uint8_t* counter = nullptr;
      uint8_t slots = 0;
      switch (light.GetLightType()) {
        case FCDLight::POINT:
          counter = &points, slots = kPointLightSlots;
          break;
        case FCDLight::SPOT:
          counter = &spots, slots = kSpotLightSlots;
          break;
        case FCDLight::AMBIENT:
          counter = &ambients, slots = kAmbientLightSlots;
          break;
        case FCDLight::DIRECTIONAL:
        case FCDLight::FOG:
          break;
      }
      if (counter == nullptr || *counter >= slots) continue;
      figure->lights.push_back(MakeLight(NameHash(node->GetName().c_str()), light, *counter));
      ++*counter;
    }
  }
  for (const FCDSceneNode* node : nodes) {
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      const FCDEntityInstance* instance = node->GetInstance(i);
      const FCDEntity* entity = instance->GetEntity();
      if (entity == nullptr || entity->GetType() != FCDEntity::CAMERA) continue;
      figure->cameras.push_back(
          MakeCamera(NameHash(node->GetName().c_str()), static_cast<const FCDCamera&>(*entity)));
    }
  }
}

}  // namespace tarvi
