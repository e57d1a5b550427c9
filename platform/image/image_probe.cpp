/*
 * Identifies an image file from its first bytes and checks, before any decoder allocates for it,
 * that the header is well formed and that the declared pixels could fit in the bytes present.
 * probeImage picks one prober by signature. Each prober reads through a ByteCursor, whose failed
 * state records any read past the end, and reports the kind, width and height as an ImageProbe.
 * The PNG, JPEG, TGA, BMP and HDR probers compare a lower bound on the data their size needs with
 * what the file holds. The EXR and DDS probers check only their header, and the remaining
 * signatures are left to stbi_info_from_memory. out_probe is written only on success.
 */
#include "platform/image/image_probe.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <stb_image.h>

#include "platform/os/byte_io.h"

namespace tarvi {
namespace {

// The most bytes of output one byte of deflate data can give (a 258-byte match in two bits).
constexpr std::uint64_t kDeflateMaxRatio = 1032;

using Bytes = std::span<const std::uint8_t>;

std::string str(std::uint64_t v) {
  return std::to_string(v);
}

bool fail(std::string* out_error, const std::string& text) {
  if (out_error != nullptr) *out_error = text;
  return false;
}

// Compares byte by byte as unsigned values, so signature bytes above 0x7F match; a span shorter
// than the prefix never matches.
bool startsWith(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size()
         && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Big-endian reads built from single bytes; callers test in.failed() after a group of reads rather
// than after every byte.
std::uint32_t be16(ByteCursor* in) {
  const std::uint32_t hi = in->U8();
  return (hi << 8) | in->U8();
}
std::uint32_t be32(ByteCursor* in) {
  const std::uint32_t hi = be16(in);
  return (hi << 16) | be16(in);
}

// "<what> of N bytes from byte O; the file has M" for data that does not fit.
std::string shortBy(const char* what, std::uint64_t need, std::size_t from, std::size_t size) {
  return std::string(what) + " of " + str(need) + " bytes from byte " + str(from) + "; the file has "
         + str(size - std::min(from, size)) + " bytes there";
}

// ---- PNG ----

bool probePng(Bytes bytes, ImageProbe* out, std::string* out_error) {
  // The caller has matched the 8-byte signature. The first chunk must be IHDR with 13 data bytes:
  // width, height, bit depth, then colour type.
  ByteCursor in(bytes);
  in.Skip(8);  // signature
  const std::uint32_t length = be32(&in);
  std::uint8_t type[4];
  in.Bytes(type, 4);
  if (in.failed() || std::memcmp(type, "IHDR", 4) != 0 || length != 13)
    return fail(out_error, "PNG: the first chunk is not a 13-byte IHDR");
  const std::uint32_t w = be32(&in), h = be32(&in);
  const std::uint32_t depth = in.U8(), colour = in.U8();
  if (in.failed()) return fail(out_error, "PNG: the file ends inside the IHDR chunk");
  if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX)
    return fail(out_error, "PNG: IHDR size " + str(w) + " x " + str(h));
  // Samples per pixel for each colour type: grey and palette 1, grey with alpha 2, RGB 3, RGBA 4.
  std::uint32_t channels = 0;
  switch (colour) {
    case 0:
    case 3:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return fail(out_error, "PNG: IHDR colour type " + str(colour));
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
    return fail(out_error, "PNG: IHDR bit depth " + str(depth));
  // Filtered rows of a non-interlaced image (an interlaced one has more): a filter byte and the row.
  const std::uint64_t row = (static_cast<std::uint64_t>(w) * channels * depth + 7) / 8;
  // For example, 100 x 50 RGB at 8 bits gives a row of 300, filtered = 50 x 301 = 15050, and least
  // = ceil(15050 / 1032) = 15 bytes, since deflate cannot produce that much from fewer.
  const std::uint64_t filtered = static_cast<std::uint64_t>(h) * (1 + row);
  const std::uint64_t least = (filtered + kDeflateMaxRatio - 1) / kDeflateMaxRatio;
  // The compressed bytes present: every IDAT chunk's data up to the end of the file.
  in.Skip(3 + 4);  // the rest of IHDR, its CRC
  // Each chunk needs 8 bytes of length and type to be read; its length is clamped to the bytes
  // left, so a truncated last IDAT still counts what is there.
  std::uint64_t compressed = 0;
  while (in.remaining() >= 8) {
    const std::uint32_t chunk = be32(&in);
    in.Bytes(type, 4);
    const std::size_t present = std::min<std::size_t>(chunk, in.remaining());
    if (std::memcmp(type, "IDAT", 4) == 0) compressed += present;
    // Both skips are clamped to what remains, so the loop ends at IEND or when fewer than 8 bytes
    // are left.
    if (std::memcmp(type, "IEND", 4) == 0 || !in.Skip(present)
        || !in.Skip(std::min<std::size_t>(4, in.remaining())))
      break;
  }
  // This is only a lower bound: interlacing needs more data, so passing here does not show that
  // the data is complete.
  if (compressed < least) {
    return fail(out_error, "PNG: " + str(w) + " x " + str(h) + " pixels need at least " + str(least)
                               + " bytes of compressed data; the file holds " + str(compressed));
  }
  *out = ImageProbe{ImageKind::kPng, w, h};
  return true;
}

// ---- JPEG ----

// The next marker: 0xFF, any fill bytes 0xFF, then the marker's code; 0 when the bytes are not a marker.
std::uint32_t nextMarker(ByteCursor* in) {
  // A code of 0 after 0xFF is also returned as 0, so it counts as no marker, the same as a missing
  // 0xFF or a cut file.
  if (in->U8() != 0xFF) return 0;
  std::uint32_t code = 0xFF;
  while (code == 0xFF && in->ok()) code = in->U8();
  return in->ok() ? code : 0;
}

bool probeJpeg(Bytes bytes, ImageProbe* out, std::string* out_error) {
  ByteCursor in(bytes);
  // The result is discarded because probeImage calls this only after nextMarker found 0xD8 at the
  // start.
  nextMarker(&in);  // the start of image, as the caller found it
  for (;;) {
    const std::size_t at = in.offset();
    const std::uint32_t marker = nextMarker(&in);
    if (marker == 0) {
      return fail(out_error, in.failed() ? "JPEG: the file ends before the frame header"
                                         : "JPEG: no marker at byte " + str(at) + " before the frame header");
    }
    // End of image (0xD9) or start of scan (0xDA) before any frame header leaves the size unknown.
    if (marker == 0xD9 || marker == 0xDA) return fail(out_error, "JPEG: no frame header before the scan");
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // markers without a segment
    // The length counts its own two bytes, so a value under 2 is invalid and a length of exactly 2
    // means an empty payload.
    const std::uint32_t length = be16(&in);
    if (in.failed() || length < 2)
      return fail(out_error, "JPEG: segment at byte " + str(at) + " has no length");
    // Frame markers are 0xC0-0xCF except 0xC4, 0xC8 and 0xCC, which share that range.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // Only 0xC0, 0xC1 and 0xC2 frames get past this check.
    if (frame && marker > 0xC2) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(marker));
      return fail(out_error, std::string("JPEG: frame type ") + code
                                 + " (lossless, hierarchical or arithmetic) is not supported");
    }
    if (!frame) {
      if (!in.Skip(length - 2))
        return fail(out_error, "JPEG: the file ends inside the segment at byte " + str(at));
      continue;
    }
    // After the length come the precision, height, width and component count, then three bytes per
    // component, of which only the sampling byte is read.
    in.U8();  // sample precision
    const std::uint32_t h = be16(&in), w = be16(&in);
    const std::uint32_t components = in.U8();
    std::uint32_t h_max = 1, v_max = 1;
    for (std::uint32_t c = 0; c < components; ++c) {
      in.U8();
      const std::uint32_t sampling = in.U8();
      in.U8();
      h_max = std::max(h_max, sampling >> 4);
      v_max = std::max(v_max, sampling & 15);
    }
    // The declared length must equal 8 fixed bytes, including the length itself, plus 3 per
    // component; for example, 3 components need 17.
    if (in.failed() || length != 8 + 3 * components)
      return fail(out_error, "JPEG: the frame header at byte " + str(at) + " is cut short");
    if (w == 0 || h == 0) return fail(out_error, "JPEG: frame size " + str(w) + " x " + str(h));
    // The full-resolution component's blocks: each takes at least one bit of entropy-coded data.
    const std::uint64_t blocks =
        ((static_cast<std::uint64_t>(w) + 7) / 8) * ((static_cast<std::uint64_t>(h) + 7) / 8);
    // One bit per 8 x 8 block of the full image: 1920 x 1080 gives 240 x 135 = 32400 blocks, so at
    // least 4050 bytes.
    const std::uint64_t least = (blocks + 7) / 8;
    // remaining() counts every byte after the frame header, including later table segments, so
    // this is only a lower bound.
    if (in.remaining() < least) {
      return fail(out_error, "JPEG: " + str(w) + " x " + str(h) + " pixels need at least " + str(least)
                                 + " bytes of coded data after the frame header; the file holds "
                                 + str(in.remaining()));
    }
    *out = ImageProbe{ImageKind::kJpeg, w, h};
    return true;
  }
}

// ---- TGA ----

struct TgaHeader {
  // Header fields widened to 32 bits; bits is the size of a stored pixel, or of an index for
  // colour-mapped images.
  std::uint32_t id_length, colour_map_type, image_type, palette_start, palette_length, palette_bits, width,
      height, bits;
};

// The header as the decoder tests it; false when it is not a TGA header the decoder would take.
bool readTgaHeader(Bytes bytes, TgaHeader* out) {
  // Reads the 18-byte header in field order; the origin and descriptor are read only to advance
  // the cursor.
  ByteCursor in(bytes);
  TgaHeader t{};
  t.id_length = in.U8();
  t.colour_map_type = in.U8();
  t.image_type = in.U8();
  t.palette_start = in.U16();
  t.palette_length = in.U16();
  t.palette_bits = in.U8();
  in.Skip(4);  // origin
  t.width = in.U16();
  t.height = in.U16();
  t.bits = in.U8();
  in.U8();  // descriptor
  // TGA has no signature, so these checks alone tell it from an unknown file; a colour map type
  // above 1 or a zero side rejects it.
  if (in.failed() || t.colour_map_type > 1 || t.width == 0 || t.height == 0) return false;
  auto one_of = [](std::uint32_t v, std::initializer_list<std::uint32_t> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  // Colour-mapped types 1 and 9 need an 8- or 16-bit index. Types 2, 3, 10 and 11 need one of the
  // listed pixel sizes.
  if (t.colour_map_type == 1) {
    if (!one_of(t.image_type, {1, 9}) || !one_of(t.palette_bits, {8, 15, 16, 24, 32})) return false;
    if (!one_of(t.bits, {8, 16})) return false;
  } else if (!one_of(t.image_type, {2, 3, 10, 11}) || !one_of(t.bits, {8, 15, 16, 24, 32})) {
    return false;
  }
  *out = t;
  return true;
}

bool probeTga(Bytes bytes, const TgaHeader& t, ImageProbe* out, std::string* out_error) {
  const bool indexed = t.colour_map_type == 1;
  // Among the accepted types, 9, 10 and 11 are run-length coded, while 1, 2 and 3 are stored raw.
  const bool rle = t.image_type >= 8;
  // Bytes per stored pixel: an 8- or 16-bit index, or the pixel itself (15-bit pixels take two bytes).
  const std::uint64_t pixel_bytes = indexed ? (t.bits == 8 ? 1 : 2) : (t.bits + 7) / 8;
  // Pixel data begins after the fixed 18-byte header and id_length bytes of image ID; the sums are
  // 64-bit, so large palette fields cannot wrap.
  std::uint64_t start = 18 + std::uint64_t{t.id_length};
  if (indexed) {
    if (t.palette_length == 0) return fail(out_error, "TGA: colour-mapped image with an empty palette");
    // The decoder steps over palette_start bytes before the palette.
    start += t.palette_start + std::uint64_t{t.palette_length} * ((t.palette_bits + 7) / 8);
  }
  const std::uint64_t pixels = std::uint64_t{t.width} * t.height;
  const std::string size = str(t.width) + " x " + str(t.height);
  // Checked first so that bytes.size() - start below cannot wrap.
  if (start > bytes.size())
    return fail(out_error, "TGA: " + shortBy("header, image ID and palette", start, 0, bytes.size()));
  if (!rle) {
    // Raw data must hold every pixel; for example, 640 x 480 at 24 bits needs 921600 bytes after
    // start.
    if (pixels * pixel_bytes > bytes.size() - start)
      return fail(out_error, "TGA: " + size + " pixels: "
                                 + shortBy("pixel data", pixels * pixel_bytes, start, bytes.size()));
  } else {
    // Each packet: a byte (bit 7: run, bits 0-6: count - 1), then one pixel for a run or count pixels.
    ByteCursor in(bytes.subspan(static_cast<std::size_t>(start)));
    // Walks the packets without decoding and counts pixels down; count is clamped to left, so a
    // final packet longer than the image still ends at exactly 0.
    std::uint64_t left = pixels;
    while (left > 0) {
      const std::uint32_t packet = in.U8();
      const std::uint64_t count = std::min<std::uint64_t>((packet & 0x7F) + 1, left);
      if (in.failed()
          || !in.Skip(static_cast<std::size_t>((packet & 0x80) != 0 ? pixel_bytes : count * pixel_bytes))) {
        return fail(out_error, "TGA: the file ends inside the run-length data at byte " + str(bytes.size())
                                   + ", " + str(left) + " of " + size + " pixels short");
      }
      left -= count;
    }
  }
  *out = ImageProbe{ImageKind::kTga, t.width, t.height};
  return true;
}

// ---- BMP ----

bool isBmp(Bytes bytes) {
  // Requires both the 'BM' tag and an info header size at byte 14 from the listed set; 'BM' with
  // any other size falls through to the later checks.
  ByteCursor in(bytes);
  in.Skip(14);
  const std::uint32_t header = in.U32();
  return startsWith(bytes, "BM") && in.ok()
         && (header == 12 || header == 40 || header == 56 || header == 108 || header == 124);
}

bool probeBmp(Bytes bytes, ImageProbe* out, std::string* out_error) {
  ByteCursor in(bytes);
  // Skips the tag, file size and reserved fields to the pixel data offset at byte 10, which the
  // info header size follows.
  in.Skip(10);
  const std::uint32_t offset = in.U32();
  const std::uint32_t header = in.U32();
  std::int64_t w = 0, h = 0;
  // The 12-byte header stores width and height as unsigned 16-bit values and has no compression
  // field; the longer headers store signed 32-bit values.
  if (header == 12) {
    w = in.U16();
    h = in.U16();
  } else {
    w = static_cast<std::int32_t>(in.U32());
    h = static_cast<std::int32_t>(in.U32());
  }
  const std::uint32_t planes = in.U16();
  const std::uint32_t bits = in.U16();
  const std::uint32_t compression = header == 12 ? 0 : in.U32();
  if (in.failed()) return fail(out_error, "BMP: the file ends inside the " + str(header) + "-byte header");
  h = h < 0 ? -h : h;  // negative: rows top first
  // Width must be positive; only the magnitude of the height is checked, as its sign sets the row
  // order.
  if (w <= 0 || h == 0 || w > INT_MAX || h > INT_MAX)
    return fail(out_error, "BMP: size " + str(static_cast<std::uint64_t>(w)) + " x "
                               + str(static_cast<std::uint64_t>(h)));
  if (planes != 1) return fail(out_error, "BMP: " + str(planes) + " planes");
  if (compression == 1 || compression == 2)
    return fail(out_error, "BMP: run-length compression is not supported");
  if (compression != 0 && compression != 3)
    return fail(out_error, "BMP: compression " + str(compression) + " is not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fail(out_error, "BMP: " + str(bits) + " bits per pixel");
  // Rows as the decoder reads them: 32-bit rows unpadded, the others padded to 4 bytes.
  const std::uint64_t row = (static_cast<std::uint64_t>(w) * bits + 7) / 8;
  // For example, 10 pixels at 24 bits give a row of 30 and a stride of 32; 1 pixel at 1 bit gives
  // a row of 1 and a stride of 4.
  const std::uint64_t stride = bits == 32 ? row : (row + 3) & ~std::uint64_t{3};
  // The last row needs only its unpadded bytes, so 10 x 3 at 24 bits needs 2 x 32 + 30 = 94 bytes
  // from offset.
  const std::uint64_t need = stride * static_cast<std::uint64_t>(h - 1) + row;
  // offset is tested first so that bytes.size() - offset cannot wrap.
  if (offset > bytes.size() || need > bytes.size() - offset) {
    return fail(out_error, "BMP: " + str(static_cast<std::uint64_t>(w)) + " x "
                               + str(static_cast<std::uint64_t>(h)) + " pixels of " + str(bits)
                               + " bits: " + shortBy("pixel data", need, offset, bytes.size()));
  }
  *out = ImageProbe{ImageKind::kBmp, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return true;
}

// ---- HDR ----

// One header line as the decoder reads it: up to '\n' or the end of the file.
std::string hdrLine(ByteCursor* in) {
  // Ends without error at the end of the file; a blank line and the end of the file both give an
  // empty string, which ends the header loop.
  std::string line;
  while (in->remaining() > 0) {
    const char c = static_cast<char>(in->U8());
    if (c == '\n') break;
    line += c;
  }
  return line;
}

bool probeHdr(Bytes bytes, ImageProbe* out, std::string* out_error) {
  ByteCursor in(bytes);
  hdrLine(&in);  // "#?RADIANCE" or "#?RGBE", as the caller found it
  bool rgbe = false;
  // The header ends at the first empty line; other lines are ignored, and the FORMAT line may
  // appear anywhere before that line.
  for (std::string line = hdrLine(&in); !line.empty(); line = hdrLine(&in)) {
    if (line == "FORMAT=32-bit_rle_rgbe") rgbe = true;
  }
  if (!rgbe) return fail(out_error, "HDR: the header has no FORMAT=32-bit_rle_rgbe line");
  const std::string size_line = hdrLine(&in);
  // "-Y <height> +X <width>", the one orientation the decoder reads.
  const char* p = size_line.c_str();
  char* end = nullptr;
  if (std::strncmp(p, "-Y ", 3) != 0)
    return fail(out_error, "HDR: size line '" + size_line + "' is not '-Y h +X w'");
  // strtol skips leading spaces and stops at the first non-digit; end marks where the width part
  // must begin.
  const long h = std::strtol(p + 3, &end, 10);
  p = end;
  while (*p == ' ') ++p;
  if (std::strncmp(p, "+X ", 3) != 0)
    return fail(out_error, "HDR: size line '" + size_line + "' is not '-Y h +X w'");
  const long w = std::strtol(p + 3, nullptr, 10);
  // A missing number parses as 0 and an oversized one as LONG_MAX; both are rejected here.
  if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX)
    return fail(out_error, "HDR: size line '" + size_line + "' gives " + str(static_cast<std::uint64_t>(w))
                               + " x " + str(static_cast<std::uint64_t>(h)));
  const std::uint64_t width = static_cast<std::uint64_t>(w), height = static_cast<std::uint64_t>(h);
  const std::string size = str(width) + " x " + str(height);
  // Flat pixels, four bytes each, from `from` on.
  auto flat = [&](std::size_t from) {
    // For example, 4 x 3 pixels need 48 flat bytes after from.
    if (width * height * 4 > bytes.size() - from)
      return fail(out_error, "HDR: " + size + " pixels: "
                                 + shortBy("flat pixel data", width * height * 4, from, bytes.size()));
    *out = ImageProbe{ImageKind::kHdr, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    return true;
  };
  // Widths below 8, or of 32768 and up, are stored flat, with no run-length scanlines.
  if (width < 8 || width >= 32768) return flat(in.offset());
  auto cut = [&](std::uint64_t row) {
    return fail(out_error, "HDR: the file ends at byte " + str(bytes.size()) + " inside scanline " + str(row)
                               + " of " + size + " pixels");
  };
  for (std::uint64_t row = 0; row < height; ++row) {
    // A run-length scanline starts 2, 2, then its width (big-endian, bit 15 clear); anything else is a
    // flat pixel, and the decoder reads the whole image flat from there.
    const std::size_t at = in.offset();
    // b2 is the width's high byte; with bit 7 set the width would be at least 32768, a width this
    // format stores flat.
    const std::uint32_t b0 = in.U8(), b1 = in.U8(), b2 = in.U8();
    if (in.failed()) return cut(row);
    if (b0 != 2 || b1 != 2 || (b2 & 0x80) != 0) return flat(at);
    const std::uint32_t length = (b2 << 8) | in.U8();
    if (in.failed()) return cut(row);
    // Every run-length scanline must declare the image width; the low byte comes from the fourth
    // scanline byte.
    if (length != width)
      return fail(out_error, "HDR: scanline " + str(row) + " at byte " + str(at) + " declares width "
                                 + str(length) + ", not " + str(width));
    // Four channels one after another, each in packets: a count above 128 repeats the next byte
    // count - 128 times, a count up to 128 is followed by that many bytes.
    for (int channel = 0; channel < 4; ++channel) {
      for (std::uint64_t x = 0; x < width;) {
        const std::size_t packet_at = in.offset();
        std::uint32_t count = in.U8();
        // For example, count 130 is a run of 2 copies of one byte, and count 5 is 5 literal bytes.
        const bool run = count > 128;
        if (run) count -= 128;
        if (in.failed()) return cut(row);
        if (count == 0) {
          return fail(out_error,
                      "HDR: empty run-length packet in scanline " + str(row) + " at byte " + str(packet_at));
        }
        // A packet must end within its channel's row; with width 10 and x at 8, any count above 2
        // fails.
        if (count > width - x) {
          return fail(out_error, "HDR: run-length packet at byte " + str(packet_at)
                                     + " passes the end of scanline " + str(row));
        }
        // A run stores one byte, and a literal packet stores count bytes.
        if (!in.Skip(run ? 1 : count)) return cut(row);
        x += count;
      }
    }
  }
  *out = ImageProbe{ImageKind::kHdr, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return true;
}

// ---- EXR ----

// A NUL-terminated header string, at most 255 characters; false when the file or the limit ends first.
bool exrString(ByteCursor* in, std::string* out) {
  // The size check runs before the NUL test, so 255 characters and their NUL pass, but a 256th
  // character fails when the next byte is read.
  out->clear();
  for (;;) {
    const std::uint8_t c = in->U8();
    if (in->failed() || out->size() > 255) return false;
    if (c == 0) return true;
    *out += static_cast<char>(c);
  }
}

bool probeExr(Bytes bytes, ImageProbe* out, std::string* out_error) {
  ByteCursor in(bytes);
  in.Skip(8);  // magic, version and flags
  std::string name, type;
  // Attributes follow one another as name, type, a 4-byte size and the value, ending with an empty
  // name; only dataWindow is read, and the rest are skipped by their size.
  for (;;) {
    if (!exrString(&in, &name)) return fail(out_error, "EXR: the header ends inside an attribute name");
    if (name.empty()) return fail(out_error, "EXR: the header has no dataWindow attribute");
    if (!exrString(&in, &type))
      return fail(out_error, "EXR: the header ends inside attribute '" + name + "'");
    const std::uint32_t size = in.U32();
    if (name != "dataWindow") {
      if (!in.Skip(size)) return fail(out_error, "EXR: the header ends inside attribute '" + name + "'");
      continue;
    }
    if (type != "box2i" || size != 16)
      return fail(out_error, "EXR: dataWindow is a " + type + " of " + str(size) + " bytes");
    // Signed 32-bit corners widened to 64 bits so x1 - x0 + 1 cannot overflow; for example, (0, 0)
    // - (1919, 1079) gives 1920 x 1080.
    const std::int64_t x0 = static_cast<std::int32_t>(in.U32()), y0 = static_cast<std::int32_t>(in.U32());
    const std::int64_t x1 = static_cast<std::int32_t>(in.U32()), y1 = static_cast<std::int32_t>(in.U32());
    if (in.failed()) return fail(out_error, "EXR: the header ends inside dataWindow");
    const std::int64_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX) {
      return fail(out_error, "EXR: dataWindow (" + std::to_string(x0) + ", " + std::to_string(y0) + ") - ("
                                 + std::to_string(x1) + ", " + std::to_string(y1) + ")");
    }
    *out = ImageProbe{ImageKind::kExr, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    return true;
  }
}

// ---- DDS ----

bool probeDds(Bytes bytes, ImageProbe* out, std::string* out_error) {
  // Reads the magic, the header size, the flags, then height before width; only these fields are
  // checked, and the pixel data is not looked at here.
  ByteCursor in(bytes);
  in.Skip(4);
  const std::uint32_t header = in.U32();
  in.Skip(4);  // flags
  const std::uint32_t h = in.U32(), w = in.U32();
  if (in.failed())
    return fail(out_error, "DDS: file of " + str(bytes.size()) + " bytes is shorter than the header");
  if (header != 124) return fail(out_error, "DDS: header size is " + str(header) + " (expected 124)");
  if (w == 0 || h == 0) return fail(out_error, "DDS: size " + str(w) + " x " + str(h));
  *out = ImageProbe{ImageKind::kDds, w, h};
  return true;
}

// ---- the further formats ----

bool probeOther(Bytes bytes, ImageProbe* out, std::string* out_error) {
  int w = 0, h = 0, channels = 0;
  // The length is clamped to INT_MAX because stb_image takes an int.
  const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  // stbi_info_from_memory parses only the header, so this gives a size without showing that the
  // pixel data is present.
  if (stbi_info_from_memory(bytes.data(), length, &w, &h, &channels) == 0) {
    const char* reason = stbi_failure_reason();
    return fail(out_error,
                std::string("image decoder: ") + (reason != nullptr ? reason : "unknown image type"));
  }
  if (w <= 0 || h <= 0)
    return fail(out_error, "image decoder: size " + std::to_string(w) + " x " + std::to_string(h));
  *out = ImageProbe{ImageKind::kOther, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return true;
}

}  // namespace

bool probeImage(std::span<const std::uint8_t> bytes, ImageProbe* out_probe, std::string* out_error) {
  // A local probe is used so that out_probe changes only on success.
  ImageProbe probe;
  bool ok = false;
  TgaHeader tga;
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) {
    ok = probePng(bytes, &probe, out_error);
  } else if (isBmp(bytes)) {
    ok = probeBmp(bytes, &probe, out_error);
  } else if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a") || startsWith(bytes, "8BPS")
             || startsWith(bytes, "\x53\x80\xF6\x34")) {
    ok = probeOther(bytes, &probe, out_error);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && [&] {
               ByteCursor in(bytes);
               return nextMarker(&in) == 0xD8;
             }()) {
    ok = probeJpeg(bytes, &probe, out_error);
  } else if (startsWith(bytes, "P5") || startsWith(bytes, "P6")) {
    ok = probeOther(bytes, &probe, out_error);
  } else if (startsWith(bytes, "#?RADIANCE\n") || startsWith(bytes, "#?RGBE\n")) {
    ok = probeHdr(bytes, &probe, out_error);
  } else if (startsWith(bytes, "\x76\x2f\x31\x01")) {
    ok = probeExr(bytes, &probe, out_error);
  } else if (startsWith(bytes, "DDS ")) {
    ok = probeDds(bytes, &probe, out_error);
  } else if (readTgaHeader(bytes, &tga)) {
    ok = probeTga(bytes, tga, &probe, out_error);
  } else {
    ok = probeOther(bytes, &probe, out_error);  // the decoder's own answer: "unknown image type"
  }
  if (ok) *out_probe = probe;
  return ok;
}

}  // namespace tarvi
