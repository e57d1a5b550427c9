// The shader library's declaration tables as data: every uniform and vertex input a generated program may
// declare, in declaration order, with its GLSL type and the defines under which it is declared. Tests
// derive the expected declaration lists of any descriptor from its "#define" block with these tables.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi::testing {

// The "#define" block of a descriptor, read back: name -> value ("" for a bare flag).
class DefineSet {
 public:
  // The descriptor's own define generation is run for the "GL3FP" target, and its text is parsed
  // back into a map.
  explicit DefineSet(const tarviShaderDescriptor& d) {
    std::ostringstream out;
    d.GenerateDefines("GL3FP", out);
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 tests for the "#define " prefix; every other line is ignored.
      if (line.rfind("#define ", 0) != 0) continue;
      const std::string rest = line.substr(8);
      // The name runs up to the first space, and the rest is the value. "#define NUM_DIR_LAMP 2"
      // gives NUM_DIR_LAMP -> "2", and "#define FOG" gives FOG -> "". A repeated name keeps its
      // last value.
      const size_t blank = rest.find(' ');
      values_[rest.substr(0, blank)] = blank == std::string::npos ? "" : rest.substr(blank + 1);
    }
  }
  // This tests presence only, so a define whose value is "0" still counts as set.
  bool operator()(const std::string& name) const { return values_.count(name) != 0; }
  int number(const std::string& name) const {
    const auto it = values_.find(name);
    // An absent define reads as 0. A present define whose value is not numeric, such as a bare
    // flag's "", makes std::stoi throw std::invalid_argument.
    return it == values_.end() ? 0 : std::stoi(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

// name and type are as a program declares them. declared decides from the defines whether this row
// appears in the expected list.
struct TableDeclaration {
  std::string name;
  std::string type;
  std::function<bool(const DefineSet&)> declared;
};

// Rows are listed in declaration order, and Expected keeps that order, so the result can be
// compared element by element.
inline std::vector<TableDeclaration> VertexUniformTable() {
  using D = const DefineSet&;
  std::vector<TableDeclaration> t = {
      {"ViewProj", "mat4", [](D d) { return !d("LIGHT_VIEW_TRANSFORM") && !d("NO_VIEW_PROJ"); }},
      {"ViewInverse", "mat4", [](D d) { return d("VIEW_INVERSE_MATRIX"); }},
      {"View", "mat4", [](D d) { return d("VIEW_MATRIX"); }},
      // WORLD_COORDINATE is the library's name for "skinned".
      {"World", "mat4", [](D d) { return !d("SKINNING_ENABLE"); }},
      {"WorldInverse", "mat4", [](D d) { return !d("SKINNING_ENABLE") && d("USE_NOM"); }},
      {"ViewportPixelSize", "vec2", [](D d) { return d("POINT_PARTICLE_SHADER"); }},
      {"LightViewProj", "mat4",
       [](D d) { return d("LIGHT_VIEW_POSITION") || d("LIGHT_VIEW_TRANSFORM") || d("USE_SHDW"); }},
      {"Time", "float", [](D d) { return d("TIME_ENABLE"); }},
  };
  const std::pair<const char*, const char*> per_set[] = {
      {"ScrollSpeedSet", "vec2"}, {"RotationSet", "float"}, {"OffsetSet", "vec2"}, {"ScaleSet", "vec2"}};
  const char* const per_set_define[] = {"SCROLL_SET", "ROTATION_SET", "OFFSET_SET", "SCALE_SET"};
  // Rows are grouped by kind, then by set: ScrollSpeedSet0-2, then RotationSet0-2, OffsetSet0-2
  // and ScaleSet0-2. For example, k = 1 and set = 2 gives RotationSet2, of type float, gated by
  // ROTATION_SET2.
  for (int k = 0; k < 4; ++k) {
    for (int set = 0; set < 3; ++set) {
      // The define string is captured by value because the lambda outlives this loop iteration.
      const std::string define = per_set_define[k] + std::to_string(set);
      t.push_back(
          {per_set[k].first + std::to_string(set), per_set[k].second, [define](D d) { return d(define); }});
    }
  }
  const std::vector<TableDeclaration> rest = {
      {"ZBias", "float", [](D d) { return d("ZBIAS"); }},
      {"FogParams", "vec3", [](D d) { return d("FOG"); }},
      {"CameraPosition", "vec3", [](D d) { return d("USE_VIEW"); }},
      {"UpsideDown", "float", [](D d) { return d("GLASS_MAP_ENABLE"); }},
      {"CoverScale", "vec2", [](D d) { return d("COVER_MAP_ENABLE"); }},
      {"CoverOffset", "vec2", [](D d) { return d("COVER_MAP_ENABLE"); }},
      {"Fat", "float", [](D d) { return d("FAT"); }},
      {"ViewOffset", "vec3", [](D d) { return d("VIEW_OFFSET"); }},
      {"MatrixPalette", "vec4", [](D d) { return d("SKINNING_ENABLE"); }},
  };
  // The fixed rows follow the twelve per-set rows, keeping declaration order.
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

inline std::vector<TableDeclaration> FragmentUniformTable() {
  using D = const DefineSet&;
  std::vector<TableDeclaration> t = {
      {"AlphaRef", "float", [](D d) { return d("ALPHA_TEST_ENABLE"); }},
      {"LocalIntensity", "float", [](D d) { return d("LOCAL_INTENSITY"); }},
  };
  // Lamp numbers are two digits wide: 1 becomes "01", so the first directional lamp is
  // "DirLamp01Color".
  const auto lamp = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  for (int n = 1; n <= 3; ++n) {
    // Lamp n is declared when the count reaches n. NUM_DIR_LAMP 2 gives DirLamp01Color,
    // DirLamp01Dir, DirLamp02Color, DirLamp02Dir, in that order. An absent count reads as 0 and
    // declares none.
    const auto on = [n](D d) { return d.number("NUM_DIR_LAMP") >= n; };
    t.push_back({"DirLamp" + lamp(n) + "Color", "vec4", on});
    t.push_back({"DirLamp" + lamp(n) + "Dir", "vec3", on});
  }
  for (int n = 1; n <= 7; ++n) {
    const auto on = [n](D d) { return d.number("NUM_POINT_LAMP") >= n; };
    t.push_back({"PointLamp" + lamp(n) + "Pos", "vec4", on});
    t.push_back({"PointLamp" + lamp(n) + "Color", "vec4", on});
  }
  // Spot lamps go up to 7, with three uniforms each, so NUM_SPOT_LAMP 7 adds 21 rows.
  for (int n = 1; n <= 7; ++n) {
    const auto on = [n](D d) { return d.number("NUM_SPOT_LAMP") >= n; };
    t.push_back({"SpotLamp" + lamp(n) + "Pos", "vec4", on});
    t.push_back({"SpotLamp" + lamp(n) + "Dir", "vec4", on});
    t.push_back({"SpotLamp" + lamp(n) + "Color", "vec4", on});
  }
  // These predicates are shared by the several rows gated by the same define.
  const auto reflection = [](D d) { return d("REFLECTION_ENABLE"); };
  const auto velvet = [](D d) { return d("VELVET_ENABLE"); };
  const auto glass = [](D d) { return d("GLASS_MAP_ENABLE"); };
  // AMBIENT_TYPE absent or 0 declares no ambient uniform. 1 declares AmbientColor only, and 2 also
  // declares GroundColor and SkyDir.
  const std::vector<TableDeclaration> rest = {
      {"AmbientColor", "vec3", [](D d) { return d.number("AMBIENT_TYPE") > 0; }},
      {"GroundColor", "vec3", [](D d) { return d.number("AMBIENT_TYPE") == 2; }},
      {"SkyDir", "vec3", [](D d) { return d.number("AMBIENT_TYPE") == 2; }},
      {"ColorSampler", "sampler2D", [](D d) { return d("COLOR_SAMPLER_ENABLE"); }},
      {"DiffuseColor", "vec4", [](D d) { return d("DIFFUSE_COLOR_ENABLE"); }},
      {"NormalSampler", "sampler2D", [](D d) { return d("NORMAL_SAMPLER_ENABLE"); }},
      {"Bumpiness", "float", [](D d) { return d("NORMAL_MAP_ENABLE"); }},
      {"SpecularStrength", "float", [](D d) { return d("SPECULAR_ENABLE") && !d("SPECULAR_MAP_ENABLE"); }},
      {"SpecularPower", "float", [](D d) { return d("SPECULAR_ENABLE") && !d("CLUT_LIGHT_ENABLE"); }},
      {"EnvsSampler", "sampler2D", [](D d) { return d("REFLECTION_ENABLE") && d("ENV_SPHERE"); }},
      // Declared as samplerCUBE; GLSL reads that name as its cube sampler.
      {"EnvSampler", "samplerCube", [](D d) { return d("REFLECTION_ENABLE") && !d("ENV_SPHERE"); }},
      {"ReflectionStrength", "float", reflection},
      {"FresnelMin", "float", [](D d) { return d("REFLECTION_ENABLE") && d("FRESNEL_ENABLE"); }},
      {"FresnelExp", "float", [](D d) { return d("REFLECTION_ENABLE") && d("FRESNEL_ENABLE"); }},
      {"SurfaceColor", "vec3", velvet},
      {"FuzzySpecColor", "vec3", velvet},
      {"SubColor", "vec3", velvet},
      {"RollOff", "float", velvet},
      {"VelvetStrength", "float", velvet},
      {"LightSampler", "sampler2D", [](D d) { return d("LIGHT_SAMPLER_ENABLE"); }},
      {"LightMapPower", "float", [](D d) { return d("LIGHT_MAP_ENABLE"); }},
      {"LightMapStrength", "float", [](D d) { return d("LIGHT_MAP_ENABLE"); }},
      {"OverlayColorSampler", "sampler2D", [](D d) { return d("OVERLAY_COLOR_SAMPLER_ENABLE"); }},
      {"OverlayNormalSampler", "sampler2D", [](D d) { return d("OVERLAY_NORMAL_SAMPLER_ENABLE"); }},
      {"OverlayBumpiness", "float", [](D d) { return d("OVERLAY_NORMAL_MAP_ENABLE"); }},
      {"OverlayStrength", "float", [](D d) { return d("OVERLAY_STRENGTH_ENABLE"); }},
      {"CLUTSampler", "sampler2D", [](D d) { return d("CLUT_MAP_ENABLE"); }},
      {"BackBufferSampler", "sampler2D", glass},
      {"GlassStrength", "float", glass},
      {"Curvature", "float", glass},
      {"ParallaxBiasX", "float", [](D d) { return d("PARALLAX_MAP_ENABLE"); }},
      {"ParallaxBiasY", "float", [](D d) { return d("PARALLAX_MAP_ENABLE"); }},
      {"OlParallaxBiasX", "float", [](D d) { return d("OL_PARALLAX_MAP_ENABLE"); }},
      {"OlParallaxBiasY", "float", [](D d) { return d("OL_PARALLAX_MAP_ENABLE"); }},
      {"DistortionStrength", "float", [](D d) { return d("DISTORTION") || d("NORMAL_DISTORTION"); }},
      {"FogColor", "vec3", [](D d) { return d("FOG"); }},
      {"ShadowSampler", "sampler2D", [](D d) { return d("RECEIVE_SHADOW_ENABLE"); }},
      {"ShadowBias", "float", [](D d) { return d("RECEIVE_SHADOW_ENABLE"); }},
      {"ShadowColor", "vec4", [](D d) { return d("SHADOW_COLOR_ENABLE"); }},
      {"CoverSampler", "sampler2D", [](D d) { return d("COVER_SAMPLER_ENABLE"); }},
      {"CoverAddition", "float", [](D d) { return d("COVER_SAMPLER_ENABLE"); }},
      {"MipBias", "float", [](D d) { return d("SAMPLER_ENABLE"); }},
      {"SepiaStrength", "float", [](D d) { return d("SEPIA"); }},
      {"Saturation", "float", [](D d) { return d("SATURATION"); }},
      {"GlowACLUTSampler", "sampler2D", [](D d) { return d("GLOW_A") && d("GLOW_A_MAP"); }},
      {"InnerGrowAColor", "vec3", [](D d) { return d("GLOW_A") && !d("GLOW_A_MAP"); }},
      {"InnerGrowAValue", "vec3", [](D d) { return d("GLOW_A") && !d("GLOW_A_MAP"); }},
      {"GlowBCLUTSampler", "sampler2D", [](D d) { return d("GLOW_A") && d("GLOW_B") && d("GLOW_B_MAP"); }},
      {"InnerGrowBColor", "vec3", [](D d) { return d("GLOW_A") && d("GLOW_B") && !d("GLOW_B_MAP"); }},
      {"InnerGrowBValue", "vec3", [](D d) { return d("GLOW_A") && d("GLOW_B") && !d("GLOW_B_MAP"); }},
  };
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

// Vertex inputs. The weight inputs take as many components as there are influences (2-4; counts above 4
// read as 4), a single influence gives a float Indices and no Weights.
inline std::vector<TableDeclaration> VertexInputTable(const DefineSet& defines) {
  using D = const DefineSet&;
  // The count is capped at 4, so BONE_INFLUENCE 7 gives "vec4", and 1 gives "float". An absent
  // count gives 0 and the string "vec0", but then neither Indices nor Weights is declared.
  const int influences = std::min(defines.number("BONE_INFLUENCE"), 4);
  const std::string weight_type = influences == 1 ? "float" : "vec" + std::to_string(influences);
  std::vector<TableDeclaration> t = {
      {"Position", "vec4", [](D) { return true; }},
      {"Normal", "vec4", [](D d) { return d("USE_NOM") || d("FAT"); }},
      {"Tangent", "vec4", [](D d) { return d("NORMAL_MAP_ENABLE"); }},
      {"Binormal", "vec4", [](D d) { return d("NORMAL_MAP_ENABLE") && !d("CALC_BINORMAL"); }},
  };
  for (int set = 0; set < 3; ++set) {
    // A texcoord set is an input only when the set is used and not projection-mapped.
    const std::string use = "USE_TEX" + std::to_string(set), proj = "PROJ_MAP" + std::to_string(set);
    t.push_back({"Texcoord" + std::to_string(set), "vec2", [use, proj](D d) { return d(use) && !d(proj); }});
  }
  t.push_back({"Color", "vec4", [](D d) { return d("VERTEX_COLOR_ENABLE"); }});
  // Indices needs at least one influence and Weights at least two, so a single influence declares
  // a float Indices and no Weights.
  t.push_back(
      {"Indices", weight_type, [influences](D d) { return d("SKINNING_ENABLE") && influences >= 1; }});
  t.push_back(
      {"Weights", weight_type, [influences](D d) { return d("SKINNING_ENABLE") && influences >= 2; }});
  t.push_back({"PointSize", "float", [](D d) { return d("POINT_PARTICLE_SHADER"); }});
  return t;
}

// The (name, type) list the table gives for these defines.
inline std::vector<ShaderDeclaration> Expected(const std::vector<TableDeclaration>& table,
                                               const DefineSet& defines) {
  // Rows are kept in table order, and a row whose predicate is false is skipped.
  std::vector<ShaderDeclaration> out;
  for (const auto& row : table) {
    if (row.declared(defines)) out.emplace_back(row.name, row.type);
  }
  return out;
}

}  // namespace tarvi::testing
