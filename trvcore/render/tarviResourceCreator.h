// The resource creator: makes the resources the engine creates from data in memory rather than from
// files (shaders named by a shader descriptor, textures named by the caller and filled from raw pixels),
// or returns the registered one of that name.
#pragma once

#include <cstdint>

#include "base/tarviObject.h"

namespace tarvi {

class tarviShader;
class tarviShaderDescriptor;
class tarviTexture;

// Holds nothing. One per process, made on first use (thread-safe) and destroyed when the library unloads.
//
// Threads: any thread. A new resource is registered with the resource manager before its build is queued,
// so a caller never gets, and the build thread never builds, a resource that is not registered. When two
// threads ask for the same new name at once, one registers its resource and the other gets that one.
class tarviResourceCreator : public tarviObject {
 public:
  static tarviResourceCreator* Instance();

  // The shader of descriptor (named by its hex text, type 'trvs'): the registered one, else a new one,
  // registered (the registry holds its one reference) and queued for the build thread. The caller gets
  // no reference of its own and must not drop one. Null when the name cannot be registered or the
  // allocation fails.
  tarviShader* CreateShader(const tarviShaderDescriptor& descriptor);

  // The texture named name (type 'trvi'). A registered one is waited for (built) and returned with one
  // more reference; when its width, height or format differ from the request it is first resized to them
  // (its OpenGL texture and initialise bits dropped, pixels not used). Otherwise a new texture with one
  // reference, held by the registry, queued for the build thread:
  // - without pixels, a blank texture of width x height of (format, type) to be filled later;
  // - with pixels, an in-memory KTX 1.1 image of one level (MakeTextureImage): type GL_HALF_FLOAT when
  //   half_float, else GL_UNSIGNED_BYTE. pixels holds height rows of width x bytes per pixel rounded up to
  //   a multiple of 4 bytes, the image's own row padding. A format and type without a bytes-per-pixel size
  //   gives a texture without image, whose build fails with 0x800A.
  // Null when the name cannot be registered or the allocation fails.
  tarviTexture* CreateTexture(const char* name, const void* pixels, uint32_t width, uint32_t height,
                              uint32_t format, bool half_float);

 private:
  tarviResourceCreator() = default;
};

}  // namespace tarvi
