// Root class of every engine object: a virtual destructor and malloc/free allocation.
#pragma once

#include <cstddef>

namespace tarvi {

// Every engine object derives from tarviObject. Objects are allocated with malloc and returned with free,
// singly or as arrays; a failed allocation yields null (no exception), and no constructor runs on it.
// Copying copies nothing but the class identity.
class tarviObject {
 public:
  tarviObject() = default;
  tarviObject(const tarviObject&) {}
  tarviObject& operator=(const tarviObject&) { return *this; }
  virtual ~tarviObject();

  static void* operator new(std::size_t size) noexcept;
  static void* operator new[](std::size_t size) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete[](void* block) noexcept;
};

}  // namespace tarvi
