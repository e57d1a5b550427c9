// Captures debugger output (engine log lines) for the life of the object.
#pragma once

#include <string>

#include "platform/os/debug_output.h"

namespace tarvi::testing {

class LogCapture {
 public:
  LogCapture() { os::SetDebugOutputSink(&LogCapture::append, this, &previous_, &previous_user_); }
  ~LogCapture() { os::SetDebugOutputSink(previous_, previous_user_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return text_; }

 private:
  static void append(const char* text, void* user) { static_cast<LogCapture*>(user)->text_ += text; }

  std::string text_;
  os::DebugOutputSink previous_ = nullptr;
  void* previous_user_ = nullptr;
};

}  // namespace tarvi::testing
