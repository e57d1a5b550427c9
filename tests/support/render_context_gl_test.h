// A GoogleTest fixture with the engine's render context holding an OpenGL context of its own (EGL on
// Mesa), made and destroyed per test with the resource manager; the render context's module-wide tables
// are put back afterwards. Tests skip, naming the reason, where no such context can be had.
#pragma once

#include <gtest/gtest.h>

#include "platform/gl/gl_api.h"
#include "tests/support/render_table_snapshot.h"
#include "tests/support/requirements.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi::testing {

class RenderContextGlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    context_ = tarviRenderContext::CreateInstance(nullptr);
    ASSERT_NE(context_, nullptr);
    static int device = 0;  // any handle but null and -1 asks for a context
    if (!context_->CreateGLContext(&device)) TRV_SKIP_OR_FAIL("no OpenGL 3.3 context");
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override {
    tarviRenderContext::DestroyInstance();
    delete tarviResourceManager::Instance();
  }

  RenderTableSnapshot tables_;  // made before and restored after the instance
  tarviRenderContext* context_ = nullptr;
};

}  // namespace tarvi::testing
