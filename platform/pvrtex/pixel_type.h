// Pixel types of the texture transcoder: uncompressed channel layouts and the compressed block formats.
#pragma once

#include <cstdint>

namespace tarvi::pvrtex {

// A pixel type as a 64-bit id. An uncompressed layout keeps its four channel letters in bytes 0-3 and the
// bit count of each channel in bytes 4-7 (a letter of 0 with 0 bits is an absent channel); a compressed
// format has zero high bytes and its format number (below) in the low word.
struct PixelType {
  uint64_t id = 0;

  constexpr PixelType() = default;
  constexpr explicit PixelType(uint64_t format_id) : id(format_id) {}
  constexpr PixelType(char c1, char c2, char c3, char c4, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4)
      : id(letter(c1, 0) | letter(c2, 8) | letter(c3, 16) | letter(c4, 24) | bits(b1, 32) | bits(b2, 40)
           | bits(b3, 48) | bits(b4, 56)) {}

  constexpr bool isCompressed() const { return (id >> 32) == 0; }
  constexpr char channelLetter(int channel) const { return static_cast<char>((id >> (8 * channel)) & 0xFF); }
  constexpr uint32_t channelBits(int channel) const {
    return static_cast<uint32_t>((id >> (32 + 8 * channel)) & 0xFF);
  }
  constexpr bool operator==(const PixelType&) const = default;

 private:
  static constexpr uint64_t letter(char c, int shift) {
    return static_cast<uint64_t>(static_cast<unsigned char>(c)) << shift;
  }
  static constexpr uint64_t bits(uint8_t b, int shift) { return static_cast<uint64_t>(b) << shift; }
};

// Compressed format numbers (the conventional PVR format ids).
inline constexpr uint64_t kFormatPVRTC2bppRGB = 0;
inline constexpr uint64_t kFormatPVRTC2bppRGBA = 1;
inline constexpr uint64_t kFormatPVRTC4bppRGB = 2;
inline constexpr uint64_t kFormatPVRTC4bppRGBA = 3;
inline constexpr uint64_t kFormatETC1 = 6;
inline constexpr uint64_t kFormatETC2RGB = 22;
inline constexpr uint64_t kFormatETC2RGBA = 23;
inline constexpr uint64_t kFormatETC2RGBA1 = 24;
inline constexpr uint64_t kFormatEACR11 = 25;
inline constexpr uint64_t kFormatEACRG11 = 26;

// The uncompressed source layouts the transcoder reads: bytes in the order of the letters.
inline constexpr PixelType kPixelTypeRGBA8('r', 'g', 'b', 'a', 8, 8, 8, 8);
inline constexpr PixelType kPixelTypeRGBA16('r', 'g', 'b', 'a', 16, 16, 16, 16);
inline constexpr PixelType kPixelTypeRGBA32('r', 'g', 'b', 'a', 32, 32, 32, 32);
inline constexpr PixelType kPixelTypeBGRA8('b', 'g', 'r', 'a', 8, 8, 8, 8);
inline constexpr PixelType kPixelTypeRGB8('r', 'g', 'b', 0, 8, 8, 8, 0);

}  // namespace tarvi::pvrtex
