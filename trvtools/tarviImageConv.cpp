#include "trvtools/tarviImageConv.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "base/path_utils.h"
#include "platform/image/dds_format.h"
#include "platform/image/dds_reader.h"
#include "platform/image/image_file.h"
#include "platform/image/image_probe.h"
#include "platform/os/debug_output.h"
#include "platform/os/file_system.h"
#include "platform/os/interrupt_check.h"
#include "platform/os/perf_counter.h"
#include "trvtools/pvr_compressors.h"

namespace tarvi {
namespace {

// Largest padded side the texture library takes (texels).
constexpr std::uint32_t kMaxTextureExtent = 16384;
// Spare bytes in the progress estimate for the container's header and imageSize fields (a KTX header and
// 15 imageSize fields take 124, a DDS header 128).
constexpr std::int64_t kEstimateSpare = 128;

// Values 0 and 1 stay; others go up to the next power of two.
std::uint32_t roundUpToPowerOfTwo(std::uint32_t v) {
  return v <= 1 ? v : std::bit_ceil(v);
}

// Destination row i = source row (height - 1 - i): the texture's first row is the image's bottom row.
template <typename Image>
void FlipImageVertically(const Image& source, Image* destination) {
  destination->width = source.width;
  destination->height = source.height;
  destination->pixels.resize(source.pixels.size());
  const std::size_t row = static_cast<std::size_t>(source.width) * 4;
  for (std::uint32_t i = 0; i < source.height; ++i) {
    std::copy_n(source.pixels.data() + row * (source.height - 1 - i), row,
                destination->pixels.data() + row * i);
  }
}

// Copies the image into the top-left corner of a width x height image whose other texels are zero
// (transparent black); the image is not scaled.
template <typename Image>
Image padImage(const Image& source, std::uint32_t width, std::uint32_t height) {
  Image padded;
  padded.width = width;
  padded.height = height;
  padded.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  const std::size_t row = static_cast<std::size_t>(source.width) * 4;
  for (std::uint32_t y = 0; y < source.height; ++y) {
    std::copy_n(source.pixels.data() + row * y, row,
                padded.pixels.data() + static_cast<std::size_t>(width) * 4 * y);
  }
  return padded;
}

// Flips, then pads to width x height when the size differs.
template <typename Image>
Image flipAndPad(const Image& source, std::uint32_t width, std::uint32_t height) {
  Image flipped;
  FlipImageVertically(source, &flipped);
  if (flipped.width == width && flipped.height == height) return flipped;
  return padImage(flipped, width, height);
}

// The library's 8-bit input is flipped as FlipImageVertically does and in the texel order blue, green,
// red, alpha. This does both in place on a w x h RGBA image.
void flipToLibraryOrder(std::uint8_t* pixels, std::uint32_t w, std::uint32_t h) {
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  auto swapRedBlueRow = [row](std::uint8_t* p) {
    for (std::size_t i = 0; i < row; i += 4) std::swap(p[i], p[i + 2]);
  };
  for (std::uint32_t top = 0, bottom = h; top < bottom--; ++top) {
    std::uint8_t* a = pixels + row * top;
    std::uint8_t* b = pixels + row * bottom;
    swapRedBlueRow(a);
    if (a != b) {
      swapRedBlueRow(b);
      std::swap_ranges(a, a + row, b);
    }
  }
}

// The library's input from a w x h RGBA image that needs padding: flipped, in the library's texel order,
// in the top-left corner of a width x height image whose other texels are transparent black.
RgbaImage padToLibraryImage(const std::uint8_t* source, std::uint32_t w, std::uint32_t h, std::uint32_t width,
                            std::uint32_t height) {
  RgbaImage padded;
  padded.width = width;
  padded.height = height;
  padded.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* destination = padded.pixels.data() + static_cast<std::size_t>(width) * 4 * y;
    std::copy_n(source + row * (h - 1 - y), row, destination);
    for (std::size_t i = 0; i < row; i += 4) std::swap(destination[i], destination[i + 2]);
  }
  return padded;
}

// Flipped, padded to width x height and in the library's texel order; in place when no padding is needed.
RgbaImage toLibraryImage(RgbaImage source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) {
    flipToLibraryOrder(source.pixels.data(), source.width, source.height);
    return source;
  }
  return padToLibraryImage(source.pixels.data(), source.width, source.height, width, height);
}

// Whether an image with an alpha channel has alpha once padded to width x height: the padding has alpha
// 0, so a padded image always has; otherwise any alpha byte that is not 0xFF.
bool hasAlphaAfterPadding(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::uint32_t width,
                          std::uint32_t height) {
  if (w != width || h != height) return true;
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  for (std::size_t i = 3; i < bytes; i += 4) {
    if (pixels[i] != 0xFF) return true;
  }
  return false;
}
bool hasAlphaAfterPadding(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  return hasAlphaAfterPadding(image.pixels.data(), image.width, image.height, width, height);
}

std::string lowerExtension(const std::string& path) {
  char extension[kPathBufferSize];
  SplitPath(path.c_str(), SplitPathExtension, extension);
  std::string lower = extension;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Installs the message and assertion handlers as the library's process-wide handlers for one
// conversion. The library's interactive crash handler is never installed: inside the Python process a
// fault must reach Python's own handling.
class LibraryHandlersScope {
 public:
  LibraryHandlersScope() {
    nvtt::setAssertHandler(&assert_handler_);
    nvtt::setMessageHandler(&message_handler_);
  }
  ~LibraryHandlersScope() {
    nvtt::resetMessageHandler();
    nvtt::resetAssertHandler();
  }
  LibraryHandlersScope(const LibraryHandlersScope&) = delete;
  LibraryHandlersScope& operator=(const LibraryHandlersScope&) = delete;

 private:
  MyAssertHandler assert_handler_;
  MyMessageHandler message_handler_;
};

}  // namespace

// ---- handlers ----

MyOutputHandler::MyOutputHandler(const std::string& path) {
  // The temporary file sits beside the output, so the final rename stays inside one file system.
  file_.Open(path, &error_);
}

bool MyOutputHandler::writeData(const void* data, int size) {
  if (!file_.IsOpen() || size < 0) return false;
  if (!file_.Write(data, static_cast<std::size_t>(size), &error_)) return false;
  written_ += size;
  if (show_progress_ && estimate_ > 0) {
    const std::int64_t percentage = written_ * 100 / estimate_;
    assert(percentage >= 0);
    if (percentage != last_percentage_) {
      last_percentage_ = static_cast<int>(percentage);
      std::printf("\r%d%%", last_percentage_);
      std::fflush(stdout);
    }
  }
  return true;
}

bool MyOutputHandler::Commit() {
  if (!file_.IsOpen()) return false;
  return file_.Commit(&error_);
}

void MyErrorHandler::error(nvtt::Error e) {
  std::printf("Error: '%s'\n", nvtt::errorString(e));
  std::fflush(stdout);
}

void MyMessageHandler::log(const char* format, va_list arguments) {
  std::vfprintf(stderr, format, arguments);
}

int MyAssertHandler::assertion(const char* expression, const char* file, int line, const char*) {
  std::fprintf(stderr, "Assertion failed: %s\nIn %s:%d\n", expression, file, line);
  nvtt::dumpDebugInfo();
  std::fflush(stderr);
  if (os::IsDebuggerAttached()) return 1;
  std::exit(1);
}

// ---- the conversion ----

// The loaded input before it goes to the library: 8-bit faces and levels, or one float image.
struct ImageConvInput {
  nvtt::TextureType type = nvtt::TextureType_2D;
  std::uint32_t width = 0, height = 0;  // padded level 0
  std::uint32_t faces = 1, mips = 1;
  std::vector<RgbaImage> images;  // face-major, padded, flipped and in the library's texel order
  // An ordinary image that needed no padding, flipped and reordered in the decoder's own buffer.
  DecodedPixels decoded;
  std::optional<FloatImage> float_image;
  bool has_alpha = false;
};

namespace {

// Prints a failure's reason on a line of its own, below the failure's own message.
void printReason(const std::string& reason) {
  if (!reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
}

// The format each target platform writes (before the alpha variant is chosen); none for an unknown one.
std::optional<nvtt::Format> platformFormat(int target_platform) {
  switch (target_platform) {
    case 0:
      return nvtt::Format_BC1;
    case 1:
    case 2:
    case 3:
      return nvtt::Format_ETC2_RGB;
    default:
      return std::nullopt;
  }
}

// The padded side of a declared side, in 64 bits (a DDS header's side may be any 32-bit value).
std::uint64_t paddedSide(std::uint32_t v) {
  return v <= 1 ? v : std::bit_ceil(std::uint64_t{v});
}

// The converter's own size limit, checked on the size the file declares before anything is decoded: true
// (with the message printed) when the texture would be too large.
bool refusedAsTooLarge(const std::string& path, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t padded_w = paddedSide(w), padded_h = paddedSide(h);
  if (std::max(padded_w, padded_h) <= kMaxTextureExtent) return false;
  std::fprintf(stderr, "The file '%s' is too large: %llu x %llu texels once padded (at most %u per side).\n",
               path.c_str(), static_cast<unsigned long long>(padded_w),
               static_cast<unsigned long long>(padded_h), kMaxTextureExtent);
  return true;
}

// A DDS file: its faces and levels as they are stored. Alpha is looked at only with auto-detection on.
bool loadDds(const std::string& path, std::vector<std::uint8_t>* bytes, bool only_alpha,
             bool auto_detect_alpha, ImageConvInput* input) {
  DdsImage dds;
  std::string why;
  const DdsResult read = readDds(*bytes, &dds, &why);
  if (read == DdsResult::kInvalid) {
    std::fprintf(stderr, "The file '%s' is not a valid DDS file.\n", path.c_str());
    printReason(why);
    return false;
  }
  if (read == DdsResult::kUnsupported) {
    std::fprintf(stderr, "The file '%s' is not a supported DDS file.\n", path.c_str());
    printReason(why);
    return false;
  }
  *bytes = {};
  input->width = roundUpToPowerOfTwo(dds.width);
  input->height = roundUpToPowerOfTwo(dds.height);
  input->type = dds.layout == DdsLayout::kCube    ? nvtt::TextureType_Cube
                : dds.layout == DdsLayout::kArray ? nvtt::TextureType_Array
                                                  : nvtt::TextureType_2D;
  input->faces = dds.face_count;
  input->mips = dds.mip_count;
  if (auto_detect_alpha && dds.has_alpha_channel) {
    for (std::uint32_t face = 0; face < dds.face_count && !input->has_alpha; ++face) {
      input->has_alpha = hasAlphaAfterPadding(dds.image(face, 0), input->width, input->height);
    }
  }
  if (!only_alpha) {
    input->images.reserve(dds.images.size());
    for (std::uint32_t face = 0; face < dds.face_count; ++face) {
      for (std::uint32_t mip = 0; mip < dds.mip_count; ++mip) {
        RgbaImage& level = dds.images[static_cast<std::size_t>(face) * dds.mip_count + mip];
        input->images.push_back(toLibraryImage(std::move(level), std::max(1u, input->width >> mip),
                                               std::max(1u, input->height >> mip)));
      }
    }
  }
  return true;
}

// An OpenEXR or Radiance HDR file: one float image, never with alpha.
bool loadFloatImage(const std::string& path, const std::string& extension, std::vector<std::uint8_t>* bytes,
                    bool only_alpha, ImageConvInput* input) {
  FloatImage image;
  std::string why;
  bool read = false;
  if (extension == ".exr") {
    *bytes = {};  // the OpenEXR reader reads the file itself
    read = readExrImage(path.c_str(), &image, &why);
  } else {
    read = decodeHdrImage(*bytes, &image, &why);
    *bytes = {};
  }
  if (!read) {
    std::fprintf(stderr, "The file '%s' is not a supported image type.\n", path.c_str());
    printReason(why);
    return false;
  }
  // Float images take the same orientation and power-of-two padding as every other input.
  input->width = roundUpToPowerOfTwo(image.width);
  input->height = roundUpToPowerOfTwo(image.height);
  if (!only_alpha) input->float_image = flipAndPad(image, input->width, input->height);
  return true;
}

// Any other image file, decoded to 8 bits per channel.
bool loadImage8(const std::string& path, std::vector<std::uint8_t>* bytes, bool only_alpha,
                ImageConvInput* input) {
  DecodedPixels pixels;
  std::uint32_t w = 0, h = 0;
  int channels = 0;
  std::string why;
  const bool read = decodeRgba8(*bytes, &pixels, &w, &h, &channels, &why);
  *bytes = {};
  if (!read) {
    std::fprintf(stderr, "The file '%s' is not a supported image type.\n", path.c_str());
    printReason(why);
    return false;
  }
  input->width = roundUpToPowerOfTwo(w);
  input->height = roundUpToPowerOfTwo(h);
  if (channels == 2 || channels == 4) {
    input->has_alpha = hasAlphaAfterPadding(pixels.get(), w, h, input->width, input->height);
  }
  if (!only_alpha) {
    // The decoded pixels are handed on without a copy unless they need padding.
    if (w == input->width && h == input->height) {
      flipToLibraryOrder(pixels.get(), w, h);
      input->decoded = std::move(pixels);
    } else {
      input->images.push_back(padToLibraryImage(pixels.get(), w, h, input->width, input->height));
    }
  }
  return true;
}

}  // namespace

bool ImageConv::LoadInput(bool only_alpha, ImageConvInput* out_input) const {
  const std::string extension = lowerExtension(input_file_);
  const bool dds = extension == ".dds";
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!os::ReadWholeFile(input_file_.c_str(), &bytes, &why)) {
    std::fprintf(
        stderr,
        dds ? "The file '%s' is not a valid DDS file.\n" : "The file '%s' is not a supported image type.\n",
        input_file_.c_str());
    printReason(why);
    return false;
  }
  // The size the file declares, and whether its pixels can lie in its bytes, before anything is decoded:
  // a conversion the texture could not take is refused without allocating for it.
  ImageProbe probe;
  const bool probed = probeImage(bytes, &probe, &why);
  if (dds) {
    // The DDS reader gives the reasons of its own format.
    if (!only_alpha && probed && probe.kind == ImageKind::kDds
        && refusedAsTooLarge(input_file_, probe.width, probe.height)) {
      return false;
    }
    return loadDds(input_file_, &bytes, only_alpha, auto_detect_alpha_, out_input);
  }
  if (!probed) {
    std::fprintf(stderr, "The file '%s' is not a supported image type.\n", input_file_.c_str());
    printReason(why);
    return false;
  }
  if (!only_alpha && refusedAsTooLarge(input_file_, probe.width, probe.height)) return false;
  if (extension == ".exr" || extension == ".hdr") {
    return loadFloatImage(input_file_, extension, &bytes, only_alpha, out_input);
  }
  return loadImage8(input_file_, &bytes, only_alpha, out_input);
}

void ImageConv::ConfigureInputOptions(ImageConvInput* input, nvtt::InputOptions* out_options) const {
  nvtt::InputOptions& input_options = *out_options;
  input_options.setTextureLayout(input->type, static_cast<int>(input->width), static_cast<int>(input->height),
                                 1, static_cast<int>(input->faces));
  if (input->float_image) {
    input_options.setFormat(nvtt::InputFormat_RGBA_32F);
    input_options.setMipmapData(input->float_image->pixels.data(), static_cast<int>(input->width),
                                static_cast<int>(input->height));
    input->float_image.reset();
  } else {
    input_options.setFormat(nvtt::InputFormat_BGRA_8UB);
    if (input->decoded) {
      input_options.setMipmapData(input->decoded.get(), static_cast<int>(input->width),
                                  static_cast<int>(input->height));
      input->decoded.reset();
    }
    for (std::uint32_t face = 0; face < input->faces && !input->images.empty(); ++face) {
      for (std::uint32_t mip = 0; mip < input->mips; ++mip) {
        RgbaImage& level = input->images[static_cast<std::size_t>(face) * input->mips + mip];
        input_options.setMipmapData(level.pixels.data(), static_cast<int>(level.width),
                                    static_cast<int>(level.height), 1, static_cast<int>(face),
                                    static_cast<int>(mip));
        level = RgbaImage{};
      }
    }
  }
  input_options.setWrapMode(wrap_repeat_ ? nvtt::WrapMode_Repeat : nvtt::WrapMode_Clamp);
  input_options.setAlphaMode(input->has_alpha ? nvtt::AlphaMode_Transparency : nvtt::AlphaMode_None);
  if (is_normal_map_) {
    input_options.setNormalMap(true);
    input_options.setConvertToNormalMap(false);
    input_options.setGamma(1.0f, 1.0f);
    input_options.setNormalizeMipmaps(true);
  } else if (convert_normal_) {
    input_options.setNormalMap(false);
    input_options.setConvertToNormalMap(true);
    input_options.setHeightEvaluation(1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.0f);
    input_options.setGamma(1.0f, 1.0f);
    input_options.setNormalizeMipmaps(true);
  } else {
    input_options.setNormalMap(false);
    input_options.setConvertToNormalMap(false);
    input_options.setGamma(2.2f, 2.2f);
    input_options.setNormalizeMipmaps(false);
  }
  if (no_mipmaps_) input_options.setMipmapGeneration(false);
  input_options.setMipmapFilter(nvtt::MipmapFilter_Box);
}

nvtt::Format ImageConv::ChooseFormat(nvtt::Format platform_format, bool has_alpha) {
  nvtt::Format chosen = platform_format;
  if (has_alpha) {
    if (chosen == nvtt::Format_BC1) chosen = nvtt::Format_BC3;
    if (chosen == nvtt::Format_ETC2_RGB) chosen = nvtt::Format_ETC2_RGBA;
    if (chosen == nvtt::Format_PVR_4BPP_RGB) chosen = nvtt::Format_PVR_4BPP_RGBA;
  }
  return chosen;
}

void ImageConv::ConfigureCompressionOptions(nvtt::Format format,
                                            nvtt::CompressionOptions* out_options) const {
  nvtt::CompressionOptions& compression = *out_options;
  compression.setFormat(format);
  if (format == nvtt::Format_BC2) compression.setQuantization(false, true, false, 127);
  if (format == nvtt::Format_BC1a) compression.setQuantization(false, true, true, 127);
  if (format == nvtt::Format_RGB && output_luminance_) compression.setPixelFormat(8, 0xFF, 0, 0, 0);
  if (format == nvtt::Format_BC6) compression.setPixelType(nvtt::PixelType_UnsignedFloat);
  compression.setQuality(static_cast<nvtt::Quality>(quality_));
  if (output_bc1n_) compression.setColorWeights(1.0f, 1.0f, 0.0f, 1.0f);
}

void ImageConv::ConfigureOutputOptions(MyOutputHandler* output_handler, MyErrorHandler* error_handler,
                                       nvtt::OutputOptions* out_options) const {
  out_options->setOutputHandler(output_handler);
  out_options->setErrorHandler(error_handler);
  out_options->setContainer(output_dds10_ ? nvtt::Container_DDS10 : nvtt::Container_KTX);
  if (output_srgb_) out_options->setSrgbFlag(true);
}

bool ImageConv::WriteOutput(
    const std::function<std::int64_t(const nvtt::Compressor&, const nvtt::OutputOptions&)>& estimate,
    const std::function<bool(nvtt::Compressor&, const nvtt::OutputOptions&)>& write) const {
  const std::string& output_path = output_file_;
  MyErrorHandler error_handler;
  MyOutputHandler output_handler(output_path);
  if (!output_handler.isOpen()) {
    std::fprintf(stderr, "Error opening '%s' for writting\n", output_path.c_str());
    printReason(output_handler.error());
    return false;
  }

  nvtt::Compressor compressor;
  compressor.enableCudaAcceleration(true);
  nvtt::OutputOptions output_options;
  ConfigureOutputOptions(&output_handler, &error_handler, &output_options);
  // The DDS10 header is the DDS header's 128 bytes and 20 more.
  const std::int64_t spare =
      kEstimateSpare + (output_dds10_ ? static_cast<std::int64_t>(kDx10HeaderEnd - kDdsHeaderEnd) : 0);
  output_handler.setEstimate(estimate(compressor, output_options) + spare);
  output_handler.setShowProgress(true);

  const std::int64_t start = os::QueryPerformanceCounterTicks();
  if (!write(compressor, output_options)) {
    if (compressor.interrupted()) {
      std::fprintf(stderr, "Interrupted: '%s' was not written.\n", output_path.c_str());
      return false;  // the handler removes its temporary; a file already there stays as it was
    }
    printReason(output_handler.error());  // set when the failure was the file's
    return false;
  }
  if (!output_handler.Commit()) {
    if (output_handler.error().rfind("rename ", 0) == 0) {
      // Every byte was written: only the output's name could not be taken (a directory there, say), so
      // the library's write error would name the wrong cause.
      std::fprintf(stderr, "Error giving the texture the name '%s'.\n", output_path.c_str());
    } else {
      error_handler.error(nvtt::Error_FileWrite);
    }
    printReason(output_handler.error());
    return false;
  }
  const std::int64_t ticks = os::QueryPerformanceCounterTicks() - start;
  const float seconds =
      static_cast<float>(ticks) / static_cast<float>(os::QueryPerformanceCounterFrequency());
  std::printf("\rtime taken: %.3f seconds\n", static_cast<double>(seconds));
  std::fflush(stdout);
  return true;
}

bool ImageConv::Run(const nvtt::InputOptions& input_options,
                    const nvtt::CompressionOptions& compression) const {
  return WriteOutput(
      [&](const nvtt::Compressor& compressor, const nvtt::OutputOptions& output_options) {
        return compressor.estimateSize(input_options, compression, output_options);
      },
      [&](nvtt::Compressor& compressor, const nvtt::OutputOptions& output_options) {
        return compressor.process(input_options, compression, output_options);
      });
}

bool ImageConv::RunRgbm(bool only_alpha, nvtt::Format format) const {
  nvtt::Surface surface;
  std::string why;
  if (!surface.load(input_file_.c_str(), &why)) {
    std::fprintf(stderr, "Error opening input file '%s'.\n", input_file_.c_str());
    printReason(why);
    return true;  // in alpha mode a failure reads as alpha
  }
  if (range_scale_) {
    float largest = 0.0f;
    for (int channel = 0; channel < 3; ++channel) {
      float low = 0.0f, high = 0.0f;
      surface.range(channel, &low, &high);
      largest = channel == 0 ? high : std::max(largest, high);
    }
    const float scale = 1.0f / std::min(16.0f, largest);
    for (int channel = 0; channel < 3; ++channel) surface.scaleBias(channel, scale, 0.0f);
    surface.toneMap(nvtt::ToneMapper_Linear);
    surface.clamp(3, 0.0f, 1.0f);
  }
  surface.toGamma(2.0f);
  surface.setAlphaMode(nvtt::AlphaMode_None);
  surface.toRGBM(1.0f, 0.15f);
  if (only_alpha) return false;  // the RGBM road has no alpha of its own
  if (os::InterruptRequested()) {
    std::fprintf(stderr, "Interrupted: '%s' was not written.\n", output_file_.c_str());
    return false;
  }

  nvtt::CompressionOptions compression;
  ConfigureCompressionOptions(format, &compression);
  return WriteOutput(
      [&](const nvtt::Compressor& compressor, const nvtt::OutputOptions& output_options) {
        return compressor.estimateSize(surface, 1, compression, output_options);
      },
      [&](nvtt::Compressor& compressor, const nvtt::OutputOptions& output_options) {
        if (!compressor.outputHeader(surface, 1, compression, output_options)) {
          std::fprintf(stderr, "Error writing file header.\n");
          return false;
        }
        if (!compressor.compress(surface, 0, 0, compression, output_options)) {
          if (!compressor.interrupted()) std::fprintf(stderr, "Error compressing file.\n");
          return false;
        }
        return true;
      });
}

bool ImageConv::DoConvert(bool only_alpha) {
  const os::InterruptScope interrupt_scope;
  RegisterPvrCompressors();
  LibraryHandlersScope handlers;

  // Paths are used as given: the file-access root directory is empty in the tools.
  os::PathStatus input_status;
  if (!os::StatPath(input_file_.c_str(), &input_status)) {
    std::fprintf(stderr, "The file '%s' does not exist.\n", input_file_.c_str());
    return true;
  }
  const std::optional<nvtt::Format> format = platformFormat(target_platform_);
  if (!only_alpha && !format) {
    std::fprintf(stderr, "The target platform %d is not supported (0 to 3): '%s' was not written.\n",
                 target_platform_, output_file_.c_str());
    return true;
  }
  // Memory the decoders or the compressors cannot get ends the conversion like any other failure: nothing
  // is written and a temporary file is removed as the output handler goes.
  try {
    if (rgbm_format_) {
      const nvtt::Format rgbm =
          format && *format == nvtt::Format_BC1 ? nvtt::Format_BC3_RGBM : nvtt::Format_ETC2_RGBM;
      const bool result = RunRgbm(only_alpha, rgbm);
      return only_alpha ? result : true;  // a conversion reports true on every road
    }

    ImageConvInput input;
    if (!LoadInput(only_alpha, &input)) return true;
    // Reading the image is the first long stage: a caller that asks to stop gets nothing written.
    if (os::InterruptRequested()) {
      if (!only_alpha) std::fprintf(stderr, "Interrupted: '%s' was not written.\n", output_file_.c_str());
      return true;
    }
    if (only_alpha) return input.has_alpha;

    nvtt::InputOptions input_options;
    ConfigureInputOptions(&input, &input_options);
    nvtt::CompressionOptions compression;
    ConfigureCompressionOptions(ChooseFormat(*format, input.has_alpha), &compression);
    Run(input_options, compression);
  } catch (const std::bad_alloc&) {
    if (only_alpha) {
      std::fprintf(stderr, "Not enough memory to read '%s'.\n", input_file_.c_str());
    } else {
      std::fprintf(stderr, "Not enough memory to convert '%s': '%s' was not written.\n", input_file_.c_str(),
                   output_file_.c_str());
    }
  }
  return true;
}

}  // namespace tarvi
