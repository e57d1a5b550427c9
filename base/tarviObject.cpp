/*
 * Routes every single and array allocation of tarviObject and its derived types through malloc and
 * free; because operator new is noexcept, a failed allocation yields null instead of throwing.
 */
#include "base/tarviObject.h"

#include <cstdlib>

namespace tarvi {

tarviObject::~tarviObject() = default;

void* tarviObject::operator new(std::size_t size) noexcept {
  return std::malloc(size);
}
void* tarviObject::operator new[](std::size_t size) noexcept {
  return std::malloc(size);
}
void tarviObject::operator delete(void* block) noexcept {
  std::free(block);
}
void tarviObject::operator delete[](void* block) noexcept {
  std::free(block);
}

}  // namespace tarvi
