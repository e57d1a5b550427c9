// The resource creator: textures made from pixels in memory, shaders made from descriptors.
#include "trvcore/render/tarviResourceCreator.h"

#include <cstddef>
#include <memory>
#include <string>

#include "base/engine_log.h"
#include "platform/gl/gl_enums.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {

namespace {

// The registered texture of name, with one more reference for the caller; resized first when its size or
// format differ from the request. format matches a texture's own format, or the sized internal format an
// in-memory image of (format, type) stores.
tarviTexture* ReuseTexture(tarviTexture* texture, uint32_t width, uint32_t height, uint32_t format,
                           uint32_t type) {
  const bool same =
      texture->GetTextureWidth() == width && texture->GetTextureHeight() == height
      && (texture->GetFormat() == format || texture->GetFormat() == TextureInternalFormat(format, type));
  if (!same) texture->Resize(width, height, format, texture->GetPixelOwner());
  texture->IncReference();
  return texture;
}

tarviTexture* FindTexture(tarviResourceManager* manager, const char* name) {
  tarviResource* found = manager->FindResource(name, ResourceTypeTexture, 1);
  return found != nullptr && found->ResourceType() == ResourceTypeTexture ? static_cast<tarviTexture*>(found)
                                                                          : nullptr;
}

}  // namespace

tarviResourceCreator* tarviResourceCreator::Instance() {
  static tarviResourceCreator creator;
  return &creator;
}

tarviTexture* tarviResourceCreator::CreateTexture(const char* name, const void* pixels, uint32_t width,
                                                  uint32_t height, uint32_t format, bool half_float) {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr || name == nullptr) return nullptr;
  const uint32_t type = half_float ? kGlHalfFloat : kGlUnsignedByte;
  if (tarviTexture* found = FindTexture(manager, name))
    return ReuseTexture(found, width, height, format, type);

  std::unique_ptr<tarviTexture> texture;
  if (pixels == nullptr) {
    texture.reset(new tarviTexture(width, height, format, type, nullptr, name));  // blank, filled later
  } else {
    MallocBytes image;
    std::size_t size = 0;
    if (TextureBytesPerPixel(format, type) != 0 && width != 0 && height != 0) {
      image = MakeTextureImage(width, height, format, type, pixels, &size);
      if (image == nullptr) {
        EngineLog("CreateTexture : %s : an image of %u x %u does not fit in memory or in 4 GiB\n", name,
                  width, height);
        return nullptr;
      }
    }
    // Without an image (a format the texture does not know) the build fails with 0x800A.
    texture.reset(new tarviTexture(std::move(image), size, name));
  }
  if (texture == nullptr) return nullptr;  // tarviObject's allocator: null when out of memory

  // Registered first, so the build thread only ever builds a registered texture.
  if (!manager->AddResource(texture.get())) {
    // Another thread registered the name first: its texture is the one. A name that cannot be registered
    // at all gives null.
    tarviTexture* registered = FindTexture(manager, name);
    return registered != nullptr ? ReuseTexture(registered, width, height, format, type) : nullptr;
  }
  tarviTexture* created = texture.release();  // the registry holds it now
  manager->RequestBuild(created);
  return created;
}

tarviShader* tarviResourceCreator::CreateShader(const tarviShaderDescriptor& descriptor) {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) return nullptr;
  const std::string name = descriptor.ToHexString();
  if (tarviResource* found = manager->FindResource(name.c_str(), ResourceTypeShader, 1)) {
    return dynamic_cast<tarviShader*>(found);  // null for another class registered under the name
  }
  auto shader = std::make_unique<tarviShader>(name.c_str());
  if (shader == nullptr) return nullptr;
  if (!manager->AddResource(shader.get())) {
    // Another thread registered this name first (or it cannot be registered): its shader, or none.
    return dynamic_cast<tarviShader*>(manager->FindResource(name.c_str(), ResourceTypeShader, 1));
  }
  tarviShader* registered = shader.release();  // the registry owns it now
  manager->RequestBuild(registered);
  return registered;
}

}  // namespace tarvi
