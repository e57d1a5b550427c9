// The shader key: setters, getters, hexadecimal names, shader codes and the derived words.
#include "trvcore/shader/tarviShaderDescriptor.h"

#include <array>
#include <cstring>
#include <string_view>

#include "trvcore/shader/detail/shader_field_defines.h"

namespace tarvi {
namespace {

namespace sf = shader_field;

// Every key field, from the field table, to prove at compile time that no two of them share a bit.
constexpr auto kKeyFields = [] {
  // Built at compile time: each field-table row adds its field when that is a key field, and its
  // value field too unless both columns name the same field, so a shared field is counted once.
  std::array<ShaderField, detail::CountKeyFields()> out{};
  size_t n = 0;
  for (const detail::FieldDefine& row : detail::kFieldDefines) {
    if (detail::IsKeyField(row.field)) out[n++] = row.field;
    if (detail::IsKeyField(row.value_field) && !detail::SameField(row.value_field, row.field))
      out[n++] = row.value_field;
  }
  return out;
}();

template <size_t N>
constexpr bool fieldsAreDisjoint(const std::array<ShaderField, N>& fields, int first_word, int last_word) {
  // Keeps one occupancy mask per word 0-15. A field fails if its word is outside
  // first_word..last_word, its width is zero, it runs past bit 31, or its mask meets bits already
  // taken. Example: width 4 at shift 0 and width 2 at shift 3 in one word share bit 3, so the
  // check fails.
  std::array<uint32_t, 16> used{};
  for (const ShaderField& f : fields) {
    if (f.word < first_word || f.word > last_word || f.width == 0 || f.shift + f.width > 32) return false;
    if ((used[f.word] & f.mask()) != 0) return false;
    used[f.word] |= f.mask();
  }
  return true;
}
// A key field outside words 0-5, or an overlap between two of them, stops the build.
static_assert(fieldsAreDisjoint(kKeyFields, 0, 5), "key fields overlap");

constexpr std::array kDerivedFields = {
    sf::kTime,
    sf::kSamplerEnable,
    sf::kColorSampler,
    sf::kNormalSampler,
    sf::kLightSampler,
    sf::kOverlayColorSampler,
    sf::kOverlayNormalSampler,
    sf::kCoverSampler,
    sf::kClutSampler,
    sf::kTransparentChannel,
    sf::kOverlaySpecularChannel,
    sf::kOverlayStrength,
    sf::kVertexPaint,
    sf::kAlphaBlendState,
    sf::kViewMatrix,
    sf::kViewOffset,
    sf::kLocalSpaceView,
    sf::kNoLight,
    sf::kViewInverseMatrix,
    sf::kUseTex[0],
    sf::kUseTex[1],
    sf::kUseTex[2],
    sf::kUseWPos,
    sf::kUseLVPos,
    sf::kUseCoverUV,
    sf::kUseNormal,
    sf::kUseTangent,
    sf::kUseBinormal,
    sf::kUseScreenPos,
    sf::kUseView,
    sf::kUseView2,
    sf::kUseShadow,
    sf::kUseFog,
    sf::kMapUV[0],
    sf::kMapRgbUV[0],
    sf::kMapAlphaUV[0],
    sf::kMapUV[1],
    sf::kMapRgbUV[1],
    sf::kMapAlphaUV[1],
    sf::kMapUV[2],
    sf::kMapRgbUV[2],
    sf::kMapAlphaUV[2],
    sf::kMapUV[3],
    sf::kMapRgbUV[3],
    sf::kMapAlphaUV[3],
    sf::kMapUV[4],
    sf::kMapRgbUV[4],
    sf::kMapAlphaUV[4],
    sf::kNormalComponents,
    sf::kTex0Components,
    sf::kFogFactorLocation,
    sf::kSpecularContribution,
    sf::kVertexColorInput,
    sf::kLightViewPosition,
    sf::kLightViewTransform,
    sf::kLightViewMapCode,
    sf::kDiffuseColor,
    sf::kShadowColor,
};
// Derived fields must fit words 8-11, which UpdateDerivedFields rewrites on every call.
static_assert(fieldsAreDisjoint(kDerivedFields, 8, 11), "derived fields overlap");

// A UV code is rgb set * 3 + alpha set, so sets 0-2 give codes 0-8.
constexpr uint32_t kMaxUVCode = 8;  // rgbSet 2, alphaSet 2

// The samplers of the five textures, in ShaderTexture order.
constexpr ShaderField kTextureSampler[kShaderTextureCount] = {sf::kColorSampler, sf::kNormalSampler,
                                                              sf::kLightSampler, sf::kOverlayColorSampler,
                                                              sf::kOverlayNormalSampler};

// The samplers whose presence sets SAMPLER_ENABLE (word 8 bits 2-7).
constexpr ShaderField kAllSamplers[] = {sf::kColorSampler,         sf::kNormalSampler,
                                        sf::kLightSampler,         sf::kOverlayColorSampler,
                                        sf::kOverlayNormalSampler, sf::kCoverSampler};

// The sampler a transparency channel code (1-12) reads from: the texture's alpha or red channel.
const ShaderField* samplerOfChannel(uint32_t channel) {
  // The two codes of a pair share one texture; 7, 8 and anything outside 1-12 name no sampler, so
  // callers set nothing for them.
  switch (channel) {
    case 1:
    case 2:
      return &sf::kColorSampler;
    case 3:
    case 4:
      return &sf::kNormalSampler;
    case 5:
    case 6:
      return &sf::kLightSampler;
    case 9:
    case 10:
      return &sf::kOverlayColorSampler;
    case 11:
    case 12:
      return &sf::kOverlayNormalSampler;
    default:
      return nullptr;
  }
}

// The sampler a diffuse-strength or diffuse-light channel reads from (code 2 reads nothing).
const ShaderField* samplerOfStrengthChannel(uint32_t channel) {
  // Only 1, 3, 4, 5 and 6 name a sampler; unlike samplerOfChannel, there are no overlay codes.
  switch (channel) {
    case 1:
      return &sf::kColorSampler;
    case 3:
    case 4:
      return &sf::kNormalSampler;
    case 5:
    case 6:
      return &sf::kLightSampler;
    default:
      return nullptr;
  }
}

int hexDigit(char c) {
  // A character that is not a hex digit reads as 0, so x1 parses the same as 01.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A shader code read by position; a position past the end reads as '\0', which matches no letter.
class ShaderCode {
 public:
  // A null code reads as empty, so every position reads '\0'.
  explicit ShaderCode(const char* code) : text_(code != nullptr ? code : "") {}
  bool has(size_t i) const { return i < text_.size(); }
  char at(size_t i) const { return has(i) ? text_[i] : '\0'; }
  bool is(size_t i, char c) const { return at(i) == c; }
  // Returns the unsigned byte value, so callers can mask digits directly: '3' is 51, and 51 & 3 is
  // 3.
  uint32_t code(size_t i) const { return static_cast<unsigned char>(at(i)); }
  size_t size() const { return text_.size(); }

 private:
  std::string_view text_;
};

// Channel code of a "letter then n/d/c/a" pair (specular map, ambient occlusion): 3, 1, 8, 7, else 0.
uint32_t mapChannelFromCode(char c) {
  switch (c) {
    case 'n':
      return 3;
    case 'd':
      return 1;
    case 'c':
      return 8;
    case 'a':
      return 7;
    default:
      return 0;
  }
}

// Channel code of a "letter then d/n/l/r/else" pair (alpha map, diffuse strength, diffuse light map).
uint32_t textureChannelFromCode(char c) {
  // Any other letter, including the '\0' read past the end, gives 6, so the pair's marker alone
  // already sets channel 6.
  switch (c) {
    case 'd':
      return 1;
    case 'n':
      return 3;
    case 'l':
      return 5;
    case 'r':
      return 4;
    default:
      return 6;
  }
}

}  // namespace

// Only depth test and depth write are set; the derived words stay zero until UpdateDerivedFields,
// SetValue, SetFromHexString or SetFromShaderCode runs.
tarviShaderDescriptor::tarviShaderDescriptor() : words_{} {
  setFlag(sf::kZTest, true);
  setFlag(sf::kZWrite, true);
}

bool tarviShaderDescriptor::CompareShaderValue(const uint32_t* a, const uint32_t* b) {
  // Only the key words are compared, so differing derived words do not change the result.
  return std::memcmp(a, b, kKeyWords * sizeof(uint32_t)) == 0;
}

void tarviShaderDescriptor::SetValue(const tarviShaderDescriptor& other) {
  // The derived words are recomputed rather than copied, so they match the copied key even when
  // other's were stale.
  std::memcpy(words_, other.words_, kKeyWords * sizeof(uint32_t));
  UpdateDerivedFields();
}

std::string tarviShaderDescriptor::ToHexString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High zero words are dropped, but word 0 is always written: words {5, 1, 0, ...} give
  // 0000000100000005, and an all-zero key gives 00000000.
  int top = kKeyWords - 1;
  while (top > 0 && words_[top] == 0) --top;
  std::string text;
  text.reserve(static_cast<size_t>(top + 1) * 8);
  for (int w = top; w >= 0; --w) {
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(words_[w] >> shift) & 0xF]);
  }
  return text;
}

void tarviShaderDescriptor::SetFromHexString(const char* text) {
  const std::string_view hex = text != nullptr ? text : "";
  std::memset(words_, 0, kKeyWords * sizeof(uint32_t));
  size_t end = hex.size();
  // Reads 8 characters per word from the right end, with word 0 taken from the last 8; a shorter
  // leftover at the front becomes the top word, and text beyond kKeyWords words is ignored.
  // Example: 100000005 gives word 0 = 5 and word 1 = 1.
  for (int w = 0; w < kKeyWords && end > 0; ++w) {
    const size_t begin = end > 8 ? end - 8 : 0;
    uint32_t value = 0;
    for (size_t i = begin; i < end; ++i) value = (value << 4) | static_cast<uint32_t>(hexDigit(hex[i]));
    words_[w] = value;
    end = begin;
  }
  UpdateDerivedFields();
}

// Each feature sits at a fixed position. Every key word is cleared first, so a missing position or
// a different letter leaves its field at zero or its flag off, except depth test and write, which
// stay on unless disabled. Always returns true.
bool tarviShaderDescriptor::SetFromShaderCode(const char* text) {
  const ShaderCode c(text);
  std::memset(words_, 0, kKeyWords * sizeof(uint32_t));

  // Lights.
  if (c.has(0)) setField(sf::kNumDirLamp, c.code(0) & 3);
  // As with directional lamps, the count is the byte masked: '5' is 53, and 53 & 7 is 5.
  if (c.has(1)) setField(sf::kNumPointLamp, c.code(1) & 7);
  // 'H' gives ambient type 2 and 'A' gives type 1; any other character leaves 0.
  if (c.is(2, 'H')) setField(sf::kAmbientType, 2);
  if (c.is(2, 'A')) setField(sf::kAmbientType, 1);
  setFlag(sf::kClutLight, c.is(3, 'C'));
  setFlag(sf::kSpecular, c.is(4, 'S'));
  // The specular map channel is read only when position 4 marks specular.
  if (flag(sf::kSpecular) && c.is(5, 'm')) setField(sf::kSpecularMapChannel, mapChannelFromCode(c.at(6)));
  if (c.is(7, 'A')) setField(sf::kAmbientOcclusionChannel, mapChannelFromCode(c.at(8)));

  // Textures.
  constexpr struct {
    size_t position;
    char letter;
    ShaderField field;
  } kFlags[] = {
      {9, 'C', sf::kVertexColor},
      {10, 'D', sf::kColorTexture},
      {11, 'N', sf::kNormalTexture},
      {12, 'L', sf::kLightTexture},
      {13, 'd', sf::kOverlayColorTexture},
      {14, 'n', sf::kOverlayNormalTexture},
      {15, 'a', sf::kOverlaySpecularMap},
      {16, 'v', sf::kOverlayVertexAlpha},
      {22, 'R', sf::kReflection},
      {23, 'f', sf::kFresnel},
      {24, 'V', sf::kVelvet},
      {25, 'G', sf::kGlassMap},
      {26, 'B', sf::kAlphaBlending},
      {27, 'A', sf::kVertexAlpha},
      {29, 'D', sf::kDoubleSide},
      {32, 'P', sf::kParallaxMap},
      {34, 'S', sf::kMakeShadow},
      {35, 'S', sf::kReceiveShadow},
      {36, 'P', sf::kPointParticle},
      {38, 'T', sf::kAlphaTest},
      {39, 'p', sf::kPointSampling},
      {40, '1', sf::kUVScroll[0]},
      {41, '2', sf::kUVScroll[1]},
      {42, '3', sf::kUVScroll[2]},
      {43, '4', sf::kUVOffset[0]},
      {44, 'D', sf::kDistortion},
      {45, 'P', sf::kOverlayParallaxMap},
      {47, '5', sf::kUVOffset[1]},
      {48, '6', sf::kUVOffset[2]},
      {49, 'B', sf::kBillboard},
      {50, 'Y', sf::kYLock},
      {51, 'F', sf::kFog},
      {52, 'h', sf::kHeightFog},
      {62, 'M', sf::kColorMask},
      {63, 'S', sf::kStencil},
      {64, 'B', sf::kHalftone},
      {67, 'S', sf::kSaturation},
      {68, 'F', sf::kFat},
      {69, 'O', sf::kOpaquePath},
      {70, '1', sf::kUVRotation[0]},
      {71, '2', sf::kUVRotation[1]},
      {72, '3', sf::kUVRotation[2]},
      {73, '1', sf::kUVScale[0]},
      {74, '2', sf::kUVScale[1]},
      {75, '3', sf::kUVScale[2]},
      {76, '0', sf::kProjectionMapping[0]},
      {77, '1', sf::kProjectionMapping[1]},
      {78, '2', sf::kProjectionMapping[2]},
      {79, 'Z', sf::kZBias},
      {81, 'S', sf::kEnvSphere},
      {82, 'A', sf::kGlowA},
      {83, 's', sf::kGlowASub},
      {84, 't', sf::kGlowAMap},
      {85, 'B', sf::kGlowB},
      {86, 's', sf::kGlowBSub},
      {87, 't', sf::kGlowBMap},
      {88, 'd', sf::kDistortionFromOverlay},
      {89, 'D', sf::kNormalDistortion},
      {90, 'I', sf::kLocalIntensity},
      {93, 'R', sf::kReflectionAlpha},
      {94, 'F', sf::kFatPaint},
      {95, 'S', sf::kSepia},
      {96, 'o', sf::kGlowOffset},
      {97, 'a', sf::kOverlayColorAdd},
  };
  // Each table flag is set exactly when its position holds its letter and cleared otherwise;
  // positions 17-21, 28, 30-31, 33, 37, 46, 53-61, 65-66, 80 and 91-92 carry multi-valued codes
  // that are handled below.
  for (const auto& f : kFlags) setFlag(f.field, c.is(f.position, f.letter));

  // UV codes: '1' is code 0 ... '9' code 8. A code above 8 is kept as given, so the key names what the
  // code said; uvCode reads it as set 0.
  for (int t = 0; t < kShaderTextureCount; ++t) {
    const size_t position = 17 + static_cast<size_t>(t);
    if (!c.has(position)) continue;
    // '1' is byte 49, so 48 & 15 gives code 0; '3' gives 2 (rgb set 0, alpha set 2); '0' wraps to
    // 15.
    setField(sf::kTextureUVCode[t], (c.code(position) - 1u) & 15u);
  }

  // Blend operation and depth states.
  switch (c.at(28)) {
    // 'a', 's' and 'm' select operations 1, 2 and 3; any other character, or none, gives 0.
    case 'a':
      setField(sf::kAlphaBlendOp, 1);
      break;
    case 's':
      setField(sf::kAlphaBlendOp, 2);
      break;
    case 'm':
      setField(sf::kAlphaBlendOp, 3);
      break;
    default:
      setField(sf::kAlphaBlendOp, 0);
      break;
  }
  // 'Z' at position 30 turns depth test off and 'W' at 31 turns depth write off; a shorter code
  // keeps both on, as the constructor does.
  setFlag(sf::kZTest, !c.is(30, 'Z'));
  setFlag(sf::kZWrite, !c.is(31, 'W'));

  // Height maps, cover map, fog map.
  if (c.is(33, 'n')) setField(sf::kHeightMapChannel, 3);
  // 'n' reads height from channel 3 and 'd' from channel 1, the same codes mapChannelFromCode
  // uses.
  if (c.is(33, 'd')) setField(sf::kHeightMapChannel, 1);
  if (c.is(37, 'C') || c.is(37, 'D')) {
    setFlag(sf::kCoverMap, true);
    // 'C' gives cover map space 0 and 'D' gives space 1.
    setField(sf::kCoverMapSpace, c.is(37, 'D') ? 1 : 0);
  }
  if (c.is(46, 'n')) setField(sf::kOverlayHeightMapChannel, 3);
  if (c.is(46, 'd')) setField(sf::kOverlayHeightMapChannel, 1);
  if (c.is(53, 'm')) {
    setFlag(sf::kFogMap, true);
    // The fog map reads channel 3 when position 54 holds 'n', and channel 1 for anything else.
    setField(sf::kFogMapChannel, c.is(54, 'n') ? 3 : 1);
  }

  // Wrap codes: '1' + (S * 3 + T) over repeat 0, clamp 1, mirror 2.
  for (int t = 0; t < kShaderTextureCount; ++t) {
    const size_t position = 55 + static_cast<size_t>(t);
    if (!c.has(position)) continue;
    // d is the byte minus '1'; T = d % 3, and S = d / 3 masked to 2 bits, with S = 3 folded to 0.
    // Example: '6' gives d 5, T 2 (mirror), S 1 (clamp); '9' gives S 2, T 2.
    const uint32_t d = c.code(position) - 49u;
    const uint32_t wrap_s = (d / 3) & 3;
    setField(sf::kWrapT[t], d % 3);
    setField(sf::kWrapS[t], wrap_s == 3 ? 0 : wrap_s);
  }

  // Channel pairs.
  if (c.is(60, 'C')) setField(sf::kAlphaMapChannel, textureChannelFromCode(c.at(61)));
  if (c.is(65, 'D')) setField(sf::kDiffuseStrMapChannel, textureChannelFromCode(c.at(66)));
  if (c.is(91, 'D')) setField(sf::kDiffuseLightMapChannel, textureChannelFromCode(c.at(92)));
  // 'a' gives light calculation 1 and 's' gives 2; otherwise it stays 0.
  if (c.is(80, 'a')) setField(sf::kLightCalc, 1);
  if (c.is(80, 's')) setField(sf::kLightCalc, 2);

  // The skinning tail of long codes.
  if (c.size() > 121 && !c.is(121, '_')) {
    setFlag(sf::kSkinning, true);
    setField(sf::kBoneInfluence, c.code(121) & 7);
  }
  // The binormal flag is touched only when position 122 exists; otherwise it stays cleared by the
  // memset.
  if (c.size() > 122) setFlag(sf::kCalcBinormal, c.is(122, 'B'));

  UpdateDerivedFields();
  return true;
}

uint32_t tarviShaderDescriptor::uvCode(ShaderTexture texture) const {
  // Codes 9-15, which only SetFromShaderCode or SetFromHexString can store, read as 0, meaning set
  // 0 for both channels.
  const uint32_t code = field(sf::kTextureUVCode[texture]);
  return code <= kMaxUVCode ? code : 0;
}

void tarviShaderDescriptor::setUVCode(ShaderTexture texture, int rgb_set, int alpha_set) {
  // A set outside 0-2 becomes 0; example: rgb 1 and alpha 2 store 1 * 3 + 2 = 5.
  const auto set = [](int s) { return (s >= 0 && s <= 2) ? static_cast<uint32_t>(s) : 0u; };
  setField(sf::kTextureUVCode[texture], set(rgb_set) * 3 + set(alpha_set));
}

// Rebuilds words 8 onward from the key on every call, and later steps depend on earlier ones:
// steps 3-20 set the sampler flags that step 21 routes and step 30 sums. Steps 5, 9 and 13 write
// fields outside the derived list (overlay transparency channel, colour or normal texture, alpha
// blending), so those stay set in the key after their source is turned off.
void tarviShaderDescriptor::UpdateDerivedFields() {
  // 1. Defaults.
  words_[8] = 0;
  // These are base values for each call, so nothing carries over from a previous call; step 28
  // replaces word 11 as a whole.
  words_[9] = 0x7FFFFF80;
  words_[10] = 0x027FFFFF;
  words_[11] = 8;
  for (int w = 12; w < kWords; ++w) words_[w] = 0;

  // 2. Scrolling UVs need the shader time.
  if (flag(sf::kUVScroll[0]) || flag(sf::kUVScroll[1]) || flag(sf::kUVScroll[2])) setFlag(sf::kTime, true);

  // 3. Distortion reads a normal map.
  if (flag(sf::kDistortion)) {
    // Overlay distortion samples the overlay normal map; otherwise the base normal map is sampled.
    setFlag(flag(sf::kDistortionFromOverlay) ? sf::kOverlayNormalSampler : sf::kNormalSampler, true);
  }

  // 4-5. Overlay specular and transparency channels.
  if (flag(sf::kOverlaySpecularMap))
    setField(sf::kOverlaySpecularChannel, flag(sf::kOverlayNormalTexture) ? 11 : 9);
  // Overlay colour alpha becomes transparency (channel 9) unless it already serves overlay
  // specular or a channel is already set. Example: an overlay specular map without an overlay
  // normal texture takes channel 9, so transparency is left alone.
  if (flag(sf::kOverlayColorTexture) && field(sf::kOverlaySpecularChannel) != 9
      && field(sf::kOverlayTransparentChannel) == 0) {
    setField(sf::kOverlayTransparentChannel, 9);
  }

  // 6.
  if (const ShaderField* s = samplerOfChannel(field(sf::kOverlayTransparentChannel))) setFlag(*s, true);

  // 7.
  if (flag(sf::kOverlayColorTexture) || flag(sf::kOverlayNormalTexture)) setFlag(sf::kOverlayStrength, true);

  // 8. Specular map channel.
  switch (field(sf::kSpecularMapChannel)) {
    // Channel 1 samples the colour texture and 3 the normal texture; 7 and 8 come from vertex
    // paint. The channel is read even when the specular flag is off.
    case 1:
      setFlag(sf::kColorSampler, true);
      break;
    case 3:
      setFlag(sf::kNormalSampler, true);
      break;
    case 7:
    case 8:
      setFlag(sf::kVertexPaint, true);
      break;
    default:
      break;
  }

  // 9. Ambient occlusion channel: its texture joins the key.
  switch (field(sf::kAmbientOcclusionChannel)) {
    // Unlike the specular map, these set key texture flags, so steps 15-16 add their samplers and
    // step 22 may add normals.
    case 3:
      setFlag(sf::kNormalTexture, true);
      break;
    case 7:
    case 8:
      setFlag(sf::kVertexPaint, true);
      break;
    case 1:
      setFlag(sf::kColorTexture, true);
      break;
    default:
      break;
  }

  // 10. Height map channel.
  if (field(sf::kHeightMapChannel) == 3) setFlag(sf::kNormalSampler, true);
  // Height channel 3 samples the normal texture and channel 1 samples the colour texture.
  if (field(sf::kHeightMapChannel) == 1) setFlag(sf::kColorSampler, true);

  // 11. Blend state follows alpha blending as set before the glass map adds it (step 13).
  if (flag(sf::kAlphaBlending)) setFlag(sf::kAlphaBlendState, true);

  // 12. Transparency channel: the alpha map channel, else the colour texture's alpha unless its alpha
  // already serves the specular map, ambient occlusion or height map.
  if (field(sf::kAlphaMapChannel) != 0) {
    setField(sf::kTransparentChannel, field(sf::kAlphaMapChannel));
  } else if (flag(sf::kColorTexture) && field(sf::kSpecularMapChannel) != 1
             && field(sf::kAmbientOcclusionChannel) != 1 && field(sf::kHeightMapChannel) != 1) {
    // The colour texture's alpha is used only when no specular, occlusion or height map already
    // reads channel 1; e.g. specular channel 1 with a colour texture leaves transparency at 0.
    setField(sf::kTransparentChannel, 1);
  } else {
    setField(sf::kTransparentChannel, 0);
  }

  // 13.
  if (flag(sf::kGlassMap)) setFlag(sf::kAlphaBlending, true);

  // 14.
  if (flag(sf::kVertexColor) || flag(sf::kVertexAlpha) || flag(sf::kOverlayVertexAlpha)) {
    // Any vertex colour or alpha input marks vertex paint, which step 31 turns into the vertex
    // colour input.
    setFlag(sf::kVertexPaint, true);
  }

  // 15-16. Samplers of the textures in the key.
  if (flag(sf::kClutLight)) setFlag(sf::kClutSampler, true);
  if (flag(sf::kNormalTexture)) setFlag(sf::kNormalSampler, true);
  if (flag(sf::kColorTexture)) setFlag(sf::kColorSampler, true);
  if (flag(sf::kLightTexture)) setFlag(sf::kLightSampler, true);
  if (flag(sf::kCoverMap)) setFlag(sf::kCoverSampler, true);
  if (flag(sf::kOverlayNormalTexture)) setFlag(sf::kOverlayNormalSampler, true);
  if (flag(sf::kOverlayColorTexture)) setFlag(sf::kOverlayColorSampler, true);

  // 17-19. Channels that read a texture.
  if (const ShaderField* s = samplerOfChannel(field(sf::kAlphaMapChannel))) setFlag(*s, true);
  // The diffuse strength channel counts only when its flag is on, while the diffuse light map
  // channel below counts whenever it is non-zero.
  if (flag(sf::kDiffuseStrMap)) {
    if (const ShaderField* s = samplerOfStrengthChannel(field(sf::kDiffuseStrMapChannel))) setFlag(*s, true);
  }
  if (const ShaderField* s = samplerOfStrengthChannel(field(sf::kDiffuseLightMapChannel))) setFlag(*s, true);

  // 20.
  if (flag(sf::kNormalDistortion) && flag(sf::kNormalSampler)) setFlag(sf::kOverlayNormalSampler, true);

  // 21. UV routing of every sampled texture.
  for (int t = 0; t < kShaderTextureCount; ++t) {
    // Each sampled texture marks the UV sets it reads and routes them. Code 5 gives rgb set 1 and
    // alpha set 2, so UseTex 1 and 2 are set with split routing; code 4 gives a single routing to
    // set 1. With DiscardColorMapRGB, the colour texture routes only its alpha.
    if (!flag(kTextureSampler[t])) continue;
    const uint32_t code = uvCode(static_cast<ShaderTexture>(t));
    const uint32_t rgb = code / 3;
    const uint32_t alpha = code % 3;
    setFlag(sf::kUseTex[rgb], true);
    setFlag(sf::kUseTex[alpha], true);
    if (t == kColorTex && flag(sf::kDiscardColorMapRGB)) {
      setField(sf::kMapAlphaUV[t], alpha);
    } else if (rgb == alpha) {
      setField(sf::kMapUV[t], rgb);
    } else {
      setField(sf::kMapRgbUV[t], rgb);
      setField(sf::kMapAlphaUV[t], alpha);
    }
  }

  // 22. The normal varying, with the tangent frame for normal and parallax maps.
  const bool any_normal_map = flag(sf::kNormalTexture) || flag(sf::kOverlayNormalTexture);
  const bool any_parallax = flag(sf::kParallaxMap) || flag(sf::kOverlayParallaxMap);
  const bool lit =
      field(sf::kNumDirLamp) != 0 || field(sf::kNumPointLamp) != 0 || field(sf::kNumSpotLamp) != 0;
  // Lighting, ambient type 2, normal or parallax maps, reflection, velvet, glass and glow A all
  // need the normal varying; the tangent frame is added only for normal or parallax maps.
  if (lit || field(sf::kAmbientType) == 2 || any_normal_map || flag(sf::kReflection) || flag(sf::kVelvet)
      || flag(sf::kGlassMap) || any_parallax || flag(sf::kGlowA)) {
    setFlag(sf::kUseNormal, true);
    if (any_normal_map || any_parallax) {
      setFlag(sf::kUseTangent, true);
      setFlag(sf::kUseBinormal, true);
    }
  }

  // 23. View vectors.
  if (flag(sf::kSpecular) || flag(sf::kReflection) || flag(sf::kVelvet) || flag(sf::kGlassMap) || any_parallax
      || flag(sf::kGlowA)) {
    setFlag(sf::kUseView, true);
  }
  // Glow A with glow offset needs a second view vector plus the view matrix and offset.
  if (flag(sf::kGlowA) && flag(sf::kGlowOffset)) {
    setFlag(sf::kUseView2, true);
    setFlag(sf::kViewMatrix, true);
    setFlag(sf::kViewOffset, true);
  }

  // 24.
  if (any_parallax) setFlag(sf::kLocalSpaceView, true);
  if (flag(sf::kCoverMap)) setFlag(sf::kUseCoverUV, true);
  if (flag(sf::kGlassMap)) setFlag(sf::kUseScreenPos, true);

  // 25. Spot lamps alone still count as unlit for NOLIGHT.
  if (field(sf::kNumDirLamp) == 0 && field(sf::kNumPointLamp) == 0) setFlag(sf::kNoLight, true);
  // World position is needed only for point and spot lamps; directional lamps alone do not set it.
  if (field(sf::kNumPointLamp) != 0 || field(sf::kNumSpotLamp) != 0) setFlag(sf::kUseWPos, true);

  // 26.
  if (flag(sf::kPointParticle) || flag(sf::kBillboard)) setFlag(sf::kViewInverseMatrix, true);

  // 27. The fog factor rides in a spare component when there is one.
  if (flag(sf::kFog)) {
    // Needs steps 21-22 done first: the fog factor goes into a fourth normal component, else a
    // third texcoord-0 component, else its own varying (location 0).
    if (flag(sf::kUseNormal)) {
      setField(sf::kNormalComponents, 4);
      setField(sf::kFogFactorLocation, 1);
    } else if (flag(sf::kUseTex[0])) {
      setField(sf::kTex0Components, 3);
      setField(sf::kFogFactorLocation, 2);
    } else {
      setFlag(sf::kUseFog, true);
      setField(sf::kFogFactorLocation, 0);
    }
  }

  // 28. Shadow-map shader.
  if (flag(sf::kMakeShadowShader)) {
    // Word 11 is assigned as a whole here rather than through a field, replacing its default of 8;
    // depth shadows also need the light-view position.
    if (flag(sf::kDepthShadow)) {
      setFlag(sf::kUseLVPos, true);
      words_[11] = 3;
    } else {
      words_[11] = 0x12;
    }
  }

  // 29. Receive shadow.
  if (flag(sf::kReceiveShadow)) {
    // Receiving shadows always enables the shadow varying, the light-view map code and the shadow
    // colour; the light-view position is added only for depth shadows.
    if (flag(sf::kDepthShadow)) {
      setFlag(sf::kUseLVPos, true);
      setFlag(sf::kLightViewPosition, true);
    }
    setFlag(sf::kUseShadow, true);
    setFlag(sf::kLightViewMapCode, true);
    setFlag(sf::kShadowColor, true);
  }

  // 30. Any texture sampler at all.
  for (const ShaderField& s : kAllSamplers) {
    // The cover sampler counts here although kTextureSampler lacks it, so a cover map alone
    // enables sampling; its UV comes from step 24 instead.
    if (flag(s)) setFlag(sf::kSamplerEnable, true);
  }

  // 31.
  if (flag(sf::kSpecular) || flag(sf::kReflection) || flag(sf::kGlowA))
    setFlag(sf::kSpecularContribution, true);
  // Fat paint needs the vertex colour input without setting vertex paint.
  if (flag(sf::kVertexPaint) || flag(sf::kFatPaint)) setFlag(sf::kVertexColorInput, true);
  // Any ambient occlusion channel also sets the shadow colour flag, whether or not shadows are
  // received.
  if (field(sf::kAmbientOcclusionChannel) != 0) setFlag(sf::kShadowColor, true);
}

// ---- setters ----

void tarviShaderDescriptor::SetSkinning(int influences, int joint_count) {
  // Setters change key words only and never call UpdateDerivedFields, so the derived words stay
  // stale until it runs. Zero influences with zero joints turn skinning off; a single joint keeps
  // skinning on with influence 0; otherwise influences are masked, e.g. 9 gives 1.
  if (influences == 0 && joint_count == 0) {
    setField(sf::kSkinning, 0);
    setField(sf::kBoneInfluence, 0);
    return;
  }
  setFlag(sf::kSkinning, true);
  setField(sf::kBoneInfluence, joint_count == 1 ? 0u : static_cast<uint32_t>(influences) & 7u);
}

void tarviShaderDescriptor::SetCalcBinormal(bool on) {
  setFlag(sf::kCalcBinormal, on);
}
void tarviShaderDescriptor::SetNumDirLamp(int n) {
  setField(sf::kNumDirLamp, static_cast<uint32_t>(n));
}
void tarviShaderDescriptor::SetNumPointLamp(int n) {
  setField(sf::kNumPointLamp, static_cast<uint32_t>(n));
}
void tarviShaderDescriptor::SetNumSpotLamp(int n) {
  setField(sf::kNumSpotLamp, static_cast<uint32_t>(n));
}
void tarviShaderDescriptor::SetAmbientType(int n) {
  setField(sf::kAmbientType, static_cast<uint32_t>(n));
}

// The channel is stored even when specular is off, and step 8 of UpdateDerivedFields still samples
// for it.
void tarviShaderDescriptor::SetSpecular(bool specular, int channel) {
  setFlag(sf::kSpecular, specular);
  setField(sf::kSpecularMapChannel, static_cast<uint32_t>(channel));
}

void tarviShaderDescriptor::SetVertexColor(bool on) {
  setFlag(sf::kVertexColor, on);
}
void tarviShaderDescriptor::SetColorTexture(bool on) {
  setFlag(sf::kColorTexture, on);
}
void tarviShaderDescriptor::SetNormalTexture(bool on) {
  setFlag(sf::kNormalTexture, on);
}
void tarviShaderDescriptor::SetLightTexture(bool on) {
  setFlag(sf::kLightTexture, on);
}
void tarviShaderDescriptor::SetOverlayColorTexture(bool on) {
  setFlag(sf::kOverlayColorTexture, on);
}
void tarviShaderDescriptor::SetOverlayNormalTexture(bool on) {
  setFlag(sf::kOverlayNormalTexture, on);
}

// A set outside 0-2 falls back to 0 through setUVCode rather than being rejected.
void tarviShaderDescriptor::SetColorTextureUVSet(int rgb_set, int alpha_set) {
  setUVCode(kColorTex, rgb_set, alpha_set);
}
void tarviShaderDescriptor::SetNormalTextureUVSet(int rgb_set, int alpha_set) {
  setUVCode(kNormalTex, rgb_set, alpha_set);
}
void tarviShaderDescriptor::SetLightTextureUVSet(int rgb_set, int alpha_set) {
  setUVCode(kLightTex, rgb_set, alpha_set);
}
void tarviShaderDescriptor::SetOverlayColorTextureUVSet(int rgb_set, int alpha_set) {
  setUVCode(kOverlayColorTex, rgb_set, alpha_set);
}
void tarviShaderDescriptor::SetOverlayNormalTextureUVSet(int rgb_set, int alpha_set) {
  setUVCode(kOverlayNormalTex, rgb_set, alpha_set);
}

void tarviShaderDescriptor::SetAlphaBlendEnable(bool on) {
  setFlag(sf::kAlphaBlending, on);
}
void tarviShaderDescriptor::SetAlphaBlendOP(int op) {
  setField(sf::kAlphaBlendOp, static_cast<uint32_t>(op));
}
void tarviShaderDescriptor::SetDoubleSide(bool on) {
  setFlag(sf::kDoubleSide, on);
}
void tarviShaderDescriptor::SetZTestEnable(bool on) {
  setFlag(sf::kZTest, on);
}
void tarviShaderDescriptor::SetZWriteEnable(bool on) {
  setFlag(sf::kZWrite, on);
}
void tarviShaderDescriptor::SetColorMask(bool on) {
  setFlag(sf::kColorMask, on);
}

// depth writes the same flag as the depth argument of SetMakeShadowShader, so the later call wins.
void tarviShaderDescriptor::SetShadow(bool make, bool receive, bool depth) {
  setFlag(sf::kMakeShadow, make);
  setFlag(sf::kReceiveShadow, receive);
  setFlag(sf::kDepthShadow, depth);
}

void tarviShaderDescriptor::SetAlphaTestEnable(bool on) {
  setFlag(sf::kAlphaTest, on);
}

// A set outside 0-2 is ignored and the flag keeps its value, unlike the UV set setters, which map
// such a set to 0.
void tarviShaderDescriptor::SetUVScroll(int set, bool on) {
  if (set >= 0 && set <= 2) setFlag(sf::kUVScroll[set], on);
}

void tarviShaderDescriptor::SetUVOffset(int set, bool on) {
  if (set >= 0 && set <= 2) setFlag(sf::kUVOffset[set], on);
}

// Channels 7 and 8, or values outside 1-12, are stored but select no sampler in
// UpdateDerivedFields.
void tarviShaderDescriptor::SetAlphaMapChannel(int channel) {
  setField(sf::kAlphaMapChannel, static_cast<uint32_t>(channel));
}

void tarviShaderDescriptor::SetProjectionMapping(int set, bool on) {
  if (set >= 0 && set <= 2) setFlag(sf::kProjectionMapping[set], on);
}

void tarviShaderDescriptor::SetDistortion(bool on) {
  setFlag(sf::kDistortion, on);
}

void tarviShaderDescriptor::SetMakeShadowShader(bool shadow_shader, bool depth) {
  // No shader-code position sets the shadow-shader flag, depth shadows, spot lamps, front-face
  // culling or scissor test; they come only from these setters or a hex string.
  setFlag(sf::kMakeShadowShader, shadow_shader);
  setFlag(sf::kDepthShadow, depth);
}

void tarviShaderDescriptor::SetFrontFaceCulling(bool on) {
  setFlag(sf::kFrontFaceCulling, on);
}
void tarviShaderDescriptor::SetScissorTestEnable(bool on) {
  setFlag(sf::kScissorTest, on);
}

// ---- getters ----

bool tarviShaderDescriptor::IsSkiningEnable() const {
  // Getters read the key words directly and do not depend on the derived words.
  return flag(sf::kSkinning);
}
int tarviShaderDescriptor::NumBoneInfluence() const {
  // Returns the stored influence, which reads 0 for a single joint even though skinning is on.
  return static_cast<int>(field(sf::kBoneInfluence));
}
bool tarviShaderDescriptor::IsSpecular() const {
  return flag(sf::kSpecular);
}
int tarviShaderDescriptor::GetSpecularMap() const {
  return static_cast<int>(field(sf::kSpecularMapChannel));
}
bool tarviShaderDescriptor::IsAlphaBlendEnable() const {
  return flag(sf::kAlphaBlending);
}
int tarviShaderDescriptor::GetAlphaBlendOP() const {
  return static_cast<int>(field(sf::kAlphaBlendOp));
}
bool tarviShaderDescriptor::IsDoubleside() const {
  return flag(sf::kDoubleSide);
}
bool tarviShaderDescriptor::IsZTestEnable() const {
  // True after construction and for any shader code whose position 30 is not 'Z'.
  return flag(sf::kZTest);
}
bool tarviShaderDescriptor::IsZWriteeEnable() const {
  return flag(sf::kZWrite);
}
bool tarviShaderDescriptor::IsColorMaskEnable() const {
  return flag(sf::kColorMask);
}
bool tarviShaderDescriptor::IsStencilEnable() const {
  return flag(sf::kStencil);
}
bool tarviShaderDescriptor::IsMakeShadow() const {
  return flag(sf::kMakeShadow);
}
bool tarviShaderDescriptor::IsReceiveShadow() const {
  return flag(sf::kReceiveShadow);
}
bool tarviShaderDescriptor::IsAlphaTestEnable() const {
  return flag(sf::kAlphaTest);
}
bool tarviShaderDescriptor::IsBillboardEnable() const {
  return flag(sf::kBillboard);
}
bool tarviShaderDescriptor::IsFogEnable() const {
  return flag(sf::kFog);
}
bool tarviShaderDescriptor::IsDepthShadow() const {
  return flag(sf::kDepthShadow);
}
bool tarviShaderDescriptor::IsFrontFaceCulling() const {
  return flag(sf::kFrontFaceCulling);
}

}  // namespace tarvi
