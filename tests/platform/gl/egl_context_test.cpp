/*
 * Tests EGL context creation and the GL loader. Handles counted as no device yield no context, and
 * the loader refuses to start while no context is current. On the GlContextTest fixture, whose
 * context_ is current, the context must be at least 3.3 core and render into a framebuffer object.
 * It must also stay usable after a second context is created and destroyed.
 */
#include "platform/gl/egl_context.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/gl/gl_api.h"
#include "tests/support/gl_test_context.h"

namespace tarvi::gl {
namespace {

TEST(EglContext, NullOrMinusOneDeviceMakesNoContext) {
  // Both the null pointer and the all-ones value count as no device. Each must give a null
  // context, an error naming the missing handle and no current context afterwards.
  for (DeviceHandle device :
       {static_cast<DeviceHandle>(nullptr), reinterpret_cast<DeviceHandle>(std::intptr_t{-1})}) {
    std::string error;
    EXPECT_TRUE(IsNoDevice(device));
    EXPECT_EQ(EglContext::Create(device, &error), nullptr);
    EXPECT_NE(error.find("no device handle"), std::string::npos) << error;
    EXPECT_FALSE(IsReady());
  }
}

TEST(EglContext, LoaderFailsWithoutACurrentContext) {
  // Runs without the fixture, so no context is current and loader setup must fail with an error
  // that mentions GLEW.
  std::string error;
  EXPECT_FALSE(InitializeLoader(&error));
  EXPECT_NE(error.find("GLEW"), std::string::npos) << error;
}

using EglContextGl = testing::GlContextTest;

TEST_F(EglContextGl, IsA33CoreContextWithTheLoaderReady) {
  EXPECT_TRUE(IsReady());
  GLint major = 0, minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  // Folds the version into one number: 3.3 gives 33 and 4.1 gives 41, while 3.2 gives 32 and
  // fails.
  EXPECT_GE(major * 10 + minor, 33);
  EXPECT_NE(profile & GL_CONTEXT_CORE_PROFILE_BIT, 0);
  EXPECT_TRUE(GLEW_VERSION_3_3);
  // Drawing goes to framebuffer objects: without a surface the default framebuffer is 0.
  GLint framebuffer = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  EXPECT_EQ(framebuffer, 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(EglContextGl, RendersIntoAFramebufferObject) {
  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  // A green of 0.5 lands between 127 and 128 in an 8-bit target, hence the tolerance of one on
  // that channel.
  glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  std::uint8_t pixel[4] = {};
  glReadPixels(1, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  EXPECT_EQ(pixel[0], 255);
  EXPECT_NEAR(pixel[1], 128, 1);
  EXPECT_EQ(pixel[2], 0);
  EXPECT_EQ(pixel[3], 255);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(EglContextGl, ASecondContextLeavesTheFirstUsable) {
  // Only the address is used, as a handle that is neither null nor minus one; being static, it
  // outlives the test body.
  static int device = 0;
  std::string error;
  {
    std::unique_ptr<EglContext> second = EglContext::Create(&device, &error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_TRUE(IsReady());  // the second is current now
    GLuint texture = 0;
    glGenTextures(1, &texture);
    EXPECT_NE(texture, 0u);
    glDeleteTextures(1, &texture);
  }
  // Destroying the current second context leaves none current; the shared display stays up.
  EXPECT_FALSE(IsReady());
  // The fixture's context has to be made current again explicitly before GL calls work on it.
  ASSERT_TRUE(context_->MakeCurrent());
  EXPECT_TRUE(IsReady());
  GLint major = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  EXPECT_GE(major, 3);
}

}  // namespace
}  // namespace tarvi::gl
