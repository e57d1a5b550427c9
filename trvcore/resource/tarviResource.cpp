/*
 * Implements the resource life cycle and resource path parsing. SetState ORs bits into the atomic
 * state word and wakes every waiter through one process-wide mutex and condition. Originals only
 * wait for the build thread to set BuildEnd, while clones first wait on their original and then
 * copy from it through Clone. The shared info is counted by live members, and the last destructor
 * frees it and its name. tarviResourcePath splits "name.ext;id" into a name, a type code and an
 * instance id, and formats FileName and KeyName into its own scratch buffer.
 */
#include "trvcore/resource/tarviResource.h"

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/engine_log.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// Wakes the threads waiting for state bits. One for the process, never destroyed: a build may end while
// static objects are being destroyed at exit.
struct StateSignal {
  std::mutex mutex;
  std::condition_variable changed;
};

StateSignal& stateSignal() {
  static StateSignal* signal = new StateSignal;
  return *signal;
}

const char* nameOrEmpty(const char* name) {
  return name != nullptr ? name : "";
}

// The instance id after ';' as atoi reads it: blanks, a sign, then digits up to the first non-digit
// (0 when there are none); out-of-range values are clamped to the int range.
uint32_t parseInstanceId(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Capping at INT_MAX+1 keeps the long long from overflowing and still lets "-2147483648" reach
    // INT_MIN, while "2147483648" is clamped to INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  // A negative id wraps through int32: "-12" gives 4294967284, which KeyName prints back as -12.
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// The letters of a type code: its four bytes, ended early by a zero byte.
void typeLetters(ResourceTypeCode type, char (&out)[5]) {
  // Byte 0 is the lowest: 0x69767274 gives "trvi", and a three-letter type leaves out[3] zero, so
  // the text ends early.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((type >> (8 * i)) & 0xFFu);
  out[4] = '\0';
}

}  // namespace

// ---- tarviResource ----

tarviResource::tarviResource() : shared_(new ResourceSharedInfo), instance_id_(1) {
  shared_->original.store(this, std::memory_order_release);
}

tarviResource::tarviResource(tarviResource& family) : tarviObject(), shared_(family.shared_) {
  shared_->live_instance_count.fetch_add(1, std::memory_order_acq_rel);
  // fetch_add returns the old value and the counter starts at 1, so the first clone gets id 2.
  instance_id_ = shared_->last_instance_id.fetch_add(1, std::memory_order_acq_rel) + 1;
}

tarviResource::~tarviResource() {
  // Clones that outlive their original see a null original and fail instead of reading freed memory.
  tarviResource* self = this;
  // Only the original finds itself stored there, so a clone's destructor leaves the pointer
  // unchanged.
  shared_->original.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  // The previous count is returned, so 1 means this was the family's last live member.
  if (shared_->live_instance_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(shared_->name);
    delete shared_;
  }
}

bool tarviResource::Restore() {
  return true;
}
bool tarviResource::Release() {
  return true;
}

void tarviResource::SetResourceName(const char* name) {
  std::free(shared_->name);
  shared_->name = nullptr;
  if (name == nullptr) return;
  const std::size_t size = std::strlen(name) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  // When malloc fails the name stays null, which nameOrEmpty and tarviResourcePath treat as "".
  if (copy != nullptr) std::memcpy(copy, name, size);
  shared_->name = copy;
}

void tarviResource::IncReference() {
  reference_count_.fetch_add(1, std::memory_order_acq_rel);
}

void tarviResource::DecReference() {
  // Only the step from 1 to 0 notifies the manager, and a decrement from 0 goes negative silently.
  if (reference_count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (tarviResourceManager* manager = tarviResourceManager::Instance()) manager->NotifyUnreferenced(this);
}

void tarviResource::SetState(uint32_t bits) {
  state_.fetch_or(bits, std::memory_order_acq_rel);
  // A waiter tests the state under the signal's lock, so taking it here means no waiter can miss the
  // bits between its test and its wait. Nothing of this resource is touched after the bits are set: a
  // woken waiter may delete it at once.
  StateSignal& signal = stateSignal();
  { std::lock_guard<std::mutex> lock(signal.mutex); }
  // Every resource shares this one condition, so all waiters wake and each rechecks its own bits.
  signal.changed.notify_all();
}

void tarviResource::ResetState(uint32_t bits) {
  state_.fetch_and(~bits, std::memory_order_acq_rel);
}

void tarviResource::SetError(uint16_t code) {
  error_.store(code, std::memory_order_release);
  EngineLog("%s : %s\n", nameOrEmpty(ResourceName()), ResourceErrorMessage(code));
  // BuildSuccess is not cleared here, so it must not have been set before a failure.
  SetState(ResourceStateBuildEnd);
}

void tarviResource::InitializeFailed(const char* text) {
  error_.store(ResourceErrorUnknown, std::memory_order_release);
  EngineLog("%s", nameOrEmpty(text));
  SetState(ResourceStateInitializeEnd);
}

void tarviResource::failClone(uint32_t end_bit) {
  error_.store(ResourceErrorCloneFailed, std::memory_order_release);
  EngineLog("%s : %s\n", nameOrEmpty(ResourceName()), ResourceErrorMessage(ResourceErrorCloneFailed));
  SetState(end_bit);
}

void tarviResource::waitForState(uint32_t bits) const {
  // Skips the lock when the bit is already set.
  if (CheckState(bits)) return;
  StateSignal& signal = stateSignal();
  std::unique_lock<std::mutex> lock(signal.mutex);
  // The predicate absorbs spurious wakeups and wakes meant for other resources.
  signal.changed.wait(lock, [this, bits] { return CheckState(bits); });
}

bool tarviResource::WaitBuild() {
  if (IsBuidSuccess()) return true;
  if (!IsOriginal()) {
    tarviResource* original = Original();
    if (original != nullptr && original->WaitBuild()) {
      Clone(true);
    } else {
      failClone(ResourceStateBuildEnd);
    }
  } else {
    // An original never runs Build here; it relies on the build thread to set BuildEnd.
    waitForState(ResourceStateBuildEnd);
  }
  return IsBuidSuccess();
}

bool tarviResource::WaitInitialize() {
  if (IsInitializeSuccess()) return true;
  if (!IsOriginal()) {
    tarviResource* original = Original();
    if (original != nullptr && original->WaitInitialize()) {
      Clone(false);
    } else {
      failClone(ResourceStateInitializeEnd);
    }
  } else if (WaitBuild()) {
    // Runs only after a successful build, and again on each call until initialisation succeeds.
    Initialize();
  }
  return IsInitializeSuccess();
}

void tarviResource::EnsureBuilt() {
  if (IsOriginal()) {
    waitForState(ResourceStateBuildEnd);
    return;
  }
  tarviResource* original = Original();
  // As an original, the original's EnsureBuilt only waits, so the recursion is one level deep.
  if (original != nullptr && !original->IsBuidSuccess()) original->EnsureBuilt();
  if (original == nullptr || !original->IsBuidSuccess()) {
    failClone(ResourceStateBuildEnd);
    return;
  }
  // Runs even when this clone already holds built data, so Clone is repeated on every call.
  Clone(true);
}

void tarviResource::EnsureInitialized() {
  if (IsOriginal()) {
    if (WaitBuild()) Initialize();
    return;
  }
  tarviResource* original = Original();
  if (original != nullptr && !original->IsInitializeSuccess()) original->EnsureInitialized();
  if (original == nullptr || !original->IsInitializeSuccess()) {
    failClone(ResourceStateInitializeEnd);
    return;
  }
  Clone(false);
}

// ---- tarviResourcePath ----

tarviResourcePath::tarviResourcePath(const tarviResource& resource) {
  Set(resource.ResourceName(), resource.ResourceType(), static_cast<uint32_t>(resource.InstanceID()));
}

tarviResourcePath::tarviResourcePath(const char* text, ResourceTypeCode type, uint32_t instance_id) {
  Set(text, type, instance_id);
}

bool tarviResourcePath::Set(const char* text, ResourceTypeCode default_type, uint32_t default_instance_id) {
  // Reset first, so a refused text leaves an invalid path holding the defaults.
  valid_ = false;
  name_[0] = '\0';
  scratch_[0] = '\0';
  type_ = default_type;
  instance_id_ = default_instance_id;
  text = nameOrEmpty(text);
  const std::size_t length = std::strlen(text);
  // A text of exactly 4096 bytes is refused, because the NUL needs one more byte.
  if (length >= sizeof(name_)) {
    EngineLog("Resource name is too long (%zu bytes): %.64s...\n", length, text);
    return false;
  }
  std::memcpy(name_, text, length + 1);
  valid_ = true;

  // The id is cut off first, so "tex/wall.trvi;3" gives name "tex/wall", type 'trvi' and id 3.
  if (char* semicolon = std::strchr(name_, ';')) {
    *semicolon = '\0';
    instance_id_ = parseInstanceId(semicolon + 1);
  }
  char* dot = std::strrchr(name_, '.');
  const char* slash = std::strrchr(name_, '/');
  // A dot before the last '/' is not an extension: "dir.v2/file" keeps the default type.
  if (dot != nullptr && (slash == nullptr || dot > slash)) {
    *dot = '\0';
    char letters[4] = {};
    // Copying stops at the NUL and leaves the rest zero: "txt" gives a zero fourth byte and
    // "trvdx" gives 'trvd'.
    for (int i = 0; i < 4 && dot[1 + i] != '\0'; ++i) letters[i] = dot[1 + i];
    type_ = MakeResourceTypeCode(letters[0], letters[1], letters[2], letters[3]);
  }
  if (type_ == ResourceTypeUnspecified) EngineLog("Resource type is not specified.\n(%s)", text);
  return true;
}

const char* tarviResourcePath::FileName(bool with_extension) {
  if (!valid_) {
    scratch_[0] = '\0';
  } else if (with_extension) {
    char letters[5];
    typeLetters(type_, letters);
    // scratch_ holds the longest name plus five bytes, so this cannot truncate.
    std::snprintf(scratch_, sizeof(scratch_), "%s.%s", name_, letters);
  } else {
    std::snprintf(scratch_, sizeof(scratch_), "%s", name_);
  }
  return scratch_;
}

const char* tarviResourcePath::KeyName() {
  if (!valid_) {
    scratch_[0] = '\0';
    return scratch_;
  }
  char letters[5];
  typeLetters(type_, letters);
  // Id 0 means no instance suffix, so "a.trvi" and "a.trvi;1" are different keys.
  if (instance_id_ != 0) {
    std::snprintf(scratch_, sizeof(scratch_), "%s.%s;%d", name_, letters, static_cast<int32_t>(instance_id_));
  } else {
    std::snprintf(scratch_, sizeof(scratch_), "%s.%s", name_, letters);
  }
  return scratch_;
}

}  // namespace tarvi
