// Image file readers for the texture converter: ordinary 8-bit formats through stb_image (PNG, JPEG, TGA,
// BMP, PSD, GIF, PIC, PNM), Radiance HDR through stb_image's float loader, and OpenEXR.
#pragma once

#include <string>

#include "platform/image/pixel_image.h"

namespace tarvi {

// Decodes an 8-bit image as RGBA8 (rows top first). out_channels receives the channels the file stores
// (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA). Returns false with out_error set when it cannot be decoded.
bool readImage8(const char* path, RgbaImage* out_image, int* out_channels, std::string* out_error);

// Decodes a Radiance .hdr file into linear float RGBA (alpha 1).
bool readHdrImage(const char* path, FloatImage* out_image, std::string* out_error);

// Decodes the data window of an OpenEXR file's RGBA channels into float RGBA (missing channels: colour 0,
// alpha 1). Extents above 65536 are refused.
bool readExrImage(const char* path, FloatImage* out_image, std::string* out_error);

}  // namespace tarvi
