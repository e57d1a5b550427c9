// The "#define" block that opens a generated vertex or fragment program, written from a shader descriptor.
#include <charconv>
#include <cstring>
#include <ostream>
#include <string_view>

#include "trvcore/shader/detail/shader_field_defines.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

namespace sf = shader_field;

// Writes lines through ostream::write only, so neither the stream's locale nor the process locale can
// touch a number (no grouping, no other digits).
class DefineWriter {
 public:
  explicit DefineWriter(std::ostream& out) : out_(out) {}

  // Writes the view's bytes exactly as given. No terminator is added and the stream does no
  // formatting, so every line's newline must be part of the text.
  void text(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  // A uint32_t needs at most 10 decimal digits, so the 16-char buffer always fits and result.ptr
  // ends just past the last digit. For example, 12 writes "12".
  void number(uint32_t n) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), n);
    out_.write(digits, result.ptr - digits);
  }
  // "#define NAME\n"
  void define(std::string_view name) {
    text("#define ");
    text(name);
    text("\n");
  }
  // "#define NAME n\n"
  void define(std::string_view name, uint32_t n) {
    text("#define ");
    text(name);
    text(" ");
    number(n);
    text("\n");
  }

 private:
  // The writer only refers to the caller's stream, so it must not outlive it.
  std::ostream& out_;
};

// Pairs a descriptor field with the name written when that field is non-zero, for the numbered
// lists below.
struct NamedField {
  ShaderField field;
  const char* name;
};

// Samplers that get a texture unit, in unit order.
constexpr NamedField kTextureUnits[] = {
    {sf::kColorSampler, "COLOR_TEXUNIT"},
    {sf::kNormalSampler, "NORMAL_TEXUNIT"},
    {sf::kReflection, "ENV_TEXUNIT"},
    {sf::kLightSampler, "LIGHT_TEXUNIT"},
    {sf::kOverlayColorSampler, "OLCOLOR_TEXUNIT"},
    {sf::kOverlayNormalSampler, "OLNORMAL_TEXUNIT"},
    {sf::kClutSampler, "CLUT_TEXUNIT"},
    {sf::kGlassMap, "BACK_TEXUNIT"},
    {sf::kReceiveShadow, "SHADOW_TEXUNIT"},
    {sf::kGlowAMap, "GLOWA_TEXUNIT"},
    {sf::kGlowBMap, "GLOWB_TEXUNIT"},
};

// Sampler slots _T0/_S0 ... _T11/_S11: the texture units with the cover sampler at slot 9.
constexpr ShaderField kSamplerSlots[] = {
    sf::kColorSampler,        sf::kNormalSampler,        sf::kReflection,  sf::kLightSampler,
    sf::kOverlayColorSampler, sf::kOverlayNormalSampler, sf::kClutSampler, sf::kGlassMap,
    sf::kReceiveShadow,       sf::kCoverSampler,         sf::kGlowAMap,    sf::kGlowBMap,
};

// Varyings, in TEXCOORD order.
constexpr NamedField kVaryings[] = {
    {sf::kUseTex[0], "TEX0"}, {sf::kUseTex[1], "TEX1"}, {sf::kUseTex[2], "TEX2"},
    {sf::kUseWPos, "WPOS"},   {sf::kUseLVPos, "LVPOS"}, {sf::kUseCoverUV, "COUV"},
    {sf::kUseNormal, "NOM"},  {sf::kUseTangent, "TAN"}, {sf::kUseBinormal, "BIN"},
    {sf::kUseView, "VIEW"},   {sf::kUseView2, "VIEW2"}, {sf::kUseScreenPos, "SPOS"},
    {sf::kUseShadow, "SHDW"}, {sf::kUseFog, "FOG"},
};

// Indexed by texture index t, one prefix per shader texture, in the same order as kMapUV,
// kMapRgbUV and kMapAlphaUV.
constexpr const char* kUVRouteNames[kShaderTextureCount] = {"CMAP", "NMAP", "LMAP", "OCMAP", "ONMAP"};

// "MAYA" writes only CGFX. Each of the six GL targets writes GLSL, its stage and, for the ES
// targets, its dialect; for example, "GLES3FP" writes GLSL, FP and ES3. Any other name, including
// the empty one, writes no header line.
void writeHeader(DefineWriter& w, std::string_view target) {
  struct Header {
    const char* target;
    const char* stage;    // "VP", "FP" or null
    const char* dialect;  // "ES2", "ES3" or null
  };
  static constexpr Header kHeaders[] = {
      {"GL3VP", "VP", nullptr}, {"GL3FP", "FP", nullptr}, {"GLES2VP", "VP", "ES2"},
      {"GLES2FP", "FP", "ES2"}, {"GLES3VP", "VP", "ES3"}, {"GLES3FP", "FP", "ES3"},
  };
  if (target == "MAYA") {
    w.define("CGFX");
    return;
  }
  for (const Header& h : kHeaders) {
    if (target != h.target) continue;
    w.define("GLSL");
    w.define(h.stage);
    if (h.dialect != nullptr) w.define(h.dialect);
    return;
  }
}

}  // namespace

void tarviShaderDescriptor::GenerateDefines(const char* target_name, std::ostream& out) const {
  // A null target name is treated as empty, so it gets no header and the non-MAYA form of the
  // varyings.
  const std::string_view target = target_name != nullptr ? target_name : "";
  DefineWriter w(out);
  writeHeader(w, target);

  // The named lines, in the table's order; wrap lines: code 3 writes nothing.
  static constexpr const char* kWrapNames[] = {"Repeat", "Clamp", "Mirror"};
  static constexpr const char* kAddressNames[] = {"Wrap", "Clamp", "Mirror"};
  for (const detail::FieldDefine& row : detail::kFieldDefines) {
    // A row with a guard field is skipped entirely when that field is zero. For example, FOG_MAP
    // and FOG_MAP_CHANNEL are written only when height fog is set as well.
    if (row.only_with.width != 0 && !flag(row.only_with)) continue;
    switch (row.form) {
      case detail::DefineForm::kFlag:
        if (flag(row.field)) w.define(row.name);
        break;
      case detail::DefineForm::kNumber:
        w.define(row.name, field(row.field));
        break;
      case detail::DefineForm::kNumberIfSet:
        if (field(row.field) != 0) w.define(row.name, field(row.field));
        break;
      case detail::DefineForm::kFlagAndNumber:
        if (flag(row.field)) {
          w.define(row.name);
          // The value field may be the row's own field. SPECULAR_MAP_CHANNEL, for instance,
          // repeats the same non-zero channel that switched SPECULAR_MAP_ENABLE on.
          w.define(row.value_name, field(row.value_field));
        }
        break;
      case detail::DefineForm::kTrueFalse:
        w.text("#define ");
        w.text(row.name);
        // Unlike the flag forms, this writes a line whatever the field holds.
        w.text(flag(row.field) ? " true\n" : " false\n");
        break;
      case detail::DefineForm::kAlways:
        w.define(row.name);
        break;
      case detail::DefineForm::kWrapS:
      case detail::DefineForm::kWrapT: {
        const bool s_axis = row.form == detail::DefineForm::kWrapS;
        const uint32_t code = field(row.field);
        // Only codes 0 to 2 index the two name tables. For example, code 0 on the COLOR S axis
        // writes "COLOR_SAMPLER_WrapS Repeat" and "COLOR_SAMPLER_AddressU Wrap".
        if (code > 2) break;
        w.text("#define ");
        w.text(row.name);
        w.text(s_axis ? "_SAMPLER_WrapS " : "_SAMPLER_WrapT ");
        w.text(kWrapNames[code]);
        w.text("\n#define ");
        w.text(row.name);
        w.text(s_axis ? "_SAMPLER_AddressU " : "_SAMPLER_AddressV ");
        w.text(kAddressNames[code]);
        w.text("\n");
        break;
      }
      case detail::DefineForm::kNoLine:
        break;
    }
  }

  // Varyings: numbered semantics for the effect file, bare names for GLSL.
  const bool maya = target == "MAYA";
  // Only enabled varyings advance the counter, so MAYA semantics stay contiguous. With only TEX0
  // and NOM set, TEX0 gets TEXCOORD0 and NOM gets TEXCOORD1.
  uint32_t varying = 0;
  for (const NamedField& v : kVaryings) {
    if (!flag(v.field)) continue;
    w.text("#define TEXCOORD_");
    w.text(v.name);
    if (maya) {
      w.text(" :TEXCOORD");
      w.number(varying++);
      w.text(",\n");
    } else {
      w.text(" ;\n");
    }
  }

  // UV routing: the set each texture (or its RGB or alpha half) reads.
  for (int t = 0; t < kShaderTextureCount; ++t) {
    // Each texture has three routes: the whole texture, its RGB half and its alpha half. A route
    // holding kNoUVSet writes nothing. Set 1 on the color map's first route writes "CMAP_UV
    // vTexcoord1.xy".
    const struct {
      ShaderField field;
      const char* suffix;
    } routes[] = {{sf::kMapUV[t], "_UV"}, {sf::kMapRgbUV[t], "C_UV"}, {sf::kMapAlphaUV[t], "A_UV"}};
    for (const auto& route : routes) {
      const uint32_t set = field(route.field);
      if (set == sf::kNoUVSet) continue;
      w.text("#define ");
      w.text(kUVRouteNames[t]);
      w.text(route.suffix);
      w.text(" vTexcoord");
      w.number(set);
      w.text(".xy\n");
    }
  }

  // This is the line of the kDiscardColorMapRGB NoLine row. It is written here, after the UV
  // routes, not in the table loop.
  if (flag(sf::kDiscardColorMapRGB)) w.text("#define DISCARD_COLOR_MAP_RGB;\n");

  // Units are numbered densely in kTextureUnits order. With only the normal and light samplers
  // set, they get TEXUNIT0 and TEXUNIT1.
  uint32_t unit = 0;
  for (const NamedField& u : kTextureUnits) {
    if (!flag(u.field)) continue;
    w.text("#define ");
    w.text(u.name);
    w.text(" TEXUNIT");
    w.number(unit++);
    w.text("\n");
  }

  // Only a component count of 3 selects FLOAT3; any other value gives FLOAT4.
  if (field(sf::kNormalComponents) == 3) {
    w.define("NOM_VEC FLOAT3");
    w.define("nom_vec float3");
  } else {
    w.define("NOM_VEC FLOAT4");
    w.define("nom_vec float4");
  }
  // Only a count of 2 selects FLOAT2; any other value gives FLOAT3.
  if (field(sf::kTex0Components) == 2) {
    w.define("TEX0_VEC FLOAT2");
    w.define("tex0_vec float2");
  } else {
    w.define("TEX0_VEC FLOAT3");
    w.define("tex0_vec float3");
  }
  // Locations 1 and 2 each map the fog factor onto a spare component. Any other location writes no
  // vFogFactor line.
  if (field(sf::kFogFactorLocation) == 1) w.define("vFogFactor vNormal.w");
  if (field(sf::kFogFactorLocation) == 2) w.define("vFogFactor vTexcoord0.z");

  // The _T/_S number is the fixed slot index, while t/s counts only enabled slots. With only the
  // color sampler (slot 0) and cover sampler (slot 9) set, this writes _T0 t0 and _T9 t1. The
  // cover sampler has no entry in kTextureUnits, so these numbers can differ from the TEXUNIT
  // numbers.
  uint32_t slot_counter = 0;
  for (uint32_t slot = 0; slot < std::size(kSamplerSlots); ++slot) {
    if (!flag(kSamplerSlots[slot])) continue;
    w.text("#define _T");
    w.number(slot);
    w.text(" t");
    w.number(slot_counter);
    w.text("\n#define _S");
    w.number(slot);
    w.text(" s");
    w.number(slot_counter);
    w.text("\n");
    ++slot_counter;
  }
}

}  // namespace tarvi
