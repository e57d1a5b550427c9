// The resource creator: shaders named by a descriptor.
#include "trvcore/tarviResourceCreator.h"

#include <memory>
#include <string>

#include "trvcore/tarviResourceManager.h"
#include "trvcore/tarviShader.h"
#include "trvcore/tarviShaderDescriptor.h"

namespace tarvi {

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
