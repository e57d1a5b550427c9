// A resource whose build, initialisation and clone follow a script, for tests of the resource model and
// the resource manager. Each resource reports what happened to it into a shared record.
#pragma once

#include <atomic>
#include <latch>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "trvcore/resource/tarviResource.h"

namespace tarvi::testing {

// What happened to a group of scripted resources. Outlives them.
struct ScriptRecord {
  std::atomic<int> builds{0};
  std::atomic<int> initializes{0};
  std::atomic<int> clones_built{0};
  std::atomic<int> clones_initialized{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> sequence{0};  // a clock for ordering events across threads

  std::mutex mutex;
  std::vector<std::string> destroyed_names;  // "name;instance id", in order of destruction
};

enum class BuildOutcome { Succeed, Fail, ThrowBadAlloc, ThrowRuntimeError };

struct BuildScript {
  BuildOutcome outcome = BuildOutcome::Succeed;
  uint16_t error = ResourceErrorLoadFailed;  // stored on Fail
  std::latch* gate = nullptr;                // when set, the build waits for it (a slow build)
  bool initialize_succeeds = true;
};

class ScriptedResource : public tarviResource {
 public:
  ScriptedResource(const char* name, ResourceTypeCode type, BuildScript script, ScriptRecord* record)
      : type_(type), script_(script), record_(record) {
    SetResourceName(name);
  }
  // A clone of any member of family.
  explicit ScriptedResource(ScriptedResource& family)
      : tarviResource(family), type_(family.type_), script_(family.script_), record_(family.record_) {}
  ~ScriptedResource() override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->destroyed_names.push_back(std::string(ResourceName() != nullptr ? ResourceName() : "") + ";"
                                         + std::to_string(InstanceID()));
    }
    ++record_->destroyed;
  }

  void Build() override {
    if (script_.gate != nullptr) script_.gate->wait();
    ++record_->builds;
    switch (script_.outcome) {
      case BuildOutcome::Succeed:
        value_ = 42;
        built_at_ = ++record_->sequence;
        BuildSuccess();
        break;
      case BuildOutcome::Fail:
        SetError(script_.error);
        break;
      case BuildOutcome::ThrowBadAlloc:
        throw std::bad_alloc();
      case BuildOutcome::ThrowRuntimeError:
        throw std::runtime_error("scripted failure");
    }
  }
  void Initialize() override {
    ++record_->initializes;
    if (script_.initialize_succeeds) {
      InitializeSuccess();
    } else {
      InitializeFailed("scripted initialisation failure 100%\n");
    }
  }
  void Clone(bool copy_built) override {
    const auto* original = static_cast<const ScriptedResource*>(Original());
    value_ = original->value_;
    if (copy_built) {
      ++record_->clones_built;
      BuildSuccess();
    } else {
      ++record_->clones_initialized;
      InitializeSuccess();
    }
  }
  ResourceTypeCode ResourceType() const override { return type_; }

  int value() const { return value_; }
  int built_at() const { return built_at_; }

 private:
  ResourceTypeCode type_;
  BuildScript script_;
  ScriptRecord* record_;
  int value_ = 0;
  int built_at_ = 0;
};

}  // namespace tarvi::testing
