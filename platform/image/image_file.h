// Image file readers for the texture converter: ordinary 8-bit formats through stb_image (PNG, JPEG, TGA,
// BMP, PSD, GIF, PIC, PNM), Radiance HDR through stb_image's float loader, and OpenEXR. The stb_image
// readers decode only what probeImage (image_probe.h) accepts: a file whose header is broken, whose pixels
// cannot lie in its bytes or that declares more than 65536 pixels per side is refused before anything is
// allocated for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/image/pixel_image.h"

namespace tarvi {

// Decodes a Radiance .hdr file (or any file decodeImage8InMemory reads) into linear float RGBA (alpha 1).
bool readHdrImage(const char* path, FloatImage* out_image, std::string* out_error);
// The same from the file's bytes.
bool decodeHdrImage(std::span<const std::uint8_t> bytes, FloatImage* out_image, std::string* out_error);

// Decodes the data window of an OpenEXR file's RGBA channels into float RGBA (missing channels: colour 0,
// alpha 1). Extents above 65536 are refused.
bool readExrImage(const char* path, FloatImage* out_image, std::string* out_error);

// 8-bit pixels decoded by stb_image, released with the decoder's own free.
struct DecodedPixelsFree {
  void operator()(std::uint8_t* pixels) const noexcept;
};
using DecodedPixels = std::unique_ptr<std::uint8_t[], DecodedPixelsFree>;

// Decodes an 8-bit image file as RGBA8 (rows top first, tightly packed) into the decoder's own buffer.
// out_channels receives the channels the file stores (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA). Returns
// false with out_error set when it cannot be decoded.
bool readImage8(const char* path, DecodedPixels* out_pixels, std::uint32_t* out_width,
                std::uint32_t* out_height, int* out_channels, std::string* out_error);
// The same from the file's bytes.
bool decodeRgba8(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels, std::uint32_t* out_width,
                 std::uint32_t* out_height, int* out_channels, std::string* out_error);

// Decodes an image file held in memory (any format readImage8 reads), rows top first and tightly packed.
// Grey (1), RGB (3) and RGBA (4) images keep the channels they store; grey with alpha is expanded to RGBA
// so that its alpha stays alpha. out_channels receives the channels of out_pixels. Returns false with
// out_error set when the bytes do not decode or the image is wider or taller than 65536 pixels.
bool decodeImage8InMemory(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels,
                          std::uint32_t* out_width, std::uint32_t* out_height, int* out_channels,
                          std::string* out_error);

// decodeImage8InMemory's decoding with every image expanded to RGBA8 (grey to grey, opaque where the file
// stores no alpha).
bool decodeRgba8InMemory(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels,
                         std::uint32_t* out_width, std::uint32_t* out_height, std::string* out_error);

}  // namespace tarvi
