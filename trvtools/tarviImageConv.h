// The texture converter: one image file into a .trvi texture (KTX 1.1) for a target platform, or only
// the answer whether the image has alpha.
#pragma once

#include <string>

namespace tarvi {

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

  // One conversion. In conversion mode the result is true on every road (problems are printed). With
  // only_alpha it stops after loading and returns whether the image has alpha; true when the input cannot
  // be found or read. Caller's thread; two conversions must not run at once.
  bool DoConvert(bool only_alpha);

 private:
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

}  // namespace tarvi
