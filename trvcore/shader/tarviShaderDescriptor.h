// The key of a generated shader: eight words of bit fields naming lights, textures, UV routing, render
// states and effects, and eight words derived from them for the program generator.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

namespace tarvi {

// One bit field of a descriptor word. Bit numbers count from 0 = least significant.
struct ShaderField {
  uint8_t word;   // 0-7 key words, 8-11 derived words
  uint8_t shift;  // lowest bit of the field
  uint8_t width;  // bits, 1-4

  constexpr uint32_t mask() const { return ((uint32_t{1} << width) - 1u) << shift; }
};

// The textures a descriptor can route, in the order of their UV-code and wrap fields.
enum ShaderTexture : int { kColorTex = 0, kNormalTex, kLightTex, kOverlayColorTex, kOverlayNormalTex };
inline constexpr int kShaderTextureCount = 5;

// Field positions. Key words (0-7); words 6 and 7 hold no field.
//
//  word 0: 31-30 -- | 29 ovl vtx alpha | 28 ovl specular map | 27-23 ovl normal, ovl colour, light, normal,
//          colour texture | 22 vertex colour | 21-18 AO channel | 17-14 specular map channel | 13 specular |
//          12 CLUT light | 11-10 ambient type | 9-7 point lamps | 6-5 dir lamps | 4 calc binormal |
//          3-1 bone influences | 0 skinning
//  word 1: 31 colour mask | 30 z write | 29 z test | 28 double side | 27-26 blend op | 25 vertex alpha |
//          24 alpha blending | 23 glass | 22 velvet | 21 fresnel | 20 reflection | 19-0 five 4-bit UV codes
//          (colour at 3-0 ... overlay normal at 19-16), code = rgbSet * 3 + alphaSet
//  word 2: 29 fog map | 28 height fog | 27 fog | 26 y lock | 25 billboard | 24-23 UV offset 2, 1 |
//          22-19 overlay height channel | 18 overlay parallax | 17 UV offset 0 | 16-14 UV scroll 2-0 |
//          13 point sampling | 12 alpha test | 11-10 cover space | 9 cover map | 8 point particle |
//          7 receive shadow | 6 make shadow | 5-2 height channel | 1 parallax | 0 stencil
//  word 3: 29 diffuse-strength map | 28 halftone | 27-24 alpha map channel | 23-4 five wrap pairs
//          (S at the low 2 bits, T at the high 2 bits; colour at 7-4 ... overlay normal at 23-20) |
//          3-0 fog map channel
//  word 4: 29 local intensity | 28 normal distortion | 27 distortion from overlay | 26 distortion |
//          25-20 glow B map, B sub, B, A map, A sub, A | 19 sphere env | 18-17 light calc | 16 z bias |
//          15-13 projection mapping 2-0 | 12-10 UV scale 2-0 | 9-7 UV rotation 2-0 | 6 opaque path | 5 fat |
//          4 saturation | 3-0 diffuse-strength channel
//  word 5: 22-20 spot lamps | 19 no view-proj | 18-15 overlay transparency channel | 14 scissor |
//          13 front-face culling | 12 shadow-map shader | 11 depth shadow | 10 unified colour |
//          9 discard colour RGB | 8 overlay colour add | 7 glow offset | 6 sepia | 5 fat paint |
//          4 reflection alpha | 3-0 diffuse light map channel
namespace shader_field {
inline constexpr ShaderField kSkinning{0, 0, 1};
inline constexpr ShaderField kBoneInfluence{0, 1, 3};
inline constexpr ShaderField kCalcBinormal{0, 4, 1};
inline constexpr ShaderField kNumDirLamp{0, 5, 2};
inline constexpr ShaderField kNumPointLamp{0, 7, 3};
inline constexpr ShaderField kAmbientType{0, 10, 2};
inline constexpr ShaderField kClutLight{0, 12, 1};
inline constexpr ShaderField kSpecular{0, 13, 1};
inline constexpr ShaderField kSpecularMapChannel{0, 14, 4};
inline constexpr ShaderField kAmbientOcclusionChannel{0, 18, 4};
inline constexpr ShaderField kVertexColor{0, 22, 1};
inline constexpr ShaderField kColorTexture{0, 23, 1};
inline constexpr ShaderField kNormalTexture{0, 24, 1};
inline constexpr ShaderField kLightTexture{0, 25, 1};
inline constexpr ShaderField kOverlayColorTexture{0, 26, 1};
inline constexpr ShaderField kOverlayNormalTexture{0, 27, 1};
inline constexpr ShaderField kOverlaySpecularMap{0, 28, 1};
inline constexpr ShaderField kOverlayVertexAlpha{0, 29, 1};

inline constexpr ShaderField kTextureUVCode[kShaderTextureCount] = {
    {1, 0, 4}, {1, 4, 4}, {1, 8, 4}, {1, 12, 4}, {1, 16, 4}};
inline constexpr ShaderField kReflection{1, 20, 1};
inline constexpr ShaderField kFresnel{1, 21, 1};
inline constexpr ShaderField kVelvet{1, 22, 1};
inline constexpr ShaderField kGlassMap{1, 23, 1};
inline constexpr ShaderField kAlphaBlending{1, 24, 1};
inline constexpr ShaderField kVertexAlpha{1, 25, 1};
inline constexpr ShaderField kAlphaBlendOp{1, 26, 2};
inline constexpr ShaderField kDoubleSide{1, 28, 1};
inline constexpr ShaderField kZTest{1, 29, 1};
inline constexpr ShaderField kZWrite{1, 30, 1};
inline constexpr ShaderField kColorMask{1, 31, 1};

inline constexpr ShaderField kStencil{2, 0, 1};
inline constexpr ShaderField kParallaxMap{2, 1, 1};
inline constexpr ShaderField kHeightMapChannel{2, 2, 4};
inline constexpr ShaderField kMakeShadow{2, 6, 1};
inline constexpr ShaderField kReceiveShadow{2, 7, 1};
inline constexpr ShaderField kPointParticle{2, 8, 1};
inline constexpr ShaderField kCoverMap{2, 9, 1};
inline constexpr ShaderField kCoverMapSpace{2, 10, 2};
inline constexpr ShaderField kAlphaTest{2, 12, 1};
inline constexpr ShaderField kPointSampling{2, 13, 1};
inline constexpr ShaderField kUVScroll[3] = {{2, 14, 1}, {2, 15, 1}, {2, 16, 1}};
inline constexpr ShaderField kUVOffset[3] = {{2, 17, 1}, {2, 23, 1}, {2, 24, 1}};
inline constexpr ShaderField kOverlayParallaxMap{2, 18, 1};
inline constexpr ShaderField kOverlayHeightMapChannel{2, 19, 4};
inline constexpr ShaderField kBillboard{2, 25, 1};
inline constexpr ShaderField kYLock{2, 26, 1};
inline constexpr ShaderField kFog{2, 27, 1};
inline constexpr ShaderField kHeightFog{2, 28, 1};
inline constexpr ShaderField kFogMap{2, 29, 1};

inline constexpr ShaderField kFogMapChannel{3, 0, 4};
inline constexpr ShaderField kWrapS[kShaderTextureCount] = {
    {3, 4, 2}, {3, 8, 2}, {3, 12, 2}, {3, 16, 2}, {3, 20, 2}};
inline constexpr ShaderField kWrapT[kShaderTextureCount] = {
    {3, 6, 2}, {3, 10, 2}, {3, 14, 2}, {3, 18, 2}, {3, 22, 2}};
inline constexpr ShaderField kAlphaMapChannel{3, 24, 4};
inline constexpr ShaderField kHalftone{3, 28, 1};
inline constexpr ShaderField kDiffuseStrMap{3, 29, 1};

inline constexpr ShaderField kDiffuseStrMapChannel{4, 0, 4};
inline constexpr ShaderField kSaturation{4, 4, 1};
inline constexpr ShaderField kFat{4, 5, 1};
inline constexpr ShaderField kOpaquePath{4, 6, 1};
inline constexpr ShaderField kUVRotation[3] = {{4, 7, 1}, {4, 8, 1}, {4, 9, 1}};
inline constexpr ShaderField kUVScale[3] = {{4, 10, 1}, {4, 11, 1}, {4, 12, 1}};
inline constexpr ShaderField kProjectionMapping[3] = {{4, 13, 1}, {4, 14, 1}, {4, 15, 1}};
inline constexpr ShaderField kZBias{4, 16, 1};
inline constexpr ShaderField kLightCalc{4, 17, 2};
inline constexpr ShaderField kEnvSphere{4, 19, 1};
inline constexpr ShaderField kGlowA{4, 20, 1};
inline constexpr ShaderField kGlowASub{4, 21, 1};
inline constexpr ShaderField kGlowAMap{4, 22, 1};
inline constexpr ShaderField kGlowB{4, 23, 1};
inline constexpr ShaderField kGlowBSub{4, 24, 1};
inline constexpr ShaderField kGlowBMap{4, 25, 1};
inline constexpr ShaderField kDistortion{4, 26, 1};
inline constexpr ShaderField kDistortionFromOverlay{4, 27, 1};
inline constexpr ShaderField kNormalDistortion{4, 28, 1};
inline constexpr ShaderField kLocalIntensity{4, 29, 1};

inline constexpr ShaderField kDiffuseLightMapChannel{5, 0, 4};
inline constexpr ShaderField kReflectionAlpha{5, 4, 1};
inline constexpr ShaderField kFatPaint{5, 5, 1};
inline constexpr ShaderField kSepia{5, 6, 1};
inline constexpr ShaderField kGlowOffset{5, 7, 1};
inline constexpr ShaderField kOverlayColorAdd{5, 8, 1};
inline constexpr ShaderField kDiscardColorMapRGB{5, 9, 1};
inline constexpr ShaderField kUnifiedColor{5, 10, 1};
inline constexpr ShaderField kDepthShadow{5, 11, 1};
inline constexpr ShaderField kMakeShadowShader{5, 12, 1};
inline constexpr ShaderField kFrontFaceCulling{5, 13, 1};
inline constexpr ShaderField kScissorTest{5, 14, 1};
inline constexpr ShaderField kOverlayTransparentChannel{5, 15, 4};
inline constexpr ShaderField kNoViewProj{5, 19, 1};
inline constexpr ShaderField kNumSpotLamp{5, 20, 3};

// Derived words (8-11), written only by UpdateDerivedFields.
//
//  word 8: 31-28 USE_NOM, USE_COUV, USE_LVPOS, USE_WPOS | 27-25 USE_TEX2-0 | 24 view inverse | 23 no light |
//          22 local-space view | 21 view offset | 20 view matrix | 19 blend state | 18 vertex paint |
//          17 overlay strength | 16-13 overlay specular channel | 12-9 transparency channel | 8 CLUT sampler
//          | 7 cover sampler | 6-2 overlay normal, overlay colour, light, normal, colour sampler | 1 any
//          sampler | 0 time
//  word 9: 30-7 eight 3-bit UV routes (CMAP, CMAPC, CMAPA, NMAP, NMAPC, NMAPA, LMAP, LMAPC; 7 = none) |
//          6-0 USE_FOG, USE_SHDW, USE_VIEW2, USE_VIEW, USE_SPOS, USE_BIN, USE_TAN
//  word 10: 31 vertex colour input | 30 specular contribution | 29-27 fog factor location |
//           26-24 first UV components | 23-21 normal components | 20-0 seven 3-bit UV routes (LMAPA,
//           OCMAP, OCMAPC, OCMAPA, ONMAP, ONMAPC, ONMAPA)
//  word 11: 4 shadow colour | 3 diffuse colour | 2 light-view map code | 1 light-view transform |
//           0 light-view position
inline constexpr ShaderField kTime{8, 0, 1};
inline constexpr ShaderField kSamplerEnable{8, 1, 1};
inline constexpr ShaderField kColorSampler{8, 2, 1};
inline constexpr ShaderField kNormalSampler{8, 3, 1};
inline constexpr ShaderField kLightSampler{8, 4, 1};
inline constexpr ShaderField kOverlayColorSampler{8, 5, 1};
inline constexpr ShaderField kOverlayNormalSampler{8, 6, 1};
inline constexpr ShaderField kCoverSampler{8, 7, 1};
inline constexpr ShaderField kClutSampler{8, 8, 1};
inline constexpr ShaderField kTransparentChannel{8, 9, 4};
inline constexpr ShaderField kOverlaySpecularChannel{8, 13, 4};
inline constexpr ShaderField kOverlayStrength{8, 17, 1};
inline constexpr ShaderField kVertexPaint{8, 18, 1};
inline constexpr ShaderField kAlphaBlendState{8, 19, 1};
inline constexpr ShaderField kViewMatrix{8, 20, 1};
inline constexpr ShaderField kViewOffset{8, 21, 1};
inline constexpr ShaderField kLocalSpaceView{8, 22, 1};
inline constexpr ShaderField kNoLight{8, 23, 1};
inline constexpr ShaderField kViewInverseMatrix{8, 24, 1};
inline constexpr ShaderField kUseTex[3] = {{8, 25, 1}, {8, 26, 1}, {8, 27, 1}};
inline constexpr ShaderField kUseWPos{8, 28, 1};
inline constexpr ShaderField kUseLVPos{8, 29, 1};
inline constexpr ShaderField kUseCoverUV{8, 30, 1};
inline constexpr ShaderField kUseNormal{8, 31, 1};

inline constexpr ShaderField kUseTangent{9, 0, 1};
inline constexpr ShaderField kUseBinormal{9, 1, 1};
inline constexpr ShaderField kUseScreenPos{9, 2, 1};
inline constexpr ShaderField kUseView{9, 3, 1};
inline constexpr ShaderField kUseView2{9, 4, 1};
inline constexpr ShaderField kUseShadow{9, 5, 1};
inline constexpr ShaderField kUseFog{9, 6, 1};

// UV routes per texture: whole map (RGB and alpha from one set), RGB only, alpha only; 7 = none.
inline constexpr ShaderField kMapUV[kShaderTextureCount] = {
    {9, 7, 3}, {9, 16, 3}, {9, 25, 3}, {10, 3, 3}, {10, 12, 3}};
inline constexpr ShaderField kMapRgbUV[kShaderTextureCount] = {
    {9, 10, 3}, {9, 19, 3}, {9, 28, 3}, {10, 6, 3}, {10, 15, 3}};
inline constexpr ShaderField kMapAlphaUV[kShaderTextureCount] = {
    {9, 13, 3}, {9, 22, 3}, {10, 0, 3}, {10, 9, 3}, {10, 18, 3}};
inline constexpr uint32_t kNoUVSet = 7;

inline constexpr ShaderField kNormalComponents{10, 21, 3};
inline constexpr ShaderField kTex0Components{10, 24, 3};
inline constexpr ShaderField kFogFactorLocation{10, 27, 3};  // 0 own varying, 1 normal w, 2 first UV z
inline constexpr ShaderField kSpecularContribution{10, 30, 1};
inline constexpr ShaderField kVertexColorInput{10, 31, 1};

inline constexpr ShaderField kLightViewPosition{11, 0, 1};
inline constexpr ShaderField kLightViewTransform{11, 1, 1};
inline constexpr ShaderField kLightViewMapCode{11, 2, 1};
inline constexpr ShaderField kDiffuseColor{11, 3, 1};
inline constexpr ShaderField kShadowColor{11, 4, 1};
}  // namespace shader_field

// A shader key and its derived words: sixteen 32-bit words and nothing else, a plain value type.
//
// Words 0-7 are the key: they name the shader (ToHexString) and alone take part in comparison. Words 8-11
// are derived by UpdateDerivedFields and say which inputs, varyings, samplers and texture units the
// generated program needs; words 12-15 stay zero. Setters change only their own field, cut numbers to the
// field's width and never recompute the derived words: call UpdateDerivedFields (directly or through
// SetValue, SetFromHexString, SetFromShaderCode) before reading them.
//
// UV-set codes are rgbSet * 3 + alphaSet over the sets 0-2. A set number outside 0-2 is stored as set 0,
// and a code above 8 found in a key (a hexadecimal name, a shader code) reads as code 0, so a descriptor
// never routes a texture through a texture-coordinate set the mesh cannot have.
//
// Threads: a descriptor is a value; distinct descriptors may be used on distinct threads.
class tarviShaderDescriptor {
 public:
  static constexpr int kKeyWords = 8;
  static constexpr int kWords = 16;

  // Every word zero, then depth test and depth write on (word 1 = 0x60000000). The derived words stay zero
  // until UpdateDerivedFields runs.
  tarviShaderDescriptor();
  tarviShaderDescriptor(const tarviShaderDescriptor&) = default;
  tarviShaderDescriptor& operator=(const tarviShaderDescriptor&) = default;

  // Word 0 (the key, followed by the derived words).
  uint32_t* GetValue() { return words_; }
  const uint32_t* GetValue() const { return words_; }
  // Size of the key in bytes (32).
  int GetValueSize() const { return DescSize(); }
  static int DescSize() { return kKeyWords * 4; }
  // True when the eight key words at a and b are equal.
  static bool CompareShaderValue(const uint32_t* a, const uint32_t* b);
  // Copies the key of other and derives the rest.
  void SetValue(const tarviShaderDescriptor& other);

  // The shader name: the key words from the highest non-zero one down to word 0, each as eight lower-case
  // hexadecimal digits ("6000000000000000" for a constructed descriptor).
  std::string ToHexString() const;
  // Inverse of ToHexString, then UpdateDerivedFields. Groups of eight characters are counted from the end
  // (the last eight are word 0); the first group may be shorter, characters before the last 64 are
  // ignored, and a character that is not a hexadecimal digit reads as the digit 0.
  void SetFromHexString(const char* text);
  // Rebuilds the key from a fixed-position shader code of 98 (or 123) characters, then derives the rest.
  // A position past the end of a shorter code reads as a character that matches no letter: flags stay
  // off, numeric fields stay 0, and "depth test/write unless 'Z'/'W'" turn on. Skinning is read only from
  // codes longer than 121 characters, the binormal flag only from codes longer than 122. Returns true.
  bool SetFromShaderCode(const char* code);
  // Recomputes words 8-15 from the key. May also set key bits: the overlay transparency channel (9), the
  // normal or colour texture (from the ambient occlusion channel) and alpha blending (from the glass map).
  void UpdateDerivedFields();

  // Appends the "#define" block of the program for target ("GL3VP", "GL3FP", "GLES2VP", "GLES2FP",
  // "GLES3VP", "GLES3FP", "MAYA"; any other name writes the body without header lines). Reads key words
  // 0-5 and derived words 8-11: run UpdateDerivedFields first. Numbers are written as plain ASCII digits,
  // whatever locale the stream or the process uses.
  void GenerateDefines(const char* target, std::ostream& out) const;

  // Setters (key only).
  void SetSkinning(int influences, int joint_count);
  void SetCalcBinormal(bool on);
  void SetNumDirLamp(int n);
  void SetNumPointLamp(int n);
  void SetNumSpotLamp(int n);
  void SetAmbientType(int n);
  void SetSpecular(bool specular, int channel);
  void SetVertexColor(bool on);
  void SetColorTexture(bool on);
  void SetNormalTexture(bool on);
  void SetLightTexture(bool on);
  void SetOverlayColorTexture(bool on);
  void SetOverlayNormalTexture(bool on);
  void SetColorTextureUVSet(int rgb_set, int alpha_set);
  void SetNormalTextureUVSet(int rgb_set, int alpha_set);
  void SetLightTextureUVSet(int rgb_set, int alpha_set);
  void SetOverlayColorTextureUVSet(int rgb_set, int alpha_set);
  void SetOverlayNormalTextureUVSet(int rgb_set, int alpha_set);
  void SetAlphaBlendEnable(bool on);
  void SetAlphaBlendOP(int op);
  void SetDoubleSide(bool on);
  void SetZTestEnable(bool on);
  void SetZWriteEnable(bool on);
  void SetColorMask(bool on);
  void SetShadow(bool make, bool receive, bool depth);
  void SetAlphaTestEnable(bool on);
  // set 0-2; another set number changes nothing (likewise SetUVOffset and SetProjectionMapping).
  void SetUVScroll(int set, bool on);
  void SetUVOffset(int set, bool on);
  void SetAlphaMapChannel(int channel);
  void SetProjectionMapping(int set, bool on);
  void SetDistortion(bool on);
  void SetMakeShadowShader(bool shadow_shader, bool depth);
  void SetFrontFaceCulling(bool on);
  void SetScissorTestEnable(bool on);

  // Getters (key only).
  bool IsSkiningEnable() const;
  int NumBoneInfluence() const;
  bool IsSpecular() const;
  int GetSpecularMap() const;
  int GetColorTextureRGBUVSet() const { return uvCode(kColorTex) / 3; }
  int GetColorTextureAlphaUVSet() const { return uvCode(kColorTex) % 3; }
  int GetNormalTextureRGBUVSet() const { return uvCode(kNormalTex) / 3; }
  int GetNormalTextureAlphaUVSet() const { return uvCode(kNormalTex) % 3; }
  int GetLightTextureRGBUVSet() const { return uvCode(kLightTex) / 3; }
  int GetLightTextureAlphaUVSet() const { return uvCode(kLightTex) % 3; }
  int GetOverlayColorTextureRGBUVSet() const { return uvCode(kOverlayColorTex) / 3; }
  int GetOverlayColorTextureAlphaUVSet() const { return uvCode(kOverlayColorTex) % 3; }
  int GetOverlayNormalTextureRGBUVSet() const { return uvCode(kOverlayNormalTex) / 3; }
  int GetOverlayNormalTextureAlphaUVSet() const { return uvCode(kOverlayNormalTex) % 3; }
  bool IsAlphaBlendEnable() const;
  int GetAlphaBlendOP() const;
  bool IsDoubleside() const;
  bool IsZTestEnable() const;
  bool IsZWriteeEnable() const;
  bool IsColorMaskEnable() const;
  bool IsStencilEnable() const;
  bool IsMakeShadow() const;
  bool IsReceiveShadow() const;
  bool IsAlphaTestEnable() const;
  bool IsBillboardEnable() const;
  bool IsFogEnable() const;
  bool IsDepthShadow() const;
  bool IsFrontFaceCulling() const;

  // The field's value, and its replacement (cut to the field's width). Everything that reads or writes a
  // field goes through this pair.
  uint32_t field(ShaderField f) const { return (words_[f.word] & f.mask()) >> f.shift; }
  void setField(ShaderField f, uint32_t value) {
    words_[f.word] = (words_[f.word] & ~f.mask()) | ((value << f.shift) & f.mask());
  }
  void setFlag(ShaderField f, bool on) { setField(f, on ? 1u : 0u); }
  bool flag(ShaderField f) const { return field(f) != 0; }

  // The UV-set code of a texture, 0-8; a stored code above 8 reads as 0.
  uint32_t uvCode(ShaderTexture texture) const;
  // Stores rgb_set * 3 + alpha_set; a set outside 0-2 counts as set 0.
  void setUVCode(ShaderTexture texture, int rgb_set, int alpha_set);

 private:
  uint32_t words_[kWords];
};

static_assert(sizeof(tarviShaderDescriptor) == 64);
static_assert(std::is_trivially_copyable_v<tarviShaderDescriptor>);

}  // namespace tarvi
