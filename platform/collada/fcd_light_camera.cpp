// Reads <light> and <camera> into the COLLADA document model.
#include "platform/collada/fcd_light_camera.h"

#include <cmath>

#include "platform/collada/detail/reader.h"

namespace tarvi {

using namespace colladaxml;

namespace {

// Multiplying radians by kDegrees gives degrees and dividing degrees by it gives radians, so 90 /
// kDegrees is pi/2.
constexpr double kDegrees = 180.0 / 3.14159265358979323846;

// Returns the first child named name parsed as a float, or fallback when that child is missing,
// does not parse, or parses to an infinity or NaN; out_present, when given, reports which of the
// two came back.
float ChildFloat(pugi::xml_node parent, const char* name, float fallback, bool* out_present = nullptr) {
  pugi::xml_node node = FirstChild(parent, name);
  float value = fallback;
  const bool present = node && ParseFloat(Text(node), value) && std::isfinite(value);
  if (out_present) *out_present = present;
  return present ? value : fallback;
}

}  // namespace

bool ColladaReader::readLight(pugi::xml_node element) {
  // The light joins the document before anything is read, and the method always returns true, so a
  // light with no technique_common keeps its constructor defaults.
  FCDLight* light = doc.lights_.AddEntity();
  readEntityCommon(element, *light);
  pugi::xml_node common = FirstChild(element, "technique_common");
  // The first child of technique_common is taken as the light's kind whatever its name; an unknown
  // name leaves light_type_ unchanged, but colour and attenuation are still read from that child.
  pugi::xml_node kind = FirstChild(common);
  if (kind) {
    const std::string_view name = Name(kind);
    if (name == "ambient")
      light->light_type_ = FCDLight::AMBIENT;
    else if (name == "directional")
      light->light_type_ = FCDLight::DIRECTIONAL;
    else if (name == "point")
      light->light_type_ = FCDLight::POINT;
    else if (name == "spot")
      light->light_type_ = FCDLight::SPOT;
    // Three floats go into the x, y and z members in order, which relies on FMVector3 laying them
    // out one after the other, as its operator[] also does.
    ReadFloatsInto(FirstChild(kind, "color"), &light->color_.x, 3);
    // Each fallback equals the field's initial value in the header, so a missing child reads the
    // same as an untouched field.
    light->constant_attenuation_ = ChildFloat(kind, "constant_attenuation", 1.0f);
    light->linear_attenuation_ = ChildFloat(kind, "linear_attenuation", 0.0f);
    light->quadratic_attenuation_ = ChildFloat(kind, "quadratic_attenuation", 0.0f);
    light->falloff_angle_ = ChildFloat(kind, "falloff_angle", 180.0f);
    light->falloff_exponent_ = ChildFloat(kind, "falloff_exponent", 0.0f);
  }
  // Not in COLLADA 1.4.1: exporters write the intensity in their own <extra> technique.
  if (const FCDENode* intensity = light->GetExtra()->FindNodeInAnyTechnique("intensity")) {
    float value = 1.0f;
    // A missing, unparsable or non-finite intensity leaves intensity_ as it was.
    if (ParseFloat(intensity->GetContent(), value) && std::isfinite(value)) light->intensity_ = value;
  }
  return true;
}

bool ColladaReader::readCamera(pugi::xml_node element) {
  FCDCamera* camera = doc.cameras_.AddEntity();
  readEntityCommon(element, *camera);
  pugi::xml_node common = FirstChild(FirstChild(element, "optics"), "technique_common");
  pugi::xml_node projection = FirstChild(common);
  // Without a projection element the camera keeps its defaults but stays in the document.
  if (!projection) return true;
  // Any projection element not named orthographic is read as perspective.
  const bool orthographic = IsElement(projection, "orthographic");
  camera->projection_ = orthographic ? FCDCamera::ORTHOGRAPHIC : FCDCamera::PERSPECTIVE;
  bool has_aspect = false;
  // The fallbacks are the current values (60 by default), and has_x_ and has_y_ record whether the
  // file gave them, which picks the derivation case below.
  const float x = ChildFloat(projection, orthographic ? "xmag" : "xfov", camera->view_x_, &camera->has_x_);
  const float y = ChildFloat(projection, orthographic ? "ymag" : "yfov", camera->view_y_, &camera->has_y_);
  float aspect = ChildFloat(projection, "aspect_ratio", 1.0f, &has_aspect);
  // A zero or negative aspect ratio counts as absent and becomes 1, so it can still be derived
  // when both views are given.
  if (!(aspect > 0.0f)) aspect = 1.0f, has_aspect = false;
  camera->near_z_ = ChildFloat(projection, "znear", camera->near_z_);
  camera->far_z_ = ChildFloat(projection, "zfar", camera->far_z_);
  camera->view_x_ = x;
  camera->view_y_ = y;
  // Half-angle tangents for perspective views, plain ratios for orthographic magnifications.
  auto to_linear = [&](float v) { return orthographic ? double(v) : std::tan(double(v) / kDegrees / 2.0); };
  auto from_linear = [&](double v) {
    return static_cast<float>(orthographic ? v : 2.0 * std::atan(v) * kDegrees);
  };
  // Both views given and no aspect: the aspect is their linear ratio, so xfov 90 and yfov 60 give
  // 1 / 0.5774 ≈ 1.732; a zero yfov leaves the aspect at 1. With a given aspect as well, nothing
  // is derived and the three values are kept as they are.
  if (camera->has_x_ && camera->has_y_ && !has_aspect) {
    const double ly = to_linear(y);
    if (ly != 0.0) aspect = static_cast<float>(to_linear(x) / ly);
  } else if (!camera->has_x_ && camera->has_y_) {
    // Only yfov given: yfov 60 with aspect 1.732 gives tan 30° · 1.732 ≈ 1.0, so xfov 90.
    camera->view_x_ = from_linear(to_linear(y) * aspect);
  } else if (camera->has_x_ && !camera->has_y_) {
    camera->view_y_ = from_linear(to_linear(x) / aspect);
  }
  // The derivations can yield a non-finite or non-positive ratio, for instance from a negative
  // fov, so such a result falls back to 1.
  camera->aspect_ = std::isfinite(aspect) && aspect > 0.0f ? aspect : 1.0f;
  return true;
}

}  // namespace tarvi
