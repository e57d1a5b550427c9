// OpenGL enumerant values by name, for code that stores or compares them without calling OpenGL:
// vertex attribute types of editable meshes, KTX header fields, texture formats. Needs no GL header.
// The values are those of the OpenGL 4.6 and OpenGL ES 3.2 registries and extensions named beside them.
#pragma once

#include <cstdint>

namespace tarvi {

// Primitive modes.
inline constexpr std::uint32_t kGlLineStrip = 0x0003;
// The primitive modes are the plain integers 3 and 4 and share no value with any other constant in
// this file.
inline constexpr std::uint32_t kGlTriangles = 0x0004;

// Targets.
inline constexpr std::uint32_t kGlTexture2D = 0x0DE1;
// kGlTextureCubeMap is a separate target value from kGlTexture2D, not a flag added to it.
inline constexpr std::uint32_t kGlTextureCubeMap = 0x8513;

// Data types.
inline constexpr std::uint32_t kGlByte = 0x1400;
// Byte through float run consecutively from 0x1400, with each signed type directly followed by its
// unsigned form; for example, kGlUnsignedShort is kGlShort + 1.
inline constexpr std::uint32_t kGlUnsignedByte = 0x1401;
inline constexpr std::uint32_t kGlShort = 0x1402;
inline constexpr std::uint32_t kGlUnsignedShort = 0x1403;
inline constexpr std::uint32_t kGlInt = 0x1404;
inline constexpr std::uint32_t kGlUnsignedInt = 0x1405;
inline constexpr std::uint32_t kGlFloat = 0x1406;
// kGlHalfFloat is at 0x140B, outside that run, so a range test from kGlByte to kGlFloat does not
// include it.
inline constexpr std::uint32_t kGlHalfFloat = 0x140B;

// Packed pixel types.
inline constexpr std::uint32_t kGlUnsignedByte332 = 0x8032;
// The first five packed types form one consecutive run from 0x8032 to 0x8036.
inline constexpr std::uint32_t kGlUnsignedShort4444 = 0x8033;
inline constexpr std::uint32_t kGlUnsignedShort5551 = 0x8034;
inline constexpr std::uint32_t kGlUnsignedInt8888 = 0x8035;
inline constexpr std::uint32_t kGlUnsignedInt1010102 = 0x8036;
// kGlUnsignedShort565 starts a second run at 0x8363 that ends with kGlUnsignedInt2101010Rev at
// 0x8368, so it sits with the Rev forms rather than with the first run.
inline constexpr std::uint32_t kGlUnsignedShort565 = 0x8363;
inline constexpr std::uint32_t kGlUnsignedShort565Rev = 0x8364;
inline constexpr std::uint32_t kGlUnsignedShort4444Rev = 0x8365;
inline constexpr std::uint32_t kGlUnsignedShort1555Rev = 0x8366;
inline constexpr std::uint32_t kGlUnsignedInt8888Rev = 0x8367;
inline constexpr std::uint32_t kGlUnsignedInt2101010Rev = 0x8368;
// These two types lie apart from both runs, three values from each other.
inline constexpr std::uint32_t kGlUnsignedInt10F11F11FRev = 0x8C3B;
inline constexpr std::uint32_t kGlUnsignedInt5999Rev = 0x8C3E;

// Pixel formats.
inline constexpr std::uint32_t kGlDepthComponent = 0x1902;
inline constexpr std::uint32_t kGlRed = 0x1903;
inline constexpr std::uint32_t kGlRgb = 0x1907;
inline constexpr std::uint32_t kGlRgba = 0x1908;
// kGlBgr and kGlBgra are adjacent to each other but far from kGlRgb and kGlRgba.
inline constexpr std::uint32_t kGlBgr = 0x80E0;
inline constexpr std::uint32_t kGlBgra = 0x80E1;
inline constexpr std::uint32_t kGlRg = 0x8227;
inline constexpr std::uint32_t kGlRgInteger = 0x8228;
// The integer formats are not laid out in channel order: kGlRgInteger is next to kGlRg, while the
// red, RGB and RGBA integer formats are at 0x8D94, 0x8D98 and 0x8D99.
inline constexpr std::uint32_t kGlRedInteger = 0x8D94;
inline constexpr std::uint32_t kGlRgbInteger = 0x8D98;
inline constexpr std::uint32_t kGlRgbaInteger = 0x8D99;

// Sized internal formats.
inline constexpr std::uint32_t kGlRgb8 = 0x8051;
inline constexpr std::uint32_t kGlRgba8 = 0x8058;
inline constexpr std::uint32_t kGlR8 = 0x8229;
inline constexpr std::uint32_t kGlR16F = 0x822D;
inline constexpr std::uint32_t kGlR32F = 0x822E;
// For the 32-bit and 16-bit float formats the RGBA value comes one before the RGB value, the
// reverse of kGlRgb8 and kGlRgba8.
inline constexpr std::uint32_t kGlRgba32F = 0x8814;
inline constexpr std::uint32_t kGlRgb32F = 0x8815;
inline constexpr std::uint32_t kGlRgba16F = 0x881A;
inline constexpr std::uint32_t kGlRgb16F = 0x881B;
inline constexpr std::uint32_t kGlSrgb8Alpha8 = 0x8C43;
// The snorm values skip 0x8F95 between kGlR8Snorm and kGlRgb8Snorm.
inline constexpr std::uint32_t kGlR8Snorm = 0x8F94;
inline constexpr std::uint32_t kGlRgb8Snorm = 0x8F96;
inline constexpr std::uint32_t kGlRgba8Snorm = 0x8F97;

// Compressed formats: S3TC (EXT_texture_compression_s3tc, EXT_texture_sRGB).
inline constexpr std::uint32_t kGlCompressedRgbDxt1 = 0x83F0;
inline constexpr std::uint32_t kGlCompressedRgbaDxt1 = 0x83F1;
inline constexpr std::uint32_t kGlCompressedRgbaDxt3 = 0x83F2;
inline constexpr std::uint32_t kGlCompressedRgbaDxt5 = 0x83F3;
// Each sRGB S3TC value is its linear counterpart plus 0x85C; for example, 0x83F3 + 0x85C = 0x8C4F
// for DXT5.
inline constexpr std::uint32_t kGlCompressedSrgbDxt1 = 0x8C4C;
inline constexpr std::uint32_t kGlCompressedSrgbAlphaDxt1 = 0x8C4D;
inline constexpr std::uint32_t kGlCompressedSrgbAlphaDxt3 = 0x8C4E;
inline constexpr std::uint32_t kGlCompressedSrgbAlphaDxt5 = 0x8C4F;

// Compressed formats: RGTC (ARB_texture_compression_rgtc, OpenGL 3.0).
inline constexpr std::uint32_t kGlCompressedRedRgtc1 = 0x8DBB;
// The two RGTC values are not adjacent: 0x8DBB and 0x8DBD.
inline constexpr std::uint32_t kGlCompressedRgRgtc2 = 0x8DBD;

// Compressed formats: ETC2 and EAC (OpenGL 4.3, OpenGL ES 3.0).
inline constexpr std::uint32_t kGlCompressedRgb8Etc2 = 0x9274;
// In ETC2, as in BPTC below, each sRGB value is its linear value plus one.
inline constexpr std::uint32_t kGlCompressedSrgb8Etc2 = 0x9275;
inline constexpr std::uint32_t kGlCompressedRgba8Etc2Eac = 0x9278;
inline constexpr std::uint32_t kGlCompressedSrgb8Alpha8Etc2Eac = 0x9279;

// Compressed formats: BPTC (OpenGL 4.2, ARB_texture_compression_bptc): BC7 and BC6H.
inline constexpr std::uint32_t kGlCompressedRgbaBptcUnorm = 0x8E8C;
inline constexpr std::uint32_t kGlCompressedSrgbAlphaBptcUnorm = 0x8E8D;
// The two float BPTC formats follow the two unorm ones, with signed before unsigned.
inline constexpr std::uint32_t kGlCompressedRgbBptcSignedFloat = 0x8E8E;
inline constexpr std::uint32_t kGlCompressedRgbBptcUnsignedFloat = 0x8E8F;

// Compressed formats: PVRTC (IMG_texture_compression_pvrtc, EXT_pvrtc_sRGB).
inline constexpr std::uint32_t kGlCompressedRgbPvrtc4 = 0x8C00;
inline constexpr std::uint32_t kGlCompressedRgbPvrtc2 = 0x8C01;
inline constexpr std::uint32_t kGlCompressedRgbaPvrtc4 = 0x8C02;
inline constexpr std::uint32_t kGlCompressedRgbaPvrtc2 = 0x8C03;
// The sRGB PVRTC values list 2 before 4, while the linear ones at 0x8C00 and 0x8C01 list 4 first,
// so no single offset maps every linear PVRTC value to its sRGB form.
inline constexpr std::uint32_t kGlCompressedSrgbPvrtc2 = 0x8A54;
inline constexpr std::uint32_t kGlCompressedSrgbPvrtc4 = 0x8A55;
inline constexpr std::uint32_t kGlCompressedSrgbAlphaPvrtc2 = 0x8A56;
inline constexpr std::uint32_t kGlCompressedSrgbAlphaPvrtc4 = 0x8A57;

}  // namespace tarvi
