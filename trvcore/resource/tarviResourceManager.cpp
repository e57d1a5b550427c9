#include "trvcore/resource/tarviResourceManager.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/resource/database_route.h"
#include "trvcore/resource/tarviDatabase.h"
#include "trvcore/resource/tarviFios.h"

namespace tarvi {
namespace {

// The build queue and its thread. One for the process and never destroyed, so nothing waits on a
// condition variable that exit has destroyed; the thread itself is stopped and joined at exit.
struct BuildQueueState {
  std::mutex mutex;  // guards every field below
  std::condition_variable condition;
  std::deque<tarviResource*> queue;
  std::size_t builds_pending = 0;  // queued plus the one being built
  bool stop = false;
  std::unique_ptr<std::thread> thread;
};

BuildQueueState& buildQueue() {
  static BuildQueueState* state = new BuildQueueState;
  return *state;
}

std::atomic<tarviResourceManager*> g_manager{nullptr};

[[noreturn]] void fatal(const char* what) {
  EngineLog("Resource manager: %s\n", what);
  std::abort();
}

// A build that throws has failed; the build thread goes on with the next one.
void failThrownBuild(tarviResource* resource, uint16_t code) {
  resource->ResetState(ResourceStateBuildSuccess);
  resource->SetError(code);
}

void buildOnThisThread(tarviResource* resource) {
  try {
    resource->Build();
  } catch (const std::bad_alloc&) {
    failThrownBuild(resource, ResourceErrorNoMemory);
  } catch (...) {
    failThrownBuild(resource, ResourceErrorUnknown);
  }
}

// The build thread: builds queued resources in order; when stopped, ends once the queue is empty.
void ResourceBuildThread() {
  BuildQueueState& state = buildQueue();
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    while (state.queue.empty()) {
      if (state.stop) return;
      state.condition.wait(lock);
    }
    tarviResource* resource = state.queue.front();
    state.queue.pop_front();
    lock.unlock();
    if (resource != nullptr) buildOnThisThread(resource);
    lock.lock();
    --state.builds_pending;
  }
}

void startBuildThread() {
  BuildQueueState& state = buildQueue();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.thread != nullptr) return;
  state.stop = false;
  try {
    state.thread = std::make_unique<std::thread>(ResourceBuildThread);
  } catch (...) {
    fatal("cannot start the build thread");
  }
}

// Lets the build thread finish everything queued, then joins it. No thread: nothing to do.
void stopBuildThread(bool at_exit) {
  BuildQueueState& state = buildQueue();
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stop = true;
    thread = std::move(state.thread);
  }
  state.condition.notify_all();
  if (thread == nullptr) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    // A build that ends the process: the thread cannot wait for itself. The thread object is left
    // alive, as destroying a running one would end the process at once.
    if (at_exit) {
      (void)thread.release();
      return;
    }
    fatal("the build thread cannot join itself");
  }
  try {
    thread->join();
  } catch (const std::system_error&) {
    fatal("cannot join the build thread");
  }
}

// At exit the interpreter must neither wait for ever on, nor destroy, a running build thread.
void stopBuildThreadAtExit() {
  stopBuildThread(true);
}

// ---- Seam to the database resource ----

struct NewDatabase {
  tarviDatabase* database;
  tarviResource* resource;  // the same object, as the registry holds it
};

// A database resource over the database file at path, not yet built; both null when it cannot be made.
NewDatabase newDatabase(const char* path) {
  tarviDatabase* database = new tarviDatabase(path);  // tarviObject's allocator: null when out of memory
  return {database, database};
}

// Reads the file name out of database into a new buffer; tarviDatabase::ReadFile builds the database on
// its first read.
ResourceError readFromDatabase(tarviDatabase* database, const char* name, void** out_buffer,
                               unsigned* out_size, unsigned alignment) {
  return static_cast<ResourceError>(database->ReadFile(name, out_buffer, out_size, alignment));
}

}  // namespace

// ---- Creation and shutdown ----

void tarviResourceManager::Create() {
  static std::mutex* create_lock = new std::mutex;
  std::lock_guard<std::mutex> lock(*create_lock);
  if (g_manager.load(std::memory_order_acquire) != nullptr) return;
  // Made before the exit handler is registered, so it outlives the build thread at exit.
  tarviFios::Instance();
  tarviResourceManager* manager = new tarviResourceManager;
  if (manager == nullptr) fatal("out of memory");
  startBuildThread();
  static const bool exit_handler_registered = std::atexit(&stopBuildThreadAtExit) == 0;
  (void)exit_handler_registered;
  manager->MountDatabases("");
  g_manager.store(manager, std::memory_order_release);
}

tarviResourceManager* tarviResourceManager::Instance() {
  return g_manager.load(std::memory_order_acquire);
}

tarviResourceManager::~tarviResourceManager() {
  stopBuildThread(false);
  deleteResourcesOfType(ResourceTypeTrvh);
  CollectGarbage();
  deleteResourcesOfType(ResourceTypeFigure);
  CollectGarbage();

  std::vector<tarviResource*> rest;
  {
    std::lock_guard<std::mutex> lock(registry_lock_);
    for (const auto& [key, entry] : registry_) rest.push_back(entry.resource);
    registry_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(database_lock_);
    databases_.clear();
  }
  for (tarviResource* resource : rest) delete resource;

  tarviResourceManager* self = this;
  g_manager.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void tarviResourceManager::deleteResourcesOfType(ResourceTypeCode type) {
  std::vector<tarviResource*> doomed;
  {
    std::lock_guard<std::mutex> lock(registry_lock_);
    for (auto it = registry_.begin(); it != registry_.end();) {
      if (it->second.resource->ResourceType() == type) {
        doomed.push_back(it->second.resource);
        it = registry_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (tarviResource* resource : doomed) {
    unmount(resource);
    delete resource;
  }
}

// ---- Registry ----

bool tarviResourceManager::AddResource(tarviResource* resource) {
  if (resource == nullptr) return false;
  tarviResourcePath path(*resource);
  if (!path.IsValid()) return false;
  std::string key_name = path.KeyName();
  const uint32_t key = NameHash(key_name.c_str());
  std::lock_guard<std::mutex> lock(registry_lock_);
  const auto [first, last] = registry_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second.key_name == key_name) return false;
  }
  if (first != last) {
    EngineLog("Resource key collision: \"%s\" and \"%s\" share the hash 0x%08x\n", key_name.c_str(),
              first->second.key_name.c_str(), key);
  }
  registry_.emplace(key, RegistryEntry{std::move(key_name), resource});
  resource->IncReference();
  return true;
}

tarviResource* tarviResourceManager::FindResource(const char* name, ResourceTypeCode type,
                                                  uint32_t instance_id) {
  tarviResourcePath path(name, type, instance_id);
  if (!path.IsValid()) return nullptr;
  const char* key_name = path.KeyName();
  const uint32_t key = NameHash(key_name);
  std::lock_guard<std::mutex> lock(registry_lock_);
  const auto [first, last] = registry_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second.key_name == key_name) return it->second.resource;
  }
  return nullptr;
}

void tarviResourceManager::RequestBuild(tarviResource* resource) {
  BuildQueueState& state = buildQueue();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.queue.push_back(resource);
    ++state.builds_pending;
  }
  state.condition.notify_one();
}

void tarviResourceManager::NotifyUnreferenced(tarviResource* resource) {
  if (resource->IsOriginal() && resource->InstanceCount() > 1) return;
  collect_.store(true, std::memory_order_release);
}

bool tarviResourceManager::CollectGarbage() {
  {
    // A resource being built is in use even after it has left the queue.
    BuildQueueState& state = buildQueue();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.builds_pending > 0) return false;
  }
  // Cleared first: a resource that becomes unreferenced during the passes marks the next collection.
  if (!collect_.exchange(false, std::memory_order_acq_rel)) return false;
  for (;;) {
    std::vector<tarviResource*> doomed;
    {
      std::lock_guard<std::mutex> lock(registry_lock_);
      for (auto it = registry_.begin(); it != registry_.end();) {
        tarviResource* resource = it->second.resource;
        const bool stays =
            resource->ReferenceCount() > 0 || (resource->IsOriginal() && resource->InstanceCount() > 1);
        if (stays) {
          ++it;
        } else {
          scratch_.push_back(resource);
          it = registry_.erase(it);
        }
      }
      doomed.swap(scratch_);
    }
    if (doomed.empty()) break;
    // Deleting clones can leave originals alone in their family: the next pass collects those.
    for (tarviResource* resource : doomed) {
      unmount(resource);
      delete resource;
    }
  }
  return false;
}

// ---- Files and databases ----

ResourceError tarviResourceManager::LoadFile(const char* path, void** out_buffer, unsigned* out_size,
                                             unsigned alignment) {
  const bool aligned = alignment > 1;
  if (*out_buffer != nullptr) {
    if (aligned) {
      os::AlignedFree(*out_buffer);
    } else {
      std::free(*out_buffer);
    }
    *out_buffer = nullptr;
  }
  tarviFios& fios = tarviFios::Instance();
  const uint64_t file_size = fios.FileSize(path);
  if (file_size > UINT32_MAX) {
    *out_size = 0;
    return ResourceErrorNoMemory;  // larger than any buffer this interface can describe
  }
  *out_size = static_cast<unsigned>(file_size);
  if (file_size > 0) {
    void* buffer = aligned ? os::AlignedAlloc(file_size, alignment) : std::malloc(file_size);
    if (buffer == nullptr) return ResourceErrorNoMemory;
    if (fios.ReadFile(path, buffer, file_size, 0)) {
      *out_buffer = buffer;
      return ResourceErrorNone;
    }
    if (aligned) {
      os::AlignedFree(buffer);
    } else {
      std::free(buffer);
    }
    return ResourceErrorLoadFailed;
  }
  std::size_t prefix_length = 0;
  tarviDatabase* database = FindDatabase(path, &prefix_length);
  if (database == nullptr) return ResourceErrorFileNotFound;
  return readFromDatabase(database, path + prefix_length, out_buffer, out_size, alignment);
}

tarviDatabase* tarviResourceManager::FindDatabase(const char* path, std::size_t* out_prefix_length) {
  if (path == nullptr) return nullptr;
  tarviFios& fios = tarviFios::Instance();
  const std::string whole = fios.FullPath(path);
  if (!whole.empty()) {
    std::lock_guard<std::mutex> lock(database_lock_);
    if (const auto it = databases_.find(whole); it != databases_.end()) {
      *out_prefix_length = std::strlen(path);
      return it->second.database;
    }
  }
  for (const DatabaseRouteStep& step : DatabaseRoute(path)) {
    const std::string key = fios.FullPath(step.directory.c_str());
    if (key.empty()) continue;  // too long to name a directory
    std::lock_guard<std::mutex> lock(database_lock_);
    if (const auto it = databases_.find(key); it != databases_.end()) {
      *out_prefix_length = step.prefix_length;
      return it->second.database;
    }
    // The database file of a directory is its full path with ".trvd" appended; a directory whose last
    // part holds a '.' carries its own extension instead (pack.trvd/inner.txt is read from pack.trvd).
    const std::string candidate = DatabaseFileOfDirectory(key);
    if (!candidate.empty() && fios.FileSize(candidate.c_str()) > 0) {
      if (tarviDatabase* database = mountLocked(key, candidate.c_str())) {
        *out_prefix_length = step.prefix_length;
        return database;
      }
    }
  }
  return nullptr;
}

void tarviResourceManager::MountDatabases(const char* directory) {
  if (directory == nullptr) directory = "";
  tarviFios& fios = tarviFios::Instance();
  std::vector<std::string> names;
  fios.ListFiles(directory, "*.trvd", names);
  std::string prefix(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const std::string& name : names) {
    // Listed names are relative to directory; keys and files are named from the root.
    const std::string file = prefix + name;
    const std::string stem = file.size() < 5 ? file : file.substr(0, file.size() - 5);
    const std::string key = fios.FullPath(stem.c_str());
    if (key.empty() && !stem.empty()) continue;
    std::lock_guard<std::mutex> lock(database_lock_);
    if (databases_.count(key) == 0) mountLocked(key, file.c_str());
  }
}

tarviDatabase* tarviResourceManager::mountLocked(const std::string& directory_key,
                                                 const char* database_file) {
  const NewDatabase made = newDatabase(database_file);
  if (made.database == nullptr) return nullptr;
  if (!AddResource(made.resource)) {
    // The file is registered already, mounted for another directory (pack.trvd serves both pack/ and
    // pack.trvd/): that database serves this one too. Otherwise the name is too long to register.
    const auto instance_id = static_cast<uint32_t>(made.resource->InstanceID());
    delete made.resource;
    tarviResource* known = FindResource(database_file, ResourceTypeDatabase, instance_id);
    if (known == nullptr || known->ResourceType() != ResourceTypeDatabase) return nullptr;
    tarviDatabase* database = static_cast<tarviDatabase*>(known);
    databases_.emplace(directory_key, MountedDatabase{database, known});
    return database;
  }
  databases_.emplace(directory_key, MountedDatabase{made.database, made.resource});
  return made.database;
}

void tarviResourceManager::unmount(const tarviResource* resource) {
  if (resource->ResourceType() != ResourceTypeDatabase) return;
  std::lock_guard<std::mutex> lock(database_lock_);
  for (auto it = databases_.begin(); it != databases_.end();) {
    it = it->second.resource == resource ? databases_.erase(it) : std::next(it);
  }
}

}  // namespace tarvi
