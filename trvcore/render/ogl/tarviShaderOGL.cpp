// The OpenGL half of the shader resource: compile and link, uniform uploads, deletion.
#include <cstring>
#include <string>

#include "base/engine_log.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "trvcore/render/ogl/gl_call_count.h"
#include "trvcore/render/ogl/gl_error_check.h"
#include "trvcore/render/tarviShader.h"

namespace tarvi {
namespace {

// Size of the zeroed buffers the info-log helpers fill, so a longer log comes back cut to 2047
// characters plus its terminator.
constexpr GLsizei kInfoLogCapacity = 2048;

const char* nameOrEmpty(const char* name) {
  return name != nullptr ? name : "";
}

// Gives an empty string when OpenGL writes nothing, because the buffer starts zeroed.
std::string shaderInfoLog(GLuint shader) {
  char log[kInfoLogCapacity] = {};
  glGetShaderInfoLog(shader, kInfoLogCapacity, nullptr, log);
  return log;
}

std::string programInfoLog(GLuint program) {
  char log[kInfoLogCapacity] = {};
  glGetProgramInfoLog(program, kInfoLogCapacity, nullptr, log);
  return log;
}

// A compiled shader of kind from source, or 0 with the info log in *out_log (the shader deleted).
GLuint compileShader(GLenum kind, const char* source, int32_t length, std::string* out_log) {
  const GLuint shader = glCreateShader(kind);
  if (shader == 0) {
    *out_log = "glCreateShader failed\n";
    return 0;
  }
  // The length is passed explicitly, so the source text need not be null-terminated.
  const GLint size = length;
  glShaderSource(shader, 1, &source, &size);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  *out_log = shaderInfoLog(shader);
  // Deleted on failure, so the caller only ever holds 0 and no shader object is left behind.
  glDeleteShader(shader);
  return 0;
}

}  // namespace

// Checks the OpenGL error flag after the call before it; a set flag marks the shader with 0x8008.
#define TRV_SHADER_GL_CHECK() checkGl(__FILE__, __LINE__)

// A reported error does not stop the caller; the shader-error mark set here is the only record of
// it.
void tarviShader::checkGl(const char* file, int line) {
  if (ogl::CheckGLError(file, line) != 0) SetShaderError();
}

// Only an original deletes the OpenGL objects; a clone never compiles its own and waits on its
// original instead.
tarviShader::~tarviShader() {
  if (IsOriginal()) deleteGlObjects();
}

void tarviShader::deleteGlObjects() {
  if (program_ == 0 && vertex_shader_ == 0 && fragment_shader_ == 0) return;
  // Without a current context the names are only forgotten. The fields are still zeroed below, so
  // a later call never deletes a name OpenGL may since have reissued.
  if (gl::IsReady()) {
    if (program_ != 0) {
      glDeleteProgram(program_);
      TRV_SHADER_GL_CHECK();
    }
    if (vertex_shader_ != 0) {
      glDeleteShader(vertex_shader_);
      TRV_SHADER_GL_CHECK();
    }
    if (fragment_shader_ != 0) {
      glDeleteShader(fragment_shader_);
      TRV_SHADER_GL_CHECK();
    }
  }
  program_ = 0;
  vertex_shader_ = 0;
  fragment_shader_ = 0;
}

// Runs vertex compile, fragment compile, link, location lookups, sampler units, then success, in
// that order. Each failure frees what the earlier steps made before reporting through
// InitializeFailed.
void tarviShader::Initialize() {
  if (IsInitializeEnd()) return;
  if (!IsOriginal()) {
    WaitInitialize();  // a clone uses its original's program
    return;
  }
  if (!IsBuidSuccess() || built_ == nullptr) return;
  if (!gl::IsReady()) {
    EngineLog("%s : no OpenGL context is current; the shader is not compiled\n", nameOrEmpty(ResourceName()));
    return;
  }
  std::string log;
  // The same log string serves every step; each failure overwrites it before it is reported.
  vertex_shader_ = compileShader(GL_VERTEX_SHADER, VertexSource(), vertex_length_, &log);
  if (vertex_shader_ == 0) {
    InitializeFailed(log.c_str());
    return;
  }
  fragment_shader_ = compileShader(GL_FRAGMENT_SHADER, FragmentSource(), fragment_length_, &log);
  if (fragment_shader_ == 0) {
    // Frees the vertex shader compiled just above.
    deleteGlObjects();
    InitializeFailed(log.c_str());
    return;
  }
  program_ = glCreateProgram();
  glAttachShader(program_, vertex_shader_);
  glAttachShader(program_, fragment_shader_);
  glLinkProgram(program_);
  GLint linked = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    log = programInfoLog(program_);
    deleteGlObjects();  // the program and both shaders: nothing keeps a name OpenGL may reissue
    InitializeFailed(log.c_str());
    return;
  }

  // An attribute or uniform the linker dropped or never saw gets location -1. OpenGL ignores
  // uploads to -1, and SetMatrixPalette checks for it.
  for (int id = 0; id < kAttributeIDCount; ++id) {
    attribute_locations_[id] = glGetAttribLocation(program_, AttributeName(id));
  }
  ShaderLists& lists = built_->lists;
  for (int i = 0; i < lists.globalCount; ++i) {
    ShaderParameter& p = lists.globals[static_cast<std::size_t>(i)];
    p.location = glGetUniformLocation(program_, p.name);
  }
  for (int i = 0; i < lists.localCount; ++i) {
    ShaderParameter& p = lists.locals[static_cast<std::size_t>(i)];
    p.location = glGetUniformLocation(program_, p.name);
  }
  // The skinning palette is looked up by this fixed name, not through the parameter lists.
  matrix_palette_location_ = glGetUniformLocation(program_, "MatrixPalette");
  TRV_SHADER_GL_CHECK();
  // Sampler units are set once here; Apply only passes each sampler's unit on to the render
  // context.
  uploadSamplerUnits();
  InitializeSuccess();
}

void tarviShader::uploadSamplerUnits() {
  const ShaderLists& lists = built_->lists;
  if (lists.samplers.empty()) return;
  GLint previous = 0;
  // glUniform1i acts on the current program, so this one is made current for the uploads and the
  // previous one is put back afterwards.
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(program_);
  for (const ShaderParameter* sampler : lists.samplers) {
    if (sampler->location >= 0) glUniform1i(sampler->location, sampler->value.sampler.unit);
  }
  // The program current before, unless making this one current let a deleted one go.
  const auto before = static_cast<GLuint>(previous);
  // A deleted program lives on only while it is current. Once glUseProgram(program_) replaced it,
  // glIsProgram reports false and 0 is bound instead.
  glUseProgram(before != 0 && glIsProgram(before) == GL_TRUE ? before : 0);
  TRV_SHADER_GL_CHECK();
}

// Uploads a global only when its render parameter's stamp differs from the last one uploaded. For
// example, stamp 7 against uploadedStamp 7 is skipped; stamp 8 is uploaded and 8 recorded.
void tarviShader::Apply() {
  EnsureInitialized();
  if (!IsInitializeSuccess() || program_ == 0 || built_ == nullptr) return;
  glUseProgram(program_);
  ogl::CountStateCall();
  TRV_SHADER_GL_CHECK();
  tarviRenderContext* context = tarviRenderContext::Instance();
  ShaderLists& lists = built_->lists;
  for (int i = 0; i < lists.globalCount; ++i) {
    ShaderParameter& p = lists.globals[static_cast<std::size_t>(i)];
    const RenderParameter* row = p.renderParameter;
    if (row == nullptr || row->value == nullptr) continue;  // nothing the context keeps a value of
    // Samplers are handed to the context on every call, whatever the stamp, carrying the unit this
    // shader assigned.
    if (row->Type() == RenderParamSampler) {
      auto* sampler = static_cast<SamplerState*>(row->value);
      sampler->unit = p.value.sampler.unit;
      if (context != nullptr) context->SetSampler(*sampler);
    }
    if (row->stamp != p.uploadedStamp) {
      p.uploadedStamp = row->stamp;
      UploadUniform(p.location, row->Type(), row->value);
    }
  }
}

// A local whose value already matches is skipped and the search goes on. The first local that
// actually changes is uploaded, and the method returns.
void tarviShader::SetParameter(FigureMaterialParam& param) {
  // Without a program of its own the upload would land in whatever program is current.
  if (built_ == nullptr || !IsInitializeSuccess() || program_ == 0) return;
  ShaderLists& lists = built_->lists;
  for (int i = 0; i < lists.localCount; ++i) {
    ShaderParameter& p = lists.locals[static_cast<std::size_t>(i)];
    if (p.nameHash != param.nameHash) continue;
    // The record holds 16 bytes: a matrix cannot travel through it.
    if (p.type == ShaderUniformMat4 || param.type == static_cast<int32_t>(ShaderUniformMat4)) continue;
    if (param.type == static_cast<int32_t>(ShaderUniformSampler)) {
      // The shader's assigned unit replaces the caller's. Any settings the context adjusts are
      // copied back into param, so the caller sees them.
      param.value.sampler.textureUnit = p.value.sampler.unit;
      SamplerState sampler;
      std::memcpy(&sampler, &param.value, sizeof(sampler));
      if (tarviRenderContext* context = tarviRenderContext::Instance()) context->SetSampler(sampler);
      std::memcpy(&param.value, &sampler, sizeof(sampler));  // the adjusted settings
    }
    // Compares all 16 value bytes, so an unchanged value costs no OpenGL call.
    if (std::memcmp(&p.value, &param.value, sizeof(p.value)) == 0) continue;
    std::memcpy(&p.value, &param.value, sizeof(p.value));
    UploadUniform(p.location, static_cast<uint32_t>(param.type), &p.value);
    return;
  }
}

void tarviShader::SetMatrixPalette(int joint_count, const float* rows) {
  // Each joint takes three vec4 rows. For example, joint_count 2 uploads 6 vec4s, so rows must
  // hold 24 floats.
  if (matrix_palette_location_ == -1 || joint_count <= 0 || rows == nullptr) return;
  glUniform4fv(matrix_palette_location_, 3 * joint_count, rows);
  ogl::CountStateCall();
  TRV_SHADER_GL_CHECK();
}

void tarviShader::UploadUniform(int32_t location, uint32_t type, const void* value) {
  const auto* floats = static_cast<const GLfloat*>(value);
  // An unknown type returns at once and is neither counted nor error-checked.
  switch (type) {
    case ShaderUniformSampler:
      // Only the unit number of a sampler reaches the program.
      glUniform1i(location, static_cast<const SamplerState*>(value)->unit);
      break;
    case ShaderUniformFloat:
      glUniform1fv(location, 1, floats);
      break;
    case ShaderUniformVec2:
      glUniform2fv(location, 1, floats);
      break;
    case ShaderUniformVec3:
      glUniform3fv(location, 1, floats);
      break;
    case ShaderUniformVec4:
      glUniform4fv(location, 1, floats);
      break;
    case ShaderUniformMat4:
      glUniformMatrix4fv(location, 1, GL_FALSE, floats);
      break;
    default:
      return;
  }
  ogl::CountStateCall();
  TRV_SHADER_GL_CHECK();
}

}  // namespace tarvi
