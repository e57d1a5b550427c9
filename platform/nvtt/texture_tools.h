// Texture library facade: input, compression and output options, the compressor and the library's
// debug handlers, shaped like NVIDIA Texture Tools 2.1 and run over the 2.0.8 library. The facade
// writes the KTX 1.1, DDS and DDS10 containers itself and hands the RGBA8 mip chain of BC4-BC7, ETC and
// PVRTC formats to the level compressor SelectCompressorForFormat picks (level_compressor.h). BC1-BC3 levels
// are encoded by the library one by one from the same chain, and every colour block's indices are then
// re-derived from its endpoints (the nearest palette entry under the colour weights), so the output is the
// same on every run.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nvtt {
struct InputOptions;  // the 2.0.8 library's input, held by the facade's InputOptions
}

namespace tarvi::nvtt {

// Block and pixel formats, numbered as the texture library numbers them.
enum Format : int {
  Format_RGB = 0,  // uncompressed, layout given by CompressionOptions::setPixelFormat
  Format_RGBA = Format_RGB,
  Format_DXT1 = 1,
  Format_DXT1a = 2,  // DXT1 with binary alpha
  Format_DXT3 = 3,
  Format_DXT5 = 4,
  Format_BC1 = Format_DXT1,
  Format_BC1a = Format_DXT1a,
  Format_BC2 = Format_DXT3,
  Format_BC3 = Format_DXT5,
  Format_BC4 = 6,   // one channel (red)
  Format_BC5 = 7,   // two channels (red, green)
  Format_BC6 = 10,  // BC6H, unsigned float (pixel type UnsignedFloat; the signed form is not encoded)
  Format_BC7 = 11,
  Format_BC3_RGBM = 12,
  Format_ETC1 = 13,
  Format_ETC2_R = 14,   // EAC R11
  Format_ETC2_RG = 15,  // EAC RG11
  Format_ETC2_RGB = 16,
  Format_ETC2_RGBA = 17,
  Format_ETC2_RGB_A1 = 18,
  Format_ETC2_RGBM = 19,
  Format_PVR_2BPP_RGB = 20,
  Format_PVR_4BPP_RGB = 21,
  Format_PVR_2BPP_RGBA = 22,
  Format_PVR_4BPP_RGBA = 23,
};

enum Quality : int { Quality_Fastest = 0, Quality_Normal = 1, Quality_Production = 2, Quality_Highest = 3 };

enum PixelType : int {
  PixelType_UnsignedNorm = 0,
  PixelType_SignedNorm = 1,
  PixelType_UnsignedInt = 2,
  PixelType_SignedInt = 3,
  PixelType_Float = 4,
  PixelType_UnsignedFloat = 5,
};

enum WrapMode : int { WrapMode_Clamp, WrapMode_Repeat, WrapMode_Mirror };
enum TextureType : int { TextureType_2D, TextureType_Cube, TextureType_3D, TextureType_Array };
// BGRA_8UB: 4 bytes per texel in the order blue, green, red, alpha. RGBA_32F: 4 floats per texel.
enum InputFormat : int {
  InputFormat_BGRA_8UB,
  InputFormat_RGBA_16F,
  InputFormat_RGBA_32F,
  InputFormat_R_32F
};
enum MipmapFilter : int { MipmapFilter_Box, MipmapFilter_Triangle, MipmapFilter_Kaiser };
enum AlphaMode : int { AlphaMode_None, AlphaMode_Transparency, AlphaMode_Premultiplied };
enum Container : int { Container_DDS, Container_DDS10, Container_KTX };

enum Error : int {
  Error_Unknown,
  Error_InvalidInput,
  Error_UnsupportedFeature,
  Error_CudaError,
  Error_FileOpen,
  Error_FileWrite,
  Error_UnsupportedOutputFormat,
};

// The library's text for an error code ("Unknown error" for a code it does not know).
const char* errorString(Error e);

class Compressor;
struct DdsTexture;

// Input layout, pixels and mipmap settings. Movable, not copyable (it holds the library's input), as the
// library's own InputOptions.
class InputOptions {
 public:
  InputOptions();
  ~InputOptions();
  InputOptions(InputOptions&&) noexcept;
  InputOptions& operator=(InputOptions&&) noexcept;
  void reset() { *this = InputOptions(); }

  // Faces: 1 for 2D, 6 for a cube, array_size for an array. Dimensions are texels, each 1..16384;
  // 3D textures are refused (process reports Error_UnsupportedFeature). Forgets any mip data given.
  void setTextureLayout(TextureType type, int w, int h, int d = 1, int array_size = 1);
  // Copies one (face, mip) image of the input format straight into the library's input (no further copy
  // is kept). Fails when the layout has no such image or the size differs from the level's size (level
  // sizes halve from the layout's size, never below 1). Throws std::bad_alloc, with the level left as it
  // was, when the library's copy cannot be had.
  bool setMipmapData(const void* data, int w, int h, int d = 1, int face = 0, int mipmap = 0);
  void setFormat(InputFormat format) { format_ = format; }
  void setAlphaMode(AlphaMode mode) { alpha_mode_ = mode; }
  void setGamma(float input_gamma, float output_gamma) {
    input_gamma_ = input_gamma;
    output_gamma_ = output_gamma;
  }
  void setWrapMode(WrapMode mode) { wrap_mode_ = mode; }
  void setMipmapFilter(MipmapFilter filter) { mipmap_filter_ = filter; }
  void setMipmapGeneration(bool enabled, int max_level = -1) {
    generate_mipmaps_ = enabled;
    max_level_ = max_level;
  }
  void setNormalMap(bool on) { normal_map_ = on; }
  void setConvertToNormalMap(bool on) { convert_to_normal_map_ = on; }
  void setHeightEvaluation(float r, float g, float b, float a) {
    height_factors_[0] = r;
    height_factors_[1] = g;
    height_factors_[2] = b;
    height_factors_[3] = a;
  }
  void setNormalizeMipmaps(bool on) { normalize_mipmaps_ = on; }

  // Mip levels the output has: the whole chain down to 1x1 with generation on (cut after max_level),
  // else 1.
  int outputMipmapCount() const;
  int faceCount() const { return face_count_; }

 private:
  friend class Compressor;
  TextureType type_ = TextureType_2D;
  int width_ = 0, height_ = 0, depth_ = 0, face_count_ = 0, layout_mips_ = 0;
  InputFormat format_ = InputFormat_BGRA_8UB;
  AlphaMode alpha_mode_ = AlphaMode_None;
  float input_gamma_ = 2.2f, output_gamma_ = 2.2f;
  WrapMode wrap_mode_ = WrapMode_Mirror;
  MipmapFilter mipmap_filter_ = MipmapFilter_Box;
  bool generate_mipmaps_ = true;
  int max_level_ = -1;
  bool normal_map_ = false, convert_to_normal_map_ = false, normalize_mipmaps_ = true;
  float height_factors_[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // The library's 2D or cube inputs holding the BGRA8 texels: one per cube, one per 2D face (an array
  // runs as one 2D texture per element). Shared with a run of the library that its caller stopped
  // waiting for (Compressor::process), which frees it when it ends.
  std::vector<std::shared_ptr<::nvtt::InputOptions>> library_;
  // Whether data was given per (face, mip), face-major.
  std::vector<bool> given_;
};

class CompressionOptions {
 public:
  CompressionOptions() = default;
  void reset() { *this = CompressionOptions(); }
  void setFormat(Format format) { format_ = format; }
  void setQuality(Quality quality) { quality_ = quality; }
  void setColorWeights(float r, float g, float b, float a = 1.0f) {
    color_weights_[0] = r;
    color_weights_[1] = g;
    color_weights_[2] = b;
    color_weights_[3] = a;
  }
  // Uncompressed layout: bits per pixel and the channel masks of a little-endian pixel word.
  void setPixelFormat(unsigned bitcount, unsigned rmask, unsigned gmask, unsigned bmask, unsigned amask) {
    bitcount_ = bitcount;
    masks_[0] = rmask;
    masks_[1] = gmask;
    masks_[2] = bmask;
    masks_[3] = amask;
  }
  void setPixelType(PixelType type) { pixel_type_ = type; }
  void setQuantization(bool color_dithering, bool alpha_dithering, bool binary_alpha,
                       int alpha_threshold = 127) {
    color_dithering_ = color_dithering;
    alpha_dithering_ = alpha_dithering;
    binary_alpha_ = binary_alpha;
    alpha_threshold_ = alpha_threshold;
  }
  Format format() const { return format_; }
  Quality quality() const { return quality_; }
  PixelType pixelType() const { return pixel_type_; }

 private:
  friend class Compressor;
  Format format_ = Format_DXT1;
  Quality quality_ = Quality_Normal;
  float color_weights_[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  unsigned bitcount_ = 32;
  unsigned masks_[4] = {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u};
  PixelType pixel_type_ = PixelType_UnsignedNorm;
  bool color_dithering_ = false, alpha_dithering_ = false, binary_alpha_ = false;
  int alpha_threshold_ = 127;
};

// Receives the texture file. beginImage/endImage bracket each (face, mip) image; writeData receives the
// container header, each level's imageSize and each whole image, one call each. A false from writeData
// stops the output and reports Error_FileWrite.
class OutputHandler {
 public:
  virtual ~OutputHandler() = default;
  virtual void beginImage(int size, int width, int height, int depth, int face, int miplevel) = 0;
  virtual bool writeData(const void* data, int size) = 0;
  virtual void endImage() = 0;
};

class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual void error(Error e) = 0;
};

class OutputOptions {
 public:
  OutputOptions() = default;
  void reset() { *this = OutputOptions(); }
  void setOutputHandler(OutputHandler* handler) { output_handler_ = handler; }
  void setErrorHandler(ErrorHandler* handler) { error_handler_ = handler; }
  // Off: only the images are written, without container header or imageSize fields.
  void setOutputHeader(bool on) { output_header_ = on; }
  // KTX 1.1 (the default), DDS or DDS10.
  void setContainer(Container container) { container_ = container; }
  void setSrgbFlag(bool on) { srgb_ = on; }

 private:
  friend class Compressor;
  OutputHandler* output_handler_ = nullptr;  // borrowed
  ErrorHandler* error_handler_ = nullptr;    // borrowed
  bool output_header_ = true;
  Container container_ = Container_KTX;
  bool srgb_ = false;
};

// Compresses the input into the texture file. Caller's thread; the library may use worker threads but
// the handlers are called on the caller's thread.
enum ToneMapper : int { ToneMapper_Linear };

// An image of float texels (red, green, blue, alpha; rows top first, as the file holds them) and the
// operations of the converter's RGBM road, written here as the facade's own.
class Surface {
 public:
  // OpenEXR (.exr) and Radiance (.hdr) files are read as floats, any other image the converter reads as
  // its 8-bit values / 255 (alpha 1 without an alpha channel). False, with the surface left empty and
  // out_error (when given) saying why, when the file cannot be read.
  bool load(const char* path, std::string* out_error = nullptr);
  bool isNull() const { return width_ == 0 || height_ == 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Texel (x, y) channel c.
  float texel(int x, int y, int c) const {
    return texels_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)
                    + static_cast<std::size_t>(x))
                       * 4
                   + static_cast<std::size_t>(c)];
  }

  // The smallest and largest value of channel (0-3) over every texel; 0 and 0 for an empty surface.
  void range(int channel, float* out_min, float* out_max) const;
  // channel = channel * scale + bias on every texel.
  void scaleBias(int channel, float scale, float bias);
  // ToneMapper_Linear: when the largest red, green or blue value exceeds 1, red, green and blue of every
  // texel are divided by it, so that the colours fit [0, 1] with their ratios kept; otherwise nothing.
  void toneMap(ToneMapper mapper);
  // channel clamped to [low, high] on every texel (a NaN becomes low).
  void clamp(int channel, float low, float high);
  // Red, green and blue (negative values taken as 0) become value^(1 / gamma).
  void toGamma(float gamma);
  void setAlphaMode(AlphaMode mode) { alpha_mode_ = mode; }
  AlphaMode alphaMode() const { return alpha_mode_; }
  // RGBM with multiplier range `range` and lowest multiplier `threshold` (of range): per texel
  // m = max(r, g, b) / range in [0, 1]; alpha = ceil(255 * max(0, m - threshold) / (1 - threshold)) / 255;
  // M = threshold + (1 - threshold) * alpha; red, green, blue = value / (M * range), clamped to [0, 1]. A
  // decoder gives value = colour * (threshold + (1 - threshold) * alpha) * range back.
  void toRGBM(float range, float threshold);

 private:
  int width_ = 0, height_ = 0;
  std::vector<float> texels_;
  AlphaMode alpha_mode_ = AlphaMode_None;
};

class Compressor {
 public:
  // There is no CUDA path; the request is accepted and has no effect.
  void enableCudaAcceleration(bool) {}
  bool isCudaAccelerationEnabled() const { return false; }

  // Bytes of image data a KTX output will hold (every face and level; no container header or imageSize
  // fields), 0 when the input or format is unusable.
  std::int64_t estimateSize(const InputOptions& input, const CompressionOptions& compression) const;
  // The same for output's container: in DDS and DDS10 uncompressed rows are not padded to 4 bytes.
  std::int64_t estimateSize(const InputOptions& input, const CompressionOptions& compression,
                            const OutputOptions& output) const;

  // Mips the input, compresses every (face, mip) image and writes the container through the output
  // handler. KTX: header, then per level its imageSize and every face (cube faces +X, -X, +Y, -Y, +Z, -Z).
  // DDS and DDS10 (dds_container.h): header, then face after face, each with its levels; a format or
  // layout the container cannot name is refused with Error_UnsupportedOutputFormat.
  // Failures go to the error handler; the result says whether the whole file was written. Before each
  // face's mip chain and each (face, mip) image it asks os::InterruptRequested whether to stop (and every
  // 100 ms while the library makes a large chain on a thread of its own: a stop leaves that thread to end
  // on its own, holding the chain's memory until then, and the process waits for it as it exits), and the
  // block encoders ask os::StopRequested every few rows of blocks inside a level (BC1-BC3 in tiles of
  // 8 Ki texels); when so it returns false at once, writes nothing and reports no error (interrupted()
  // then tells).
  // The library does not survive an allocation it cannot make, so the memory it will take for each face's
  // chain is had and given back first: where it cannot be had, process throws std::bad_alloc, as the
  // facade's own allocations do, before the library is called and before anything is written.
  bool process(const InputOptions& input, const CompressionOptions& compression,
               const OutputOptions& output) const;
  // Whether the last process stopped because it was asked to.
  bool interrupted() const { return interrupted_; }

  // The surface road, one level at a time. Formats: BC3 RGBM (blocks of BC3) and ETC2 RGBM (blocks of
  // ETC2 RGBA), and the formats process encodes; the surface's values are taken as they are, rounded to
  // 8 bits (BC6: the floats themselves, values above 1 kept), without mipmaps of their own. process's chain
  // is 8-bit, so a BC6 texture made by process holds values of [0, 1] only.
  // Bytes of image data of the surface's first mipmap_count levels (level 0 only is ever compressed).
  std::int64_t estimateSize(const Surface& surface, int mipmap_count,
                            const CompressionOptions& compression) const;
  // The same as output's container stores them.
  std::int64_t estimateSize(const Surface& surface, int mipmap_count, const CompressionOptions& compression,
                            const OutputOptions& output) const;
  // Writes the container header (KTX, DDS or DDS10) of a 2D texture of the surface's size with mipmap_count
  // levels. False, with the error reported, when the format cannot be written or the handler refuses the
  // bytes.
  bool outputHeader(const Surface& surface, int mipmap_count, const CompressionOptions& compression,
                    const OutputOptions& output) const;
  // Compresses the surface as (face, mipmap) (face 0, mipmap 0: the surface's own size) and writes the
  // level's imageSize (KTX only) and its blocks. False, with the error reported, when it cannot.
  bool compress(const Surface& surface, int face, int mipmap, const CompressionOptions& compression,
                const OutputOptions& output) const;

 private:
  // The container and format of a DDS or DDS10 output (the texture's layout left to the caller).
  static DdsTexture describeDds(const CompressionOptions& compression, const OutputOptions& output);
  // The most bytes the library holds at once while it makes and writes the chain of the input's group g
  // (one cube or one 2D face) with mips levels.
  static std::uint64_t libraryChainBytes(const InputOptions& input, int g, int mips);

  mutable bool interrupted_ = false;
};

// The library's process-wide debug handlers. The handler objects stay owned by the caller and must
// outlive their installation.
class MessageHandler {
 public:
  virtual void log(const char* format, va_list arguments) = 0;
  virtual ~MessageHandler() = default;
};

class AssertHandler {
 public:
  // Returns 1 to break into a debugger, 2 to ignore, 3 to end the process.
  virtual int assertion(const char* expression, const char* file, int line, const char* function) = 0;
  virtual ~AssertHandler() = default;
};

void setMessageHandler(MessageHandler* handler);
void resetMessageHandler();
void setAssertHandler(AssertHandler* handler);
void resetAssertHandler();
// Prints the library's debug information (a stack trace) through the message handler.
void dumpDebugInfo();

// Size in bytes of one image of the format at w x h texels (uncompressed: rows padded to 4 bytes).
std::int64_t imageSize(Format format, unsigned bitcount, int w, int h);

}  // namespace tarvi::nvtt
