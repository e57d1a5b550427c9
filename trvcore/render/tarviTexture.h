// The texture resource ('trvi'): a KTX 1.1 texture file, an ordinary image file, an in-memory KTX image
// or a blank render target, uploaded as an OpenGL texture. The OpenGL half is
// trvcore/render/ogl/tarviTextureOGL.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/gl/gl_enums.h"
#include "platform/image/image_file.h"
#include "trvcore/resource/tarviResource.h"

namespace tarvi {

// Frees a malloc block.
struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
// A block allocated with malloc (a texture file, an in-memory KTX image).
using MallocBytes = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Bytes per pixel of raw and blank textures: channels (GL_RED 1, GL_RGB 3, GL_RGBA 4) times the type's
// size (GL_BYTE and GL_UNSIGNED_BYTE 1, GL_HALF_FLOAT 2, GL_FLOAT 4); 0 for any other format or type.
std::uint32_t TextureBytesPerPixel(std::uint32_t format, std::uint32_t type);

// The sized internal format of a raw or blank texture of (format, type), for instance GL_RGBA8 for
// (GL_RGBA, GL_UNSIGNED_BYTE) and GL_R16F for (GL_RED, GL_HALF_FLOAT); 0 outside the table.
std::uint32_t TextureInternalFormat(std::uint32_t format, std::uint32_t type);

// Makes an in-memory KTX 1.1 image of one level: glType = type, glTypeSize 1, glFormat = format,
// glInternalFormat = glBaseInternalFormat = TextureInternalFormat(format, type), depth 1, one array
// element, one face, one level, no key/value data; imageSize = height rows of width x bytes per pixel
// rounded up to a multiple of 4. pixels (rows already padded that way, or null for zeros) supplies
// imageSize bytes. Null when bytes per pixel is 0, the image would not fit the 32-bit imageSize, or the
// allocation fails. *out_size receives the block's size.
MallocBytes MakeTextureImage(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                             std::uint32_t type, const void* pixels, std::size_t* out_size);

// Decodes the bytes of an image file (any format decodeImage8InMemory reads) for an upload: rows bottom
// first, the order OpenGL uploads and the texture converter stores, so that texture coordinate v = 0 falls
// on the image's bottom row whatever file the texture comes from. rgba expands every image to RGBA8 (4
// channels); otherwise the channels are decodeImage8InMemory's. False, with out_error set, when the bytes
// do not decode.
bool DecodeTextureImage(std::span<const std::uint8_t> bytes, bool rgba, DecodedPixels* out_pixels,
                        std::uint32_t* out_width, std::uint32_t* out_height, int* out_channels,
                        std::string* out_error);

// A texture resource. Build (build thread or a waiting caller) loads and checks the data; Initialize,
// Release and Restore make, drop and re-make the OpenGL texture and need the current OpenGL context, on
// the thread that owns it. Getters wait for the build or the initialisation they need.
//
// Ownership: the original owns the kept file or KTX image, the decoded pixels and the OpenGL texture;
// clones borrow the texture's name and size and own nothing. The OpenGL texture is deleted by the last
// member of the family to be destroyed, or by the original's Release or Resize.
class tarviTexture : public tarviResource {
 public:
  // A texture loaded from a file by Build: the resource name itself when it has an extension (the part
  // from its last '.', up to 7 characters, is stored), else the name with ".trvi" appended.
  explicit tarviTexture(const char* name);
  // Takes ownership of an in-memory KTX image of ktx_size bytes (see MakeTextureImage); width, height,
  // format (glInternalFormat) and pixel type (glType) come from its header and the build has ended.
  // A null image fails the build with 0x800A, one that is not a valid KTX 1.1 image with 0x8007.
  tarviTexture(MallocBytes ktx_image, std::size_t ktx_size, const char* name);
  // A blank texture (render target) of width x height pixels of (format, type), zero-filled when
  // initialised; owner is kept for the caller. When TextureBytesPerPixel is 0 the name and two spaces are
  // logged and the build fails with 0x800A.
  tarviTexture(std::uint32_t width, std::uint32_t height, std::uint32_t format, std::uint32_t type,
               void* owner, const char* name);
  // A clone: a new member of family's family, filled from the original when waited for.
  explicit tarviTexture(tarviTexture& family);
  ~tarviTexture() override;

  tarviTexture(const tarviTexture&) = delete;
  tarviTexture& operator=(const tarviTexture&) = delete;

  // Loads the file (nothing when the build has ended). A name whose stored extension is not ".trvi" in
  // any case is decoded by DecodeTextureImage; otherwise the file must be a KTX 1.1 file with 1 or 6 faces
  // and at most one array element whose images all lie inside it. Fails with the load's code (0x8001, 0x8003,
  // 0x8005), or with 0x8007 for bytes that are not a valid texture or image (the reason is logged).
  void Build() override;
  // Creates and fills the OpenGL texture from the kept KTX image (every level and face), the decoded
  // pixels or, for a blank texture, zeros; frees the file data once uploaded. Every OpenGL call is
  // followed by the error check, which logs and goes on. Without a current context it logs and leaves
  // the texture uninitialised. A clone takes its original's texture instead.
  void Initialize() override;
  // copy_built: width, height, mip count, owner, format, type and origin from the original, build bits
  // set; otherwise the OpenGL name and target, initialise bits set.
  void Clone(bool copy_built) override;
  ResourceTypeCode ResourceType() const override { return ResourceTypeTexture; }
  // Re-creates the OpenGL texture after Release: from the kept image (read back or in-memory), as a blank
  // texture, or by building again from the file. A clone restores its original and copies it. True.
  bool Restore() override;
  // The original deletes its OpenGL texture, first reading a texture that was not loaded from a file
  // back into an in-memory KTX image so that Restore can upload it again. Every instance clears its four
  // state bits and forgets the OpenGL name. True. Until Restore, the getters would wait for a build that
  // nothing starts: call Restore before using the texture again.
  bool Release() override;

  // Makes this texture a blank one of another size and format (the resource creator reuses textures
  // this way): deletes the OpenGL texture and any kept image or pixels, clears the initialise bits.
  void Resize(std::uint32_t width, std::uint32_t height, std::uint32_t format, void* owner);

  std::uint32_t GetTextureWidth();
  std::uint32_t GetTextureHeight();
  // The KTX glInternalFormat for texture files and in-memory images, else GL_RED, GL_RGB or GL_RGBA.
  std::uint32_t GetFormat();
  std::uint32_t GetNumMips();
  // The pixel type of in-memory and blank textures; 0 for files.
  std::uint32_t GetType();
  // The OpenGL texture name (0 when there is none).
  std::uint32_t GetTextureHandle();
  // GL_TEXTURE_2D or GL_TEXTURE_CUBE_MAP.
  std::uint32_t GetTextureType();
  void* GetPixelOwner() const { return owner_; }

 private:
  enum class Origin : std::uint8_t { kFile, kMemory, kBlank };

  // Keeps the checked KTX bytes; false (with the reason logged) when they are not an uploadable texture.
  bool acceptKtx(MallocBytes bytes, std::size_t size);
  // Whether Initialize can run again without a build: an image is kept, or a blank texture.
  bool restorableWithoutBuild() const;

  // OpenGL half (trvcore/render/ogl/tarviTextureOGL.cpp).
  // Each upload that can fail ends the initialisation as failed and returns false.
  bool uploadKtx();
  void uploadPixels();
  bool uploadBlank();
  void readBack();
  void deleteGlTexture();

  std::uint32_t gl_name_ = 0;
  MallocBytes ktx_;  // whole texture file or in-memory KTX image, checked by acceptKtx
  std::size_t ktx_size_ = 0;
  DecodedPixels pixels_;  // tightly packed rows
  std::uint32_t target_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  void* owner_ = nullptr;
  std::uint32_t mip_count_ = 0;
  std::uint32_t format_ = 0;
  std::uint32_t type_ = 0;
  // Client format of the pixels for uploads and read-back: the KTX glFormat of an in-memory image, else
  // the format.
  std::uint32_t pixel_format_ = 0;
  bool loaded_from_file_ = false;
  Origin origin_ = Origin::kFile;
  char extension_[8] = {};
};

}  // namespace tarvi
