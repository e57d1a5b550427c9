/*
 * Tests for EngineLog and ResourceErrorMessage. Each EngineLog test holds a LogCapture, so the
 * text from several calls can be compared as one string. The tests cover formatting, the
 * 2047-character cut, keeping the newline of a cut line, the result returned by a line callback,
 * and the message for each resource error code.
 */
#include "base/engine_log.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "trvcore/resource/resource_error.h"

namespace tarvi {
namespace {

TEST(EngineLog, FormatsWithoutAddingANewline) {
  testing::LogCapture capture;
  // No newline is added between calls, so this text and the next call's text run together in the
  // capture. With no callback set, both calls return 0.
  EXPECT_EQ(EngineLog("%s : %s", "rock.trvi", "File not found"), 0);
  EXPECT_EQ(EngineLog("%d|%x\n", 42, 255), 0);
  EXPECT_EQ(capture.text(), "rock.trvi : File not found42|ff\n");
}

TEST(EngineLog, CutsLongTextAt2047Characters) {
  testing::LogCapture capture;
  const std::string long_text(3000, 'q');
  EngineLog("%s", long_text.c_str());
  // The kept length is 2047, the most one call can write.
  EXPECT_EQ(capture.text(), long_text.substr(0, 2047));
}

TEST(EngineLog, ACutLineKeepsItsNewline) {
  const std::string long_text(3000, 'q');
  {
    testing::LogCapture capture;
    EngineLog("rename %s to %s_cpy\n", long_text.c_str(), long_text.c_str());
    EngineLog("next\n");
    // The kept text is 2046 characters before the restored newline: "rename " takes 7 of them, so
    // 2046 - 7 q's follow. The newline that ended the format comes back, and the next call starts
    // on a fresh line.
    EXPECT_EQ(capture.text(), "rename " + long_text.substr(0, 2046 - 7) + "\nnext\n");
  }
  {
    // Text of 2047 characters is not cut.
    testing::LogCapture capture;
    // 2046 q's plus the newline make exactly 2047 characters, so nothing is cut.
    EngineLog("%s\n", long_text.substr(0, 2046).c_str());
    EXPECT_EQ(capture.text(), long_text.substr(0, 2046) + "\n");
  }
}

TEST(EngineLog, LineCallbackResultBecomesTheResult) {
  testing::LogCapture capture;
  // Static, so the lambda can write it without capturing anything.
  static std::string seen;
  SetEngineLogLineCallback([](const char* line) {
    seen = line;
    return 7;
  });
  EXPECT_EQ(EngineLog("joint %d", 3), 7);
  // Once the callback is cleared, the result goes back to 0, as the last check shows.
  SetEngineLogLineCallback(nullptr);
  EXPECT_EQ(seen, "joint 3");
  EXPECT_EQ(EngineLog("x"), 0);
}

TEST(ResourceErrorMessage, EveryCode) {
  const struct {
    uint16_t code;
    const char* message;
  } cases[] = {
      {ResourceErrorNone, "No error"},
      {ResourceErrorFileNotFound, "File not found"},
      {ResourceErrorShaderCompile, "Failed to compile shader"},
      {ResourceErrorNoMemory, "Failed to allocate main memory"},
      {ResourceErrorFileVersion, "File version error. Please reconvert."},
      {ResourceErrorLoadFailed, "Failed to load file"},
      {ResourceErrorCloneFailed, "Failed to clone resource"},
      {ResourceErrorInvalidFormat, "Invalid file format"},
      {ResourceErrorShader, "Shader error"},
      {ResourceErrorTooManyCompressed, "Compressed file can't be opened more than 16 at the same time."},
      {ResourceErrorInvalidTexture, "Invalid texture format"},
      {ResourceErrorUnknown, "Unknown error"},
  };
  // std::hex prints the failing code in hexadecimal.
  for (const auto& c : cases) EXPECT_STREQ(ResourceErrorMessage(c.code), c.message) << std::hex << c.code;
}

}  // namespace
}  // namespace tarvi
