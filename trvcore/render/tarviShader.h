// The shader resource ('trvs'): one generated GLSL program named by the hexadecimal text of a shader
// descriptor, its uniform lists (supplied by the render context or by a material) and its vertex inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "trvcore/render/shader_interface.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResource.h"

namespace tarvi {

class tarviShaderDescriptor;

// The value of one uniform: up to four floats (a mat4 keeps only its first row here), or for a sampler
// the SamplerState whose unit field holds the texture unit given to that sampler.
union ShaderParameterValue {
  uint32_t words[4];
  float floats[4];
  SamplerState sampler;
};
static_assert(sizeof(ShaderParameterValue) == 16);

// Uniform type codes (ShaderParameter::type), from the GLSL type name by UniformTypeFromName.
enum ShaderUniformType : uint32_t {
  ShaderUniformSampler = 0,  // sampler2D
  ShaderUniformFloat = 1,
  ShaderUniformVec2 = 2,
  ShaderUniformVec3 = 3,
  ShaderUniformVec4 = 4,
  ShaderUniformMat4 = 16,
  ShaderUniformOther = 101,  // any other type (samplerCube, int, ...): never uploaded by UploadUniform
};

// One uniform of the program, 72 bytes. The first 24 bytes are a FigureMaterialParam (value, name hash,
// type): a material copies its parameter list from these records.
//
//   0   value           ShaderParameterValue (zero after the build; a sampler's unit in value.sampler.unit)
//   16  nameHash        NameHash of name
//   20  type            ShaderUniformType
//   24  renderParameter the render parameter table's row of name, null when the table has none
//   32  uploadedStamp   the row's update stamp last uploaded (0: never)
//   36  name            the uniform's name, cut to 31 characters
//   68  location        the program's uniform location (-1 before Initialize and when the program does
//                       not use it)
struct ShaderParameter {
  ShaderParameterValue value;
  uint32_t nameHash;
  uint32_t type;
  const RenderParameter* renderParameter;
  int32_t uploadedStamp;
  char name[32];
  int32_t location;
};
static_assert(sizeof(ShaderParameter) == 72 && offsetof(ShaderParameter, nameHash) == 16
              && offsetof(ShaderParameter, type) == 20 && offsetof(ShaderParameter, renderParameter) == 24
              && offsetof(ShaderParameter, uploadedStamp) == 32 && offsetof(ShaderParameter, name) == 36
              && offsetof(ShaderParameter, location) == 68);
static_assert(std::is_trivially_copyable_v<ShaderParameter> && std::is_standard_layout_v<ShaderParameter>);

// The cache file's split, as Build does it: the vertex source is what comes before the first "?-?"
// without the line end before it, the fragment source what follows it without the line end after it
// ("\n" or "\r\n"; any other single character is dropped likewise). Searched within size bytes (no
// terminator needed). False, leaving the outputs unchanged, when there is no "?-?" or nothing before or
// after it.
bool SplitShaderCacheFile(const char* bytes, std::size_t size, std::string* vertex, std::string* fragment);

// The lists a program's sources give, as Build makes them (for tools and fuzzing without a resource).
struct ShaderLists {
  std::unique_ptr<ShaderParameter[]> globals;
  std::unique_ptr<ShaderParameter[]> locals;
  std::unique_ptr<uint32_t[]> attributes;
  int globalCount = 0;
  int localCount = 0;
  int attributeCount = 0;
  // Every parameter given a texture unit (into globals and locals), in unit order.
  std::vector<ShaderParameter*> samplers;
};
ShaderLists CollectShaderLists(const std::string& vertex_source, const std::string& fragment_source);

// Build (any thread, normally the build thread) turns the name back into a descriptor and produces the
// vertex and fragment programs for "GL3VP" and "GL3FP" (or reads them from the source cache file), then
// the three lists: global parameters (uniforms whose render parameter row has scope bit 0: the render
// context supplies them), local parameters (every other uniform but "MatrixPalette": a material supplies
// them) and the vertex input ids (AttributeID, by exact name, 0 for an unknown name). Samplers get texture
// units in declaration order over both lists, the sampler2D ones first and then every other sampler type
// (samplerCube), so no two sampler types share a unit.
//
// Build failures: 0x8007 for a cache file without "?-?" or with nothing before or after it; 0x8008 when a
// program cannot be generated (the preprocessor's message is logged). The getters then give null.
//
// Initialize, Apply, SetParameter, SetMatrixPalette, UploadUniform, Release and Restore make OpenGL calls:
// they run on the thread that holds the current context (gl::IsReady). A compile or link failure ends the
// initialisation with 0x800B and the info log in the engine log; the shader stays built. An OpenGL error
// after an upload or a deletion is logged and sets 0x8008 without changing the state.
//
// The sources and the lists belong to the original and are shared by its clones (Clone(true) copies them;
// Clone(false) lets the clone use the original's program without owning it). Only the original deletes
// its OpenGL objects, and only with a current context: a shader never initialised (as in the Python
// module) is destroyed without OpenGL calls.
class tarviShader : public tarviResource, public FigureShaderSource {
 public:
  explicit tarviShader(const char* name);
  ~tarviShader() override;
  tarviShader(const tarviShader&) = delete;
  tarviShader& operator=(const tarviShader&) = delete;

  void Build() override;
  void Initialize() override;
  void Clone(bool copy_built) override;
  ResourceTypeCode ResourceType() const override { return ResourceTypeShader; }
  // The original: Initialize again after Release. A clone: its original's Restore, then both Clone steps.
  // True.
  bool Restore() override;
  // The original deletes its program and shaders, forgets their names, clears the initialise bits, sets
  // every global's uploaded stamp to 0 and every local's value to zero (a sampler keeps its unit), so the
  // next values are uploaded again. A clone clears its initialise bits. True.
  bool Release() override;

  // "sampler2D" 0, "float" 1, "vec2" 2, "vec3" 3, "vec4" 4, "mat4" 16, any other name (or null) 101.
  static uint32_t UniformTypeFromName(const char* type_name);

  // The lists after waiting for the build (WaitBuild: Build must have been queued or run); null with
  // *out_count 0 when the build failed.
  ShaderParameter* GetGlobalParameters(int* out_count);
  ShaderParameter* GetLocalParameters(int* out_count);
  const uint32_t* GetShaderAttributes(int* out_count) override;
  // FigureShaderSource: the local parameters, stride sizeof(ShaderParameter).
  const void* GetLocalParameterRecords(int* out_count, std::size_t* out_stride) override;

  // The program's location of the input id (0-12), -1 when it has none or id is out of range.
  int32_t GetAttributeLocation(int id) const;
  bool Pass(uint32_t mask) const { return (mask & pass_mask_) != 0; }

  // The built sources (empty before the build or after a failure).
  const char* VertexSource() const;
  const char* FragmentSource() const;
  int32_t VertexSourceLength() const { return vertex_length_; }
  int32_t FragmentSourceLength() const { return fragment_length_; }
  // OpenGL object names (0 when none) and the location of "MatrixPalette" (-1 when unused).
  uint32_t Program() const { return program_; }
  uint32_t VertexShaderName() const { return vertex_shader_; }
  uint32_t FragmentShaderName() const { return fragment_shader_; }
  int32_t MatrixPaletteLocation() const { return matrix_palette_location_; }

  // Makes the program current (initialising it first) and uploads the context-supplied values whose
  // update stamps changed since this shader last uploaded them; a global sampler's context SamplerState
  // takes this shader's unit and is bound. A row without a value pointer is skipped. Nothing when the
  // shader cannot be initialised.
  void Apply();
  // A material parameter (value, name hash, type): for each local parameter of that name hash, a sampler
  // (type 0) takes the local's unit into param and is bound; a value equal to the stored one goes on to
  // the next local of that name, another value is stored and uploaded (with param's type), and the call
  // returns. A mat4 local or param takes no value here (the record holds only 16 bytes). Nothing, no
  // upload and no binding, on a shader that is not initialised.
  void SetParameter(FigureMaterialParam& param);
  // Uploads joint_count joints of three float4 rows each to "MatrixPalette"; nothing when the program has
  // no such uniform or joint_count is not positive.
  void SetMatrixPalette(int joint_count, const float* rows);
  // glUniform1i of the SamplerState's unit for type 0, glUniform{1,2,3,4}fv for 1-4, glUniformMatrix4fv
  // (64 bytes at value) for 16, nothing for other types; then the error check.
  void UploadUniform(int32_t location, uint32_t type, const void* value);

  // Source cache directories, module-wide, empty by default (no cache file is read or written). A
  // non-empty read directory makes Build read "<read><name>.trvs"; a non-empty write directory makes it
  // write "<root><write><name>.trvs" (directories created, temporary file renamed into place). Each is a
  // prefix of up to 127 characters (longer ones are refused: false, nothing changed). Any thread.
  static bool SetSourceCacheDirectories(const char* read_directory, const char* write_directory);

  // The program generator Build runs for each target: GenerateShaderProgram by default, whose program
  // pairs come from the shared cache (GetGeneratedPrograms, shader_program_cache.h); null puts it back.
  // Another generator is called for every build, uncached. Tests use it to see how a build ends when
  // generation fails. Any thread.
  using ProgramGenerator = bool (*)(const tarviShaderDescriptor& descriptor, const char* target,
                                    std::string* out_source);
  static void SetProgramGenerator(ProgramGenerator generator);

 private:
  // What the build produces; shared by the original and its clones.
  struct BuiltProgram {
    std::string vertex;
    std::string fragment;
    ShaderLists lists;
  };

  void writeCacheFile(const std::string& path, const std::string& vertex, const std::string& fragment);
  // Deletes the OpenGL objects this instance owns (with a current context) and forgets their names.
  void deleteGlObjects();
  // Makes the program's samplers point at their units (the values stay unchanged).
  void uploadSamplerUnits();
  // The error check after an OpenGL call: a set error flag is logged and sets 0x8008.
  void checkGl(const char* file, int line);

  std::shared_ptr<BuiltProgram> built_;
  int32_t vertex_length_ = 0;
  int32_t fragment_length_ = 0;
  int32_t attribute_locations_[kAttributeIDCount];  // -1 until the program is linked
  uint32_t pass_mask_ = 0;
  uint32_t vertex_shader_ = 0;
  uint32_t fragment_shader_ = 0;
  uint32_t program_ = 0;
  int32_t matrix_palette_location_ = -1;
};

}  // namespace tarvi
