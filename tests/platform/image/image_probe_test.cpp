/*
 * Tests the image probe, which reads a file's declared type and size and refuses files whose bytes
 * cannot hold the pixels they declare. It also checks that the decoders give the same error for
 * such files. Small builders assemble PNG, JPEG, TGA, BMP, Radiance HDR and EXR files byte by
 * byte. A table pairs each file with the kind and size the probe must report, or with the exact
 * error it must give, and a refused probe must leave its output untouched. The last test writes
 * real files with stb_image_write and checks that every cut through their pixel data is refused.
 */
#include "platform/image/image_probe.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "platform/image/image_file.h"

namespace tarvi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// a is taken by value and extended, so the builders can chain pieces with + without touching their
// operands.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The terminating null is not included.
Bytes text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}
Bytes le16(unsigned v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes le32(std::uint32_t v) {
  // Low half first, giving little-endian order; be32 below puts the high half first.
  return le16(v & 0xFFFF) + le16(v >> 16);
}
Bytes be16(unsigned v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes be32(std::uint32_t v) {
  return be16(v >> 16) + be16(v & 0xFFFF);
}
Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}

// PNG: signature, IHDR (8-bit, the colour type given), one IDAT chunk of idat bytes, IEND.
Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t colour, std::size_t idat) {
  // The IHDR length 13 covers width, height and five one-byte fields. CRCs are left as zeros, and
  // the IDAT length field declares exactly idat bytes.
  return Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'} + be32(13) + text("IHDR") + be32(w) + be32(h)
         + Bytes{8, colour, 0, 0, 0} + zeros(4) + be32(static_cast<std::uint32_t>(idat)) + text("IDAT")
         + zeros(idat) + zeros(4) + be32(0) + text("IEND") + zeros(4);
}

// JPEG: SOI, an APP0 segment, a frame header of the given type (three components, the first sampled
// 2 x 2), then `coded` bytes.
Bytes jpeg(std::uint8_t frame, unsigned w, unsigned h, std::size_t coded) {
  // APP0 length 16 counts its own two bytes, JFIF and ten zeros. Frame length 17 counts its own
  // two bytes, precision, height, width, the component count and three 3-byte component entries.
  return Bytes{0xFF, 0xD8, 0xFF, 0xE0} + be16(16) + text("JFIF") + zeros(10) + Bytes{0xFF, frame} + be16(17)
         + Bytes{8} + be16(h) + be16(w) + Bytes{3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1} + zeros(coded);
}

// TGA: the 18-byte header (no origin, descriptor 0x20: rows top first).
Bytes tga(std::uint8_t id_length, std::uint8_t map_type, std::uint8_t type, unsigned palette_length,
          std::uint8_t palette_bits, unsigned w, unsigned h, std::uint8_t bits) {
  // The caller appends the image ID, palette or pixel data after these 18 bytes.
  return Bytes{id_length, map_type, type} + le16(0) + le16(palette_length) + Bytes{palette_bits} + zeros(4)
         + le16(w) + le16(h) + Bytes{bits, 0x20};
}

// BMP: the 14-byte file header (pixel data at 54) and a 40-byte info header.
Bytes bmp(std::int32_t w, std::int32_t h, unsigned bits, std::uint32_t compression = 0) {
  // Pixel data starts at 54 = 14 + 40; the file size and reserved fields are zero.
  return text("BM") + le32(0) + le32(0) + le32(54) + le32(40) + le32(static_cast<std::uint32_t>(w))
         + le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(bits) + le32(compression) + zeros(20);
}

// The two header lines and the blank line take 35 bytes, so a 10-byte size line puts the pixels at
// byte 45.
Bytes hdrHeader(const char* size_line) {
  return text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n") + text(size_line);
}

// A scanline of width 8 in run-length form: its start, then each channel as one run of 8.
Bytes hdrRunScanline() {
  // 2, 2 marks a run-length scanline and 0, 8 gives its width; each 0x88 precedes one channel's
  // run.
  return Bytes{2, 2, 0, 8} + Bytes{0x88, 10, 0x88, 20, 0x88, 30, 0x88, 128};
}

Bytes exr(bool with_data_window) {
  // After four leading bytes comes a compression attribute: name, type name, size 1 and one value
  // byte.
  Bytes b = Bytes{0x76, 0x2F, 0x31, 0x01} + le32(2) + text("compression") + Bytes{0} + text("compression")
            + Bytes{0} + le32(1) + Bytes{0};
  if (with_data_window) {
    // A 16-byte box2i with xMin -2, yMin 10, xMax 97 and yMax 59, so the probe must report 97 -
    // (-2) + 1 = 100 by 59 - 10 + 1 = 50.
    b = b + text("dataWindow") + Bytes{0} + text("box2i") + Bytes{0} + le32(16)
        + le32(static_cast<std::uint32_t>(-2)) + le32(10) + le32(97) + le32(59);
  }
  // A lone null byte ends the attribute list.
  return b + Bytes{0};
}

struct Case {
  const char* name;
  Bytes bytes;
  ImageKind kind;
  std::uint32_t width, height;
  const char* error;  // empty: accepted
};

// In the HDR cases the second scanline starts at 45 + 12 = 57, so nine more bytes end the file at
// 66, and a flat 4 x 2 file needs 4 x 2 x 4 = 32 bytes. The DDS case stores height 40000 before
// width 30000, hence the swapped expectation. The OS/2 BMP has a 12-byte info header, so its
// pixels start at 26, and its 2 x 2 rows of 6 bytes pad to 8, so it needs 8 + 6 bytes.
TEST(ImageProbe, DeclaredSizesAndWhatTheBytesCannotHold) {
  // 45 bytes of header and size line plus the 4-byte scanline start end the file at 49, before any
  // packet; packets appended to it are read from byte 49.
  const Bytes hdr49 = hdrHeader("-Y 1 +X 8\n") + Bytes{2, 2, 0, 8};
  // A 2 x 2 TGA at 24 bits needs 12 bytes from byte 18. A 5-byte image ID moves a 3-byte image to
  // byte 23, leaving 2 of its 7 bytes. A palette of two 24-bit entries ends at byte 24. In the
  // run-length file, 0x85 is a run of six and 0x01 two raw pixels, 8 in all; cut one byte early,
  // it ends at 31. A 3 x 2 BMP row at 24 bits is 9 bytes padded to 12, so the file needs 12 + 9 =
  // 21 bytes.
  const Case cases[] = {
      {"png", png(4, 4, 6, 10), ImageKind::kPng, 4, 4, ""},
      {"png of 16384 x 16384 with ten compressed bytes", png(16384, 16384, 6, 10), ImageKind::kPng, 0, 0,
       "PNG: 16384 x 16384 pixels need at least 1040464 bytes of compressed data; the file holds 10"},
      {"png colour type 5", png(4, 4, 5, 10), ImageKind::kPng, 0, 0, "PNG: IHDR colour type 5"},
      {"png cut before IHDR", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'} + be32(13), ImageKind::kPng,
       0, 0, "PNG: the first chunk is not a 13-byte IHDR"},

      {"jpeg 64 x 48, one bit per block", jpeg(0xC0, 64, 48, 6), ImageKind::kJpeg, 64, 48, ""},
      {"progressive jpeg", jpeg(0xC2, 64, 48, 6), ImageKind::kJpeg, 64, 48, ""},
      {"jpeg one byte short", jpeg(0xC0, 64, 48, 5), ImageKind::kJpeg, 0, 0,
       "JPEG: 64 x 48 pixels need at least 6 bytes of coded data after the frame header; the file holds 5"},
      {"lossless jpeg", jpeg(0xC3, 64, 48, 6), ImageKind::kJpeg, 0, 0,
       "JPEG: frame type 0xC3 (lossless, hierarchical or arithmetic) is not supported"},
      {"jpeg height 0", jpeg(0xC0, 64, 0, 6), ImageKind::kJpeg, 0, 0, "JPEG: frame size 64 x 0"},
      {"jpeg cut inside APP0", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J'}, ImageKind::kJpeg, 0, 0,
       "JPEG: the file ends inside the segment at byte 2"},

      {"tga 2 x 2 rgb", tga(0, 0, 2, 0, 0, 2, 2, 24) + zeros(12), ImageKind::kTga, 2, 2, ""},
      {"tga 2 x 2 rgb one byte short", tga(0, 0, 2, 0, 0, 2, 2, 24) + zeros(11), ImageKind::kTga, 0, 0,
       "TGA: 2 x 2 pixels: pixel data of 12 bytes from byte 18; the file has 11 bytes there"},
      {"tga image ID moves the pixels", tga(5, 0, 3, 0, 0, 3, 1, 8) + zeros(7), ImageKind::kTga, 0, 0,
       "TGA: 3 x 1 pixels: pixel data of 3 bytes from byte 23; the file has 2 bytes there"},
      {"tga 15-bit pixels take two bytes", tga(0, 0, 2, 0, 0, 3, 1, 15) + zeros(6), ImageKind::kTga, 3, 1,
       ""},
      {"tga header only, 16384 x 16384", tga(0, 0, 2, 0, 0, 16384, 16384, 24), ImageKind::kTga, 0, 0,
       "TGA: 16384 x 16384 pixels: pixel data of 805306368 bytes from byte 18; the file has 0 bytes there"},
      {"colour-mapped tga", tga(0, 1, 1, 2, 24, 3, 1, 8) + zeros(6 + 3), ImageKind::kTga, 3, 1, ""},
      {"colour-mapped tga cut in its palette", tga(0, 1, 1, 2, 24, 3, 1, 8) + zeros(5), ImageKind::kTga, 0, 0,
       "TGA: header, image ID and palette of 24 bytes from byte 0; the file has 23 bytes there"},
      {"colour-mapped tga with an empty palette", tga(0, 1, 1, 0, 24, 3, 1, 8) + zeros(3), ImageKind::kTga, 0,
       0, "TGA: colour-mapped image with an empty palette"},
      {"run-length tga: a run of 6, then 2 raw pixels",
       tga(0, 0, 10, 0, 0, 4, 2, 32) + Bytes{0x85} + zeros(4) + Bytes{0x01} + zeros(8), ImageKind::kTga, 4, 2,
       ""},
      {"run-length tga whose last packet is cut",
       tga(0, 0, 10, 0, 0, 4, 2, 32) + Bytes{0x85} + zeros(4) + Bytes{0x01} + zeros(7), ImageKind::kTga, 0, 0,
       "TGA: the file ends inside the run-length data at byte 31, 2 of 4 x 2 pixels short"},
      {"run-length tga whose run passes the last pixel",
       tga(0, 0, 10, 0, 0, 4, 2, 32) + Bytes{0xFF} + zeros(4), ImageKind::kTga, 4, 2, ""},
      {"run-length tga header only", tga(0, 0, 10, 0, 0, 4, 2, 32), ImageKind::kTga, 0, 0,
       "TGA: the file ends inside the run-length data at byte 18, 8 of 4 x 2 pixels short"},

      {"bmp 3 x 2 24-bit: rows padded to 12 bytes, the last one need not be", bmp(3, 2, 24) + zeros(21),
       ImageKind::kBmp, 3, 2, ""},
      {"bmp 3 x 2 24-bit one byte short", bmp(3, 2, 24) + zeros(20), ImageKind::kBmp, 0, 0,
       "BMP: 3 x 2 pixels of 24 bits: pixel data of 21 bytes from byte 54; the file has 20 bytes there"},
      {"bmp 3 x 2 32-bit: rows unpadded", bmp(3, 2, 32) + zeros(24), ImageKind::kBmp, 3, 2, ""},
      {"bmp top first", bmp(3, -2, 32) + zeros(24), ImageKind::kBmp, 3, 2, ""},
      {"bmp 9 x 1 1-bit", bmp(9, 1, 1) + zeros(2), ImageKind::kBmp, 9, 1, ""},
      {"bmp header only, 16000 x 16000", bmp(16000, 16000, 24), ImageKind::kBmp, 0, 0,
       "BMP: 16000 x 16000 pixels of 24 bits: pixel data of 768000000 bytes from byte 54; the file has 0 "
       "bytes "
       "there"},
      {"run-length bmp", bmp(3, 2, 8, 1) + zeros(64), ImageKind::kBmp, 0, 0,
       "BMP: run-length compression is not supported"},
      {"os/2 bmp",
       text("BM") + le32(0) + le32(0) + le32(26) + le32(12) + le16(2) + le16(2) + le16(1) + le16(24)
           + zeros(8 + 6),
       ImageKind::kBmp, 2, 2, ""},

      {"hdr cut after its first scanline's start (49 bytes)", hdr49, ImageKind::kHdr, 0, 0,
       "HDR: the file ends at byte 49 inside scanline 0 of 8 x 1 pixels"},
      {"hdr with an empty packet", hdr49 + Bytes{0x00, 0x00}, ImageKind::kHdr, 0, 0,
       "HDR: empty run-length packet in scanline 0 at byte 49"},
      {"hdr with a run past the scanline", hdr49 + Bytes{0x89, 1}, ImageKind::kHdr, 0, 0,
       "HDR: run-length packet at byte 49 passes the end of scanline 0"},
      {"hdr of two run-length scanlines", hdrHeader("-Y 2 +X 8\n") + hdrRunScanline() + hdrRunScanline(),
       ImageKind::kHdr, 8, 2, ""},
      {"hdr whose second scanline is cut",
       hdrHeader("-Y 2 +X 8\n") + hdrRunScanline() + Bytes{2, 2, 0, 8, 0x88, 10, 0x08, 1, 2}, ImageKind::kHdr,
       0, 0, "HDR: the file ends at byte 66 inside scanline 1 of 8 x 2 pixels"},
      {"hdr with a literal packet",
       hdrHeader("-Y 1 +X 8\n") + Bytes{2, 2, 0, 8, 8} + zeros(8) + Bytes{0x88, 1, 0x88, 2, 0x88, 3},
       ImageKind::kHdr, 8, 1, ""},
      {"hdr wider than 8 stored flat", hdrHeader("-Y 1 +X 8\n") + Bytes{200, 1, 1, 1} + zeros(28),
       ImageKind::kHdr, 8, 1, ""},
      {"flat hdr 4 x 2", hdrHeader("-Y 2 +X 4\n") + zeros(32), ImageKind::kHdr, 4, 2, ""},
      {"flat hdr 4 x 2 one byte short", hdrHeader("-Y 2 +X 4\n") + zeros(31), ImageKind::kHdr, 0, 0,
       "HDR: 4 x 2 pixels: flat pixel data of 32 bytes from byte 45; the file has 31 bytes there"},
      {"hdr header only, 11000 x 11000 (53 bytes)", hdrHeader("-Y 11000 +X 11000\n"), ImageKind::kHdr, 0, 0,
       "HDR: the file ends at byte 53 inside scanline 0 of 11000 x 11000 pixels"},
      {"hdr without its format", text("#?RADIANCE\n\n-Y 1 +X 1\n") + zeros(4), ImageKind::kHdr, 0, 0,
       "HDR: the header has no FORMAT=32-bit_rle_rgbe line"},
      {"hdr of the other orientation", hdrHeader("+Y 1 +X 1\n") + zeros(4), ImageKind::kHdr, 0, 0,
       "HDR: size line '+Y 1 +X 1' is not '-Y h +X w'"},

      {"exr", exr(true), ImageKind::kExr, 100, 50, ""},
      {"exr without dataWindow", exr(false), ImageKind::kExr, 0, 0,
       "EXR: the header has no dataWindow attribute"},
      {"dds", text("DDS ") + le32(124) + le32(0) + le32(40000) + le32(30000), ImageKind::kDds, 30000, 40000,
       ""},
      {"dds cut in its header", text("DDS ") + le32(124), ImageKind::kDds, 0, 0,
       "DDS: file of 8 bytes is shorter than the header"},
      {"gif", text("GIF89a") + le16(3) + le16(5) + zeros(3), ImageKind::kOther, 3, 5, ""},
      {"nothing known", text("hello"), ImageKind::kOther, 0, 0, "image decoder: unknown image type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageProbe probe;
    // A sentinel width that a refused probe must leave in place.
    probe.width = 12345;
    std::string error;
    const bool ok = probeImage(c.bytes, &probe, &error);
    if (c.error[0] != '\0') {
      EXPECT_FALSE(ok);
      // The error is compared whole, so any change to message wording or byte offsets must be
      // matched in the table.
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(probe.width, 12345u) << "a refused file leaves the probe as it was";
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.width, c.width);
    EXPECT_EQ(probe.height, c.height);
  }
}

// The hostile files never reach the decoders: the file that made the HDR decoder loop for ever, and the
// header-only ones it would have allocated a whole image for.
TEST(ImageProbe, DecodersRefuseWhatTheProbeRefuses) {
  // The first two are an HDR file that ends right after its scanline start and one with an empty
  // packet; the last two declare huge images with no pixel data.
  const Bytes hostile[] = {
      hdrHeader("-Y 1 +X 8\n") + Bytes{2, 2, 0, 8},
      hdrHeader("-Y 1 +X 8\n") + Bytes{2, 2, 0, 8, 0, 0, 0, 0},
      tga(0, 0, 2, 0, 0, 16384, 16384, 24),
      bmp(16000, 16000, 24),
  };
  for (const Bytes& bytes : hostile) {
    std::string probe_error, error;
    ImageProbe probe;
    ASSERT_FALSE(probeImage(bytes, &probe, &probe_error));
    DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    // Each decoder entry point must fail with exactly the probe's message.
    EXPECT_FALSE(decodeRgba8(bytes, &pixels, &w, &h, &channels, &error));
    EXPECT_EQ(error, probe_error);
    EXPECT_FALSE(decodeImage8InMemory(bytes, &pixels, &w, &h, &channels, &error));
    EXPECT_EQ(error, probe_error);
    FloatImage image;
    EXPECT_FALSE(decodeHdrImage(bytes, &image, &error));
    EXPECT_EQ(error, probe_error);
  }
}

// Write callback for the stb_image_write _to_func functions; it appends size bytes to the Bytes
// passed as context.
void appendTo(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// Files as a writer makes them are accepted whole, decode to their size, and every cut of their pixel data
// is refused, by the probe or (PNG and JPEG) by the decoder.
TEST(ImageProbe, EveryCutOfAWrittenFileIsRefused) {
  constexpr int kW = 19, kH = 7;
  std::vector<std::uint8_t> rgba(kW * kH * 4);
  std::vector<float> floats(kW * kH * 3);
  // Varied byte and float values, so the written files hold non-uniform pixel data.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37 % 251);
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 13) * 0.25f;
  struct Written {
    const char* name;
    ImageKind kind;
    Bytes bytes;
    std::size_t header;  // bytes before the pixel data
  };
  std::vector<Written> files;
  // The writer runs at once, so a global set just before the call, such as the TGA run-length
  // flag, applies to that file only. A zero return records a failure and skips adding the file.
  auto write = [&](const char* name, ImageKind kind, std::size_t header, auto writer) {
    Bytes b;
    ASSERT_NE(writer(&b), 0) << name;
    files.push_back(Written{name, kind, std::move(b), header});
  };
  // 33 is the 8-byte signature plus an IHDR chunk of 4 length, 4 type, 13 data and 4 CRC bytes.
  write("png", ImageKind::kPng, 33,
        [&](Bytes* b) { return stbi_write_png_to_func(appendTo, b, kW, kH, 4, rgba.data(), 0); });
  write("jpeg", ImageKind::kJpeg, 0,
        [&](Bytes* b) { return stbi_write_jpg_to_func(appendTo, b, kW, kH, 3, rgba.data(), 90); });
  write("bmp", ImageKind::kBmp, 54,
        [&](Bytes* b) { return stbi_write_bmp_to_func(appendTo, b, kW, kH, 4, rgba.data()); });
  stbi_write_tga_with_rle = 0;
  write("tga", ImageKind::kTga, 18,
        [&](Bytes* b) { return stbi_write_tga_to_func(appendTo, b, kW, kH, 3, rgba.data()); });
  stbi_write_tga_with_rle = 1;
  write("run-length tga", ImageKind::kTga, 18,
        [&](Bytes* b) { return stbi_write_tga_to_func(appendTo, b, kW, kH, 4, rgba.data()); });
  write("hdr", ImageKind::kHdr, 0,
        [&](Bytes* b) { return stbi_write_hdr_to_func(appendTo, b, kW, kH, 3, floats.data()); });
  for (const Written& f : files) {
    SCOPED_TRACE(f.name);
    ImageProbe probe;
    std::string error;
    ASSERT_TRUE(probeImage(f.bytes, &probe, &error)) << error;
    EXPECT_EQ(probe.kind, f.kind);
    EXPECT_EQ(probe.width, static_cast<std::uint32_t>(kW));
    EXPECT_EQ(probe.height, static_cast<std::uint32_t>(kH));
    DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    ASSERT_TRUE(decodeRgba8(f.bytes, &pixels, &w, &h, &channels, &error)) << error;
    EXPECT_EQ(w, static_cast<std::uint32_t>(kW));
    // A file must not decode when any of its pixel data is missing. After the pixel data come the PNG's
    // IDAT CRC and IEND chunk (16 bytes) and the JPEG's end-of-image marker (2 bytes).
    const std::size_t trailer = f.kind == ImageKind::kPng ? 16 : f.kind == ImageKind::kJpeg ? 2 : 0;
    // last is the largest cut that still drops a pixel-data byte; a 100-byte PNG, for example,
    // gives cuts up to 83.
    const std::size_t last = f.bytes.size() - trailer - 1;
    // Cuts start at the end of the header, or at 1 byte for JPEG and HDR, whose header size is
    // given as 0.
    for (std::size_t size = std::max<std::size_t>(f.header, 1); size <= last; ++size) {
      const Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(size));
      const bool probed = probeImage(cut, &probe, &error);
      // For PNG and JPEG, a short prefix is left to the decoder to refuse; the other formats must
      // be refused by the probe itself.
      if (f.kind != ImageKind::kPng && f.kind != ImageKind::kJpeg) {
        EXPECT_FALSE(probed) << "cut at " << size;
      } else {
        EXPECT_FALSE(decodeRgba8(cut, &pixels, &w, &h, &channels, &error)) << "cut at " << size;
      }
    }
  }
}

}  // namespace
}  // namespace tarvi
