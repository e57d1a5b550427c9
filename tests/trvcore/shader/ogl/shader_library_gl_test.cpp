// Every distinct vertex and fragment program that the compile matrix generates for "GL3VP" and "GL3FP"
// compiles, and every pair links, on the headless OpenGL 3.3 core context (Mesa).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gl/gl_api.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/shader_matrix.h"

namespace tarvi {
namespace {

using ShaderLibraryGl = testing::GlContextTest;

// Compiles source as a shader of kind; returns its name, or 0 with the info log in *out_log.
GLuint compileShader(GLenum kind, const std::string& source, std::string* out_log) {
  const GLuint shader = glCreateShader(kind);
  const char* text = source.c_str();
  const GLint length = static_cast<GLint>(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  // The log is cut to 2048 bytes, and the zero fill keeps it terminated even if nothing is
  // written.
  char log[2048] = {};
  glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
  *out_log = log;
  glDeleteShader(shader);
  return 0;
}

TEST_F(ShaderLibraryGl, GeneratedProgramsCompileAndLink) {
  const auto matrix = testing::ShaderCompileMatrix();
  const auto programs = testing::GeneratePrograms(matrix, {"GL3VP", "GL3FP"});
  // Keyed by source text, so identical programs from different matrix entries compile once. A
  // failed compile is stored as 0, so it is reported once.
  std::map<std::string, GLuint> shaders;  // source -> compiled shader
  std::map<std::pair<GLuint, GLuint>, bool> linked;
  int failures = 0;
  // Every failure is counted, but only the first ten are reported, which keeps the output short.
  const auto fail = [&](const std::string& what) {
    if (++failures <= 10) ADD_FAILURE() << what;
  };
  const auto shaderOf = [&](GLenum kind, const std::string& source, const std::string& origin) {
    const auto it = shaders.find(source);
    if (it != shaders.end()) return it->second;
    std::string log;
    const GLuint shader = compileShader(kind, source, &log);
    if (shader == 0) fail(origin + " does not compile:\n" + log);
    shaders[source] = shader;
    return shader;
  };
  for (size_t i = 0; i < matrix.size(); ++i) {
    const std::string origin = matrix[i].name + " " + matrix[i].descriptor.ToHexString();
    // Index 0 holds the GL3VP text and index 1 the GL3FP text, in the order the targets are listed
    // above.
    ASSERT_FALSE(programs[i][0].empty() || programs[i][1].empty()) << origin;
    const GLuint vs = shaderOf(GL_VERTEX_SHADER, programs[i][0], "GL3VP of " + origin);
    const GLuint fs = shaderOf(GL_FRAGMENT_SHADER, programs[i][1], "GL3FP of " + origin);
    // Pairs containing a failed shader are skipped, and each distinct pair is linked only once.
    if (vs == 0 || fs == 0 || linked.count({vs, fs}) != 0) continue;
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      char log[2048] = {};
      glGetProgramInfoLog(program, sizeof(log), nullptr, log);
      fail(origin + " does not link:\n" + log);
    }
    linked[{vs, fs}] = ok == GL_TRUE;
    glDeleteProgram(program);
  }
  // Compiled shaders are deleted only after all linking, because one shader can appear in many
  // pairs.
  for (const auto& [source, shader] : shaders) {
    if (shader != 0) glDeleteShader(shader);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // There must be more distinct linked pairs than a quarter of the matrix; for example, with 100
  // entries at least 26.
  EXPECT_GT(linked.size(), matrix.size() / 4);
}

}  // namespace
}  // namespace tarvi
