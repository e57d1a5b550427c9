// The texture resource: construction, building from texture and image files, the format tables, clones.
#include "trvcore/render/tarviTexture.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <span>
#include <string>

#include "base/engine_log.h"
#include "platform/os/byte_io.h"
#include "trvcore/render/ktx_reader.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// Release clears these four build and initialise bits together, so the next Restore has to build
// and initialise the texture again from its kept image, its blank size or its file.
constexpr std::uint32_t kAllStateBits = ResourceStateBuildEnd | ResourceStateInitializeEnd
                                        | ResourceStateBuildSuccess | ResourceStateInitializeSuccess;
// The KTX header followed by the single level's 32-bit imageSize field; MakeTextureImage copies
// this many bytes from the header writer and places the pixels right after them.
constexpr std::size_t kKtxHeaderAndImageSize = sizeof(KtxHeader) + 4;

// Lets log lines and path building accept a null resource name.
const char* nameOrEmpty(const char* name) {
  return name != nullptr ? name : "";
}

// Any other format gives 0 here, so TextureBytesPerPixel gives 0 and the format/type pair counts
// as unusable.
std::uint32_t channelCount(std::uint32_t format) {
  switch (format) {
    case kGlRed:
      return 1;
    case kGlRgb:
      return 3;
    case kGlRgba:
      return 4;
    default:
      return 0;
  }
}

// Any other type gives 0, with the same effect as an unknown format.
std::uint32_t typeSize(std::uint32_t type) {
  switch (type) {
    case kGlByte:
    case kGlUnsignedByte:
      return 1;
    case kGlHalfFloat:
      return 2;
    case kGlFloat:
      return 4;
    default:
      return 0;
  }
}

// Rows of KTX images (and of read-back images) are padded to 4 bytes, OpenGL's default unpack alignment.
std::uint64_t paddedRowBytes(std::uint64_t width, std::uint32_t bytes_per_pixel) {
  // Example: width 5 at 3 bytes per pixel is 15 bytes, and (15 + 3) / 4 * 4 = 16 bytes per row.
  return (width * bytes_per_pixel + 3) / 4 * 4;
}

// Checks what the upload relies on beyond readKtx's checks: a 2D texture or cube map (one array element
// at most), sizes within OpenGL's signed 32-bit sizes, and uncompressed images holding every row that
// glTexImage2D reads.
bool checkUploadable(const KtxFile& k, std::string* out_error) {
  const KtxHeader& h = k.header;
  // The header's array-element count is rejected above 1, so only a plain 2D texture or a cube map
  // reaches the upload.
  if (h.number_of_array_elements > 1) {
    *out_error =
        "KTX: texture arrays (" + std::to_string(h.number_of_array_elements) + " elements) are not supported";
    return false;
  }
  // OpenGL takes sizes as signed ints, so a width or height above INT_MAX could not be passed on.
  if (h.pixel_width > INT_MAX || h.pixel_height > INT_MAX) {
    *out_error = "KTX: size " + std::to_string(h.pixel_width) + " x " + std::to_string(h.pixel_height)
                 + " is too large";
    return false;
  }
  // A glType of 0 marks compressed data, which has no pixel layout to check; such images only get
  // the INT_MAX size check in the loop.
  const std::uint32_t bytes_per_pixel = h.gl_type != 0 ? KtxUploadBytesPerPixel(h.gl_format, h.gl_type) : 0;
  if (h.gl_type != 0 && bytes_per_pixel == 0) {
    char text[96];
    std::snprintf(text, sizeof(text), "KTX: glFormat 0x%X with glType 0x%X is not an uploadable pixel layout",
                  h.gl_format, h.gl_type);
    *out_error = text;
    return false;
  }
  for (const KtxImage& image : k.images) {
    if (image.bytes.size() > static_cast<std::size_t>(INT_MAX)) {
      *out_error = "KTX: level " + std::to_string(image.level) + " is too large";
      return false;
    }
    if (h.gl_type == 0) continue;
    // Example: a 5 x 2 level at 3 bytes per pixel needs 16 * 2 = 32 bytes; a shorter image would
    // make glTexImage2D read past its end.
    const std::uint64_t needed = paddedRowBytes(image.width, bytes_per_pixel) * image.height;
    if (image.bytes.size() < needed) {
      *out_error = "KTX: level " + std::to_string(image.level) + " image " + std::to_string(image.index)
                   + " holds " + std::to_string(image.bytes.size()) + " bytes where its "
                   + std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels need "
                   + std::to_string(needed);
      return false;
    }
  }
  return true;
}

}  // namespace

// Example: GL_RGB with GL_FLOAT is 3 * 4 = 12 bytes; an unknown format or type gives 0.
std::uint32_t TextureBytesPerPixel(std::uint32_t format, std::uint32_t type) {
  return channelCount(format) * typeSize(type);
}

// Returns the sized internal format for the pair, or 0 when either value is not in the table.
std::uint32_t TextureInternalFormat(std::uint32_t format, std::uint32_t type) {
  // Rows GL_RED, GL_RGB, GL_RGBA; columns GL_BYTE, GL_UNSIGNED_BYTE, GL_FLOAT, GL_HALF_FLOAT.
  static constexpr std::uint32_t kTable[3][4] = {
      {kGlR8Snorm, kGlR8, kGlR32F, kGlR16F},
      {kGlRgb8Snorm, kGlRgb8, kGlRgb32F, kGlRgb16F},
      {kGlRgba8Snorm, kGlRgba8, kGlRgba32F, kGlRgba16F},
  };
  int row = -1;
  switch (format) {
    case kGlRed:
      row = 0;
      break;
    case kGlRgb:
      row = 1;
      break;
    case kGlRgba:
      row = 2;
      break;
    default:
      return 0;
  }
  // The switch maps each type to its column, so the column order of the table need not match the
  // order of the enum values.
  switch (type) {
    case kGlByte:
      return kTable[row][0];
    case kGlUnsignedByte:
      return kTable[row][1];
    case kGlFloat:
      return kTable[row][2];
    case kGlHalfFloat:
      return kTable[row][3];
    default:
      return 0;
  }
}

bool DecodeTextureImage(std::span<const std::uint8_t> bytes, bool rgba, DecodedPixels* out_pixels,
                        std::uint32_t* out_width, std::uint32_t* out_height, int* out_channels,
                        std::string* out_error) {
  // Results are decoded into locals first, so on failure the outputs keep their old values.
  DecodedPixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The RGBA decoder always gives four channels; the other decoder reports how many channels the
  // file holds.
  int channels = 4;
  const bool decoded = rgba ? decodeRgba8InMemory(bytes, &pixels, &width, &height, out_error)
                            : decodeImage8InMemory(bytes, &pixels, &width, &height, &channels, out_error);
  if (!decoded) return false;
  // Image files store their top row first.
  const std::size_t row = std::size_t{width} * static_cast<std::size_t>(channels);
  // A one-row scratch buffer for swapping rows.
  std::string spare(row, '\0');
  // Rows are swapped pairwise from the outside in until the two indices meet. Example: height 3
  // swaps rows 0 and 2 and leaves row 1 in place, so the bottom row comes first as OpenGL expects.
  for (std::uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* upper = pixels.get() + top * row;
    std::uint8_t* lower = pixels.get() + bottom * row;
    std::memcpy(spare.data(), upper, row);
    std::memcpy(upper, lower, row);
    std::memcpy(lower, spare.data(), row);
  }
  *out_pixels = std::move(pixels);
  *out_width = width;
  *out_height = height;
  *out_channels = channels;
  return true;
}

// Builds a one-level KTX file in malloc'd memory. It returns null with *out_size 0 for an unknown
// format/type pair, a zero width or height, or an image larger than the 32-bit imageSize field can
// hold.
MallocBytes MakeTextureImage(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                             std::uint32_t type, const void* pixels, std::size_t* out_size) {
  *out_size = 0;
  const std::uint32_t bytes_per_pixel = TextureBytesPerPixel(format, type);
  if (bytes_per_pixel == 0 || width == 0 || height == 0) return nullptr;
  const std::uint64_t image_size = paddedRowBytes(width, bytes_per_pixel) * height;
  // The level's imageSize is written as a 32-bit field, so a larger image could not be described.
  if (image_size > UINT32_MAX) return nullptr;
  const std::size_t size = kKtxHeaderAndImageSize + static_cast<std::size_t>(image_size);
  MallocBytes block(static_cast<std::uint8_t*>(std::malloc(size)));
  if (block == nullptr) return nullptr;
  std::uint8_t* out = block.get();
  const std::uint32_t internal_format = TextureInternalFormat(format, type);
  KtxHeader header = MakeKtxHeader();
  header.gl_type = type;
  header.gl_type_size = 1;
  header.gl_format = format;
  header.gl_internal_format = internal_format;
  header.gl_base_internal_format = internal_format;
  header.pixel_width = width;
  header.pixel_height = height;
  header.pixel_depth = 1;
  header.number_of_array_elements = 1;
  header.number_of_faces = 1;
  header.number_of_mipmap_levels = 1;
  header.bytes_of_key_value_data = 0;
  ByteWriter head;
  WriteKtxHeader(header, &head);
  head.U32(static_cast<std::uint32_t>(image_size));  // the one level's imageSize
  std::memcpy(out, head.bytes().data(), kKtxHeaderAndImageSize);
  // With no pixels given, the image is zero-filled.
  if (pixels != nullptr) {
    std::memcpy(out + kKtxHeaderAndImageSize, pixels, static_cast<std::size_t>(image_size));
  } else {
    std::memset(out + kKtxHeaderAndImageSize, 0, static_cast<std::size_t>(image_size));
  }
  *out_size = size;
  return block;
}

// ---- construction ----

tarviTexture::tarviTexture(const char* name) {
  SetResourceName(name);
  // extension_ keeps the last dot and what follows it, at most sizeof(extension_) - 1 characters;
  // Build picks the decoder from it.
  if (const char* dot = name != nullptr ? std::strrchr(name, '.') : nullptr) {
    std::strncpy(extension_, dot, sizeof(extension_) - 1);
  }
}

// A null image sets ResourceErrorInvalidTexture and a KTX that fails the checks sets
// ResourceErrorInvalidFormat. Otherwise the texture counts as built at once, because no file has
// to be loaded.
tarviTexture::tarviTexture(MallocBytes ktx_image, std::size_t ktx_size, const char* name)
    : origin_(Origin::kMemory) {
  SetResourceName(name);
  if (ktx_image == nullptr) {
    SetError(ResourceErrorInvalidTexture);
    return;
  }
  if (!acceptKtx(std::move(ktx_image), ktx_size)) {
    SetError(ResourceErrorInvalidFormat);
    return;
  }
  // The pixel type is read from the accepted bytes at the offset of the header's gl_type field,
  // since acceptKtx does not store it.
  ByteCursor header(std::span<const std::uint8_t>(ktx_.get(), ktx_size_));
  header.Skip(offsetof(KtxHeader, gl_type));
  type_ = header.U32();  // inside the header acceptKtx checked
  BuildSuccess();
}

// A blank texture is valid only when TextureBytesPerPixel knows its format/type pair; it is then
// built with no pixel data.
tarviTexture::tarviTexture(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                           std::uint32_t type, void* owner, const char* name)
    : width_(width),
      height_(height),
      owner_(owner),
      format_(format),
      type_(type),
      pixel_format_(format),
      origin_(Origin::kBlank) {
  SetResourceName(name);
  if (TextureBytesPerPixel(format, type) == 0) {
    EngineLog("%s  ", nameOrEmpty(name));
    SetError(ResourceErrorInvalidTexture);
    return;
  }
  BuildSuccess();
}

tarviTexture::tarviTexture(tarviTexture& family) : tarviResource(family) {}

tarviTexture::~tarviTexture() {
  // Clones made with Clone(false) share gl_name_, so the GL texture is deleted only when the
  // instance count is at most 1.
  if (InstanceCount() <= 1) deleteGlTexture();
  tarviRenderContext::ForgetBoundTexture(this);  // another texture may come to live at this address
}

// ---- building ----

bool tarviTexture::acceptKtx(MallocBytes bytes, std::size_t size) {
  KtxFile k;
  std::string error;
  // A null buffer is read as zero bytes, so readKtx rejects it rather than reading through a null
  // pointer.
  if (!readKtx(std::span<const std::uint8_t>(bytes.get(), bytes != nullptr ? size : 0), &k, &error)
      || !checkUploadable(k, &error)) {
    EngineLog("%s : %s\n", nameOrEmpty(ResourceName()), error.c_str());
    return false;
  }
  // format_ takes the sized internal format, while pixel_format_ takes the glFormat of the pixel
  // data that is uploaded.
  width_ = k.header.pixel_width;
  height_ = k.header.pixel_height;
  mip_count_ = k.levels;
  format_ = k.header.gl_internal_format;
  pixel_format_ = k.header.gl_format;
  ktx_ = std::move(bytes);
  ktx_size_ = size;
  return true;
}

// True when a kept KTX image, or a blank texture with a known format/type pair, can be uploaded
// without loading a file.
bool tarviTexture::restorableWithoutBuild() const {
  return ktx_ != nullptr || (origin_ == Origin::kBlank && TextureBytesPerPixel(pixel_format_, type_) != 0);
}

void tarviTexture::Build() {
  // The texture has already been built, whether that succeeded or failed; Restore clears these
  // bits before it builds again.
  if (IsBuidEnd()) return;
  if (origin_ != Origin::kFile) {
    // In-memory and blank textures have no file to load: they are built when they can be uploaded.
    if (restorableWithoutBuild()) {
      BuildSuccess();
    } else {
      SetError(ResourceErrorInvalidTexture);
    }
    return;
  }
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) {
    SetError(ResourceErrorLoadFailed);
    return;
  }
  std::string path = nameOrEmpty(ResourceName());
  // A name with no extension is loaded as a ".trvi" file.
  if (extension_[0] == '\0') path += ".trvi";
  void* buffer = nullptr;
  unsigned size = 0;
  const ResourceError loaded = manager->LoadFile(path.c_str(), &buffer, &size, 0);
  // The buffer is wrapped at once, so it is freed on every return path below.
  MallocBytes bytes(static_cast<std::uint8_t*>(buffer));
  if (loaded != ResourceErrorNone) {
    SetError(loaded);
    return;
  }
  if (bytes == nullptr) size = 0;

  // Drops any image from an earlier build, so a rebuild cannot keep stale data.
  ktx_.reset();
  ktx_size_ = 0;
  pixels_.reset();

  // Compares a lowercased copy, so ".TRVI" also takes the KTX path.
  char lower[sizeof(extension_)] = {};
  for (std::size_t i = 0; i < sizeof(extension_); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(extension_[i])));
  }
  // Any extension other than ".trvi" is decoded as an image file; no extension or ".trvi" is read
  // as KTX.
  if (extension_[0] != '\0' && std::strcmp(lower, ".trvi") != 0) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    std::string error;
    if (!DecodeTextureImage(std::span<const std::uint8_t>(bytes.get(), size), false, &pixels_, &width,
                            &height, &channels, &error)) {
      EngineLog("%s : %s\n", nameOrEmpty(ResourceName()), error.c_str());
      SetError(ResourceErrorInvalidFormat);
      return;
    }
    // Grey images upload as GL_RED; grey with alpha comes as RGBA.
    format_ = channels == 4 ? kGlRgba : channels == 3 ? kGlRgb : kGlRed;
    pixel_format_ = format_;
    width_ = width;
    height_ = height;
    mip_count_ = 1;
    // File textures keep type 0; Resize relies on that to choose GL_UNSIGNED_BYTE.
    type_ = 0;
    owner_ = nullptr;
    // Marks the texture as reloadable from its file, so Release skips readBack.
    loaded_from_file_ = true;
    BuildSuccess();
    return;
  }

  if (!acceptKtx(std::move(bytes), size)) {
    SetError(ResourceErrorInvalidFormat);
    return;
  }
  type_ = 0;
  owner_ = nullptr;
  loaded_from_file_ = true;
  BuildSuccess();
}

// ---- clones, restore ----

void tarviTexture::Clone(bool copy_built) {
  // A missing original, or a call on the original itself, does nothing.
  const auto* original = static_cast<const tarviTexture*>(Original());
  if (original == nullptr || original == this) return;
  // Copies only the built description and not the KTX bytes or pixels, then marks the clone as
  // built.
  if (copy_built) {
    width_ = original->width_;
    height_ = original->height_;
    mip_count_ = original->mip_count_;
    owner_ = original->owner_;
    format_ = original->format_;
    type_ = original->type_;
    pixel_format_ = original->pixel_format_;
    loaded_from_file_ = original->loaded_from_file_;
    origin_ = original->origin_;
    BuildSuccess();
  } else {
    // The clone uses the original's GL texture without owning it; the destructor deletes it only
    // when the instance count is at most 1.
    gl_name_ = original->gl_name_;
    target_ = original->target_;
    InitializeSuccess();
  }
}

bool tarviTexture::Restore() {
  if (!IsOriginal()) {
    auto* original = static_cast<tarviTexture*>(Original());
    if (original != nullptr) {
      // The original restores first, so the clone copies fresh build results and a fresh GL name.
      original->Restore();
      if (original->IsBuidSuccess()) Clone(true);
      if (original->IsInitializeSuccess()) Clone(false);
    }
    return true;
  }
  if (restorableWithoutBuild()) {
    BuildSuccess();
  } else if (origin_ == Origin::kFile) {
    // Clears the build bits so that Build does not return early at its IsBuidEnd check.
    ResetState(ResourceStateBuildEnd | ResourceStateBuildSuccess);
    Build();
  }
  if (IsBuidSuccess()) Initialize();
  return true;
}

bool tarviTexture::Release() {
  // Only the original owns the GL texture; without a kept KTX or a file to reload, it calls
  // readBack before deleting, so Restore has something to upload.
  if (IsOriginal() && gl_name_ != 0) {
    if (ktx_ == nullptr && !loaded_from_file_) readBack();
    deleteGlTexture();
  }
  ResetState(kAllStateBits);
  gl_name_ = 0;
  return true;
}

void tarviTexture::Resize(std::uint32_t width, std::uint32_t height, std::uint32_t format, void* owner) {
  // Only the original owns the GL texture; a clone just forgets the shared name.
  if (IsOriginal()) deleteGlTexture();
  gl_name_ = 0;
  // Drops the initialised state, so the next handle request uploads a texture of the new size.
  Uninitialize();
  // The kept image or pixels are of the old size: uploading them would undo the resize.
  ktx_.reset();
  ktx_size_ = 0;
  pixels_.reset();
  width_ = width;
  height_ = height;
  format_ = format;
  pixel_format_ = format;
  owner_ = owner;
  // A file texture has type 0; GL_UNSIGNED_BYTE gives the blank texture a valid pixel type.
  if (type_ == 0) type_ = kGlUnsignedByte;  // a file texture has no pixel type
  mip_count_ = 1;
  loaded_from_file_ = false;
  origin_ = Origin::kBlank;
}

// ---- getters ----

std::uint32_t tarviTexture::GetTextureWidth() {
  // Each build-time getter builds on demand, so the returned value comes from a finished build.
  if (!IsBuidSuccess()) EnsureBuilt();
  return width_;
}

std::uint32_t tarviTexture::GetTextureHeight() {
  if (!IsBuidSuccess()) EnsureBuilt();
  return height_;
}

std::uint32_t tarviTexture::GetFormat() {
  if (!IsBuidSuccess()) EnsureBuilt();
  return format_;
}

std::uint32_t tarviTexture::GetNumMips() {
  if (!IsBuidSuccess()) EnsureBuilt();
  return mip_count_;
}

std::uint32_t tarviTexture::GetType() {
  if (!IsBuidSuccess()) EnsureBuilt();
  return type_;
}

std::uint32_t tarviTexture::GetTextureHandle() {
  // The GL getters initialise on demand; after a failed initialisation they return whatever values
  // the texture still holds.
  if (!IsInitializeSuccess()) EnsureInitialized();
  return gl_name_;
}

std::uint32_t tarviTexture::GetTextureType() {
  if (!IsInitializeSuccess()) EnsureInitialized();
  return target_;
}

}  // namespace tarvi
