// The texture converter: one image file into a .trvi texture (KTX 1.1) for a target platform, or only
// the answer whether the image has alpha, with the handlers it plugs into the texture library.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/nvtt/texture_tools.h"
#include "platform/os/atomic_file.h"

namespace tarvi {

// The loaded input between the stages of a conversion (defined in the source).
struct ImageConvInput;
class MyOutputHandler;
class MyErrorHandler;

class ImageConv {
 public:
  void SetInputFile(const char* path) { input_file_ = path; }
  void SetOutputFile(const char* path) { output_file_ = path; }
  void SetTargetPlatform(int platform) { target_platform_ = platform; }
  void SetQuality(int quality) { quality_ = quality; }
  void SetIsNormalmap(bool on) { is_normal_map_ = on; }
  void SetWrapRepeat(bool on) { wrap_repeat_ = on; }
  void SetNoMipmaps(bool on) { no_mipmaps_ = on; }
  void SetRangeScale(bool on) { range_scale_ = on; }
  void SetRGBMformat(bool on) { rgbm_format_ = on; }
  void SetAutoDetectAlpha(bool on) { auto_detect_alpha_ = on; }
  void SetOutputFormatDDS10(bool on) { output_dds10_ = on; }
  void SetConvertNormal(bool on) { convert_normal_ = on; }
  void SetOutputFormatLuminance(bool on) { output_luminance_ = on; }
  void SetOutputFormatBC1N(bool on) { output_bc1n_ = on; }
  void SetOutputFormatSRGB(bool on) { output_srgb_ = on; }

  // One conversion. In conversion mode the result is true on every road: problems are printed (standard
  // error, the library's errors "Error: '%s'\n" on standard output) and no output file is left behind,
  // since the texture is written under a temporary name in the output's folder and renamed when whole.
  // Where the cause is known it follows on its own line of standard error: the image decoder's text
  // ("image decoder: bad png sig", "EXR: ..."), the DDS reader's ("DDS header: ..."), a file that cannot be
  // read ("open '<path>': Permission denied"), an output that cannot be created ("create '<temporary>': No
  // such file or directory") or written ("write '<temporary>': No space left on device").
  // With only_alpha it stops after loading and returns whether the image has alpha; true when the input
  // cannot be found or read. Caller's thread; installs process-wide library handlers for its duration, so
  // two conversions must not run at once.
  bool DoConvert(bool only_alpha);

 private:
  // The stages of a conversion, in DoConvert's order: load the input, configure the library's input
  // options, choose the format and configure the compression options, then run (which configures the
  // output options). A stage that can fail prints why and returns false.
  bool LoadInput(bool only_alpha, ImageConvInput* out_input) const;
  // Hands the pixels over to the options (the input's buffers are released as they go).
  void ConfigureInputOptions(ImageConvInput* input, nvtt::InputOptions* out_options) const;
  void ConfigureCompressionOptions(nvtt::Format format, nvtt::CompressionOptions* out_options) const;
  void ConfigureOutputOptions(MyOutputHandler* output_handler, MyErrorHandler* error_handler,
                              nvtt::OutputOptions* out_options) const;
  // The platform's format, or its alpha variant when the image has alpha.
  static nvtt::Format ChooseFormat(nvtt::Format platform_format, bool has_alpha);
  // Writes the texture under a temporary name, renames it into place and prints the time taken.
  bool Run(const nvtt::InputOptions& input_options, const nvtt::CompressionOptions& compression) const;
  // What both roads do to write: opens the output under its temporary name, makes the library's compressor
  // with the size estimate `estimate` gives, runs `write` timed, renames the file into place and prints the
  // time taken. A failed step prints why (`write` prints its own step's message first) and returns false.
  bool WriteOutput(
      const std::function<std::int64_t(const nvtt::Compressor&, const nvtt::OutputOptions&)>& estimate,
      const std::function<bool(nvtt::Compressor&, const nvtt::OutputOptions&)>& write) const;
  // The RGBM road: the input as a surface, range-scaled when asked, tone-mapped, in gamma 2.0 and RGBM,
  // written as one level of BC3 RGBM (platform 0) or ETC2 RGBM (platforms 1-3).
  bool RunRgbm(bool only_alpha, nvtt::Format format) const;

  std::string input_file_;
  std::string output_file_;
  int target_platform_ = 0;
  int quality_ = 1;  // 0 fastest, 1 normal, 2 production, 3 highest
  bool is_normal_map_ = false;
  bool wrap_repeat_ = false;
  bool no_mipmaps_ = false;
  bool range_scale_ = false;
  bool rgbm_format_ = false;
  bool auto_detect_alpha_ = false;
  bool output_dds10_ = false;
  bool convert_normal_ = false;
  bool output_luminance_ = false;
  bool output_bc1n_ = false;
  bool output_srgb_ = false;
};

// Writes the texture file for the library and prints progress. The file is created under a temporary
// name beside the output path (os::AtomicFile); Commit renames it into place, and a handler destroyed
// without a successful Commit removes it.
class MyOutputHandler final : public nvtt::OutputHandler {
 public:
  explicit MyOutputHandler(const std::string& path);
  ~MyOutputHandler() override = default;
  MyOutputHandler(const MyOutputHandler&) = delete;
  MyOutputHandler& operator=(const MyOutputHandler&) = delete;

  // False when the temporary file could not be created (a missing folder, no permission).
  bool isOpen() const { return file_.IsOpen(); }
  void setEstimate(std::int64_t bytes) { estimate_ = bytes; }
  void setShowProgress(bool on) { show_progress_ = on; }

  void beginImage(int, int, int, int, int, int) override {}
  // Writes the block and adds it to the written total; with progress shown prints "\r%d%%" (written * 100
  // / estimate) on standard output whenever the percentage changes. False when the file fails.
  bool writeData(const void* data, int size) override;
  void endImage() override {}

  // Closes the file and renames it to the output path. False when a write, the close or the rename
  // fails (the temporary file is then removed).
  bool Commit();

  // Why the file could not be created or written ("write '<temporary>': No space left on device");
  // empty while nothing failed.
  const std::string& error() const { return error_; }

 private:
  os::AtomicFile file_;
  std::string error_;
  std::int64_t estimate_ = 0;
  std::int64_t written_ = 0;
  int last_percentage_ = 0;
  bool show_progress_ = false;
};

// Prints the library's errors: "Error: '%s'\n" with the library's text, on standard output.
class MyErrorHandler final : public nvtt::ErrorHandler {
 public:
  void error(nvtt::Error e) override;
};

// The library's debug messages, on standard error.
class MyMessageHandler final : public nvtt::MessageHandler {
 public:
  // NVTT's own printf-style messages, passed on as they are.
  __attribute__((format(printf, 2, 0))) void log(const char* format, va_list arguments) override;
};

// The library's assertions: "Assertion failed: %s\nIn %s:%d\n" on standard error; breaks into an
// attached debugger, otherwise ends the process with exit code 1.
class MyAssertHandler final : public nvtt::AssertHandler {
 public:
  int assertion(const char* expression, const char* file, int line, const char* function) override;
};

}  // namespace tarvi
