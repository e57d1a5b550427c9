// tarviRenderContext, the part that needs no OpenGL: the render parameter table (names, ids and type codes
// through which materials and shaders refer to every shader parameter and render state), the name lookup,
// the render-state records, the virtual screen and the pure screen and projection helpers.
//
// Everything here works before any render context instance or OpenGL context exists: the material
// builder, the editable figure and the COLLADA material reader use the table on any thread. The tables are
// constant-initialised and the name map is built once on first use (thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "base/math_types.h"
#include "base/tarviObject.h"

namespace tarvi {

class tarviTexture;
class tarviShader;
class tarviRenderTarget;
struct PoseCacheTable;
namespace gl {
class EglContext;
using DeviceHandle = void*;
}  // namespace gl

// Type byte of a parameter's type code.
enum RenderParameterType : uint8_t {
  RenderParamSampler = 0,
  RenderParamFloat = 1,
  RenderParamVec2 = 2,
  RenderParamVec3 = 3,
  RenderParamVec4 = 4,
  RenderParamMat4 = 16,  // 4x4 float
  RenderParamState = 100,
};

// Scope byte of a parameter's type code. A scope with bit 2 set is a single float component of another
// parameter whose scope is 4 lower. Users treat scope bit 0 as "supplied by the render context".
enum RenderParameterScope : uint8_t {
  RenderScopeMaterial = 0,      // a material parameter
  RenderScopeContext = 1,       // lights, fog, camera, shared samplers, render states
  RenderScopeObject = 2,        // per drawn object, supplied by the drawable (joint palette, UV animation)
  RenderScopeFrame = 3,         // context-supplied, changing per object or frame (matrices, time, cover)
  RenderScopeComponentBit = 4,  // set: float component of the parent parameter
};

// One row of the render parameter table, 56 bytes:
//
//   0   name[32]   zero-terminated
//   32  value      where the render context keeps the current value; null until the context instance
//                  points the parameters it supplies at its fields, null for all others
//   40  stamp      1 at start; a shader uploads a context value again only when the stamp changed
//   44  id         the row's index
//   48  typeCode   bits 31-24 scope, 23-16 type, 15-8 component index, 7-0 parent id
//   52  (padding)
struct RenderParameter {
  char name[32];
  void* value;
  int32_t stamp;
  int32_t id;
  uint32_t typeCode;

  uint32_t Scope() const { return typeCode >> 24; }
  uint32_t Type() const { return (typeCode >> 16) & 0xFFu; }
  uint32_t Component() const { return (typeCode >> 8) & 0xFFu; }  // of a component row (scope bit 2)
  uint32_t ParentId() const { return typeCode & 0xFFu; }          // of a component row (scope bit 2)
};
static_assert(sizeof(void*) == 8, "the value pointer fills an 8-byte slot");
static_assert(sizeof(RenderParameter) == 56 && offsetof(RenderParameter, value) == 32
              && offsetof(RenderParameter, stamp) == 40 && offsetof(RenderParameter, id) == 44
              && offsetof(RenderParameter, typeCode) == 48);
static_assert(std::is_trivially_copyable_v<RenderParameter> && std::is_standard_layout_v<RenderParameter>);

// Component kinds of a render state.
enum RenderStateComponentKind : uint8_t {
  RenderStateKindNone = 0,
  RenderStateKindInteger = 1,  // integer or enum
  RenderStateKindFloat = 2,    // the word holds the float's bits
};

// The record of one render state (ids 220-238), 156 bytes. A state's values always travel as four 32-bit
// words; a material stores the first valueCount of them.
struct RenderStateInfo {
  char name[32];             // 0
  char suffixes[4][16];      // 32: component suffixes ("_func", "_ref"), empty past the used components
  int32_t stateId;           // 96
  uint32_t defaults[4];      // 100
  uint32_t defaultsCopy[4];  // 116: a second copy of the defaults, not read by this system
  uint32_t current[4];       // 132: 0xFFFFFFFF in each used component at start, 0 in the others; the
                             //      defaults once an OpenGL context is made
  uint8_t kinds[4];          // 148: RenderStateComponentKind per component
  uint8_t valueCount;        // 152: words a material stores (1-4)
  uint8_t flag;              // 153: 1 for the cull, depth, polygon-offset and colour-mask states
  uint8_t reserved[2];       // 154: zero
};
static_assert(sizeof(RenderStateInfo) == 156 && offsetof(RenderStateInfo, suffixes) == 32
              && offsetof(RenderStateInfo, stateId) == 96 && offsetof(RenderStateInfo, defaults) == 100
              && offsetof(RenderStateInfo, defaultsCopy) == 116 && offsetof(RenderStateInfo, current) == 132
              && offsetof(RenderStateInfo, kinds) == 148 && offsetof(RenderStateInfo, valueCount) == 152
              && offsetof(RenderStateInfo, flag) == 153 && offsetof(RenderStateInfo, reserved) == 154);
static_assert(std::is_trivially_copyable_v<RenderStateInfo> && std::is_standard_layout_v<RenderStateInfo>);

// The virtual screen: rectangles in virtual units (virtualWidth x virtualHeight) map onto width x height
// pixels when no render target is given.
struct ScreenInfo {
  int32_t width;
  int32_t height;
  float virtualWidth;
  float virtualHeight;
};
static_assert(sizeof(ScreenInfo) == 16 && offsetof(ScreenInfo, virtualWidth) == 8);

// The value of a sampler parameter, 16 bytes, in the layout of a material's SamplerValue:
//
//   0   texture   the texture to bind, or null (the unit is then only selected)
//   8   compare   takes part in record comparisons only
//   12  settings  bits 0-2 wrap S, 3-5 wrap T, 6-8 minification filter, 9-11 magnification filter
//                 (codes, see the tables in SetSampler), 15 white border
//   14  unit      the texture unit
struct SamplerState {
  tarviTexture* texture;
  uint32_t compare;
  uint16_t settings;
  uint16_t unit;
};
static_assert(sizeof(SamplerState) == 16 && offsetof(SamplerState, compare) == 8
              && offsetof(SamplerState, settings) == 12 && offsetof(SamplerState, unit) == 14);
static_assert(std::is_trivially_copyable_v<SamplerState> && std::is_standard_layout_v<SamplerState>);

inline constexpr uint16_t kSamplerWrapSShift = 0;
inline constexpr uint16_t kSamplerWrapTShift = 3;
inline constexpr uint16_t kSamplerMinFilterShift = 6;
inline constexpr uint16_t kSamplerMagFilterShift = 9;
inline constexpr uint16_t kSamplerCodeMask = 7;
inline constexpr uint16_t kSamplerWhiteBorder = 0x8000;

// The engine's one render context. The static members (the parameter table, its lookup, the render-state
// records, the screen helpers) work before any instance or OpenGL context exists, on any thread. The
// instance keeps the values of the parameters the context supplies, stages render states so that only
// changes reach OpenGL, binds textures with their sampler settings and owns the pose caches; its OpenGL
// operations run on the thread that holds the current context and issue no call without one.
class tarviRenderContext : public tarviObject {
 public:
  static constexpr int numDirLithts = 3;
  static constexpr int numPointLithts = 7;
  static constexpr int numSpotLithts = 7;

  static constexpr int kNumParameters = 239;

  // 239. Any thread.
  static int NumParameters() { return kNumParameters; }

  // The row of id 0-238; null for any other id. Any thread.
  static const RenderParameter* GetParameterInfo(int id);

  // The row named name (exact, case-sensitive match), found through the NameHash map; null when no row has
  // that name or name is null. A name on several rows ("_________") gives the row with the last id. The map
  // is built on the first call, thread-safe. Any thread.
  static const RenderParameter* FindParameter(const char* name);

  // The record of a render state id 220-238; null for any other id. Any thread.
  static const RenderStateInfo* GetRenderStateInfo(int id);

  // The virtual screen record: 100 x 100 pixels for 500.0 x 500.0 virtual units.
  static const ScreenInfo& GetScreenInfo();

  // rect (x, y, width, height in virtual units) converted to pixels of a width x height target:
  // out[i] = trunc(size x rect[i] / virtual size), in float, size being the target's width for x and width
  // and its height for y and height. A result outside int32 saturates; NaN gives 0.
  static void ToScreenRect(const float (&rect)[4], int32_t (&out)[4], uint32_t targetWidth,
                           uint32_t targetHeight);
  // The same without a render target: onto the virtual screen record's pixels.
  static void ToScreenRect(const float (&rect)[4], int32_t (&out)[4]);

  // out = perspective projection: f = tan(pi/2 - fov/2) in float (fov vertical, radians); element 0 =
  // f / aspect, 5 = f, 10 = (nearZ + farZ) / (nearZ - farZ), 11 = -1, 14 = 2 nearZ farZ / (nearZ - farZ), all
  // others 0 (elements in memory order).
  static void PerspectiveMatrix(Mat<4, 4>& out, float fov, float aspect, float nearZ, float farZ);

  // ---- Instance ----

  // Creates the one instance (later calls return it unchanged). A null or -1 device makes no OpenGL
  // context: the instance then issues no OpenGL call. Null when the allocation fails.
  static tarviRenderContext* CreateInstance(gl::DeviceHandle device);
  // The instance, null before CreateInstance.
  static tarviRenderContext* Instance();

  ~tarviRenderContext() override;
  tarviRenderContext(const tarviRenderContext&) = delete;
  tarviRenderContext& operator=(const tarviRenderContext&) = delete;

  // Binds sampler.texture on texture unit sampler.unit with its settings, unless the record equals the one
  // last bound there. The minification filter is adjusted to the texture's mip levels and written back
  // into sampler. A record without a texture, or whose texture has no OpenGL name, binds the white 1 x 1
  // texture made with the OpenGL context (WhiteTexture). On the thread that holds the current context;
  // does nothing without one.
  void SetSampler(SamplerState& sampler);

  // Copies a context-supplied parameter's value (the bytes of its type: 4 per float, 64 for a mat4, 16 for
  // a sampler) from value and bumps its update stamp, so shaders upload it again on their next Apply.
  // False, changing nothing, for an id without a value pointer.
  bool SetParameterValue(int id, const void* value);

  // Destroys the instance (tests and shutdown; the module never calls it): drops the shared samplers'
  // texture references, clears the value pointers it set, frees the pose caches and destroys the OpenGL
  // context it made. The resource manager that supplied the "dummy" texture must still exist.
  static void DestroyInstance();

  // Makes an OpenGL 3.3 context for device (EGL, no surface: drawing goes to framebuffer objects), current
  // on the calling thread, loads the entry points and reads GL_FRAMEBUFFER_BINDING into
  // GetDefaultFramebuffer. A context made replaces (and destroys) one made before; the render-state
  // records, both lists and the bound samplers start over: every state is applied with its default and
  // the defaults are recorded as current, so a state no material sets holds its default. With a null or -1
  // device nothing happens and the result is false, silently. False, keeping what existed, when EGL or the
  // loader fails (logged).
  bool CreateGLContext(gl::DeviceHandle device);
  // The OpenGL name of the white 1 x 1 RGBA8 texture made with the OpenGL context; 0 without one.
  uint32_t WhiteTexture() const { return whiteTexture_; }
  // The framebuffer bound when the last OpenGL context was made (render targets return to it); 0 before.
  static uint32_t GetDefaultFramebuffer();
  // The name of an OpenGL error code (ogl::GLErrorName).
  static const char* GetGLErrorName(uint32_t code);

  // ---- Render states (module-wide records and lists; one thread at a time) ----

  // Empties the set-this-draw list; at the start of each drawn mesh.
  static void ClearRenderStateSet();
  // Stages state id (220-238) with its four value words: only a value that differs from the state's
  // current one reaches OpenGL; a non-default value is listed as changed and as set in this draw (each
  // state once), a default one leaves the changed list. Other ids are ignored.
  static void SetRenderState(int id, const uint32_t (&values)[4]);
  // Puts every changed state that was not set in this draw back to its default. The set-this-draw list
  // stays as it is.
  static void FlushRenderStates();
  // Issues the OpenGL call of state id with values, then the error check (none for stencil_op). Nothing
  // for an id outside 220-238 or without a current context. Scissor rectangles are in virtual units
  // (ToScreenRect onto the current render target, or the virtual screen without one).
  static void ApplyRenderState(int id, const uint32_t (&values)[4]);
  // The lists, as state indexes 0-18 (id - 220) in list order.
  static std::span<const uint8_t> ChangedRenderStates();
  static std::span<const uint8_t> RenderStatesSetThisDraw();

  // ---- Bound-sampler cache ----

  // Texture units the cache covers; SetSampler refuses (logs) a unit past them or past OpenGL's combined
  // units.
  static constexpr uint32_t kMaxTextureUnits = 32;
  // Hooks for code that changes texture bindings behind SetSampler (uploads, read-back, deletion): the
  // next SetSampler on the unit, or of the texture, binds again. Nothing without an instance.
  static void ForgetUnitBinding(uint32_t unit);
  static void ForgetBoundTexture(uint32_t glName);
  static void ForgetBoundTexture(const tarviTexture* texture);

  // ---- Context values ----

  Vec<3>& GetAmbientLightColor() { return ambientColor_; }
  Vec<3>& GetDirectionalLightColor(int i) { return dirLampColor_[i]; }
  Vec<3>& GetDirectionalLightDir(int i) { return dirLampDir_[i]; }
  Vec<4>& GetPointLightColor(int i) { return pointLampColor_[i]; }
  Vec<4>& GetPointLightPosition(int i) { return pointLampPos_[i]; }  // w is the range
  Vec<4>& GetSpotLightColor(int i) { return spotLampColor_[i]; }
  Vec<4>& GetSpotLightPosition(int i) { return spotLampPos_[i]; }
  Vec<4>& GetSpotLightDirection(int i) { return spotLampDir_[i]; }
  Vec<3>& GetHemisphereLightDirection() { return skyDir_; }
  Vec<3>& GetHemisphereLightGroundColor() { return groundColor_; }
  Vec<3>& GetFogParams() { return fogParams_; }
  Vec<3>& GetFogColor() { return fogColor_; }
  float GetFogAlpha() const { return fogParams_[2]; }
  float GetFov() const { return fov_; }
  void SetFov(float fov) { fov_ = fov; }
  float GetMipBias() const { return mipBias_; }
  float GetMipmapBias() const { return mipBias_; }
  // Also bumps MipBias's stamp.
  void SetMipmapBias(float bias);
  float GetShadowBias() const { return shadowBias_; }
  float GetTime() const { return time_; }
  Vec<4>& GetShadowColor() { return shadowColor_; }
  Vec<4>& GetUnifiedColor() { return unifiedColor_; }
  Vec<3>& GetCameraPosition() { return cameraPosition_; }
  Mat<4, 4>& GetWorldMatrix() { return world_; }
  Mat<4, 4>& GetWorldInverseMatrix() { return worldInverse_; }
  Mat<4, 4>& GetViewMatrix() { return view_; }
  Mat<4, 4>& GetViewProjectionMatrix() { return viewProjection_; }
  Mat<4, 4>& GetViewInverseMatrix() { return viewInverse_; }
  Mat<4, 4>& GetLightViewProjectionMatrix() { return lightViewProjection_; }
  Mat<4, 4>& GetRenderViewMatrix() { return renderView_; }
  Mat<4, 4>& GetRenderProjectionMatrix() { return renderProjection_; }
  Mat<4, 4>& GetRenderViewProjectionMatrix() { return renderViewProjection_; }
  uint32_t GetCurrentPassFilter() const { return passFilter_; }
  // The pass the figures draw next (1 shadow, 2 opaque, 4 blended); set by whoever renders.
  void SetCurrentPassFilter(uint32_t pass) { passFilter_ = pass; }
  tarviRenderTarget* GetCurrentRenderTarget() const { return renderTarget_; }
  SamplerState& GetShadowSampler() { return shadowSampler_; }
  SamplerState& GetBackBufferSampler() { return backBufferSampler_; }
  SamplerState& GetCoverSampler() { return coverSampler_; }
  Vec<3>& GetCoverScale() { return coverScale_; }
  Vec<3>& GetCoverOffset() { return coverOffset_; }
  // cover scale = (1/h, 1/v, 0); bumps CoverScale's stamp.
  void SetCoverScale(float h, float v);
  // cover offset = (x, y, 0); bumps CoverOffset's stamp.
  void SetCoverOffset(float x, float y);
  // False when shader is already the current one; otherwise it becomes current and the result is true.
  bool BackupShader(tarviShader* shader);
  tarviShader* GetCurrentShader() const { return currentShader_; }
  int32_t GetFrameCounter() const { return frameCounter_; }

  // ---- Pose caches ----

  static uint32_t GetPoseCacheCapacity() { return kPoseCacheCapacity; }
  // The table whose entry 0 is one cache of GetPoseCacheCapacity bytes, in a block of its own.
  PoseCacheTable* GetPoseCacheTable() { return poseCacheTable_.get(); }
  // GetPoseCacheCapacity bytes of pose-stack scratch, 16-byte aligned, apart from every cache.
  uint8_t* GetPoseCacheMemory() { return poseScratch_.get(); }

 private:
  static constexpr uint32_t kPoseCacheCapacity = 0x80000;

  struct FreeBlock {
    void operator()(void* block) const noexcept;
  };
  // The last record bound per unit, with the OpenGL name bound; valid false once forgotten.
  struct BoundSampler {
    SamplerState state;
    uint32_t glName;
    bool valid;
  };

  explicit tarviRenderContext(gl::DeviceHandle device);

  void UpdateGrovalParamFrame() { ++frameCounter_; }
  // Points the context-supplied parameters at the fields (or, with clear, back at nothing).
  void BindParameterValues(bool clear);
  // Render-state records back to "unknown" (0xFFFFFFFF in used components), both lists empty, bound
  // samplers forgotten: a new OpenGL context holds none of it.
  void ResetTracking();
  // Holds one reference on texture in sampler, dropping the one it held.
  static void HoldTexture(SamplerState& sampler, tarviTexture* texture);
  static void BumpStamp(int id);

  // Writable rows for the context instance: it sets the value pointers of the parameters it supplies and
  // bumps stamps. Null outside 0-238.
  static RenderParameter* MutableParameterInfo(int id);
  // Writable state records (current values) for the render-state tracking. Null outside 220-238.
  static RenderStateInfo* MutableRenderStateInfo(int id);

  Mat<4, 4> world_;
  Mat<4, 4> renderView_;
  Mat<4, 4> renderProjection_;
  Mat<4, 4> renderViewProjection_;
  Mat<4, 4> spareMatrix0_;
  Mat<4, 4> worldInverse_;
  Mat<4, 4> view_;
  Mat<4, 4> spareMatrix1_;
  Mat<4, 4> viewProjection_;
  Mat<4, 4> viewInverse_;
  Mat<4, 4> lightViewProjection_;
  Mat<4, 4> spareMatrix2_;
  Vec<3> cameraPosition_;
  Vec<3> dirLampDir_[numDirLithts];
  Vec<3> dirLampColor_[numDirLithts];
  Vec<4> pointLampPos_[numPointLithts];
  Vec<4> pointLampColor_[numPointLithts];
  Vec<4> spotLampPos_[numSpotLithts];
  Vec<4> spotLampColor_[numSpotLithts];
  Vec<4> spotLampDir_[numSpotLithts];
  Vec<3> ambientColor_;
  Vec<3> skyDir_;
  Vec<3> groundColor_;
  Vec<3> fogParams_;  // the third component is the fog alpha
  Vec<3> fogColor_;
  float mipBias_ = -1.5f;
  float time_ = 0.0f;
  float shadowBias_ = 0.005f;
  uint32_t passFilter_ = 0;
  tarviRenderTarget* renderTarget_ = nullptr;
  SamplerState shadowSampler_{};
  SamplerState backBufferSampler_{};
  SamplerState coverSampler_{};
  Vec<3> coverScale_;
  Vec<3> coverOffset_;
  Vec<4> shadowColor_;
  Vec<4> unifiedColor_;
  tarviShader* currentShader_ = nullptr;
  std::unique_ptr<PoseCacheTable, FreeBlock> poseCacheTable_;
  std::unique_ptr<uint8_t[], FreeBlock> poseCache_;    // entry 0's memory
  std::unique_ptr<uint8_t[], FreeBlock> poseScratch_;  // GetPoseCacheMemory
  int32_t frameCounter_ = 1;
  BoundSampler boundSamplers_[kMaxTextureUnits] = {};
  uint32_t textureUnits_ = kMaxTextureUnits;  // units usable: min(kMaxTextureUnits, OpenGL's combined)
  uint32_t whiteTexture_ = 0;                 // OpenGL name of the white 1 x 1 texture; 0 without a context
  float fov_ = 45.0f;
  gl::DeviceHandle device_ = nullptr;
  std::unique_ptr<gl::EglContext> glContext_;  // only a context this instance made
};

}  // namespace tarvi
