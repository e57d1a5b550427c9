// Lights and cameras of the COLLADA document model.
#pragma once

#include "platform/collada/fcd_entity.h"

namespace tarvi {

// A <light>. Data beyond COLLADA 1.4.1: the intensity comes from an <intensity> in any technique of the
// light's <extra> (default 1); the shadow colour is (0, 0, 0) and the range 1.0 until a loader sets them.
// No light is ever of type FOG.
class FCDLight : public FCDEntity {
 public:
  enum LightType { POINT = 0, SPOT = 1, AMBIENT = 2, DIRECTIONAL = 3, FOG = 4 };
  explicit FCDLight(FCDocument* document) : FCDEntity(document, LIGHT) {}

  LightType GetLightType() const { return light_type_; }
  void SetLightType(LightType type) { light_type_ = type; }
  const FMVector3& GetColor() const { return color_; }
  void SetColor(const FMVector3& color) { color_ = color; }
  float GetIntensity() const { return intensity_; }
  void SetIntensity(float intensity) { intensity_ = intensity; }
  const FMVector3& GetShadowColor() const { return shadow_color_; }
  void SetShadowColor(const FMVector3& color) { shadow_color_ = color; }
  float GetRange() const { return range_; }
  void SetRange(float range) { range_ = range; }
  float GetConstantAttenuationFactor() const { return constant_attenuation_; }
  float GetLinearAttenuationFactor() const { return linear_attenuation_; }
  float GetQuadraticAttenuationFactor() const { return quadratic_attenuation_; }
  float GetFallOffAngle() const { return falloff_angle_; }  // degrees
  float GetFallOffExponent() const { return falloff_exponent_; }

 private:
  friend struct ColladaReader;
  LightType light_type_ = POINT;
  FMVector3 color_{1.0f, 1.0f, 1.0f};
  float intensity_ = 1.0f;
  FMVector3 shadow_color_;
  float range_ = 1.0f;
  float constant_attenuation_ = 1.0f;
  float linear_attenuation_ = 0.0f;
  float quadratic_attenuation_ = 0.0f;
  float falloff_angle_ = 180.0f;
  float falloff_exponent_ = 0.0f;
};

// A <camera>. Missing optics values are derived from the given ones: a perspective camera with yfov and
// aspect ratio gets xfov = 2·atan(aspect·tan(yfov/2)); an aspect ratio missing with both fovs given is
// tan(xfov/2)/tan(yfov/2); orthographic magnifications work the same way linearly. The aspect ratio is 1
// when nothing gives it.
class FCDCamera : public FCDEntity {
 public:
  enum ProjectionType { PERSPECTIVE = 0, ORTHOGRAPHIC = 1 };
  explicit FCDCamera(FCDocument* document) : FCDEntity(document, CAMERA) {}

  ProjectionType GetProjectionType() const { return projection_; }
  float GetFovX() const { return view_x_; }  // degrees
  float GetFovY() const { return view_y_; }
  float GetMagX() const { return view_x_; }
  float GetMagY() const { return view_y_; }
  bool HasHorizontalView() const { return has_x_; }
  bool HasVerticalView() const { return has_y_; }
  float GetAspectRatio() const { return aspect_; }
  float GetNearZ() const { return near_z_; }
  float GetFarZ() const { return far_z_; }
  void SetNearZ(float z) { near_z_ = z; }
  void SetFarZ(float z) { far_z_ = z; }

 private:
  friend struct ColladaReader;
  ProjectionType projection_ = PERSPECTIVE;
  float view_x_ = 60.0f, view_y_ = 60.0f, aspect_ = 1.0f;
  bool has_x_ = false, has_y_ = false;
  float near_z_ = 1.0f, far_z_ = 1000.0f;
};

}  // namespace tarvi
