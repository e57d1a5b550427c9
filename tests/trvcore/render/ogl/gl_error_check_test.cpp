/*
 * Tests GLErrorName's names for OpenGL error codes, the TRV_GL_CHECK macro on a live context from
 * GlContextTest, and SourceRoot and RelativeToSourceRoot, which shorten paths for the macro's log.
 * Each check reads one error flag and returns its code. On an error it logs one line with the
 * name, the hex code, the relative file and the line; with no error it returns 0 and logs nothing.
 */
#include "trvcore/render/ogl/gl_error_check.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/gl/gl_api.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace tarvi::ogl {
namespace {

// The seven codes 0x500 to 0x506 each get a name; a neighbour such as 0x4FF, and 0 itself, both
// come out as UNKNOWN.
TEST(GLErrorName, NamesTheSevenErrorsAndUnknown) {
  const struct {
    std::uint32_t code;
    const char* name;
  } cases[] = {{0x500, "INVALID_ENUM"},
               {0x501, "INVALID_VALUE"},
               {0x502, "INVALID_OPERATION"},
               {0x503, "STACK_OVERFLOW"},
               {0x504, "STACK_UNDERFLOW"},
               {0x505, "OUT_OF_MEMORY"},
               {0x506, "INVALID_FRAMEBUFFER_OPERATION"},
               {0x4FF, "UNKNOWN"},
               {0, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(GLErrorName(c.code), c.name) << std::hex << c.code;
}

using GLErrorCheck = testing::GlContextTest;

TEST_F(GLErrorCheck, LogsNameCodeFileAndLineAfterAFailedCall) {
  testing::LogCapture log;
  glBindTexture(0x1234, 0);  // not a texture target
  // The macro records the line it is written on, which is the next line.
  const int line = __LINE__ + 1;
  const std::uint32_t code = TRV_GL_CHECK();
  EXPECT_EQ(code, 0x500u);
  // The file as it lies in the source tree, not the builder's absolute path.
  char expected[512];
  // The expected text is the name, the hex code in parentheses, a colon, the path relative to the
  // source root, then the line number and a newline.
  std::snprintf(expected, sizeof(expected),
                "INVALID_ENUM(0x500):tests/trvcore/render/ogl/gl_error_check_test.cpp%d\n", line);
  EXPECT_EQ(log.text(), expected);
}

TEST(SourceRoot, IsTheFolderAboveTheSourcesAndComesOffTheirPaths) {
  const std::string root(SourceRoot());
  ASSERT_FALSE(root.empty());  // absolute, or relative to the build folder, as the build names the sources
  EXPECT_EQ(root.back(), '/');
  // The root ends in a slash, so joining it with the relative path gives back __FILE__.
  EXPECT_EQ(std::string(__FILE__), root + "tests/trvcore/render/ogl/gl_error_check_test.cpp");
  const std::string inside = root + "trvcore/render/ogl/tarviShaderOGL.cpp";
  // A sibling folder whose name starts with the root's name without its slash, e.g. "/src-other/"
  // beside "/src/", is not inside the root, so its path is returned whole.
  const std::string beside = root.substr(0, root.size() - 1) + "-other/trvcore/a.cpp";
  const struct {
    const char* file;
    const char* relative;
  } cases[] = {
      {inside.c_str(), "trvcore/render/ogl/tarviShaderOGL.cpp"},
      {"trvcore/figure/ogl/tarviFigureOGL", "trvcore/figure/ogl/tarviFigureOGL"},  // relative already
      {"/elsewhere/trvcore/b.cpp", "/elsewhere/trvcore/b.cpp"},
      {beside.c_str(), beside.c_str()},
      {nullptr, ""}};
  // Paths outside the root or already relative come back unchanged, and null gives an empty
  // string.
  for (const auto& c : cases) EXPECT_STREQ(RelativeToSourceRoot(c.file), c.relative) << c.relative;
}

TEST_F(GLErrorCheck, IsSilentAfterASuccessfulCall) {
  testing::LogCapture log;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  EXPECT_EQ(TRV_GL_CHECK(), 0u);
  glDeleteTextures(1, &texture);
  EXPECT_EQ(TRV_GL_CHECK(), 0u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(GLErrorCheck, ReportsInvalidValueAndInvalidOperation) {
  testing::LogCapture log;
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, -1, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);  // negative width
  EXPECT_EQ(TRV_GL_CHECK(), 0x501u);
  glGenerateMipmap(GL_TEXTURE_2D);  // texture 0 bound: no image to build mip levels from
  const std::uint32_t second = TRV_GL_CHECK();
  EXPECT_EQ(second, 0x502u);
  EXPECT_NE(log.text().find("INVALID_VALUE(0x501):"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("INVALID_OPERATION(0x502):"), std::string::npos) << log.text();
  // Each call reads one flag, so once both errors have been read the next check finds none.
  EXPECT_EQ(TRV_GL_CHECK(), 0u);  // each check reads one flag
}

}  // namespace
}  // namespace tarvi::ogl
