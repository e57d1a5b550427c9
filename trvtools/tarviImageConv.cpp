#include "trvtools/tarviImageConv.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/image/dds_reader.h"
#include "platform/image/image_file.h"
#include "platform/os/perf_counter.h"
#include "trvcore/path_utils.h"
#include "trvtools/pvr_compressors.h"

namespace tarvi {
namespace {

// Largest padded side the texture library takes (texels).
constexpr std::uint32_t kMaxTextureExtent = 16384;
// Spare bytes in the progress estimate for the container's header and imageSize fields.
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

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return false;
  file.seekg(0, std::ios::beg);
  out->resize(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(out->data()), size);
  return static_cast<std::streamoff>(file.gcount()) == size;
}

std::string lowerExtension(const std::string& path) {
  char extension[kPathBufferSize];
  SplitPath(path.c_str(), SplitPathExtension, extension);
  std::string lower = extension;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool debuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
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

// The loaded input before it goes to the library: 8-bit faces and levels, or one float image.
struct LoadedInput {
  nvtt::TextureType type = nvtt::TextureType_2D;
  std::uint32_t width = 0, height = 0;  // padded level 0
  std::uint32_t faces = 1, mips = 1;
  std::vector<RgbaImage> images;  // face-major, padded, flipped and in the library's texel order
  // An ordinary image that needed no padding, flipped and reordered in the decoder's own buffer.
  DecodedPixels decoded;
  std::optional<FloatImage> float_image;
};

}  // namespace

// ---- handlers ----

MyOutputHandler::MyOutputHandler(const std::string& path) : path_(path) {
  // The temporary file sits beside the output, so the final rename stays inside one file system.
  for (int attempt = 0; attempt < 100 && stream_ == nullptr; ++attempt) {
    temp_path_ = path_ + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
      ::close(fd);
      ::unlink(temp_path_.c_str());
    }
  }
  if (stream_ == nullptr) temp_path_.clear();
}

MyOutputHandler::~MyOutputHandler() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    ::unlink(temp_path_.c_str());
  }
}

bool MyOutputHandler::writeData(const void* data, int size) {
  if (stream_ == nullptr || failed_ || size < 0) return false;
  const std::size_t count = static_cast<std::size_t>(size);
  if (std::fwrite(data, 1, count, stream_) != count) {
    failed_ = true;
    return false;
  }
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
  if (stream_ == nullptr) return false;
  const bool flushed = !failed_ && std::fflush(stream_) == 0;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!flushed || !closed || std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    ::unlink(temp_path_.c_str());
    return false;
  }
  return true;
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
  if (debuggerAttached()) return 1;
  std::exit(1);
}

// ---- the conversion ----

bool ImageConv::DoConvert(bool only_alpha) {
  RegisterPvrCompressors();
  LibraryHandlersScope handlers;

  // Paths are used as given: the file-access root directory is empty in the tools.
  const std::string& input_path = input_file_;
  const std::string& output_path = output_file_;
  struct stat info {};
  if (::stat(input_path.c_str(), &info) != 0) {
    std::fprintf(stderr, "The file '%s' does not exist.\n", input_path.c_str());
    return true;
  }

  std::optional<nvtt::Format> format;
  switch (target_platform_) {
    case 0:
      format = nvtt::Format_BC1;
      break;
    case 1:
    case 2:
    case 3:
      format = nvtt::Format_ETC2_RGB;
      break;
    default:
      break;
  }
  if (!only_alpha && !format) {
    std::fprintf(stderr, "The target platform %d is not supported (0 to 3): '%s' was not written.\n",
                 target_platform_, output_path.c_str());
    return true;
  }
  if (rgbm_format_) {
    std::fprintf(stderr, "RGBM output is not supported: '%s' was not converted.\n", input_path.c_str());
    return true;
  }

  bool has_alpha = false;
  LoadedInput input;
  const std::string extension = lowerExtension(input_path);
  if (extension == ".dds") {
    std::vector<std::uint8_t> bytes;
    DdsImage dds;
    std::string why;
    const DdsResult read =
        readWholeFile(input_path, &bytes) ? readDds(bytes, &dds, &why) : DdsResult::kInvalid;
    if (read == DdsResult::kInvalid) {
      std::fprintf(stderr, "The file '%s' is not a valid DDS file.\n", input_path.c_str());
      return true;
    }
    if (read == DdsResult::kUnsupported) {
      std::fprintf(stderr, "The file '%s' is not a supported DDS file.\n", input_path.c_str());
      return true;
    }
    bytes = {};
    input.width = roundUpToPowerOfTwo(dds.width);
    input.height = roundUpToPowerOfTwo(dds.height);
    input.type = dds.layout == DdsLayout::kCube    ? nvtt::TextureType_Cube
                 : dds.layout == DdsLayout::kArray ? nvtt::TextureType_Array
                                                   : nvtt::TextureType_2D;
    input.faces = dds.face_count;
    input.mips = dds.mip_count;
    if (auto_detect_alpha_ && dds.has_alpha_channel) {
      for (std::uint32_t face = 0; face < dds.face_count && !has_alpha; ++face) {
        has_alpha = hasAlphaAfterPadding(dds.image(face, 0), input.width, input.height);
      }
    }
    if (!only_alpha && std::max(input.width, input.height) <= kMaxTextureExtent) {
      input.images.reserve(dds.images.size());
      for (std::uint32_t face = 0; face < dds.face_count; ++face) {
        for (std::uint32_t mip = 0; mip < dds.mip_count; ++mip) {
          RgbaImage& level = dds.images[static_cast<std::size_t>(face) * dds.mip_count + mip];
          input.images.push_back(toLibraryImage(std::move(level), std::max(1u, input.width >> mip),
                                                std::max(1u, input.height >> mip)));
        }
      }
    }
  } else if (extension == ".exr" || extension == ".hdr") {
    FloatImage image;
    std::string why;
    const bool read = extension == ".exr" ? readExrImage(input_path.c_str(), &image, &why)
                                          : readHdrImage(input_path.c_str(), &image, &why);
    if (!read) {
      std::fprintf(stderr, "The file '%s' is not a supported image type.\n", input_path.c_str());
      return true;
    }
    // Float images take the same orientation and power-of-two padding as every other input.
    input.width = roundUpToPowerOfTwo(image.width);
    input.height = roundUpToPowerOfTwo(image.height);
    if (!only_alpha && std::max(input.width, input.height) <= kMaxTextureExtent) {
      input.float_image = flipAndPad(image, input.width, input.height);
    }
  } else {
    DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    std::string why;
    if (!readImage8(input_path.c_str(), &pixels, &w, &h, &channels, &why)) {
      std::fprintf(stderr, "The file '%s' is not a supported image type.\n", input_path.c_str());
      return true;
    }
    input.width = roundUpToPowerOfTwo(w);
    input.height = roundUpToPowerOfTwo(h);
    if (channels == 2 || channels == 4) {
      has_alpha = hasAlphaAfterPadding(pixels.get(), w, h, input.width, input.height);
    }
    if (!only_alpha && std::max(input.width, input.height) <= kMaxTextureExtent) {
      // The decoded pixels are handed on without a copy unless they need padding.
      if (w == input.width && h == input.height) {
        flipToLibraryOrder(pixels.get(), w, h);
        input.decoded = std::move(pixels);
      } else {
        input.images.push_back(padToLibraryImage(pixels.get(), w, h, input.width, input.height));
      }
    }
  }

  if (only_alpha) return has_alpha;

  if (std::max(input.width, input.height) > kMaxTextureExtent) {
    std::fprintf(stderr, "The file '%s' is too large: %u x %u texels once padded (at most %u per side).\n",
                 input_path.c_str(), input.width, input.height, kMaxTextureExtent);
    return true;
  }

  nvtt::InputOptions input_options;
  input_options.setTextureLayout(input.type, static_cast<int>(input.width), static_cast<int>(input.height), 1,
                                 static_cast<int>(input.faces));
  if (input.float_image) {
    input_options.setFormat(nvtt::InputFormat_RGBA_32F);
    input_options.setMipmapData(input.float_image->pixels.data(), static_cast<int>(input.width),
                                static_cast<int>(input.height));
    input.float_image.reset();
  } else {
    input_options.setFormat(nvtt::InputFormat_BGRA_8UB);
    if (input.decoded) {
      input_options.setMipmapData(input.decoded.get(), static_cast<int>(input.width),
                                  static_cast<int>(input.height));
      input.decoded.reset();
    }
    for (std::uint32_t face = 0; face < input.faces && !input.images.empty(); ++face) {
      for (std::uint32_t mip = 0; mip < input.mips; ++mip) {
        RgbaImage& level = input.images[static_cast<std::size_t>(face) * input.mips + mip];
        input_options.setMipmapData(level.pixels.data(), static_cast<int>(level.width),
                                    static_cast<int>(level.height), 1, static_cast<int>(face),
                                    static_cast<int>(mip));
        level = RgbaImage{};
      }
    }
  }
  input_options.setWrapMode(wrap_repeat_ ? nvtt::WrapMode_Repeat : nvtt::WrapMode_Clamp);
  input_options.setAlphaMode(has_alpha ? nvtt::AlphaMode_Transparency : nvtt::AlphaMode_None);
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

  nvtt::Format chosen = *format;
  if (has_alpha) {
    if (chosen == nvtt::Format_BC1) chosen = nvtt::Format_BC3;
    if (chosen == nvtt::Format_ETC2_RGB) chosen = nvtt::Format_ETC2_RGBA;
    if (chosen == nvtt::Format_PVR_4BPP_RGB) chosen = nvtt::Format_PVR_4BPP_RGBA;
  }
  nvtt::CompressionOptions compression;
  compression.setFormat(chosen);
  if (chosen == nvtt::Format_BC2) compression.setQuantization(false, true, false, 127);
  if (chosen == nvtt::Format_BC1a) compression.setQuantization(false, true, true, 127);
  if (chosen == nvtt::Format_RGB && output_luminance_) compression.setPixelFormat(8, 0xFF, 0, 0, 0);
  if (chosen == nvtt::Format_BC6) compression.setPixelType(nvtt::PixelType_UnsignedFloat);
  compression.setQuality(static_cast<nvtt::Quality>(quality_));
  if (output_bc1n_) compression.setColorWeights(1.0f, 1.0f, 0.0f, 1.0f);

  MyErrorHandler error_handler;
  MyOutputHandler output_handler(output_path);
  if (!output_handler.isOpen()) {
    std::fprintf(stderr, "Error opening '%s' for writting\n", output_path.c_str());
    return true;
  }

  nvtt::Compressor compressor;
  compressor.enableCudaAcceleration(true);
  output_handler.setEstimate(compressor.estimateSize(input_options, compression) + kEstimateSpare);
  output_handler.setShowProgress(true);
  nvtt::OutputOptions output_options;
  output_options.setOutputHandler(&output_handler);
  output_options.setErrorHandler(&error_handler);
  output_options.setContainer(output_dds10_ ? nvtt::Container_DDS10 : nvtt::Container_KTX);
  if (output_srgb_) output_options.setSrgbFlag(true);

  const std::int64_t start = os::QueryPerformanceCounterTicks();
  if (!compressor.process(input_options, compression, output_options)) return true;
  if (!output_handler.Commit()) {
    error_handler.error(nvtt::Error_FileWrite);
    return true;
  }
  const std::int64_t ticks = os::QueryPerformanceCounterTicks() - start;
  const float seconds =
      static_cast<float>(ticks) / static_cast<float>(os::QueryPerformanceCounterFrequency());
  std::printf("\rtime taken: %.3f seconds\n", static_cast<double>(seconds));
  std::fflush(stdout);
  return true;
}

}  // namespace tarvi
