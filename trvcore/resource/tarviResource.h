// The resource model: the base class of every loadable engine object (two-stage life, error code,
// reference count, original and clones), its type codes, and the resource path with its key name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/tarviObject.h"
#include "trvcore/resource/resource_error.h"

namespace tarvi {

// A resource's type: the little-endian bytes of the code are the first four letters of its file
// extension, so the code reads as those letters in memory ("trvi" is 0x69767274). A three-letter
// extension leaves the fourth byte 0.
using ResourceTypeCode = uint32_t;

constexpr ResourceTypeCode MakeResourceTypeCode(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(a))
         | static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8
         | static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16
         | static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

inline constexpr ResourceTypeCode ResourceTypeFigure = MakeResourceTypeCode('t', 'r', 'v', 'f');
inline constexpr ResourceTypeCode ResourceTypeTexture = MakeResourceTypeCode('t', 'r', 'v', 'i');
inline constexpr ResourceTypeCode ResourceTypeShader = MakeResourceTypeCode('t', 'r', 'v', 's');
inline constexpr ResourceTypeCode ResourceTypeAnimator = MakeResourceTypeCode('t', 'r', 'v', 'a');
inline constexpr ResourceTypeCode ResourceTypeDatabase = MakeResourceTypeCode('t', 'r', 'v', 'd');
// No class carries 'trvh'; the resource manager deletes resources of this type first at shutdown.
inline constexpr ResourceTypeCode ResourceTypeTrvh = MakeResourceTypeCode('t', 'r', 'v', 'h');
// The engine's prefix with an underscore: a resource name whose extension gives it was left unnamed.
inline constexpr ResourceTypeCode ResourceTypeUnspecified = MakeResourceTypeCode('t', 'r', 'v', '_');

// Bits of the resource state word. Drawables add 0x10 and 0x20 of their own.
enum ResourceStateFlag : uint32_t {
  ResourceStateBuildEnd = 0x1,       // the build has ended, well or badly
  ResourceStateInitializeEnd = 0x2,  // the initialisation has ended, well or badly
  ResourceStateBuildSuccess = 0x4,
  ResourceStateInitializeSuccess = 0x8,
};

class tarviResource;

// One per original, shared by its clones. The last member of the family to be destroyed frees it.
// original is null once the original has been destroyed: its clones can no longer fill themselves.
struct ResourceSharedInfo {
  std::atomic<int32_t> last_instance_id{1};
  std::atomic<int32_t> live_instance_count{1};
  std::atomic<tarviResource*> original{nullptr};
  char* name = nullptr;  // malloc'd copy, may be null
};

// Base of every loadable engine object. A resource is built once (Build: load and parse, usually on the
// build thread), then initialised (Initialize: make it usable, on the thread that first needs it). Clones
// share their original's ResourceSharedInfo and copy its built or initialised data through Clone.
//
// Threads: the state word and the error are atomic; the build thread ends builds while other threads
// wait. Waits block on a process-wide condition (no polling) and end as soon as the bit they wait for is
// set. The reference count is atomic; the shared name is used on one thread at a time. Initialize and
// Clone run on the waiting thread, never on the build thread.
//
// Lifetime: made with new, deleted through a tarviObject pointer, normally by the resource manager once
// unreferenced. Resources are never copied.
class tarviResource : public tarviObject {
 public:
  // An original: instance id 1, live count 1, state 0, error 0x8000, reference count 0.
  tarviResource();
  // A clone of any member of family: shares its info, takes the next instance id (2, 3, ...).
  explicit tarviResource(tarviResource& family);
  ~tarviResource() override;

  tarviResource(const tarviResource&) = delete;
  tarviResource& operator=(const tarviResource&) = delete;

  // Loads and parses the resource's data. Must end with BuildSuccess() or SetError(): waiters wait for
  // BuildEnd without a time limit. An exception out of Build on the build thread fails the resource.
  virtual void Build() = 0;
  // The second stage, on the calling thread; on success it calls InitializeSuccess(). Runs again on each
  // wait of an original that is not yet initialised, so it returns at once when it has nothing to do.
  virtual void Initialize() = 0;
  // Copies the original's data into this clone: the built data when copy_built, else the initialised
  // data, setting this resource's state bits to match.
  virtual void Clone(bool copy_built) = 0;
  virtual ResourceTypeCode ResourceType() const = 0;
  // Re-creates data freed by Release. The base does nothing and returns true.
  virtual bool Restore();
  // Frees re-creatable (graphics-side) data and clears the initialise bits. The base returns true.
  virtual bool Release();

  // Replaces the family's shared name with a copy of name (null clears it).
  void SetResourceName(const char* name);
  const char* ResourceName() const { return shared_->name; }
  // The family's original, or null once it has been destroyed.
  tarviResource* Original() const { return shared_->original.load(std::memory_order_acquire); }
  bool IsOriginal() const { return Original() == this; }
  int32_t InstanceCount() const { return shared_->live_instance_count.load(std::memory_order_acquire); }
  int32_t InstanceID() const { return instance_id_; }
  int32_t ReferenceCount() const { return reference_count_.load(std::memory_order_acquire); }
  uint16_t GetErrorCode() const { return error_.load(std::memory_order_acquire); }

  void IncReference();
  // Drops one reference; when the count becomes exactly 0 the resource manager is told (the resource is
  // not deleted here). Nothing happens beyond the count when there is no manager.
  void DecReference();

  void Uninitialize() { ResetState(ResourceStateInitializeEnd | ResourceStateInitializeSuccess); }
  void SetState(uint32_t bits);
  void ResetState(uint32_t bits);
  bool CheckState(uint32_t bits) const { return (state_.load(std::memory_order_acquire) & bits) != 0; }
  uint32_t State() const { return state_.load(std::memory_order_acquire); }
  bool IsBuidEnd() const { return CheckState(ResourceStateBuildEnd); }
  bool IsBuidSuccess() const { return CheckState(ResourceStateBuildSuccess); }
  bool IsInitializeEnd() const { return CheckState(ResourceStateInitializeEnd); }
  bool IsInitializeSuccess() const { return CheckState(ResourceStateInitializeSuccess); }

  // Ends the build as a failure: stores code, sets BuildEnd and logs "<name> : <message>\n".
  void SetError(uint16_t code);

  // Waits until the build has ended; true when it succeeded. A clone waits for its original and then
  // copies its built data; when the original failed or no longer exists the clone fails with 0x8006.
  bool WaitBuild();
  // Waits for the build, then initialises on this thread; true when initialised. A clone waits for its
  // original's initialisation and copies it, or fails with 0x8006.
  bool WaitInitialize();
  // For getters: like WaitBuild without a result; a clone copies its original's built data on every call.
  void EnsureBuilt();
  // Before use: like WaitInitialize without a result; a clone copies on every call, and an original runs
  // Initialize on every call once built.
  void EnsureInitialized();

 protected:
  void BuildSuccess() { SetState(ResourceStateBuildEnd | ResourceStateBuildSuccess); }
  void InitializeSuccess() { SetState(ResourceStateInitializeEnd | ResourceStateInitializeSuccess); }
  // Ends the initialisation as a failure with 0x800B; text is logged as it is.
  void InitializeFailed(const char* text);
  // Records a graphics-library error (0x8008) without changing the state.
  void SetShaderError() { error_.store(ResourceErrorShader, std::memory_order_release); }

 private:
  // Blocks until any of bits is set in the state word.
  void waitForState(uint32_t bits) const;
  // Fails this clone because its original could not give it data: sets end_bit, 0x8006, logs.
  void failClone(uint32_t end_bit);

  std::atomic<uint32_t> state_{0};
  ResourceSharedInfo* shared_;
  int32_t instance_id_;
  std::atomic<int32_t> reference_count_{0};
  std::atomic<uint16_t> error_{ResourceErrorNone};
};

// Capacity of a resource name, NUL included: any path the platform accepts (PATH_MAX on Linux).
inline constexpr std::size_t kResourceNameCapacity = 4096;

// A resource name split into name, type code and instance id, from texts of the form
// name '.' extension ';' id. A plain value; copies are whole. FileName and KeyName write into the object's
// scratch text, valid until the next such call on the same object.
//
// A text that does not fit kResourceNameCapacity is refused, never shortened: the path is then invalid,
// its name, file name and key name are empty, and the resource manager refuses to register or find it.
class tarviResourcePath {
 public:
  tarviResourcePath() = default;
  // The resource's name (empty when it has none), its ResourceType() and its instance id.
  explicit tarviResourcePath(const tarviResource& resource);
  tarviResourcePath(const char* text, ResourceTypeCode type, uint32_t instance_id);

  // Splits text: the part after the first ';' gives the instance id (its leading digits, 0 when none);
  // the letters after the last '.' that is not before the last '/' give the type (up to four; later
  // characters are ignored). Missing parts keep the defaults. Logs a 'trv_' type as unspecified.
  // Returns false, leaving an invalid path, when text (or null) does not fit.
  bool Set(const char* text, ResourceTypeCode default_type, uint32_t default_instance_id);

  // The name alone, or with '.' and the type's letters (a zero byte ends them) when with_extension.
  const char* FileName(bool with_extension);
  // The registry key text: name '.' type letters, then ";<id>" unless the id is 0.
  const char* KeyName();

  bool IsValid() const { return valid_; }
  const char* Name() const { return name_; }
  ResourceTypeCode ResourceType() const { return type_; }
  uint32_t InstanceID() const { return instance_id_; }

 private:
  char name_[kResourceNameCapacity] = {};
  ResourceTypeCode type_ = 0;
  uint32_t instance_id_ = 0;
  bool valid_ = false;
  // name, '.', four type bytes, ';', a signed 32-bit decimal and the NUL.
  char scratch_[kResourceNameCapacity + 20] = {};
};

}  // namespace tarvi
