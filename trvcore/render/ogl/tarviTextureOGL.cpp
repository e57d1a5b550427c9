// The OpenGL half of the texture resource: upload of KTX images, decoded pixels and blank textures,
// read-back before release, deletion.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/engine_log.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "trvcore/render/ktx_reader.h"
#include "trvcore/render/ogl/gl_error_check.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviTexture.h"

namespace tarvi {
namespace {

static_assert(kGlRed == GL_RED && kGlRgb == GL_RGB && kGlRgba == GL_RGBA);
static_assert(kGlByte == GL_BYTE && kGlUnsignedByte == GL_UNSIGNED_BYTE && kGlFloat == GL_FLOAT
              && kGlHalfFloat == GL_HALF_FLOAT);
static_assert(kGlTexture2D == GL_TEXTURE_2D && kGlTextureCubeMap == GL_TEXTURE_CUBE_MAP);

const char* nameOrEmpty(const char* name) {
  return name != nullptr ? name : "";
}

// Sets a pixel-store alignment for the life of the object and puts the previous one back.
class PixelStoreAlignment {
 public:
  PixelStoreAlignment(GLenum parameter, GLint alignment) : parameter_(parameter) {
    glGetIntegerv(parameter == GL_UNPACK_ALIGNMENT ? GL_UNPACK_ALIGNMENT : GL_PACK_ALIGNMENT, &previous_);
    TRV_GL_CHECK();
    glPixelStorei(parameter_, alignment);
    TRV_GL_CHECK();
  }
  ~PixelStoreAlignment() {
    glPixelStorei(parameter_, previous_);
    TRV_GL_CHECK();
  }
  PixelStoreAlignment(const PixelStoreAlignment&) = delete;
  PixelStoreAlignment& operator=(const PixelStoreAlignment&) = delete;

 private:
  GLenum parameter_;
  GLint previous_ = 4;
};

// This texture is about to be bound on the active unit: the render context's record of that unit no longer
// holds.
void ForgetActiveUnitBinding() {
  GLint active = GL_TEXTURE0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  TRV_GL_CHECK();
  tarviRenderContext::ForgetUnitBinding(static_cast<std::uint32_t>(active - GL_TEXTURE0));
}

}  // namespace

void tarviTexture::Initialize() {
  if (IsInitializeEnd()) return;
  if (!IsOriginal()) {
    WaitInitialize();  // a clone takes its original's texture
    return;
  }
  if (!IsBuidSuccess()) return;
  if (!gl::IsReady()) {
    EngineLog("%s : no OpenGL context is current; the texture is not uploaded\n",
              nameOrEmpty(ResourceName()));
    return;
  }
  if (gl_name_ != 0) {
    if (target_ == 0) target_ = GL_TEXTURE_2D;
  } else if (ktx_ != nullptr) {
    if (!uploadKtx()) return;
  } else if (pixels_ != nullptr) {
    uploadPixels();
  } else if (width_ != 0 && height_ != 0) {
    if (!uploadBlank()) return;
  }
  InitializeSuccess();
}

bool tarviTexture::uploadKtx() {
  KtxFile k;
  std::string error;
  // The image was checked when it was kept; reading it again locates the images.
  if (!readKtx(std::span<const std::uint8_t>(ktx_.get(), ktx_size_), &k, &error)) {
    InitializeFailed((std::string(nameOrEmpty(ResourceName())) + " : " + error + "\n").c_str());
    return false;
  }
  const KtxHeader& h = k.header;
  const bool cube = h.number_of_faces == 6;

  GLuint name = 0;
  glGenTextures(1, &name);
  TRV_GL_CHECK();
  gl_name_ = name;
  target_ = cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
  ForgetActiveUnitBinding();
  glBindTexture(target_, name);
  TRV_GL_CHECK();
  if (!cube) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    TRV_GL_CHECK();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    TRV_GL_CHECK();
  }
  // A file may stop before the 1x1 level; without this the texture would be incomplete under mipmapped
  // filtering.
  glTexParameteri(target_, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(k.levels - 1));
  TRV_GL_CHECK();
  width_ = h.pixel_width;
  height_ = h.pixel_height;
  mip_count_ = k.levels;
  {
    // KTX 1.1 pads every row to 4 bytes, the alignment its images are uploaded with.
    PixelStoreAlignment alignment(GL_UNPACK_ALIGNMENT, 4);
    for (std::uint32_t level = 0; level < k.levels; ++level) {
      for (std::uint32_t face = 0; face < h.number_of_faces; ++face) {
        const KtxImage& image = k.image(level, face);
        const GLenum face_target = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
        const auto w = static_cast<GLsizei>(image.width);
        const auto hh = static_cast<GLsizei>(image.height);
        if (h.gl_type == 0) {
          glCompressedTexImage2D(face_target, static_cast<GLint>(level), h.gl_internal_format, w, hh, 0,
                                 static_cast<GLsizei>(image.bytes.size()), image.bytes.data());
        } else {
          glTexImage2D(face_target, static_cast<GLint>(level), static_cast<GLint>(h.gl_internal_format), w,
                       hh, 0, h.gl_format, h.gl_type, image.bytes.data());
        }
        TRV_GL_CHECK();
      }
    }
  }
  glBindTexture(target_, 0);
  TRV_GL_CHECK();
  // A texture file comes back from its file, and read-back restores a single 2D image of a pixel layout
  // that glReadPixels returns; any other in-memory image (compressed data, mip levels, faces) is kept
  // for Restore.
  if (loaded_from_file_ || (TextureBytesPerPixel(pixel_format_, type_) != 0 && !cube && k.levels == 1)) {
    ktx_.reset();
    ktx_size_ = 0;
  }
  return true;
}

void tarviTexture::uploadPixels() {
  GLuint name = 0;
  glGenTextures(1, &name);
  TRV_GL_CHECK();
  gl_name_ = name;
  target_ = GL_TEXTURE_2D;
  ForgetActiveUnitBinding();
  glBindTexture(GL_TEXTURE_2D, name);
  TRV_GL_CHECK();
  {
    // Decoded rows are tightly packed: a row of 1 or 3 channels is not a multiple of 4 bytes.
    PixelStoreAlignment alignment(GL_UNPACK_ALIGNMENT, 1);
    const GLint internal_format = format_ == GL_RED ? GL_R8 : static_cast<GLint>(format_);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, static_cast<GLsizei>(width_),
                 static_cast<GLsizei>(height_), 0, format_, GL_UNSIGNED_BYTE, pixels_.get());
    TRV_GL_CHECK();
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  TRV_GL_CHECK();
  pixels_.reset();
}

bool tarviTexture::uploadBlank() {
  const std::uint32_t bytes_per_pixel = TextureBytesPerPixel(pixel_format_, type_);
  if (bytes_per_pixel == 0) {
    EngineLog("%s  ", nameOrEmpty(ResourceName()));
    InitializeFailed("Invalid texture format\n");
    return false;
  }
  mip_count_ = 1;
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  TRV_GL_CHECK();
  // Zeros only for a size OpenGL can hold (which bounds the block to a few GiB); a larger one is
  // refused by glTexImage2D and logged by the error check.
  MallocBytes zeros;
  const bool fits =
      width_ <= static_cast<std::uint32_t>(max_size) && height_ <= static_cast<std::uint32_t>(max_size);
  if (fits) {
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * bytes_per_pixel;
    zeros.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (zeros == nullptr) {
      EngineLog("%s  ", nameOrEmpty(ResourceName()));
      InitializeFailed("Failed to allocate main memory\n");
      return false;
    }
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  TRV_GL_CHECK();
  gl_name_ = name;
  target_ = GL_TEXTURE_2D;
  ForgetActiveUnitBinding();
  glBindTexture(GL_TEXTURE_2D, name);
  TRV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  TRV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  TRV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  TRV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  TRV_GL_CHECK();
  {
    PixelStoreAlignment alignment(GL_UNPACK_ALIGNMENT, 1);  // the zeros are tightly packed
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(TextureInternalFormat(pixel_format_, type_)),
                 static_cast<GLsizei>(std::min<std::uint32_t>(width_, INT32_MAX)),
                 static_cast<GLsizei>(std::min<std::uint32_t>(height_, INT32_MAX)), 0, pixel_format_, type_,
                 zeros.get());
    TRV_GL_CHECK();
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  TRV_GL_CHECK();
  return true;
}

void tarviTexture::readBack() {
  if (!gl::IsReady()) return;
  std::size_t size = 0;
  MallocBytes image = MakeTextureImage(width_, height_, pixel_format_, type_, nullptr, &size);
  if (image == nullptr) return;
  if (origin_ == Origin::kMemory) {
    // Keep the in-memory image's own internal format for the upload in Restore.
    for (std::size_t offset :
         {offsetof(KtxHeader, gl_internal_format), offsetof(KtxHeader, gl_base_internal_format)}) {
      for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(format_ >> (8 * i));
    }
  }
  std::uint8_t* pixels = image.get() + sizeof(KtxHeader) + 4;

  GLint previous_framebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous_framebuffer);
  TRV_GL_CHECK();
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  TRV_GL_CHECK();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  TRV_GL_CHECK();
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl_name_, 0);
  TRV_GL_CHECK();
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  TRV_GL_CHECK();
  {
    // The image's rows are padded to 4 bytes, as KTX asks.
    PixelStoreAlignment alignment(GL_PACK_ALIGNMENT, 4);
    if (complete) {
      glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), pixel_format_, type_,
                   pixels);
      TRV_GL_CHECK();
    } else {
      // Formats that are not colour-renderable (such as GL_RGB32F) are read from the texture itself.
      ForgetActiveUnitBinding();
      glBindTexture(GL_TEXTURE_2D, gl_name_);
      TRV_GL_CHECK();
      glGetTexImage(GL_TEXTURE_2D, 0, pixel_format_, type_, pixels);
      TRV_GL_CHECK();
      glBindTexture(GL_TEXTURE_2D, 0);
      TRV_GL_CHECK();
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous_framebuffer));
  TRV_GL_CHECK();
  glDeleteFramebuffers(1, &framebuffer);
  TRV_GL_CHECK();
  ktx_ = std::move(image);
  ktx_size_ = size;
}

void tarviTexture::deleteGlTexture() {
  if (gl_name_ == 0) return;
  if (gl::IsReady()) {
    const GLuint name = gl_name_;
    glDeleteTextures(1, &name);
    TRV_GL_CHECK();
  }
  tarviRenderContext::ForgetBoundTexture(gl_name_);  // deletion unbinds it from every unit
  gl_name_ = 0;
}

}  // namespace tarvi
