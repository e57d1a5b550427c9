// A GoogleTest fixture with a headless OpenGL 3.3 core context (EGL on Mesa), made once per suite.
// Tests skip, naming the reason, on machines where no such context can be had.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "tests/support/requirements.h"

namespace tarvi::testing {

class GlContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int device = 0;  // any handle but null and -1 asks for a context
    error_.clear();
    context_ = gl::EglContext::Create(&device, &error_);
    if (context_ != nullptr && !gl::InitializeLoader(&error_)) context_.reset();
  }
  static void TearDownTestSuite() { context_.reset(); }

  void SetUp() override {
    if (context_ == nullptr) TRV_SKIP_OR_FAIL("no OpenGL 3.3 context: " + error_);
    ASSERT_TRUE(context_->MakeCurrent());
    while (glGetError() != GL_NO_ERROR) {
    }
  }

  static inline std::unique_ptr<gl::EglContext> context_;
  static inline std::string error_;
};

}  // namespace tarvi::testing
