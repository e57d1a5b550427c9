#include "platform/nvtt/texture_tools.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <nvtt/nvtt.h>

#include "platform/gl/gl_enums.h"
#include "platform/image/image_file.h"
#include "platform/image/ktx_format.h"
#include "platform/nvtt/dds_container.h"
#include "platform/nvtt/level_compressor.h"
#include "platform/os/byte_io.h"
#include "platform/os/interrupt_check.h"

// The 2.0.8 library's debug handler interfaces (libnvcore), declared here because the package installs
// no header for them: slot 0 is the operation, slot 1 the destructor.
namespace nv {
struct MessageHandler {
  virtual void log(const char* format, va_list arguments) = 0;
  virtual ~MessageHandler() {}
};
struct AssertHandler {
  virtual int assertion(const char* expression, const char* file, int line, const char* function) = 0;
  virtual ~AssertHandler() {}
};
namespace debug {
void setMessageHandler(MessageHandler* handler);
void resetMessageHandler();
void setAssertHandler(AssertHandler* handler);
void resetAssertHandler();
void dumpInfo();
}  // namespace debug
}  // namespace nv

namespace tarvi::nvtt {
namespace {

constexpr int kMaxExtent = 16384;  // texels per side; keeps every image size inside the library's int
constexpr int kMaxArraySize = 2048;

struct KtxFormat {
  std::uint32_t gl_type = 0, gl_type_size = 1, gl_format = 0, gl_internal_format = 0,
                gl_base_internal_format = 0;
};

// The KTX description of each block format: the internal format for linear and for sRGB data (0 = no sRGB
// form) and the base internal format (type and format stay 0, the type size 1, as KTX 1.1 has it for
// compressed data).
struct CompressedKtxRow {
  Format format;
  std::uint32_t internal_linear, internal_srgb, base;
};
constexpr CompressedKtxRow kCompressedKtx[] = {
    {Format_DXT1, kGlCompressedRgbDxt1, kGlCompressedSrgbDxt1, kGlRgb},
    {Format_DXT1a, kGlCompressedRgbaDxt1, kGlCompressedSrgbAlphaDxt1, kGlRgba},
    {Format_DXT3, kGlCompressedRgbaDxt3, kGlCompressedSrgbAlphaDxt3, kGlRgba},
    {Format_DXT5, kGlCompressedRgbaDxt5, kGlCompressedSrgbAlphaDxt5, kGlRgba},
    {Format_BC3_RGBM, kGlCompressedRgbaDxt5, kGlCompressedSrgbAlphaDxt5, kGlRgba},
    {Format_BC4, kGlCompressedRedRgtc1, 0, kGlRed},
    {Format_BC5, kGlCompressedRgRgtc2, 0, kGlRg},
    {Format_ETC2_RGB, kGlCompressedRgb8Etc2, kGlCompressedSrgb8Etc2, kGlRgb},
    {Format_ETC2_RGBA, kGlCompressedRgba8Etc2Eac, kGlCompressedSrgb8Alpha8Etc2Eac, kGlRgba},
    {Format_ETC2_RGBM, kGlCompressedRgba8Etc2Eac, kGlCompressedSrgb8Alpha8Etc2Eac, kGlRgba},
    {Format_PVR_4BPP_RGB, kGlCompressedRgbPvrtc4, kGlCompressedSrgbPvrtc4, kGlRgb},
    {Format_PVR_4BPP_RGBA, kGlCompressedRgbaPvrtc4, kGlCompressedSrgbAlphaPvrtc4, kGlRgba},
    {Format_PVR_2BPP_RGB, kGlCompressedRgbPvrtc2, kGlCompressedSrgbPvrtc2, kGlRgb},
    {Format_PVR_2BPP_RGBA, kGlCompressedRgbaPvrtc2, kGlCompressedSrgbAlphaPvrtc2, kGlRgba},
    {Format_BC6, kGlCompressedRgbBptcUnsignedFloat, 0, kGlRgb},  // float data has no sRGB form
    {Format_BC7, kGlCompressedRgbaBptcUnorm, kGlCompressedSrgbAlphaBptcUnorm, kGlRgba},
};

// The uncompressed layouts (Format_RGB) that KTX can name, by pixel size and channel masks (red, green,
// blue, alpha); internal_srgb 0 = no sRGB form.
struct PixelKtxRow {
  unsigned bitcount;
  unsigned masks[4];
  std::uint32_t gl_format, internal_linear, internal_srgb, base;
};
constexpr PixelKtxRow kPixelKtx[] = {
    {32, {0xFFu, 0xFF00u, 0xFF0000u, 0xFF000000u}, kGlRgba, kGlRgba8, kGlSrgb8Alpha8, kGlRgba},
    {32, {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u}, kGlBgra, kGlRgba8, kGlSrgb8Alpha8, kGlRgba},
    {8, {0xFFu, 0, 0, 0}, kGlRed, kGlR8, 0, kGlRed},
};

// The KTX description of a format, false when the container cannot name it.
bool ktxFormatFor(Format format, unsigned bitcount, const unsigned masks[4], bool srgb, KtxFormat* out) {
  KtxFormat k;
  if (format == Format_RGB) {
    for (const PixelKtxRow& row : kPixelKtx) {
      if (row.bitcount != bitcount || !std::equal(row.masks, row.masks + 4, masks)) continue;
      if (srgb && row.internal_srgb == 0) return false;
      k.gl_type = kGlUnsignedByte;
      k.gl_format = row.gl_format;
      k.gl_internal_format = srgb ? row.internal_srgb : row.internal_linear;
      k.gl_base_internal_format = row.base;
      *out = k;
      return true;
    }
    return false;
  }
  for (const CompressedKtxRow& row : kCompressedKtx) {
    if (row.format != format) continue;
    if (srgb && row.internal_srgb == 0) return false;
    k.gl_internal_format = srgb ? row.internal_srgb : row.internal_linear;
    k.gl_base_internal_format = row.base;
    *out = k;
    return true;
  }
  return false;
}

int fullMipCount(int w, int h) {
  int count = 1;
  while (w > 1 || h > 1) {
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
    ++count;
  }
  return count;
}

int levelExtent(int extent, int level) {
  return std::max(1, extent >> level);
}

std::uint8_t unitToByte(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and negatives
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Whether `bytes` can be allocated now. The block is taken and given back without a byte of it written,
// so it costs no memory; the library, which uses whatever its allocations return, is only called for what
// this says can be had.
bool canAllocate(std::uint64_t bytes) {
  if (bytes > PTRDIFF_MAX) return false;
  void* block = std::malloc(static_cast<std::size_t>(bytes));
  // The compiler must not drop the allocation as unused.
  asm volatile("" : : "r"(block) : "memory");
  if (block == nullptr) return false;
  std::free(block);
  return true;
}

// Collects what the 2.0.8 library writes with its header off: one buffer per (face, mip) image.
class ImageCapture final : public ::nvtt::OutputHandler {
 public:
  struct Image {
    int face = 0, mip = 0, expected = 0;
    std::vector<std::uint8_t> bytes;
  };
  void beginImage(int size, int, int, int, int face, int miplevel) override {
    images.push_back(Image{face, miplevel, size, {}});
    images.back().bytes.reserve(static_cast<std::size_t>(std::max(size, 0)));
  }
  bool writeData(const void* data, int size) override {
    if (images.empty() || size < 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    images.back().bytes.insert(images.back().bytes.end(), p, p + size);
    return true;
  }
  std::vector<Image> images;
};

class ErrorCapture final : public ::nvtt::ErrorHandler {
 public:
  void error(::nvtt::Error e) override {
    if (!failed) first = static_cast<Error>(static_cast<int>(e));
    failed = true;
  }
  bool failed = false;
  Error first = Error_Unknown;
};

// Runs the library with its own container header off, capturing every image it writes and its first error.
bool runLibrary(const ::nvtt::InputOptions& in, const ::nvtt::CompressionOptions& co, ImageCapture* capture,
                ErrorCapture* errors) {
  ::nvtt::OutputOptions oo;
  oo.setOutputHeader(false);
  oo.setOutputHandler(capture);
  oo.setErrorHandler(errors);
  return ::nvtt::Compressor().process(in, co, oo);
}

// One run of the library on a thread of its own, shared by the thread and its caller, so that a caller
// that stops waiting leaves the run to end and free what it holds.
struct LibraryRun {
  std::shared_ptr<::nvtt::InputOptions> in;
  ::nvtt::CompressionOptions co;
  ImageCapture capture;
  ErrorCapture errors;
  bool ok = false;
  bool out_of_memory = false;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
};

// Runs on threads that have not ended. The process waits for them as it exits: a run still inside the
// library while the library's own statics are destroyed could crash.
std::mutex g_runs_mutex;
std::condition_variable g_runs_ended;
int g_runs = 0;

void waitForLibraryRuns() {
  std::unique_lock lock(g_runs_mutex);
  g_runs_ended.wait(lock, [] { return g_runs == 0; });
}

void runOnThread(std::shared_ptr<LibraryRun> run) {
  try {
    run->ok = runLibrary(*run->in, run->co, &run->capture, &run->errors);
  } catch (const std::bad_alloc&) {
    run->out_of_memory = true;
  }
  {
    const std::lock_guard lock(run->mutex);
    run->done = true;
  }
  run->ended.notify_all();
  run.reset();  // the last holder frees the chain and the library's input here
  const std::lock_guard lock(g_runs_mutex);
  --g_runs;
  g_runs_ended.notify_all();
}

// Level 0 texels of a group from which the library's chain is made on a thread of its own (about a
// tenth of a second of the library's work).
constexpr std::uint64_t kThreadedChainTexels = std::uint64_t{1} << 20;

// Starts the run on a thread of its own; false when no thread can be had (the caller runs it itself).
bool startOnThread(const std::shared_ptr<LibraryRun>& run) {
  static std::once_flag wait_at_exit;
  std::call_once(wait_at_exit, [] { std::atexit(waitForLibraryRuns); });
  {
    const std::lock_guard lock(g_runs_mutex);
    ++g_runs;
  }
  try {
    std::thread(runOnThread, run).detach();
    return true;
  } catch (const std::system_error&) {
    const std::lock_guard lock(g_runs_mutex);
    --g_runs;
    return false;
  }
}

class MessageBridge final : public nv::MessageHandler {
 public:
  void log(const char* format, va_list arguments) override {
    if (tarvi::nvtt::MessageHandler* handler = target.load()) handler->log(format, arguments);
  }
  // Atomic: a run of the library left to end on its own may log while the handler is reset.
  std::atomic<tarvi::nvtt::MessageHandler*> target{nullptr};
};

class AssertBridge final : public nv::AssertHandler {
 public:
  int assertion(const char* expression, const char* file, int line, const char* function) override {
    tarvi::nvtt::AssertHandler* handler = target.load();
    return handler != nullptr ? handler->assertion(expression, file, line, function) : 3;
  }
  std::atomic<tarvi::nvtt::AssertHandler*> target{nullptr};
};

MessageBridge g_message_bridge;
AssertBridge g_assert_bridge;

// Passes a message to the installed message handler, if any.
[[gnu::format(printf, 1, 2)]] void logMessage(const char* format, ...) {
  tarvi::nvtt::MessageHandler* handler = g_message_bridge.target.load();
  if (handler == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  handler->log(format, arguments);
  va_end(arguments);
}

// Takes the one write of a block compressor.
class BlockCapture final : public OutputHandler {
 public:
  void beginImage(int, int, int, int, int, int) override {}
  bool writeData(const void* data, int size) override {
    if (size < 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
  void endImage() override {}
  std::vector<std::uint8_t> bytes;
};

// Hands one RGBA8 image (w x h) to the format's block compressor as four float planes and replaces it with
// the blocks. The planes hold byte / 255, which the compressors' packing turns back into the same bytes.
bool compressLevel(const CompressionOptions& compression, AlphaMode alpha_mode, int w, int h,
                   std::vector<std::uint8_t>* rgba, std::string* out_error) {
  std::unique_ptr<CompressorInterface> compressor = SelectCompressorForFormat(compression);
  if (compressor == nullptr) {
    *out_error = "no block compressor for format " + std::to_string(static_cast<int>(compression.format()));
    return false;
  }
  const std::size_t texels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<float> planes(texels * 4);
  for (std::size_t i = 0; i < texels; ++i)
    for (std::size_t ch = 0; ch < 4; ++ch) planes[ch * texels + i] = (*rgba)[i * 4 + ch] / 255.0f;
  BlockCapture capture;
  if (!compressor->compress(alpha_mode, w, h, 1, planes, compression, capture, out_error)) return false;
  *rgba = std::move(capture.bytes);
  return true;
}

// Makes the 16 two-bit indices of one BC1 colour block the nearest palette entries of its own endpoints
// for texels (16 texels row by row, bytes blue, green, red, alpha), keeping the endpoints:
//
//   byte  0-1  color0, RGB565 little-endian (red bits 15-11, green 10-5, blue 4-0)
//   byte  2-3  color1, RGB565 little-endian
//   byte  4-7  indices, 32 bits little-endian: texel i (row-major) in bits 2i+1..2i, texel 0 lowest
//
// Palette: 0 = color0, 1 = color1; with color0 > color1 (or four_colour, the colour half of BC2 and
// BC3) 2 = (2 c0 + c1) / 3 and 3 = (c0 + 2 c1) / 3, else 2 = (c0 + c1) / 2 and 3 = transparent black,
// chosen only for a transparent texel (alpha below 128 where has_transparency). Nearest is the smallest
// sum over red, green, blue of (weight * difference)^2, the metric the library's fit uses; ties take the
// lowest index.
void rederiveColourIndices(std::uint8_t* block, const std::uint8_t* texels, bool four_colour,
                           bool has_transparency, const float weights[3]) {
  const unsigned c0 = block[0] | (block[1] << 8);
  const unsigned c1 = block[2] | (block[3] << 8);
  int palette[4][3];  // red, green, blue
  const unsigned ends[2] = {c0, c1};
  for (int e = 0; e < 2; ++e) {
    const int r = static_cast<int>((ends[e] >> 11) & 31), g = static_cast<int>((ends[e] >> 5) & 63),
              b = static_cast<int>(ends[e] & 31);
    palette[e][0] = (r << 3) | (r >> 2);
    palette[e][1] = (g << 2) | (g >> 4);
    palette[e][2] = (b << 3) | (b >> 2);
  }
  const bool four = four_colour || c0 > c1;
  for (int ch = 0; ch < 3; ++ch) {
    if (four) {
      palette[2][ch] = (2 * palette[0][ch] + palette[1][ch]) / 3;
      palette[3][ch] = (palette[0][ch] + 2 * palette[1][ch]) / 3;
    } else {
      palette[2][ch] = (palette[0][ch] + palette[1][ch]) / 2;
      palette[3][ch] = 0;
    }
  }
  const double w2[3] = {double{weights[0]} * weights[0], double{weights[1]} * weights[1],
                        double{weights[2]} * weights[2]};
  std::uint32_t indices = 0;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* t = texels + i * 4;
    const int rgb[3] = {t[2], t[1], t[0]};
    int best = 0;
    if (!four && has_transparency && t[3] < 128) {
      best = 3;
    } else {
      double best_error = 0.0;
      const int candidates = four ? 4 : 3;
      for (int k = 0; k < candidates; ++k) {
        double error = 0.0;
        for (int ch = 0; ch < 3; ++ch) {
          const double d = palette[k][ch] - rgb[ch];
          error += w2[ch] * d * d;
        }
        if (k == 0 || error < best_error) {
          best = k;
          best_error = error;
        }
      }
    }
    indices |= static_cast<std::uint32_t>(best) << (2 * i);
  }
  for (int k = 0; k < 4; ++k) block[4 + k] = static_cast<std::uint8_t>(indices >> (8 * k));
}

// Re-derives the colour indices of every block of a BC1-BC3 image from its w x h BGRA8 texels. Texels past
// the image's edge repeat the block's own columns and rows (x % width, y % height), as the library fills
// them.
void rederiveImageIndices(Format format, int w, int h, const std::uint8_t* bgra, std::uint8_t* blocks,
                          const float weights[3]) {
  const bool bc1 = format == Format_DXT1 || format == Format_DXT1a;
  const std::size_t block_bytes = bc1 ? 8 : 16;
  const std::size_t colour_offset = bc1 ? 0 : 8;
  std::uint8_t texels[64];
  std::size_t index = 0;
  for (int by = 0; by < h; by += 4) {
    const int bh = std::min(4, h - by);
    for (int bx = 0; bx < w; bx += 4, ++index) {
      const int bw = std::min(4, w - bx);
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
          const std::size_t src =
              (static_cast<std::size_t>(by + y % bh) * static_cast<std::size_t>(w) + bx + x % bw) * 4;
          std::memcpy(texels + (y * 4 + x) * 4, bgra + src, 4);
        }
      }
      rederiveColourIndices(blocks + index * block_bytes + colour_offset, texels, !bc1,
                            format == Format_DXT1a, weights);
    }
  }
}

// Turns the library's 32-bit chain pixels (little-endian words with chain_masks' red, green, blue and alpha
// bits) into BGRA8 texels, each channel widened by repeating its bits.
bool expandChain(const unsigned chain_masks[4], std::vector<std::uint8_t>* pixels) {
  for (std::size_t i = 0; i + 4 <= pixels->size(); i += 4) {
    std::uint8_t* p = pixels->data() + i;
    const std::uint32_t word = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    std::uint8_t rgba[4];
    for (int ch = 0; ch < 4; ++ch) {
      const std::uint32_t mask = chain_masks[ch];
      const int shift = std::countr_zero(mask);
      const int bits = std::popcount(mask);
      unsigned v = (word & mask) >> shift;
      unsigned wide = 0;
      for (int filled = 0; filled < 8; filled += bits) wide = (wide << bits) | v;
      rgba[ch] = static_cast<std::uint8_t>(wide >> (((8 + bits - 1) / bits) * bits - 8));
    }
    p[0] = rgba[2];
    p[1] = rgba[1];
    p[2] = rgba[0];
    p[3] = rgba[3];
  }
  return true;
}

// Texels of one tile of a level handed to the library at a time: between tiles the encoder asks whether to
// stop, so a stop waits for at most this many texels' blocks (the highest quality takes up to a
// millisecond a block).
constexpr std::int64_t kTileTexels = 8 * 1024;

// Encodes one w x h BGRA8 image of the chain into the library's BC1-BC3 blocks (no further levels) and makes
// every colour block's indices sound. False when the library fails or writes an unexpected size, or when
// os::StopRequested, asked before each tile, says so. Each block is encoded from its own texels alone and
// tiles start on block boundaries, so a level encoded tile by tile is the level encoded whole.
bool compressBlockLevel(const ::nvtt::CompressionOptions& co, Format format, AlphaMode alpha_mode,
                        bool normal_map, int w, int h, const float weights[3],
                        std::vector<std::uint8_t>* bgra) {
  const int tile_w =
      static_cast<int>(std::min<std::int64_t>(w, std::max<std::int64_t>(4, kTileTexels / 4 / 4 * 4)));
  const int tile_h = static_cast<int>(std::max<std::int64_t>(4, kTileTexels / tile_w / 4 * 4));
  const std::size_t block_bytes = format == Format_DXT1 || format == Format_DXT1a ? 8 : 16;
  const std::size_t blocks_x = (static_cast<std::size_t>(w) + 3) / 4;
  std::vector<std::uint8_t> blocks(static_cast<std::size_t>(imageSize(format, 32, w, h)));
  std::vector<std::uint8_t> tile;
  for (int y = 0; y < h; y += tile_h) {
    const int rows = std::min(tile_h, h - y);
    for (int x = 0; x < w; x += tile_w) {
      if (os::StopRequested()) return false;
      const int columns = std::min(tile_w, w - x);
      tile.resize(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) * 4);
      for (int r = 0; r < rows; ++r) {
        std::memcpy(tile.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) * 4,
                    bgra->data()
                        + (static_cast<std::size_t>(y + r) * static_cast<std::size_t>(w)
                           + static_cast<std::size_t>(x))
                              * 4,
                    static_cast<std::size_t>(columns) * 4);
      }
      ::nvtt::InputOptions in;
      in.setTextureLayout(::nvtt::TextureType_2D, columns, rows);
      in.setFormat(::nvtt::InputFormat_BGRA_8UB);
      if (!in.setMipmapData(tile.data(), columns, rows)) return false;
      in.setAlphaMode(static_cast<::nvtt::AlphaMode>(static_cast<int>(alpha_mode)));
      in.setGamma(1.0f, 1.0f);
      in.setMipmapGeneration(false);
      in.setNormalMap(normal_map);
      in.setConvertToNormalMap(false);
      in.setNormalizeMipmaps(false);
      ImageCapture capture;
      ErrorCapture errors;
      if (!runLibrary(in, co, &capture, &errors) || errors.failed || capture.images.size() != 1) return false;
      std::vector<std::uint8_t>& tile_blocks = capture.images[0].bytes;
      if (static_cast<std::int64_t>(tile_blocks.size()) != imageSize(format, 32, columns, rows)) return false;
      // The library scales the weights to sum to 1; the nearest entry is the same under any common scale.
      rederiveImageIndices(format, columns, rows, tile.data(), tile_blocks.data(), weights);
      const std::size_t tile_blocks_x = (static_cast<std::size_t>(columns) + 3) / 4;
      const std::size_t row_bytes = tile_blocks_x * block_bytes;
      for (std::size_t by = 0; by < (static_cast<std::size_t>(rows) + 3) / 4; ++by) {
        std::memcpy(
            blocks.data()
                + ((static_cast<std::size_t>(y) / 4 + by) * blocks_x + static_cast<std::size_t>(x) / 4)
                      * block_bytes,
            tile_blocks.data() + by * row_bytes, row_bytes);
      }
    }
  }
  *bgra = std::move(blocks);
  return true;
}

}  // namespace

const char* errorString(Error e) {
  switch (e) {
    case Error_Unknown:
      return "Unknown error";
    case Error_InvalidInput:
      return "Invalid input";
    case Error_UnsupportedFeature:
      return "Unsupported feature";
    case Error_CudaError:
      return "CUDA error";
    case Error_FileOpen:
      return "Error opening file";
    case Error_FileWrite:
      return "Error writing through output handler";
    case Error_UnsupportedOutputFormat:
      return "The container file does not support the selected output format";
  }
  return "Unknown error";
}

std::int64_t imageSize(Format format, unsigned bitcount, int w, int h) {
  const std::int64_t bw = (static_cast<std::int64_t>(w) + 3) / 4;
  const std::int64_t bh = (static_cast<std::int64_t>(h) + 3) / 4;
  switch (format) {
    case Format_RGB: {
      const std::int64_t pitch = ((static_cast<std::int64_t>(w) * bitcount + 7) / 8 + 3) & ~std::int64_t{3};
      return pitch * h;
    }
    case Format_DXT1:
    case Format_DXT1a:
    case Format_BC4:
    case Format_ETC1:
    case Format_ETC2_R:
    case Format_ETC2_RGB:
    case Format_ETC2_RGB_A1:
      return bw * bh * 8;
    case Format_PVR_4BPP_RGB:
    case Format_PVR_4BPP_RGBA:
      return (static_cast<std::int64_t>(std::max(w, 8)) * std::max(h, 8) * 4 + 7) / 8;
    case Format_PVR_2BPP_RGB:
    case Format_PVR_2BPP_RGBA:
      return (static_cast<std::int64_t>(std::max(w, 16)) * std::max(h, 8) * 2 + 7) / 8;
    default:
      return bw * bh * 16;
  }
}

// ---- InputOptions ----

InputOptions::InputOptions() = default;
InputOptions::~InputOptions() = default;
InputOptions::InputOptions(InputOptions&&) noexcept = default;
InputOptions& InputOptions::operator=(InputOptions&&) noexcept = default;

void InputOptions::setTextureLayout(TextureType type, int w, int h, int d, int array_size) {
  type_ = type;
  width_ = w;
  height_ = h;
  depth_ = d;
  face_count_ = 0;
  layout_mips_ = 0;
  library_.clear();
  given_.clear();
  const bool extents_ok = w >= 1 && h >= 1 && w <= kMaxExtent && h <= kMaxExtent && d == 1;
  if (!extents_ok) return;
  switch (type) {
    case TextureType_2D:
      face_count_ = 1;
      break;
    case TextureType_Cube:
      if (w != h) return;
      face_count_ = 6;
      break;
    case TextureType_Array:
      if (array_size < 1 || array_size > kMaxArraySize) return;
      face_count_ = array_size;
      break;
    case TextureType_3D:
      return;
  }
  layout_mips_ = fullMipCount(w, h);
  given_.assign(static_cast<std::size_t>(face_count_) * static_cast<std::size_t>(layout_mips_), false);
  // The 2.0.8 library knows 2D and cube layouts only: an array runs as one 2D group per element.
  const bool cube = type == TextureType_Cube;
  const int groups = cube ? 1 : face_count_;
  library_.reserve(static_cast<std::size_t>(groups));
  for (int g = 0; g < groups; ++g) {
    library_.push_back(std::make_shared<::nvtt::InputOptions>());
    library_.back()->setTextureLayout(cube ? ::nvtt::TextureType_Cube : ::nvtt::TextureType_2D, w, h);
  }
}

bool InputOptions::setMipmapData(const void* data, int w, int h, int d, int face, int mipmap) {
  if (data == nullptr || face < 0 || face >= face_count_ || mipmap < 0 || mipmap >= layout_mips_)
    return false;
  if (w != levelExtent(width_, mipmap) || h != levelExtent(height_, mipmap) || d != 1) return false;
  const int group_faces = type_ == TextureType_Cube ? 6 : 1;
  ::nvtt::InputOptions& library = *library_[static_cast<std::size_t>(face / group_faces)];
  const int group_face = face % group_faces;
  const std::size_t index = static_cast<std::size_t>(face) * static_cast<std::size_t>(layout_mips_)
                            + static_cast<std::size_t>(mipmap);
  const std::size_t texels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  bool set = false;
  // The library keeps the level in an image of its own of 16 bytes a texel (counted from its allocations).
  auto reserveLibraryCopy = [texels] {
    if (!canAllocate(texels * 16 + (std::uint64_t{1} << 20))) throw std::bad_alloc();
  };
  switch (format_) {
    case InputFormat_BGRA_8UB:
      reserveLibraryCopy();
      library.setFormat(::nvtt::InputFormat_BGRA_8UB);
      set = library.setMipmapData(data, w, h, 1, group_face, mipmap);
      break;
    case InputFormat_RGBA_32F: {
      // Float texels are linear values; the 8-bit chain keeps [0, 1], as an 8-bit block format does.
      const auto* f = static_cast<const float*>(data);
      std::vector<std::uint8_t> image(texels * 4);
      for (std::size_t i = 0; i < texels; ++i) {
        image[i * 4 + 0] = unitToByte(f[i * 4 + 2]);
        image[i * 4 + 1] = unitToByte(f[i * 4 + 1]);
        image[i * 4 + 2] = unitToByte(f[i * 4 + 0]);
        image[i * 4 + 3] = unitToByte(f[i * 4 + 3]);
      }
      reserveLibraryCopy();
      library.setFormat(::nvtt::InputFormat_BGRA_8UB);
      set = library.setMipmapData(image.data(), w, h, 1, group_face, mipmap);
      break;
    }
    default:
      break;
  }
  // A refused image leaves the level as it was.
  if (set) given_[index] = true;
  return set;
}

int InputOptions::outputMipmapCount() const {
  if (layout_mips_ == 0) return 0;
  if (!generate_mipmaps_) return 1;
  if (max_level_ >= 0 && max_level_ < layout_mips_ - 1) return max_level_ + 1;
  return layout_mips_;
}

// ---- Compressor ----

DdsTexture Compressor::describeDds(const CompressionOptions& compression, const OutputOptions& output) {
  DdsTexture t;
  t.container = output.container_;
  t.format = compression.format_;
  t.bitcount = compression.bitcount_;
  std::copy(compression.masks_, compression.masks_ + 4, t.masks);
  t.pixel_type = compression.pixel_type_;
  t.srgb = output.srgb_;
  return t;
}

std::int64_t Compressor::estimateSize(const InputOptions& input,
                                      const CompressionOptions& compression) const {
  const int mips = input.outputMipmapCount();
  std::int64_t total = 0;
  for (int m = 0; m < mips; ++m) {
    total += imageSize(compression.format_, compression.bitcount_, levelExtent(input.width_, m),
                       levelExtent(input.height_, m));
  }
  return total * input.face_count_;
}

std::int64_t Compressor::estimateSize(const InputOptions& input, const CompressionOptions& compression,
                                      const OutputOptions& output) const {
  if (output.container_ == Container_KTX) return estimateSize(input, compression);
  const int mips = input.outputMipmapCount();
  std::int64_t total = 0;
  for (int m = 0; m < mips; ++m) {
    total += DdsImageSize(compression.format_, compression.bitcount_, levelExtent(input.width_, m),
                          levelExtent(input.height_, m));
  }
  return total * input.face_count_;
}

std::uint64_t Compressor::libraryChainBytes(const InputOptions& input, int g, int mips) {
  // Counted from the library's allocations: every level it writes is captured whole (4 bytes a texel)
  // until the group is done. Turning a height map into normals takes 36 bytes a texel of level 0, the
  // level's capture among them. A level made by the library from level m - 1 of S texels (the first such
  // level is the largest) takes 21 S bytes beside the levels captured before it, as floats of both levels
  // and the new level in 8 bits, or 37 S where normal maps are renormalized.
  const bool cube = input.type_ == TextureType_Cube;
  const int group_faces = cube ? 6 : 1;
  const bool normals = input.normal_map_ || input.convert_to_normal_map_;
  const std::uint64_t per_made_texel = normals && input.normalize_mipmaps_ ? 37 : 21;
  auto texels = [&input](int m) {
    return std::uint64_t(levelExtent(input.width_, m)) * std::uint64_t(levelExtent(input.height_, m));
  };
  std::uint64_t held = 0;  // the faces of the group captured before the current one
  std::uint64_t peak = 0;
  for (int f = 0; f < group_faces; ++f) {
    const int face = g * group_faces + f;
    std::uint64_t captured = 0;
    std::uint64_t face_peak = input.convert_to_normal_map_ ? 36 * texels(0) : 0;
    bool made = false;
    for (int m = 0; m < mips; ++m) {
      const bool given = input.given_[std::size_t(face) * std::size_t(input.layout_mips_) + std::size_t(m)];
      if (m > 0 && !made && (!given || input.convert_to_normal_map_)) {
        made = true;
        face_peak = std::max(face_peak, captured + per_made_texel * texels(m - 1));
      }
      captured += 4 * texels(m);
    }
    face_peak = std::max(face_peak, captured);
    peak = std::max(peak, held + face_peak);
    held += captured;
  }
  // The allocator's own pages and the library's small allocations.
  return peak + (std::uint64_t{1} << 20);
}

bool Compressor::process(const InputOptions& input, const CompressionOptions& compression,
                         const OutputOptions& output) const {
  auto fail = [&output](Error e) {
    if (output.error_handler_ != nullptr) output.error_handler_->error(e);
    return false;
  };
  interrupted_ = false;
  // Asked between faces and levels: the time to stop is bounded by one level's work.
  auto stop = [this] { return interrupted_ = os::InterruptRequested(); };
  // Whether an encoder failed because it was asked to stop inside a level (the stop flag is raised then).
  auto stopped = [this] { return interrupted_ = os::StopFlagRaised(); };
  if (input.type_ == TextureType_3D) return fail(Error_UnsupportedFeature);
  if (input.face_count_ == 0) return fail(Error_InvalidInput);
  if (output.output_handler_ == nullptr) return fail(Error_FileOpen);

  const Format format = compression.format_;
  // Formats this build cannot encode are refused before anything else (ETC1 and EAC alone among them).
  if (!canCompress(format)) return fail(Error_UnsupportedFeature);
  if (format == Format_BC6 && compression.pixel_type_ == PixelType_Float)
    return fail(Error_UnsupportedFeature);
  const bool ktx_container = output.container_ == Container_KTX;
  KtxFormat ktx;
  DdsTexture dds = describeDds(compression, output);
  dds.type = input.type_;
  dds.width = input.width_;
  dds.height = input.height_;
  dds.faces = input.face_count_;
  dds.mips = input.outputMipmapCount();
  dds.alpha_mode = input.alpha_mode_;
  if (ktx_container ? !ktxFormatFor(format, compression.bitcount_, compression.masks_, output.srgb_, &ktx)
                    : !CanWriteDds(dds)) {
    return fail(Error_UnsupportedOutputFormat);
  }
  // What the 2.0.8 library produces: the BC blocks themselves, or the RGBA8 chain for a block compressor.
  bool own_compressor = false;
  ::nvtt::Format library_format = ::nvtt::Format_RGBA;
  switch (format) {
    case Format_RGB:
      break;
    case Format_DXT1:
      library_format = ::nvtt::Format_DXT1;
      break;
    case Format_DXT1a:
      library_format = ::nvtt::Format_DXT1a;
      break;
    case Format_DXT3:
      library_format = ::nvtt::Format_DXT3;
      break;
    case Format_DXT5:
      library_format = ::nvtt::Format_DXT5;
      break;
    default:
      own_compressor = true;
      break;
  }

  // BC1-BC3 are encoded level by level from the library's BGRA8 chain, so that each block's colour indices
  // can be made from the texels it encodes (the library's fit leaves some index bits unset).
  const bool block_format = !own_compressor && format != Format_RGB;
  // The colour metric of the library's fit: red, green and blue weights (the library scales them to sum to
  // 1, which picks the same nearest entries).
  const float weights[3] = {compression.color_weights_[0], compression.color_weights_[1],
                            compression.color_weights_[2]};
  // The pixel masks of that chain (a 32-bit word, red, green, blue, alpha): the channel sizes the library
  // dithers the block format to (5-6-5 colour, 4-bit alpha in BC2), else 8 bits.
  const bool dither_alpha4 =
      format == Format_DXT3 && compression.alpha_dithering_ && !compression.binary_alpha_;
  const unsigned chain_masks[4] = {
      compression.color_dithering_ ? 0xF80000u : 0xFF0000u, compression.color_dithering_ ? 0xFC00u : 0xFF00u,
      compression.color_dithering_ ? 0xF8u : 0xFFu, dither_alpha4 ? 0xF0000000u : 0xFF000000u};
  const int mips = input.outputMipmapCount();
  const int layout_mips = input.layout_mips_;
  // Every face needs its level 0; further levels are generated where none was given.
  for (int f = 0; f < input.face_count_; ++f) {
    if (!input.given_[static_cast<std::size_t>(f) * static_cast<std::size_t>(layout_mips)]) {
      return fail(Error_InvalidInput);
    }
  }

  const bool cube = input.type_ == TextureType_Cube;
  const int group_faces = cube ? 6 : 1;
  const int groups = input.face_count_ / group_faces;
  // images[level][face] in KTX order.
  std::vector<std::vector<std::vector<std::uint8_t>>> images(
      static_cast<std::size_t>(mips),
      std::vector<std::vector<std::uint8_t>>(static_cast<std::size_t>(input.face_count_)));

  for (int g = 0; g < groups; ++g) {
    // The texels are already in the library's input; the settings are applied on every run.
    ::nvtt::InputOptions& in = *input.library_[static_cast<std::size_t>(g)];
    in.setFormat(::nvtt::InputFormat_BGRA_8UB);
    in.setAlphaMode(static_cast<::nvtt::AlphaMode>(static_cast<int>(input.alpha_mode_)));
    in.setGamma(input.input_gamma_, input.output_gamma_);
    in.setWrapMode(static_cast<::nvtt::WrapMode>(static_cast<int>(input.wrap_mode_)));
    in.setMipmapFilter(static_cast<::nvtt::MipmapFilter>(static_cast<int>(input.mipmap_filter_)));
    in.setMipmapGeneration(input.generate_mipmaps_, input.max_level_);
    in.setNormalMap(input.normal_map_);
    in.setConvertToNormalMap(input.convert_to_normal_map_);
    in.setHeightEvaluation(input.height_factors_[0], input.height_factors_[1], input.height_factors_[2],
                           input.height_factors_[3]);
    in.setNormalizeMipmaps(input.normalize_mipmaps_);

    // The run of the library making this group's chain, with the options it runs with.
    auto run = std::make_shared<LibraryRun>();
    ::nvtt::CompressionOptions& co = run->co;
    co.setFormat(block_format ? ::nvtt::Format_RGBA : library_format);
    co.setQuality(static_cast<::nvtt::Quality>(std::clamp(static_cast<int>(compression.quality_), 0, 3)));
    co.setColorWeights(compression.color_weights_[0], compression.color_weights_[1],
                       compression.color_weights_[2], compression.color_weights_[3]);
    co.setQuantization(compression.color_dithering_, compression.alpha_dithering_, compression.binary_alpha_,
                       compression.alpha_threshold_);
    if (block_format) {
      // The chain as the block format's quantization leaves it: the library dithers each level to the
      // channel sizes of the pixel format before the next level is made from it.
      co.setPixelFormat(32, chain_masks[0], chain_masks[1], chain_masks[2], chain_masks[3]);
    } else if (own_compressor) {
      co.setPixelFormat(32, 0xFFu, 0xFF00u, 0xFF0000u, 0xFF000000u);
    } else if (format == Format_RGB) {
      co.setPixelFormat(compression.bitcount_, compression.masks_[0], compression.masks_[1],
                        compression.masks_[2], compression.masks_[3]);
    }

    // The options each BC level is encoded with.
    ::nvtt::CompressionOptions level_co;
    level_co.setFormat(library_format);
    level_co.setQuality(
        static_cast<::nvtt::Quality>(std::clamp(static_cast<int>(compression.quality_), 0, 3)));
    level_co.setColorWeights(compression.color_weights_[0], compression.color_weights_[1],
                             compression.color_weights_[2], compression.color_weights_[3]);
    level_co.setQuantization(compression.color_dithering_, compression.alpha_dithering_,
                             compression.binary_alpha_, compression.alpha_threshold_);

    if (stop()) return false;
    if (!canAllocate(libraryChainBytes(input, g, mips))) throw std::bad_alloc();
    run->in = input.library_[static_cast<std::size_t>(g)];
    const std::uint64_t group_texels =
        std::uint64_t(group_faces) * std::uint64_t(input.width_) * std::uint64_t(input.height_);
    if (group_texels >= kThreadedChainTexels && startOnThread(run)) {
      // A large chain takes the library seconds without a question of its own: the question is asked
      // here while it runs.
      std::unique_lock lock(run->mutex);
      while (!run->ended.wait_for(lock, std::chrono::milliseconds(100), [&run] { return run->done; })) {
        lock.unlock();
        if (stop()) return false;  // the run ends on its own
        lock.lock();
      }
    } else {
      run->ok = runLibrary(in, co, &run->capture, &run->errors);
    }
    if (run->out_of_memory) throw std::bad_alloc();
    ImageCapture& capture = run->capture;
    const ErrorCapture& errors = run->errors;
    const bool ok = run->ok;
    if (errors.failed) return fail(errors.first);
    if (!ok
        || capture.images.size() != static_cast<std::size_t>(group_faces) * static_cast<std::size_t>(mips)) {
      return fail(Error_Unknown);
    }
    for (ImageCapture::Image& image : capture.images) {
      if (stop()) return false;
      if (image.face < 0 || image.face >= group_faces || image.mip < 0 || image.mip >= mips)
        return fail(Error_Unknown);
      const int w = levelExtent(input.width_, image.mip);
      const int h = levelExtent(input.height_, image.mip);
      std::vector<std::uint8_t> bytes = std::move(image.bytes);
      if (block_format) {
        if (static_cast<std::int64_t>(bytes.size()) != imageSize(Format_RGB, 32, w, h)
            || !expandChain(chain_masks, &bytes)
            || !compressBlockLevel(level_co, format, input.alpha_mode_, input.normal_map_, w, h, weights,
                                   &bytes)) {
          if (stopped()) return false;
          return fail(Error_Unknown);
        }
      } else if (own_compressor) {
        if (static_cast<std::int64_t>(bytes.size()) != imageSize(Format_RGB, 32, w, h))
          return fail(Error_Unknown);
        // A level that does not encode fails the whole texture: no level is left out or shifted.
        std::string why;
        if (!compressLevel(compression, input.alpha_mode_, w, h, &bytes, &why)) {
          if (stopped()) return false;
          logMessage("Compression of mip level %d (%d x %d), face %d failed: %s\n", image.mip, w, h,
                     g * group_faces + image.face, why.c_str());
          return fail(Error_Unknown);
        }
      }
      if (static_cast<std::int64_t>(bytes.size()) != imageSize(format, compression.bitcount_, w, h)) {
        return fail(Error_Unknown);
      }
      images[static_cast<std::size_t>(image.mip)][static_cast<std::size_t>(g * group_faces + image.face)] =
          std::move(bytes);
    }
  }

  OutputHandler& handler = *output.output_handler_;
  auto write = [&handler](const void* data, std::size_t size) {
    return handler.writeData(data, static_cast<int>(size));
  };
  if (!ktx_container) {
    // DDS: the header, then face after face, each with its levels from the largest down; no size fields.
    if (output.output_header_) {
      ByteWriter header;
      WriteDdsHeader(dds, &header);
      if (!write(header.bytes().data(), header.size())) return fail(Error_FileWrite);
    }
    for (int f = 0; f < input.face_count_; ++f) {
      for (int m = 0; m < mips; ++m) {
        auto& image = images[static_cast<std::size_t>(m)][static_cast<std::size_t>(f)];
        const int w = levelExtent(input.width_, m);
        const int h = levelExtent(input.height_, m);
        ToDdsRows(format, compression.bitcount_, w, h, &image);
        handler.beginImage(static_cast<int>(image.size()), w, h, 1, f, m);
        const bool written = write(image.data(), image.size());
        handler.endImage();
        if (!written) return fail(Error_FileWrite);
      }
    }
    return true;
  }
  if (output.output_header_) {
    KtxHeader header = MakeKtxHeader();
    header.gl_type = ktx.gl_type;
    header.gl_type_size = ktx.gl_type_size;
    header.gl_format = ktx.gl_format;
    header.gl_internal_format = ktx.gl_internal_format;
    header.gl_base_internal_format = ktx.gl_base_internal_format;
    header.pixel_width = static_cast<std::uint32_t>(input.width_);
    header.pixel_height = static_cast<std::uint32_t>(input.height_);
    header.pixel_depth = 0;  // a 2D texture
    header.number_of_array_elements =
        input.type_ == TextureType_Array ? static_cast<std::uint32_t>(input.face_count_) : 0u;
    header.number_of_faces = cube ? 6u : 1u;
    header.number_of_mipmap_levels = static_cast<std::uint32_t>(mips);
    header.bytes_of_key_value_data = 0;  // no key/value data
    ByteWriter bytes;
    WriteKtxHeader(header, &bytes);
    if (!write(bytes.bytes().data(), bytes.size())) return fail(Error_FileWrite);
  }
  for (int m = 0; m < mips; ++m) {
    auto& level = images[static_cast<std::size_t>(m)];
    // KTX 1.1: every image starts on a 4-byte boundary (cube and mip padding).
    for (auto& image : level) image.resize((image.size() + 3) & ~std::size_t{3}, 0);
    if (output.output_header_) {
      // imageSize of a non-array cube map is one face's size; otherwise the whole level's.
      std::uint64_t level_size = 0;
      if (cube) {
        level_size = level[0].size();
      } else {
        for (const auto& image : level) level_size += image.size();
      }
      if (level_size > 0xFFFFFFFFu) return fail(Error_UnsupportedOutputFormat);
      ByteWriter size_field;
      size_field.U32(static_cast<std::uint32_t>(level_size));
      if (!write(size_field.bytes().data(), size_field.size())) return fail(Error_FileWrite);
    }
    for (int f = 0; f < input.face_count_; ++f) {
      const auto& image = level[static_cast<std::size_t>(f)];
      const int w = levelExtent(input.width_, m);
      const int h = levelExtent(input.height_, m);
      handler.beginImage(static_cast<int>(image.size()), w, h, 1, f, m);
      const bool written = write(image.data(), image.size());
      handler.endImage();
      if (!written) return fail(Error_FileWrite);
    }
  }
  return true;
}

// ---- surface road ----

bool Surface::load(const char* path, std::string* out_error) {
  *this = Surface();
  std::string why;
  std::string extension;
  if (const char* dot = path != nullptr ? std::strrchr(path, '.') : nullptr) {
    for (const char* c = dot; *c != '\0'; ++c)
      extension += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  }
  if (path == nullptr) {
    why = "no path";
  } else if (extension == ".exr" || extension == ".hdr") {
    FloatImage image;
    const bool read =
        extension == ".exr" ? readExrImage(path, &image, &why) : readHdrImage(path, &image, &why);
    if (read && image.width > 0 && image.height > 0) {
      width_ = static_cast<int>(image.width);
      height_ = static_cast<int>(image.height);
      texels_ = std::move(image.pixels);
      return true;
    }
  } else {
    DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    if (readImage8(path, &pixels, &w, &h, &channels, &why) && w > 0 && h > 0) {
      width_ = static_cast<int>(w);
      height_ = static_cast<int>(h);
      texels_.resize(static_cast<std::size_t>(w) * h * 4);
      for (std::size_t i = 0; i < texels_.size(); ++i)
        texels_[i] = static_cast<float>(pixels.get()[i]) / 255.0f;
      return true;
    }
  }
  if (why.empty()) why = "an empty image";
  if (out_error != nullptr) *out_error = why;
  *this = Surface();
  return false;
}

void Surface::range(int channel, float* out_min, float* out_max) const {
  float low = 0.0f, high = 0.0f;
  bool first = true;
  for (std::size_t i = static_cast<std::size_t>(channel); i < texels_.size(); i += 4) {
    const float v = texels_[i];
    low = first ? v : std::min(low, v);
    high = first ? v : std::max(high, v);
    first = false;
  }
  *out_min = low;
  *out_max = high;
}

void Surface::scaleBias(int channel, float scale, float bias) {
  for (std::size_t i = static_cast<std::size_t>(channel); i < texels_.size(); i += 4)
    texels_[i] = texels_[i] * scale + bias;
}

void Surface::toneMap(ToneMapper) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < texels_.size(); i += 4) {
    largest = std::max({largest, texels_[i], texels_[i + 1], texels_[i + 2]});
  }
  if (!(largest > 1.0f)) return;
  for (std::size_t i = 0; i < texels_.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) texels_[i + c] /= largest;
  }
}

void Surface::clamp(int channel, float low, float high) {
  for (std::size_t i = static_cast<std::size_t>(channel); i < texels_.size(); i += 4) {
    const float v = texels_[i];
    texels_[i] = v >= low ? std::min(v, high) : low;  // a NaN compares false: low
  }
}

void Surface::toGamma(float gamma) {
  const float exponent = 1.0f / gamma;
  for (std::size_t i = 0; i < texels_.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) texels_[i + c] = std::pow(std::max(texels_[i + c], 0.0f), exponent);
  }
}

void Surface::toRGBM(float range, float threshold) {
  for (std::size_t i = 0; i < texels_.size(); i += 4) {
    float* t = &texels_[i];
    float m = std::max({t[0], t[1], t[2]}) / range;
    m = m >= 0.0f ? std::min(m, 1.0f) : 0.0f;
    // The multiplier is rounded up, so that value / (M * range) stays within 1.
    const float stored = std::ceil(255.0f * std::max(0.0f, m - threshold) / (1.0f - threshold)) / 255.0f;
    const float multiplier = (threshold + (1.0f - threshold) * std::min(stored, 1.0f)) * range;
    for (int c = 0; c < 3; ++c) {
      const float v = t[c] / multiplier;
      t[c] = v >= 0.0f ? std::min(v, 1.0f) : 0.0f;
    }
    t[3] = std::min(stored, 1.0f);
  }
}

namespace {

// The format whose blocks an RGBM format is stored in; any other format is its own.
Format blockFormatOf(Format format) {
  if (format == Format_BC3_RGBM) return Format_DXT5;
  if (format == Format_ETC2_RGBM) return Format_ETC2_RGBA;
  return format;
}

}  // namespace

std::int64_t Compressor::estimateSize(const Surface& surface, int mipmap_count,
                                      const CompressionOptions& compression) const {
  std::int64_t total = 0;
  for (int m = 0; m < mipmap_count; ++m) {
    total += imageSize(blockFormatOf(compression.format_), compression.bitcount_,
                       levelExtent(surface.width(), m), levelExtent(surface.height(), m));
  }
  return total;
}

std::int64_t Compressor::estimateSize(const Surface& surface, int mipmap_count,
                                      const CompressionOptions& compression,
                                      const OutputOptions& output) const {
  if (output.container_ == Container_KTX) return estimateSize(surface, mipmap_count, compression);
  std::int64_t total = 0;
  for (int m = 0; m < mipmap_count; ++m) {
    total += DdsImageSize(blockFormatOf(compression.format_), compression.bitcount_,
                          levelExtent(surface.width(), m), levelExtent(surface.height(), m));
  }
  return total;
}

bool Compressor::outputHeader(const Surface& surface, int mipmap_count, const CompressionOptions& compression,
                              const OutputOptions& output) const {
  auto fail = [&output](Error e) {
    if (output.error_handler_ != nullptr) output.error_handler_->error(e);
    return false;
  };
  if (output.output_handler_ == nullptr) return fail(Error_FileOpen);
  if (surface.isNull() || mipmap_count < 1) return fail(Error_InvalidInput);
  if (output.container_ != Container_KTX) {
    DdsTexture dds = describeDds(compression, output);
    dds.width = surface.width();
    dds.height = surface.height();
    dds.mips = mipmap_count;
    dds.alpha_mode = surface.alphaMode();
    if (!CanWriteDds(dds)) return fail(Error_UnsupportedOutputFormat);
    ByteWriter bytes;
    WriteDdsHeader(dds, &bytes);
    if (!output.output_handler_->writeData(bytes.bytes().data(), static_cast<int>(bytes.size())))
      return fail(Error_FileWrite);
    return true;
  }
  KtxFormat ktx;
  if (!ktxFormatFor(compression.format_, compression.bitcount_, compression.masks_, output.srgb_, &ktx))
    return fail(Error_UnsupportedOutputFormat);
  KtxHeader header = MakeKtxHeader();
  header.gl_type = ktx.gl_type;
  header.gl_type_size = ktx.gl_type_size;
  header.gl_format = ktx.gl_format;
  header.gl_internal_format = ktx.gl_internal_format;
  header.gl_base_internal_format = ktx.gl_base_internal_format;
  header.pixel_width = static_cast<std::uint32_t>(surface.width());
  header.pixel_height = static_cast<std::uint32_t>(surface.height());
  header.pixel_depth = 0;
  header.number_of_array_elements = 0;
  header.number_of_faces = 1;
  header.number_of_mipmap_levels = static_cast<std::uint32_t>(mipmap_count);
  header.bytes_of_key_value_data = 0;
  ByteWriter bytes;
  WriteKtxHeader(header, &bytes);
  if (!output.output_handler_->writeData(bytes.bytes().data(), static_cast<int>(bytes.size())))
    return fail(Error_FileWrite);
  return true;
}

bool Compressor::compress(const Surface& surface, int face, int mipmap, const CompressionOptions& compression,
                          const OutputOptions& output) const {
  auto fail = [&output](Error e) {
    if (output.error_handler_ != nullptr) output.error_handler_->error(e);
    return false;
  };
  interrupted_ = false;
  if (output.output_handler_ == nullptr) return fail(Error_FileOpen);
  // The surface is one 2D image at its own size: there is no other face or level to compress.
  if (surface.isNull() || face != 0 || mipmap != 0) return fail(Error_InvalidInput);
  const int w = surface.width(), h = surface.height();
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p =
          &bgra[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x))
                * 4];
      static constexpr int kOrder[4] = {2, 1, 0, 3};  // blue, green, red, alpha
      for (int i = 0; i < 4; ++i) {
        const float v = surface.texel(x, y, kOrder[i]);
        p[i] = static_cast<std::uint8_t>(std::lround((v >= 0.0f ? std::min(v, 1.0f) : 0.0f) * 255.0f));
      }
    }
  }
  InputOptions input;
  input.setTextureLayout(TextureType_2D, w, h);
  input.setFormat(InputFormat_BGRA_8UB);
  if (!input.setMipmapData(bgra.data(), w, h)) return fail(Error_InvalidInput);
  input.setAlphaMode(surface.alphaMode());
  input.setGamma(1.0f, 1.0f);
  input.setWrapMode(WrapMode_Clamp);
  input.setMipmapGeneration(false);
  input.setNormalMap(false);
  input.setConvertToNormalMap(false);
  input.setNormalizeMipmaps(false);
  CompressionOptions blocks = compression;
  blocks.setFormat(blockFormatOf(compression.format_));
  const std::int64_t size = imageSize(blocks.format_, blocks.bitcount_, w, h);
  if (size > 0xFFFFFFFF) return fail(Error_UnsupportedOutputFormat);
  const bool bc6 = blocks.format_ == Format_BC6;
  if (bc6 && blocks.pixel_type_ == PixelType_Float) return fail(Error_UnsupportedFeature);
  KtxFormat ktx;
  if (bc6 && !ktxFormatFor(blocks.format_, blocks.bitcount_, blocks.masks_, output.srgb_, &ktx))
    return fail(Error_UnsupportedOutputFormat);  // as process refuses it
  if (output.output_header_ && output.container_ == Container_KTX) {
    ByteWriter size_field;
    size_field.U32(static_cast<std::uint32_t>(size));
    if (!output.output_handler_->writeData(size_field.bytes().data(), static_cast<int>(size_field.size())))
      return fail(Error_FileWrite);
  }
  if (bc6) {
    // The float texels reach the BC6H encoder as they are: values above 1 are kept.
    const std::size_t texels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<float> planes(texels * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
          planes[static_cast<std::size_t>(c) * texels
                 + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
              surface.texel(x, y, c);
        }
      }
    }
    std::unique_ptr<CompressorInterface> compressor = SelectCompressorForFormat(blocks);
    BlockCapture capture;
    std::string why;
    if (compressor == nullptr
        || !compressor->compress(surface.alphaMode(), w, h, 1, planes, blocks, capture, &why)
        || static_cast<std::int64_t>(capture.bytes.size()) != size) {
      interrupted_ = os::StopFlagRaised();
      if (interrupted_) return false;
      logMessage("Compression of the surface (%d x %d) failed: %s\n", w, h, why.c_str());
      return fail(Error_Unknown);
    }
    output.output_handler_->beginImage(static_cast<int>(size), w, h, 1, 0, 0);
    const bool written = output.output_handler_->writeData(capture.bytes.data(), static_cast<int>(size));
    output.output_handler_->endImage();
    return written || fail(Error_FileWrite);
  }
  OutputOptions images = output;
  images.setOutputHeader(false);
  return process(input, blocks, images);
}

// ---- debug handlers ----

void setMessageHandler(MessageHandler* handler) {
  g_message_bridge.target = handler;
  nv::debug::setMessageHandler(&g_message_bridge);
}
void resetMessageHandler() {
  nv::debug::resetMessageHandler();
  g_message_bridge.target = nullptr;
}
void setAssertHandler(AssertHandler* handler) {
  g_assert_bridge.target = handler;
  nv::debug::setAssertHandler(&g_assert_bridge);
}
void resetAssertHandler() {
  nv::debug::resetAssertHandler();
  g_assert_bridge.target = nullptr;
}

void dumpDebugInfo() {
  nv::debug::dumpInfo();
}

}  // namespace tarvi::nvtt
