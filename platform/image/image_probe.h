// Image header probe: the size an image file declares, read from its header before anything is decoded,
// and whether its pixel data can lie in the bytes present. The image decoders allocate the whole image from
// the declared size and fill what the file lacks with black (stb_image's TGA, BMP and HDR readers), or loop
// for ever on a run-length packet of length 0 (its HDR reader); a file the probe refuses is never handed to
// them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvi {

enum class ImageKind : std::uint8_t {
  kPng,
  kJpeg,
  kTga,
  kBmp,
  kHdr,  // Radiance RGBE
  kExr,  // OpenEXR
  kDds,
  kOther,  // a further format the 8-bit decoder knows (GIF, PSD, PIC, PNM): size from its own header reader
};

struct ImageProbe {
  ImageKind kind = ImageKind::kOther;
  std::uint32_t width = 0;   // declared, at least 1
  std::uint32_t height = 0;  // declared, at least 1
};

// The kind is taken from the bytes, in the order the 8-bit decoder tests them (PNG, BMP, the further
// formats, JPEG, HDR, then TGA, which has no magic); EXR and DDS by their magic. Checks, before any pixel is
// decoded:
// - PNG: the IHDR chunk; at least one byte of compressed (IDAT) data per 1032 bytes of filtered rows, the
//   most deflate can pack into one byte.
// - JPEG: the frame header (baseline, extended or progressive); at least one bit per 8 x 8 block of the
//   full-resolution component after it, the least a block's DC code takes.
// - TGA: the header as the decoder tests it; uncompressed pixel data whole; run-length packets walked
//   (nothing stored) until every pixel is covered.
// - BMP: the header; every row of uncompressed pixels (run-length BMP is refused, as the decoder refuses it).
// - HDR: the header and the "-Y h +X w" line; flat data whole, run-length scanlines walked as the decoder
//   reads them, refusing a packet of length 0 or one that passes the scanline's end.
// - EXR: the dataWindow attribute of the header (the OpenEXR reader checks the pixel data itself).
// - DDS: the header's size (the DDS reader checks the pixel data itself).
// Returns false with out_error naming the format, the element and the byte where the file fails.
bool probeImage(std::span<const std::uint8_t> bytes, ImageProbe* out_probe, std::string* out_error);

}  // namespace tarvi
