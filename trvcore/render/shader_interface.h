// What a figure and a shader resource share: the material parameter record (a material's parameter list is
// copied from the shader's local parameter records, each of which begins with one), the vertex input ids
// that make a mesh's layout and the shader's attribute list, and the shader as the figure sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarvi {

class tarviResource;

// Value of a sampler parameter. The texture takes a full pointer slot.
struct SamplerValue {
  tarviResource* texture;       // the texture resource, one reference held, or null
  uint32_t textureSourceIndex;  // into textureSources (in a figure image: the texture name's string index)
  uint16_t samplerBits;         // wrap and filter fields of the render context's sampler set-up
  uint16_t textureUnit;         // 0xFFFF = not assigned
};
static_assert(sizeof(SamplerValue) == 16 && offsetof(SamplerValue, textureSourceIndex) == 8
              && offsetof(SamplerValue, samplerBits) == 12 && offsetof(SamplerValue, textureUnit) == 14);

// Parameter types of FigureMaterialParam.
enum MaterialParamType : int32_t {
  MaterialParamUnknown = -1,  // unknown uniform type; value zero
  MaterialParamSampler = 0,
  MaterialParamFloat1 = 1,  // 1-4: that many floats
  MaterialParamFloat4 = 4,
  MaterialParamMatrix = 16,  // not stored in the entry
  MaterialParamRenderState = 100,
  MaterialParamAny =
      101,  // wildcard of SetMaterialParam; also a shader uniform of another type (samplerCube)
};

union FigureParamValue {
  uint32_t words[4];
  float floats[4];
  SamplerValue sampler;
};

// One parameter or render-state entry of a material; also the first 24 bytes of a shader's parameter record.
struct FigureMaterialParam {
  FigureParamValue value;
  uint32_t nameHash;  // NameHash of the uniform name; for a render state its id 220-238
  int32_t type;       // MaterialParamType
};
static_assert(sizeof(FigureMaterialParam) == 24 && offsetof(FigureMaterialParam, nameHash) == 16
              && offsetof(FigureMaterialParam, type) == 20);
static_assert(std::is_trivially_copyable_v<FigureMaterialParam>);

enum AttributeID : uint8_t {
  AttributeUnknown = 0,
  AttributePosition = 1,
  AttributeNormal = 2,
  AttributeTangent = 3,
  AttributeBinormal = 4,
  AttributeTexcoord0 = 5,
  AttributeTexcoord1 = 6,
  AttributeTexcoord2 = 7,
  AttributeTexcoord3 = 8,
  AttributeColor = 9,
  AttributeIndices = 10,
  AttributeWeights = 11,
  AttributePointSize = 12,
};
inline constexpr int kAttributeIDCount = 13;
// "Unknown", "Position", ... "PointSize"; null for an id outside 0-12.
const char* AttributeName(int id);

// A shader resource as the editable figure sees it: the local parameter records that make a material's
// parameter list and the vertex input ids that make a mesh's layout. The shader resource implements it.
class FigureShaderSource {
 public:
  virtual ~FigureShaderSource() = default;
  // count records of stride bytes, each beginning with a FigureMaterialParam; null (count 0) when the
  // build failed.
  virtual const void* GetLocalParameterRecords(int* out_count, std::size_t* out_stride) = 0;
  // count AttributeID values in declaration order; null (count 0) when the build failed.
  virtual const uint32_t* GetShaderAttributes(int* out_count) = 0;
};

}  // namespace tarvi
