// The shader resource's build: sources from the cache file or the generator, the cache write, and the
// parameter and vertex input lists.
#include "trvcore/render/tarviShader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/os/atomic_file.h"
#include "trvcore/resource/tarviFios.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/shader_program_cache.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace tarvi {

// A material entry is the head of a shader parameter record: the figure copies one from the other.
static_assert(sizeof(FigureMaterialParam) == 24 && offsetof(ShaderParameter, value) == 0
              && offsetof(ShaderParameter, nameHash) == offsetof(FigureMaterialParam, nameHash)
              && offsetof(ShaderParameter, type) == offsetof(FigureMaterialParam, type)
              && sizeof(ShaderParameterValue) == sizeof(FigureParamValue));
// The sampler unit sits at the same offset in both value unions. A record copied from a figure's
// material entry therefore keeps the texture unit the entry carries.
static_assert(offsetof(ShaderParameterValue, sampler) == offsetof(FigureParamValue, sampler)
              && offsetof(SamplerState, unit) == offsetof(SamplerValue, textureUnit));

namespace {

// Cache files hold the vertex text, a newline, this separator, a newline, then the fragment text.
// writeCacheFile writes that layout and SplitShaderCacheFile reads it back.
constexpr std::string_view kSeparator = "?-?";
// SetSourceCacheDirectories accepts at most 127 characters per directory.
constexpr std::size_t kDirectoryCapacity = 128;  // NUL included
// In CollectShaderLists, a uniform of this name goes to the global list when its render parameter
// row is global, and otherwise it is left out of both lists.
constexpr const char* kMatrixPalette = "MatrixPalette";

// SetSourceCacheDirectories replaces both strings under lock. Build copies both under lock, so a
// build never sees a read directory from one call and a write directory from another.
struct CacheDirectories {
  std::mutex lock;
  std::string read;
  std::string write;
};

// Null selects the default path in Build, which takes programs from the shared generated-program
// cache. The release store in SetProgramGenerator pairs with the acquire load in Build.
std::atomic<tarviShader::ProgramGenerator> g_generator{nullptr};

// A function-local static, so its construction on first use is thread-safe.
CacheDirectories& cacheDirectories() {
  static CacheDirectories directories;
  return directories;
}

const char* nameOrEmpty(const char* name) {
  return name != nullptr ? name : "";
}

// A program's text without the newlines at its start.
std::string withoutLeadingNewlines(std::string text) {
  // For "\r\n\nvoid main" start is 3, so three characters are erased. Text made only of newlines
  // gives npos and ends up empty.
  const std::size_t start = text.find_first_not_of("\r\n");
  text.erase(0, start == std::string::npos ? text.size() : start);
  return text;
}

// Names are used as C strings (the table, the hash, OpenGL): a name with a NUL in it ends there.
bool isMatrixPalette(const std::string& name) {
  // strcmp stops at the first NUL, so the comparison agrees with how the name is hashed and passed
  // on.
  return std::strcmp(name.c_str(), kMatrixPalette) == 0;
}

bool isSamplerTypeName(const std::string& type_name) {
  // True for "sampler2D", "samplerCube" and any other name beginning with those seven letters.
  // Shorter names compare unequal.
  return type_name.compare(0, 7, "sampler") == 0;
}

// The value reset at the top zeroes name. A name longer than the array keeps its first
// sizeof(name) - 1 bytes and stays NUL-terminated.
void fillParameter(ShaderParameter& out, const ShaderDeclaration& declaration, const RenderParameter* row) {
  out = ShaderParameter{};
  out.nameHash = NameHash(declaration.first.c_str());
  out.type = tarviShader::UniformTypeFromName(declaration.second.c_str());
  out.renderParameter = row;
  out.location = -1;  // no program yet: an upload before Initialize reaches no uniform
  const std::size_t length = std::min(declaration.first.size(), sizeof(out.name) - 1);
  std::memcpy(out.name, declaration.first.data(), length);
}

// The file's bytes, read through the resource manager when there is one. False when it does not load.
bool loadCacheFile(const std::string& path, std::string* out) {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) {
    const tarviFios& fios = tarviFios::Instance();
    const uint64_t size = fios.FileSize(path.c_str());
    // An empty file counts as not loaded, the same as a missing one. A size over UINT32_MAX is
    // also refused.
    if (size == 0 || size > UINT32_MAX) return false;
    out->resize(size);
    return fios.ReadFile(path.c_str(), out->data(), out->size(), 0);
  }
  void* buffer = nullptr;
  unsigned size = 0;
  const ResourceError result = manager->LoadFile(path.c_str(), &buffer, &size, 1);
  const bool loaded = result == ResourceErrorNone && buffer != nullptr;
  if (loaded) out->assign(static_cast<const char*>(buffer), size);
  // The buffer is freed whether or not the load succeeded; free of null does nothing.
  std::free(buffer);
  return loaded;
}

}  // namespace

// Example: "AB\n?-?\nCD" gives "AB" and "CD". "AB\r\n?-?\r\nCD" gives the same pair, because a
// CRLF on either side of the separator is dropped whole.
bool SplitShaderCacheFile(const char* bytes, std::size_t size, std::string* vertex, std::string* fragment) {
  if (bytes == nullptr) return false;
  const std::string_view text(bytes, size);
  const std::size_t at = text.find(kSeparator);
  // Refused when there is no separator, when nothing precedes it, or when nothing follows it. That
  // last check keeps the index fragment_start - 1 inside the text.
  if (at == std::string_view::npos || at == 0 || at + kSeparator.size() == size) return false;
  // Exactly one line-end character is assumed before the separator and one after it. Other
  // characters there are cut off.
  std::size_t vertex_end = at - 1;  // the character before the separator ends the vertex line
  if (text[vertex_end] == '\n' && vertex_end > 0 && text[vertex_end - 1] == '\r') --vertex_end;
  std::size_t fragment_start = at + kSeparator.size() + 1;
  if (text[fragment_start - 1] == '\r' && fragment_start < size && text[fragment_start] == '\n') {
    ++fragment_start;
  }
  vertex->assign(text.substr(0, vertex_end));
  fragment->assign(text.substr(fragment_start));
  return true;
}

ShaderLists CollectShaderLists(const std::string& vertex_source, const std::string& fragment_source) {
  // Each source is tokenized once; the vertex source's tokens serve all three keywords.
  std::vector<std::string> vertex_tokens;
  std::vector<std::string> fragment_tokens;
  tarviShaderGen::DeclarationTokens(vertex_source, vertex_tokens);
  tarviShaderGen::DeclarationTokens(fragment_source, fragment_tokens);
  std::vector<ShaderDeclaration> uniforms;
  tarviShaderGen::CollectDeclarations(vertex_tokens, uniforms, "uniform");
  tarviShaderGen::CollectDeclarations(fragment_tokens, uniforms, "uniform");
  std::vector<ShaderDeclaration> inputs;
  tarviShaderGen::CollectDeclarations(vertex_tokens, inputs, "attribute");
  // A vertex source that declares its inputs with "in" instead of "attribute" is read through this
  // fallback.
  if (inputs.empty()) tarviShaderGen::CollectDeclarations(vertex_tokens, inputs, "in");

  // First pass: the rows and the sizes.
  std::vector<const RenderParameter*> rows(uniforms.size());
  ShaderLists lists;
  for (std::size_t i = 0; i < uniforms.size(); ++i) {
    rows[i] = tarviRenderContext::FindParameter(uniforms[i].first.c_str());
    // Bit 1 of a row's scope marks a global parameter. A uniform with no row, or with a non-global
    // row, is counted as local unless it is the matrix palette.
    if (rows[i] != nullptr && (rows[i]->Scope() & 1u) != 0) {
      ++lists.globalCount;
    } else if (!isMatrixPalette(uniforms[i].first)) {
      ++lists.localCount;
    }
  }
  // The arrays are sized by the first pass. The second pass must classify each uniform exactly as
  // the first did, or global and local would run past them.
  lists.globals = std::make_unique<ShaderParameter[]>(static_cast<std::size_t>(lists.globalCount));
  lists.locals = std::make_unique<ShaderParameter[]>(static_cast<std::size_t>(lists.localCount));

  // Second pass: the records in declaration order; samplers listed for their units.
  std::vector<ShaderParameter*> sampler2d;
  std::vector<ShaderParameter*> other_samplers;
  int global = 0;
  int local = 0;
  // Records are filled in declaration order; the matrix palette, when not global, is skipped here
  // as it was in the count.
  for (std::size_t i = 0; i < uniforms.size(); ++i) {
    ShaderParameter* record = nullptr;
    if (rows[i] != nullptr && (rows[i]->Scope() & 1u) != 0) {
      record = &lists.globals[static_cast<std::size_t>(global++)];
    } else if (!isMatrixPalette(uniforms[i].first)) {
      record = &lists.locals[static_cast<std::size_t>(local++)];
    } else {
      continue;
    }
    fillParameter(*record, uniforms[i], rows[i]);
    if (record->type == ShaderUniformSampler) {
      sampler2d.push_back(record);
    } else if (isSamplerTypeName(uniforms[i].second)) {
      // Another sampler type on the unit of a sampler2D makes OpenGL refuse the draw: units after them.
      other_samplers.push_back(record);
    }
  }
  // Units go to sampler2D records first, then to other sampler types, each group in declaration
  // order. Example: sampler2D A, samplerCube B, sampler2D C gives A unit 0, C unit 1, B unit 2.
  lists.samplers = std::move(sampler2d);
  lists.samplers.insert(lists.samplers.end(), other_samplers.begin(), other_samplers.end());
  for (std::size_t unit = 0; unit < lists.samplers.size(); ++unit) {
    lists.samplers[unit]->value.sampler.unit = static_cast<uint16_t>(unit);
  }

  lists.attributeCount = static_cast<int>(inputs.size());
  lists.attributes = std::make_unique<uint32_t[]>(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Input names are matched against AttributeName for ids 1 to kAttributeIDCount - 1. An
    // unmatched input stays AttributeUnknown.
    uint32_t id = AttributeUnknown;
    for (int candidate = 1; candidate < kAttributeIDCount; ++candidate) {
      if (std::strcmp(inputs[i].first.c_str(), AttributeName(candidate)) == 0)
        id = static_cast<uint32_t>(candidate);
    }
    lists.attributes[i] = id;
  }
  return lists;
}

// A location of -1 marks an attribute as not found in the program. GetAttributeLocation reports -1
// for these and for ids out of range.
tarviShader::tarviShader(const char* name) {
  SetResourceName(name);
  for (int32_t& location : attribute_locations_) location = -1;
}

// The match is exact. Every type not listed, such as int, mat3 or samplerCube, gives
// ShaderUniformOther.
uint32_t tarviShader::UniformTypeFromName(const char* type_name) {
  static constexpr std::pair<std::string_view, uint32_t> kTypes[] = {
      {"sampler2D", ShaderUniformSampler}, {"float", ShaderUniformFloat}, {"vec2", ShaderUniformVec2},
      {"vec3", ShaderUniformVec3},         {"vec4", ShaderUniformVec4},   {"mat4", ShaderUniformMat4},
  };
  if (type_name == nullptr) return ShaderUniformOther;
  for (const auto& [text, type] : kTypes) {
    if (text == type_name) return type;
  }
  return ShaderUniformOther;
}

// Null becomes empty, and an empty directory turns off cache reading or writing in Build. On a
// refused length neither directory changes. Build appends the name directly to the directory, so a
// directory needs its own trailing separator.
bool tarviShader::SetSourceCacheDirectories(const char* read_directory, const char* write_directory) {
  const std::string read = nameOrEmpty(read_directory);
  const std::string write = nameOrEmpty(write_directory);
  if (read.size() >= kDirectoryCapacity || write.size() >= kDirectoryCapacity) return false;
  CacheDirectories& directories = cacheDirectories();
  const std::lock_guard<std::mutex> hold(directories.lock);
  directories.read = read;
  directories.write = write;
  return true;
}

void tarviShader::SetProgramGenerator(ProgramGenerator generator) {
  g_generator.store(generator, std::memory_order_release);
}

void tarviShader::Build() {
  // A shader already built is not rebuilt.
  if (IsBuidEnd()) return;
  const std::string name = nameOrEmpty(ResourceName());
  std::string read_directory;
  std::string write_directory;
  {
    CacheDirectories& directories = cacheDirectories();
    const std::lock_guard<std::mutex> hold(directories.lock);
    read_directory = directories.read;
    write_directory = directories.write;
  }

  auto program = std::make_shared<BuiltProgram>();
  bool have_sources = false;
  // A missing cache file falls through to generation. A file that loads but does not split fails
  // the build with an invalid-format error, and generation is not tried.
  if (!read_directory.empty()) {
    std::string bytes;
    if (loadCacheFile(read_directory + name + ".trvs", &bytes)) {
      if (!SplitShaderCacheFile(bytes.data(), bytes.size(), &program->vertex, &program->fragment)) {
        SetError(ResourceErrorInvalidFormat);
        return;
      }
      have_sources = true;
    }
  }
  if (!have_sources) {
    tarviShaderDescriptor descriptor;
    // The resource name is the descriptor's hex text, so the descriptor is rebuilt from it.
    descriptor.SetFromHexString(name.c_str());
    const ProgramGenerator generate = g_generator.load(std::memory_order_acquire);
    if (generate == nullptr) {
      // The default generator's programs come from the shared cache: the material builder has usually
      // generated them for this descriptor already.
      const char* failed_target = "";
      const std::shared_ptr<const GeneratedProgramPair> pair =
          GetGeneratedPrograms(descriptor, &failed_target);
      if (pair == nullptr) {
        EngineLog("%s : the %s program cannot be generated\n", name.c_str(), failed_target);
        SetError(ResourceErrorShader);
        return;
      }
      program->vertex = withoutLeadingNewlines(pair->vertex);
      program->fragment = withoutLeadingNewlines(pair->fragment);
    } else {
      // A set generator is called for "GL3VP" and then "GL3FP". The first failure logs its target
      // and ends the build with a shader error.
      for (const auto& [target, source] :
           {std::pair<const char*, std::string*>{"GL3VP", &program->vertex}, {"GL3FP", &program->fragment}}) {
        if (!generate(descriptor, target, source)) {
          EngineLog("%s : the %s program cannot be generated\n", name.c_str(), target);
          SetError(ResourceErrorShader);
          return;
        }
        *source = withoutLeadingNewlines(std::move(*source));
      }
    }
    // Only generated sources are written back; sources read from the cache are not written again.
    if (!write_directory.empty())
      writeCacheFile(write_directory + name + ".trvs", program->vertex, program->fragment);
  }

  // The lists come from the final texts, after the leading newlines are stripped.
  program->lists = CollectShaderLists(program->vertex, program->fragment);
  // The sources live as long as the shader: drop the spare capacity generation left in them.
  program->vertex.shrink_to_fit();
  program->fragment.shrink_to_fit();
  vertex_length_ = static_cast<int32_t>(program->vertex.size());
  fragment_length_ = static_cast<int32_t>(program->fragment.size());
  // built_ is shared, so Clone(true) hands the same sources and lists to a clone without copying
  // them.
  built_ = std::move(program);
  BuildSuccess();
}

// Failures are only logged, and the build that called this still succeeds. The text layout matches
// what SplitShaderCacheFile expects.
void tarviShader::writeCacheFile(const std::string& path, const std::string& vertex,
                                 const std::string& fragment) {
  const tarviFios& fios = tarviFios::Instance();
  std::string error;
  if (!fios.MakeDirectories(path.c_str())) {
    error = "cannot create the directories of '" + path + "'";
  } else {
    os::AtomicFile file;
    const std::string text = vertex + "\n" + std::string(kSeparator) + "\n" + fragment;
    // Commit runs only after Open and Write both succeed.
    if (file.Open(fios.FullPath(path.c_str()), &error) && file.Write(text.data(), text.size(), &error)) {
      file.Commit(&error);
    }
  }
  if (!error.empty()) {
    EngineLog("%s : shader source cache not written: %s\n", nameOrEmpty(ResourceName()), error.c_str());
  }
}

// Waits for the build. Before or after a failed build, the count is 0 and the result is null.
ShaderParameter* tarviShader::GetGlobalParameters(int* out_count) {
  *out_count = 0;
  if (!WaitBuild() || built_ == nullptr) return nullptr;
  *out_count = built_->lists.globalCount;
  return built_->lists.globals.get();
}

ShaderParameter* tarviShader::GetLocalParameters(int* out_count) {
  *out_count = 0;
  if (!WaitBuild() || built_ == nullptr) return nullptr;
  *out_count = built_->lists.localCount;
  return built_->lists.locals.get();
}

const uint32_t* tarviShader::GetShaderAttributes(int* out_count) {
  *out_count = 0;
  if (!WaitBuild() || built_ == nullptr) return nullptr;
  *out_count = built_->lists.attributeCount;
  return built_->lists.attributes.get();
}

// Callers get the record stride, so they can step through the records without knowing
// ShaderParameter.
const void* tarviShader::GetLocalParameterRecords(int* out_count, std::size_t* out_stride) {
  *out_stride = sizeof(ShaderParameter);
  return GetLocalParameters(out_count);
}

int32_t tarviShader::GetAttributeLocation(int id) const {
  return (id >= 0 && id < kAttributeIDCount) ? attribute_locations_[id] : -1;
}

const char* tarviShader::VertexSource() const {
  // Before a build, or after a failed one, the source is an empty string, never null.
  return built_ != nullptr ? built_->vertex.c_str() : "";
}

const char* tarviShader::FragmentSource() const {
  return built_ != nullptr ? built_->fragment.c_str() : "";
}

// Both modes do nothing on the original itself or when there is no original. Restore calls
// copy_built true first, then false.
void tarviShader::Clone(bool copy_built) {
  const auto* original = static_cast<const tarviShader*>(Original());
  if (original == nullptr || original == this) return;
  if (copy_built) {
    built_ = original->built_;
    vertex_length_ = original->vertex_length_;
    fragment_length_ = original->fragment_length_;
    BuildSuccess();
  } else {
    // The clone draws with its original's program; it never deletes it.
    std::memcpy(attribute_locations_, original->attribute_locations_, sizeof(attribute_locations_));
    // program_ is copied as a handle only. Release on a clone zeroes it instead of deleting it.
    pass_mask_ = original->pass_mask_;
    program_ = original->program_;
    matrix_palette_location_ = original->matrix_palette_location_;
    InitializeSuccess();
  }
}

// A clone first restores its original, then copies the original's built data and its OpenGL state.
// Only the original initialises a program of its own.
bool tarviShader::Restore() {
  if (!IsOriginal()) {
    auto* original = static_cast<tarviShader*>(Original());
    if (original != nullptr) {
      original->Restore();
      Clone(true);
      Clone(false);
    }
    return true;
  }
  Initialize();
  return true;
}

// A clone only forgets its copied program handle. The original deletes its OpenGL objects and then
// resets its parameter records.
bool tarviShader::Release() {
  if (!IsOriginal()) {
    program_ = 0;
    Uninitialize();
    return true;
  }
  deleteGlObjects();
  Uninitialize();
  if (built_ != nullptr) {
    ShaderLists& lists = built_->lists;
    // Each global record's upload stamp is zeroed and each local record's value is cleared.
    // Clearing a local value also zeroes any sampler unit it holds.
    for (int i = 0; i < lists.globalCount; ++i) lists.globals[static_cast<std::size_t>(i)].uploadedStamp = 0;
    for (int i = 0; i < lists.localCount; ++i)
      lists.locals[static_cast<std::size_t>(i)].value = ShaderParameterValue{};
    // A sampler keeps its unit (its place in the unit order): otherwise every one would land on unit 0
    // after Restore.
    for (std::size_t unit = 0; unit < lists.samplers.size(); ++unit) {
      lists.samplers[unit]->value.sampler.unit = static_cast<uint16_t>(unit);
    }
  }
  return true;
}

}  // namespace tarvi
