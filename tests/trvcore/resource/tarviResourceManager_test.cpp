/*
 * Exercises the tarviResourceManager singleton: registering resources under a key made from name,
 * type and instance id, finding them again, queuing builds for its build thread, collecting
 * released resources, draining and deleting everything in its destructor, and loading plain files
 * from disk. Every test gets a new manager from Create and deletes it in TearDown.
 * ScriptedResource objects from the test support follow a BuildScript (succeed, fail, throw, or
 * wait on a latch) and report builds and destructions into the fixture's shared ScriptRecord,
 * which the checks read back. Several tests run builds and collection across threads, so the
 * record is read under its mutex or only after the manager is done.
 */
#include "trvcore/resource/tarviResourceManager.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/scripted_resource.h"

namespace tarvi {
namespace {

using testing::BuildOutcome;
using testing::BuildScript;
using testing::LogCapture;
using testing::ScratchDirectory;
using testing::ScriptedResource;
using testing::ScriptRecord;

// Each test runs with a fresh manager whose working directory is an empty temporary folder.
class ResourceManager : public ::testing::Test {
 protected:
  // Create comes before Instance; a second Create in CreateMakesOneManager shows it keeps the
  // manager already made.
  void SetUp() override {
    tarviResourceManager::Create();
    manager_ = tarviResourceManager::Instance();
    ASSERT_NE(manager_, nullptr);
  }
  // Deleting whatever Instance returns also works for tests that deleted the manager themselves,
  // since Instance is then null and the delete does nothing.
  void TearDown() override { delete tarviResourceManager::Instance(); }

  ScriptedResource* make(const char* name, ResourceTypeCode type = ResourceTypeTexture,
                         BuildScript script = {}) {
    // Every resource reports into the same record_, so counts and destroyed names cover all
    // resources of the test.
    return new ScriptedResource(name, type, script, &record_);
  }
  std::vector<std::string> destroyedNames() {
    // The build thread and collection may append to the record concurrently, so the names are
    // copied under its mutex.
    std::lock_guard<std::mutex> lock(record_.mutex);
    return record_.destroyed_names;
  }
  // Collects until something is deleted: a build that has just ended may not have left the build
  // thread yet, and until it has the manager collects nothing.
  void collectUntilDestroyed(int destroyed) {
    // The 20-second limit turns a manager that never collects into a failed check instead of a
    // hung run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (record_.destroyed < destroyed && std::chrono::steady_clock::now() < give_up) {
      manager_->CollectGarbage();
      std::this_thread::yield();
    }
  }

  ScratchDirectory scratch_{ScratchDirectory::Enter::Yes};
  ScriptRecord record_;  // outlives the manager, which deletes the resources still registered
  tarviResourceManager* manager_ = nullptr;
};

TEST_F(ResourceManager, CreateMakesOneManager) {
  tarviResourceManager::Create();
  EXPECT_EQ(tarviResourceManager::Instance(), manager_);
  EXPECT_FALSE(manager_->CollectPending());
}

TEST_F(ResourceManager, AddResourceRefusesADuplicateKey) {
  ScriptedResource* rock = make("rock");
  ScriptedResource* twin = make("rock");
  EXPECT_TRUE(manager_->AddResource(rock));
  // Registering takes one reference, so a single DecReference later brings the count to 0.
  EXPECT_EQ(rock->ReferenceCount(), 1);
  EXPECT_FALSE(manager_->AddResource(twin));
  EXPECT_EQ(twin->ReferenceCount(), 0);  // refused: the caller still owns it
  delete twin;

  // The copy is the second instance, so its key differs from the original's only by id.
  ScriptedResource* clone = new ScriptedResource(*rock);
  ScriptedResource* figure = make("rock", ResourceTypeFigure);
  EXPECT_TRUE(manager_->AddResource(clone));  // id 2: a key of its own
  EXPECT_TRUE(manager_->AddResource(figure));
  // A null pointer is refused instead of being registered.
  EXPECT_FALSE(manager_->AddResource(nullptr));

  EXPECT_EQ(manager_->FindResource("rock", ResourceTypeTexture, 1), rock);
  EXPECT_EQ(manager_->FindResource("rock", ResourceTypeTexture, 2), clone);
  EXPECT_EQ(manager_->FindResource("rock", ResourceTypeFigure, 1), figure);
  EXPECT_EQ(manager_->FindResource("rock.trvi;2", ResourceTypeShader, 9), clone);  // the name's own parts win
  EXPECT_EQ(manager_->FindResource("rock", ResourceTypeTexture, 3), nullptr);
  // Id 0 matches nothing, not even the first instance.
  EXPECT_EQ(manager_->FindResource("rock", ResourceTypeTexture, 0), nullptr);
  EXPECT_EQ(rock->ReferenceCount(), 1);  // finding adds no reference
}

TEST_F(ResourceManager, KeysWithTheSameHashStayApart) {
  // Two key names with one NameHash, found by a search over random lower-case names.
  const char* first = "guszrictzu";
  const char* second = "kpgfslzdni";
  // Both names expand to keys of the form "<name>.trvi;1" before hashing, which is why the check
  // hashes those full strings.
  ASSERT_EQ(NameHash("guszrictzu.trvi;1"), NameHash("kpgfslzdni.trvi;1"));

  LogCapture capture;
  ScriptedResource* a = make(first);
  ScriptedResource* b = make(second);
  EXPECT_TRUE(manager_->AddResource(a));
  // The first registration logs nothing; the second logs a collision naming its own key, yet both
  // stay findable because lookups compare whole keys.
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(manager_->AddResource(b));
  EXPECT_NE(capture.text().find("collision"), std::string::npos);
  EXPECT_NE(capture.text().find("kpgfslzdni.trvi;1"), std::string::npos);
  EXPECT_EQ(manager_->FindResource(first, ResourceTypeTexture, 1), a);
  EXPECT_EQ(manager_->FindResource(second, ResourceTypeTexture, 1), b);

  ScriptedResource* twin = make(second);
  // A true duplicate is still refused when its hash is shared with another key.
  EXPECT_FALSE(manager_->AddResource(twin));
  delete twin;
}

TEST_F(ResourceManager, TooLongANameIsRefused) {
  LogCapture capture;
  // Ten characters past kResourceNameCapacity are refused, and nothing is left registered under
  // that name.
  const std::string name(kResourceNameCapacity + 10, 'n');
  ScriptedResource* resource = make(name.c_str());
  EXPECT_FALSE(manager_->AddResource(resource));
  EXPECT_EQ(manager_->FindResource(name.c_str(), ResourceTypeTexture, 1), nullptr);
  delete resource;

  // 601 characters with a slash are accepted, so path separators are part of an ordinary name.
  const std::string long_but_fine = std::string(300, 'l') + "/" + std::string(300, 'f');
  ScriptedResource* deep = make(long_but_fine.c_str());
  EXPECT_TRUE(manager_->AddResource(deep));
  EXPECT_EQ(manager_->FindResource(long_but_fine.c_str(), ResourceTypeTexture, 1), deep);
}

TEST_F(ResourceManager, BuildThreadBuildsInOrderAndFailsThrowingBuilds) {
  LogCapture capture;
  struct Case {
    const char* name;
    BuildOutcome outcome;
    bool built;
    uint16_t error;
  };
  const Case cases[] = {
      {"bad_alloc", BuildOutcome::ThrowBadAlloc, false, ResourceErrorNoMemory},
      {"runtime_error", BuildOutcome::ThrowRuntimeError, false, ResourceErrorUnknown},
      {"fine", BuildOutcome::Succeed, true, ResourceErrorNone},
      {"refused", BuildOutcome::Fail, false, ResourceErrorInvalidFormat},
      {"after", BuildOutcome::Succeed, true, ResourceErrorNone},
  };
  std::vector<std::unique_ptr<ScriptedResource>> resources;
  manager_->RequestBuild(nullptr);  // an empty entry is skipped
  for (const Case& c : cases) {
    BuildScript script;
    script.outcome = c.outcome;
    // The Fail outcome reports this error code; the thrown outcomes get their own codes instead,
    // NoMemory for bad_alloc and Unknown for any other exception.
    script.error = ResourceErrorInvalidFormat;
    resources.emplace_back(make(c.name, ResourceTypeTexture, script));
    manager_->RequestBuild(resources.back().get());
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // WaitBuild returns whether the build succeeded, and every build, good or bad, ends.
    EXPECT_EQ(resources[i]->WaitBuild(), cases[i].built);
    EXPECT_TRUE(resources[i]->IsBuidEnd());
    EXPECT_EQ(resources[i]->GetErrorCode(), cases[i].error);
  }
  // Five builds ran; the null entry queued first was not counted.
  EXPECT_EQ(record_.builds, 5);
  EXPECT_LT(resources[2]->built_at(), resources[4]->built_at());  // first in, first out
  // Each failure is logged as "<name> : <message>" on a line of its own.
  EXPECT_NE(capture.text().find("bad_alloc : Failed to allocate main memory\n"), std::string::npos);
  EXPECT_NE(capture.text().find("runtime_error : Unknown error\n"), std::string::npos);
}

TEST_F(ResourceManager, LastReleaseMarksForCollectionOnce) {
  std::unique_ptr<ScriptedResource> resource(make("loose"));
  // Going from 1 to 0 marks the manager for collection even though this resource was never
  // registered.
  resource->IncReference();
  resource->DecReference();
  EXPECT_TRUE(manager_->CollectPending());
  manager_->CollectGarbage();
  EXPECT_FALSE(manager_->CollectPending());
  resource->DecReference();  // 0 to -1: no second notice
  EXPECT_FALSE(manager_->CollectPending());

  // An original whose clone lives on is not worth collecting yet.
  std::unique_ptr<ScriptedResource> original(make("parent"));
  // A live clone keeps its original from being marked; only the clone's own release from 1 to 0
  // marks the manager.
  std::unique_ptr<ScriptedResource> clone(new ScriptedResource(*original));
  original->IncReference();
  original->DecReference();
  EXPECT_FALSE(manager_->CollectPending());
  clone->IncReference();
  clone->DecReference();
  EXPECT_TRUE(manager_->CollectPending());
}

TEST_F(ResourceManager, CollectionDeletesClonesThenOriginalsLeftAlone) {
  ScriptedResource* original = make("family");
  ScriptedResource* clone = new ScriptedResource(*original);
  ScriptedResource* lonely = make("lonely");
  ScriptedResource* kept = make("kept");
  // AddResource gives each resource one reference, so one DecReference each brings original and
  // lonely to 0.
  for (ScriptedResource* r : {original, clone, lonely, kept}) ASSERT_TRUE(manager_->AddResource(r));

  original->DecReference();
  lonely->DecReference();
  // Only lonely goes in this pass, and the call returns false while the original is still left.
  EXPECT_FALSE(manager_->CollectGarbage());
  EXPECT_EQ(destroyedNames(), std::vector<std::string>({"lonely;1"}));  // the original has a live clone

  clone->DecReference();
  manager_->CollectGarbage();  // one pass takes the clone, the next its original
  EXPECT_EQ(destroyedNames(), std::vector<std::string>({"lonely;1", "family;2", "family;1"}));
  EXPECT_EQ(manager_->FindResource("family", ResourceTypeTexture, 1), nullptr);
  EXPECT_EQ(manager_->FindResource("kept", ResourceTypeTexture, 1), kept);
  EXPECT_FALSE(manager_->CollectPending());

  manager_->CollectGarbage();  // nothing marked: nothing to do
  // The third pass found nothing marked, so the total stays at 3 and kept survives.
  EXPECT_EQ(record_.destroyed, 3);
}

TEST_F(ResourceManager, CollectionWaitsWhileBuildsAreQueuedOrRunning) {
  // The latch holds the slow build inside the build thread until count_down.
  std::latch gate(1);
  BuildScript slow_script;
  slow_script.gate = &gate;
  std::unique_ptr<ScriptedResource> slow(make("slow", ResourceTypeShader, slow_script));
  ScriptedResource* victim = make("victim");
  ASSERT_TRUE(manager_->AddResource(victim));
  manager_->RequestBuild(slow.get());
  // The victim reaches 0 and is marked, but collection must leave it alone while the slow build is
  // queued or running.
  victim->DecReference();

  EXPECT_FALSE(manager_->CollectGarbage());
  EXPECT_EQ(record_.destroyed, 0);
  EXPECT_TRUE(manager_->CollectPending());  // still marked for the next pass

  gate.count_down();
  // Only after the gate opens and the build ends may collection delete the victim.
  EXPECT_TRUE(slow->WaitBuild());
  collectUntilDestroyed(1);
  EXPECT_EQ(destroyedNames(), std::vector<std::string>({"victim;1"}));
}

TEST_F(ResourceManager, DestructorFinishesQueuedBuildsThenDeletesInItsOrder) {
  std::latch gate(1);
  constexpr int kQueued = 12;
  for (int i = 0; i < kQueued; ++i) {
    BuildScript script;
    if (i == 0) script.gate = &gate;  // holds the queue until the destructor is (probably) waiting
    const std::string name = "queued" + std::to_string(i);
    ScriptedResource* resource = make(name.c_str(), ResourceTypeShader, script);
    manager_->RequestBuild(resource);
    // Registered after being queued, so the destructor must both finish each build and delete each
    // resource.
    ASSERT_TRUE(manager_->AddResource(resource));
  }
  ASSERT_TRUE(manager_->AddResource(make("aaa_texture", ResourceTypeTexture)));
  ASSERT_TRUE(manager_->AddResource(make("zzz_figure", ResourceTypeFigure)));
  ASSERT_TRUE(manager_->AddResource(make("zzz_helper", ResourceTypeTrvh)));

  // The gate is opened from another thread because the delete below blocks this one until the
  // queued builds have run.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.count_down();
  });
  delete manager_;
  opener.join();

  EXPECT_EQ(tarviResourceManager::Instance(), nullptr);
  EXPECT_EQ(record_.builds, kQueued);  // every queued build ran before the thread was joined
  const std::vector<std::string> names = destroyedNames();
  ASSERT_EQ(names.size(), kQueued + 3u);
  // zzz_helper and zzz_figure sort last by name yet are deleted first, so the destructor goes by
  // type, helper type before figure type.
  EXPECT_EQ(names[0], "zzz_helper;1");
  EXPECT_EQ(names[1], "zzz_figure;1");
}

TEST_F(ResourceManager, CanBeMadeAgainAfterItWasDeleted) {
  delete manager_;
  tarviResourceManager::Create();
  manager_ = tarviResourceManager::Instance();
  ASSERT_NE(manager_, nullptr);
  std::unique_ptr<ScriptedResource> resource(make("again"));
  manager_->RequestBuild(resource.get());
  EXPECT_TRUE(resource->WaitBuild());
}

TEST_F(ResourceManager, ManyThreadsQueueRegisterAndFind) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  // Shared by all threads; only its total is checked, after every join.
  std::atomic<int> problems{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ScriptedResource*> mine;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "stress/" + std::to_string(t) + "/" + std::to_string(i);
        ScriptedResource* resource = make(name.c_str(), ResourceTypeShader);
        // Queued before it is registered, as the resource creator does, and the other way round.
        if (i % 2 == 0) manager_->RequestBuild(resource);
        if (!manager_->AddResource(resource)) ++problems;
        if (i % 2 == 1) manager_->RequestBuild(resource);
        mine.push_back(resource);
      }
      for (ScriptedResource* resource : mine) {
        // A finished build must leave value() at 42.
        if (!resource->WaitBuild() || resource->value() != 42) ++problems;
        ScriptedResource* clone = new ScriptedResource(*resource);
        // The copy takes id 2 and waits on the original's build; registering it must succeed
        // because its key differs.
        if (!clone->WaitBuild() || clone->value() != 42 || !manager_->AddResource(clone)) ++problems;
        tarviResourcePath path(*resource);
        // FileName(false) gives a name that, with the shader type and id 2, must find this
        // thread's clone among all others.
        if (manager_->FindResource(path.FileName(false), ResourceTypeShader, 2) != clone) ++problems;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(problems, 0);
  // Only the 900 originals were queued; the clones' WaitBuild calls added no builds of their own.
  EXPECT_EQ(record_.builds, kThreads * kPerThread);
  delete manager_;
  // Deleting the manager destroys all 900 originals and 900 clones still registered.
  EXPECT_EQ(record_.destroyed, 2 * kThreads * kPerThread);
}

// ---- LoadFile ----

TEST_F(ResourceManager, LoadFileReadsWholeFilesWithTheAskedAlignment) {
  std::string bytes;
  // Values are i * 7 cast to char, so from i = 19 (133) the bytes pass 127 and non-ASCII content
  // is covered.
  for (int i = 0; i < 37; ++i) bytes.push_back(static_cast<char>(i * 7));
  scratch_.write("data/blob.bin", bytes);
  // Alignments 0 and 1 give plain blocks released with std::free; 16 and 64 give aligned blocks
  // released with AlignedFree.
  for (unsigned alignment : {0u, 1u, 16u, 64u}) {
    SCOPED_TRACE(alignment);
    // A block left in the output is released first (LeakSanitizer would report it otherwise).
    void* buffer = alignment > 1 ? os::AlignedAlloc(8, alignment) : std::malloc(8);
    unsigned size = 0;
    ASSERT_EQ(manager_->LoadFile("data/blob.bin", &buffer, &size, alignment), ResourceErrorNone);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(std::memcmp(buffer, bytes.data(), bytes.size()), 0);
    if (alignment > 1) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % alignment, 0u);
      os::AlignedFree(buffer);
    } else {
      std::free(buffer);
    }
  }
}

TEST_F(ResourceManager, LoadFileOfLongPaths) {
  // Paths past 259 bytes are ordinary on Linux and load like any other.
  const std::string deep =
      std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(60, 'c') + ".bin";
  scratch_.write(deep, "payload");
  void* buffer = nullptr;
  unsigned size = 0;
  ASSERT_EQ(manager_->LoadFile(deep.c_str(), &buffer, &size, 16), ResourceErrorNone);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "payload");
  os::AlignedFree(buffer);
}

TEST_F(ResourceManager, LoadFileOfNothingOnDiskAndNoDatabase) {
  scratch_.write("empty.bin", "");
  std::filesystem::create_directory(scratch_.path() / "folder");
  const std::string too_long(5000, 'x');
  for (const char* path :
       {"missing.bin", "empty.bin", "folder", "folder/inside.bin", "./missing.bin", too_long.c_str()}) {
    SCOPED_TRACE(std::string(path).substr(0, 40));
    void* buffer = nullptr;
    unsigned size = 99;
    // An empty file, a directory and a path through one all count as not found; the output buffer
    // stays null and size is reset to 0 from 99.
    EXPECT_EQ(manager_->LoadFile(path, &buffer, &size, 16), ResourceErrorFileNotFound);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
  }
  std::size_t prefix = 0;
  // No database covers the path, so FindDatabase returns null.
  EXPECT_EQ(manager_->FindDatabase("folder/inside.bin", &prefix), nullptr);
}

}  // namespace
}  // namespace tarvi
