/*
 * Tests tarviResource and tarviResourcePath using ScriptedResource, whose build and initialisation
 * results come from a BuildScript and whose events are counted in a ScriptRecord the tests read
 * back. The resource tests cover a family made of an original and its clones: the family shares an
 * instance counter, a name and shared info. They also cover state bits, error logging, and waits
 * on build and initialisation from one or several threads. Further tests cover how a clone copies
 * from its original, or fails with ResourceErrorCloneFailed when the original cannot supply data.
 * The path tests split text into name, type and instance id and rebuild the file and key names
 * from them. LogCapture collects the logged text for exact or substring comparison.
 */
#include "trvcore/resource/tarviResource.h"

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/scripted_resource.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

using testing::BuildOutcome;
using testing::BuildScript;
using testing::LogCapture;
using testing::ScriptedResource;
using testing::ScriptRecord;

// Every resource made here is a texture. The record is held by pointer, so each test declares it
// before the resource; that way it outlives the resource and can still be read after the resource
// is destroyed.
std::unique_ptr<ScriptedResource> makeResource(ScriptRecord& record, BuildScript script = {},
                                               const char* name = "rock") {
  return std::unique_ptr<ScriptedResource>(new ScriptedResource(name, ResourceTypeTexture, script, &record));
}

// Copy-constructing from any member of a family adds a new clone to that family rather than making
// an independent resource.
std::unique_ptr<ScriptedResource> makeClone(ScriptedResource& family) {
  return std::unique_ptr<ScriptedResource>(new ScriptedResource(family));
}

TEST(ResourceTypeCode, ReadsAsTheExtensionLettersInMemory) {
  EXPECT_EQ(ResourceTypeTexture, 0x69767274u);  // 't' 'r' 'v' 'i' from the lowest byte up
  EXPECT_EQ(ResourceTypeFigure & 0xFFu, static_cast<uint32_t>('t'));
  EXPECT_EQ(ResourceTypeDatabase >> 24, static_cast<uint32_t>('d'));
  // A NUL fourth letter leaves the top byte zero, so the fourth letter occupies the highest byte
  // of the code.
  EXPECT_EQ(MakeResourceTypeCode('p', 'n', 'g', '\0') >> 24, 0u);
}

TEST(tarviResource, NewOriginalAndItsClones) {
  ScriptRecord record;
  auto original = makeResource(record);
  // The first member of a new family gets id 1 and count 1, and starts with no state bits, no
  // error and no references.
  EXPECT_EQ(original->InstanceID(), 1);
  EXPECT_EQ(original->InstanceCount(), 1);
  EXPECT_EQ(original->State(), 0u);
  EXPECT_EQ(original->GetErrorCode(), ResourceErrorNone);
  EXPECT_EQ(original->ReferenceCount(), 0);
  EXPECT_TRUE(original->IsOriginal());
  EXPECT_EQ(original->Original(), original.get());

  auto first = makeClone(*original);
  auto second = makeClone(*first);  // any member of the family makes a clone of the family
  EXPECT_EQ(first->InstanceID(), 2);
  EXPECT_EQ(second->InstanceID(), 3);
  // The count belongs to the family, not to one member, so all three members report 3.
  EXPECT_EQ(original->InstanceCount(), 3);
  EXPECT_FALSE(first->IsOriginal());
  EXPECT_EQ(second->Original(), original.get());
  EXPECT_EQ(second->State(), 0u);
  EXPECT_EQ(second->ReferenceCount(), 0);

  // Destroying a clone lowers the count to 2, but the next clone still gets id 4 because ids keep
  // counting up.
  second.reset();
  EXPECT_EQ(original->InstanceCount(), 2);
  auto third = makeClone(*original);
  EXPECT_EQ(third->InstanceID(), 4);  // ids are never reused
}

TEST(tarviResource, SharedInfoOutlivesTheOriginalAndDiesWithTheLastMember) {
  // Under AddressSanitizer this also shows that no member reads freed shared info or name.
  ScriptRecord record;
  auto original = makeResource(record);
  auto clone = makeClone(*original);
  original->SetResourceName("granite");
  // The name is stored once for the family, so a rename through either member shows through both.
  EXPECT_STREQ(clone->ResourceName(), "granite");  // one name for the family
  clone->SetResourceName(nullptr);
  EXPECT_EQ(original->ResourceName(), nullptr);
  clone->SetResourceName("basalt");

  // Once the original is gone, Original() gives null, while the clone keeps the shared info and
  // the name alive.
  original.reset();
  EXPECT_EQ(clone->InstanceCount(), 1);
  EXPECT_EQ(clone->Original(), nullptr);
  EXPECT_STREQ(clone->ResourceName(), "basalt");
  EXPECT_FALSE(clone->IsOriginal());
  clone.reset();  // the last member frees the info and the name (LeakSanitizer checks)
  // One destruction is recorded for each of the two members.
  EXPECT_EQ(record.destroyed, 2);
}

TEST(tarviResource, StateBits) {
  ScriptRecord record;
  auto resource = makeResource(record);
  // The extra 0x10 bit goes along to show that the calls below leave bits they do not own alone.
  resource->SetState(ResourceStateBuildEnd | ResourceStateInitializeSuccess | 0x10);
  EXPECT_TRUE(resource->IsBuidEnd());
  EXPECT_FALSE(resource->IsBuidSuccess());
  EXPECT_TRUE(resource->IsInitializeSuccess());
  // CheckState is true when any of the given bits is set: 0x10 is set even though build success is
  // not. Neither bit in the next check is set, so that check is false.
  EXPECT_TRUE(resource->CheckState(ResourceStateBuildSuccess | 0x10));
  EXPECT_FALSE(resource->CheckState(ResourceStateBuildSuccess | ResourceStateInitializeEnd));
  // SetState adds bits without clearing others. Uninitialize then clears both initialise bits and
  // keeps build end and 0x10.
  resource->SetState(ResourceStateInitializeEnd);
  resource->Uninitialize();
  EXPECT_EQ(resource->State(), ResourceStateBuildEnd | 0x10u);
  // ResetState clears only the bits passed to it.
  resource->ResetState(0x10);
  EXPECT_EQ(resource->State(), static_cast<uint32_t>(ResourceStateBuildEnd));
}

TEST(tarviResource, SetErrorEndsTheBuildAndLogsNameAndMessage) {
  LogCapture capture;
  ScriptRecord record;
  auto resource = makeResource(record, {}, "textures/rock.trvi");
  // SetError records the code, marks the build ended without success and logs "name : message".
  resource->SetError(ResourceErrorFileNotFound);
  EXPECT_EQ(resource->GetErrorCode(), ResourceErrorFileNotFound);
  EXPECT_TRUE(resource->IsBuidEnd());
  EXPECT_FALSE(resource->IsBuidSuccess());
  EXPECT_EQ(capture.text(), "textures/rock.trvi : File not found\n");
  EXPECT_FALSE(resource->WaitBuild());  // a failed build ends every wait at once
  // Returns without blocking on a build that has already failed; otherwise the test would never
  // finish.
  resource->EnsureBuilt();
}

TEST(tarviResource, FailedInitialisationLogsItsTextAsItIs) {
  LogCapture capture;
  ScriptRecord record;
  BuildScript script;
  script.initialize_succeeds = false;
  auto resource = makeResource(record, script);
  resource->Build();
  EXPECT_FALSE(resource->WaitInitialize());
  EXPECT_TRUE(resource->IsInitializeEnd());
  // A failed initialisation records ResourceErrorUnknown. The script's text is logged unchanged,
  // so its '%' is not taken as a format directive.
  EXPECT_EQ(resource->GetErrorCode(), ResourceErrorUnknown);
  EXPECT_EQ(capture.text(), "scripted initialisation failure 100%\n");
  EXPECT_FALSE(resource->WaitInitialize());
  EXPECT_EQ(record.initializes, 2);  // an original that failed tries again on every wait
}

TEST(tarviResource, OriginalWaitsAndInitialisesOnTheWaitingThread) {
  ScriptRecord record;
  auto resource = makeResource(record);
  resource->Build();
  // For an original, WaitInitialize runs Initialize on the calling thread once the build has
  // succeeded.
  EXPECT_TRUE(resource->WaitBuild());
  EXPECT_TRUE(resource->WaitInitialize());
  EXPECT_TRUE(resource->WaitInitialize());  // already initialised: returns at once
  EXPECT_EQ(record.initializes, 1);
  resource->EnsureInitialized();
  resource->EnsureInitialized();
  // One call from the waits plus two from EnsureInitialized gives 3.
  EXPECT_EQ(record.initializes, 3);  // EnsureInitialized runs Initialize on every call
}

TEST(tarviResource, WaitEndsOnlyAfterTheBuildOnAnotherThreadHasEnded) {
  ScriptRecord record;
  std::latch gate(1);
  BuildScript script;
  script.gate = &gate;
  auto resource = makeResource(record, script);
  // The scripted build blocks on the gate, so the waiter below can start while the build is still
  // running.
  std::thread builder([&] { resource->Build(); });

  int returned_at = 0;
  bool built = false;
  std::thread waiter([&] {
    built = resource->WaitBuild();
    // The stamp is taken after WaitBuild returns, so it can be compared with the build's own stamp
    // from the same counter.
    returned_at = ++record.sequence;
  });
  // Opening the gate lets the build end, which must wake the waiter.
  gate.count_down();
  waiter.join();
  builder.join();
  EXPECT_TRUE(built);
  // A later stamp than built_at() shows that WaitBuild returned only after the build ended.
  EXPECT_GT(returned_at, resource->built_at());
}

TEST(tarviResource, ManyWaitersAllWakeWhenTheBuildEnds) {
  LogCapture capture;
  ScriptRecord record;
  std::latch gate(1);
  BuildScript script;
  script.gate = &gate;
  script.outcome = BuildOutcome::Fail;
  auto resource = makeResource(record, script);
  std::atomic<int> failed_waits{0};
  std::vector<std::thread> waiters;
  // All six waiters start before the builder thread, and each must wake with false when the
  // scripted build fails.
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&] {
      if (!resource->WaitBuild()) ++failed_waits;
    });
  }
  std::thread builder([&] { resource->Build(); });
  gate.count_down();
  for (std::thread& waiter : waiters) waiter.join();
  builder.join();
  EXPECT_EQ(failed_waits, 6);
}

TEST(tarviResource, CloneCopiesItsOriginalOnDemand) {
  ScriptRecord record;
  auto original = makeResource(record);
  auto clone = makeClone(*original);
  original->Build();
  // The clone's wait copies the data from its built original, so the clone then holds the value
  // produced by the script.
  EXPECT_TRUE(clone->WaitBuild());
  EXPECT_EQ(clone->value(), 42);
  EXPECT_TRUE(clone->WaitBuild());
  EXPECT_EQ(record.clones_built, 1);  // built: the second wait returns at once

  clone->EnsureBuilt();
  clone->EnsureBuilt();
  // Starting from the one copy made by the wait, two EnsureBuilt calls bring the total to 3.
  EXPECT_EQ(record.clones_built, 3);  // EnsureBuilt copies on every call

  // The clone's wait first initialises the original on this thread, then initialises the clone
  // itself.
  EXPECT_TRUE(clone->WaitInitialize());
  EXPECT_EQ(record.initializes, 1);  // the original's, on this thread
  EXPECT_EQ(record.clones_initialized, 1);
  clone->EnsureInitialized();
  EXPECT_EQ(record.clones_initialized, 2);
  EXPECT_EQ(clone->GetErrorCode(), ResourceErrorNone);
}

// Every way of waiting on a clone whose original cannot give it data fails the clone with 0x8006.
struct CloneWait {
  const char* name;
  std::function<bool(tarviResource&)> wait;  // result: whether the wait reported success
  // The state bit that must be set on the clone even though its wait failed.
  uint32_t end_bit;
};

// The Ensure calls return nothing, so their lambdas use the comma operator to read the success bit
// afterwards.
const CloneWait kCloneWaits[] = {
    {"WaitBuild", [](tarviResource& r) { return r.WaitBuild(); }, ResourceStateBuildEnd},
    {"EnsureBuilt", [](tarviResource& r) { return r.EnsureBuilt(), r.IsBuidSuccess(); },
     ResourceStateBuildEnd},
    {"WaitInitialize", [](tarviResource& r) { return r.WaitInitialize(); }, ResourceStateInitializeEnd},
    {"EnsureInitialized", [](tarviResource& r) { return r.EnsureInitialized(), r.IsInitializeSuccess(); },
     ResourceStateInitializeEnd},
};

TEST(tarviResource, CloneOfAFailedOriginalFails) {
  // Each way of waiting gets a fresh record, log and family, so the cases cannot affect one
  // another.
  for (const CloneWait& c : kCloneWaits) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ScriptRecord record;
    BuildScript script;
    script.outcome = BuildOutcome::Fail;
    auto original = makeResource(record, script, "cliff");
    auto clone = makeClone(*original);
    original->Build();
    EXPECT_FALSE(c.wait(*clone));
    EXPECT_EQ(clone->GetErrorCode(), ResourceErrorCloneFailed);
    EXPECT_TRUE(clone->CheckState(c.end_bit));
    // Neither a copy nor a clone initialisation may run when the original failed.
    EXPECT_EQ(record.clones_built + record.clones_initialized, 0);
    // A substring search is used because the failing original logs its own message as well.
    EXPECT_NE(capture.text().find("cliff : Failed to clone resource\n"), std::string::npos) << capture.text();
  }
}

// The build copies fine, but the original's failed initialisation makes the clone's initialisation
// fail with the clone error.
TEST(tarviResource, CloneOfAnOriginalThatFailsToInitialiseFails) {
  ScriptRecord record;
  BuildScript script;
  script.initialize_succeeds = false;
  LogCapture capture;
  auto original = makeResource(record, script);
  auto clone = makeClone(*original);
  original->Build();
  EXPECT_TRUE(clone->WaitBuild());
  EXPECT_FALSE(clone->WaitInitialize());
  EXPECT_EQ(clone->GetErrorCode(), ResourceErrorCloneFailed);
  EXPECT_TRUE(clone->IsInitializeEnd());
}

TEST(tarviResource, CloneOfADestroyedOriginalFailsWithoutTouchingIt) {
  for (const CloneWait& c : kCloneWaits) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ScriptRecord record;
    auto original = makeResource(record, {}, "boulder");
    original->Build();
    // The clone is made after a successful build, and its original is destroyed before the wait,
    // so the wait must fail without dereferencing the original.
    auto clone = makeClone(*original);
    original.reset();
    EXPECT_FALSE(c.wait(*clone));
    EXPECT_EQ(clone->GetErrorCode(), ResourceErrorCloneFailed);
    EXPECT_TRUE(clone->CheckState(c.end_bit));
    EXPECT_NE(capture.text().find("boulder : Failed to clone resource\n"), std::string::npos);
  }
}

TEST(tarviResource, ReferenceCountWithoutAManagerOnlyCounts) {
  ScriptRecord record;
  auto resource = makeResource(record);
  resource->IncReference();
  resource->IncReference();
  resource->DecReference();
  EXPECT_EQ(resource->ReferenceCount(), 1);
  resource->DecReference();  // no manager: nothing to tell, nothing happens
  EXPECT_EQ(resource->ReferenceCount(), 0);
  // Dropping to zero without a manager destroys nothing.
  EXPECT_EQ(record.destroyed, 0);
}

// ---- tarviResourcePath ----

struct PathCase {
  // Text handed to tarviResourcePath.
  const char* text;
  // Expected name: the text without its extension and instance suffix.
  const char* name;
  // Expected type: from up to four letters after the final dot of the last path component, or the
  // default.
  ResourceTypeCode type;
  // Expected instance: digits after ';', 0 when none, or the default when there is no ';'.
  uint32_t id;
};

TEST(tarviResourcePath, SetSplitsNameTypeAndInstance) {
  const ResourceTypeCode png = MakeResourceTypeCode('p', 'n', 'g', '\0');
  // The text is first cut at the first ';'. For example, "a.b;c.trvs" becomes "a.b" and "c.trvs":
  // "c" has no leading digits, giving id 0, and "b" gives the type. A dot inside a directory name
  // is ignored, while "dir/.hidden" keeps "dir/" as the name.
  const PathCase cases[] = {
      {"art/rock.png;3", "art/rock", png, 3},
      {"art.v2/rock", "art.v2/rock", ResourceTypeFigure, 1},  // a dot inside a directory name only
      {"rock.trvi", "rock", ResourceTypeTexture, 1},
      {"rock.trvimore", "rock", ResourceTypeTexture, 1},  // letters after the fourth are ignored
      {"rock.x", "rock", MakeResourceTypeCode('x', '\0', '\0', '\0'), 1},
      {"rock.", "rock", 0, 1},
      {"rock;", "rock", ResourceTypeFigure, 0},
      {"rock;x7", "rock", ResourceTypeFigure, 0},
      {"rock;12abc", "rock", ResourceTypeFigure, 12},
      {"a.b;c.trvs", "a", MakeResourceTypeCode('b', '\0', '\0', '\0'), 0},  // cut at the first ';' first
      {"dir/.hidden", "dir/", MakeResourceTypeCode('h', 'i', 'd', 'd'), 1},
      {"", "", ResourceTypeFigure, 1},
      {"C:\\art\\rock.dds", "C:\\art\\rock", MakeResourceTypeCode('d', 'd', 's', '\0'), 1},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Figure and 1 are the defaults used when the text lacks an extension or a ';'.
    const tarviResourcePath path(c.text, ResourceTypeFigure, 1);
    EXPECT_TRUE(path.IsValid());
    EXPECT_STREQ(path.Name(), c.name);
    EXPECT_EQ(path.ResourceType(), c.type);
    EXPECT_EQ(path.InstanceID(), c.id);
  }
}

TEST(tarviResourcePath, FileNameAndKeyName) {
  tarviResourcePath path("models/hero", ResourceTypeTexture, 0);
  // With id 0 the key name has no ";id" suffix, while FileName(true) adds the type's letters.
  EXPECT_STREQ(path.KeyName(), "models/hero.trvi");
  EXPECT_STREQ(path.FileName(false), "models/hero");
  EXPECT_STREQ(path.FileName(true), "models/hero.trvi");
  path.Set("models/hero", ResourceTypeTexture, 2);
  EXPECT_STREQ(path.KeyName(), "models/hero.trvi;2");
  // The ".png" in the text overrides the type given, so the key becomes "sky.png;1".
  path.Set("sky.png", ResourceTypeTexture, 1);
  EXPECT_STREQ(path.KeyName(), "sky.png;1");
  EXPECT_STREQ(path.FileName(true), "sky.png");
  // Type 0 has no letters, so a bare dot remains.
  path.Set("raw", 0, 5);
  EXPECT_STREQ(path.FileName(true), "raw.");
  EXPECT_STREQ(path.KeyName(), "raw.;5");

  // A plain value: a copy keeps its own text.
  tarviResourcePath copy = path;
  path.Set("other", ResourceTypeShader, 1);
  EXPECT_STREQ(copy.KeyName(), "raw.;5");
}

TEST(tarviResourcePath, FromAResource) {
  ScriptRecord record;
  auto original = makeResource(record, {}, "textures/rock");
  auto clone = makeClone(*original);
  // A path built from a resource uses the family name and type with that member's own InstanceID.
  EXPECT_STREQ(tarviResourcePath(*original).KeyName(), "textures/rock.trvi;1");
  EXPECT_STREQ(tarviResourcePath(*clone).KeyName(), "textures/rock.trvi;2");
  original->SetResourceName(nullptr);
  // A null family name becomes an empty name.
  EXPECT_STREQ(tarviResourcePath(*original).KeyName(), ".trvi;1");
}

TEST(tarviResourcePath, UnspecifiedTypeIsLoggedAndStillSet) {
  LogCapture capture;
  // The unspecified-type message is logged with the text in parentheses, but the path is still set
  // from the text.
  tarviResourcePath path("hero.trv_;2", ResourceTypeFigure, 1);
  EXPECT_EQ(capture.text(), "Resource type is not specified.\n(hero.trv_;2)");
  EXPECT_STREQ(path.KeyName(), "hero.trv_;2");
}

TEST(tarviResourcePath, LongNamesAreKeptWholeAndTooLongOnesRefused) {
  // Names past 259 bytes are ordinary paths on Linux.
  const std::string deep = std::string(300, 'd') + "/" + std::string(200, 'n');
  // A 501-byte name is kept whole.
  tarviResourcePath path(deep.c_str(), ResourceTypeTexture, 1);
  EXPECT_TRUE(path.IsValid());
  EXPECT_EQ(path.KeyName(), deep + ".trvi;1");

  LogCapture capture;
  // Text the full capacity long is refused, leaving the path invalid with empty key and file
  // names.
  const std::string too_long(kResourceNameCapacity, 'x');
  EXPECT_FALSE(path.Set(too_long.c_str(), ResourceTypeTexture, 1));
  EXPECT_FALSE(path.IsValid());
  EXPECT_STREQ(path.KeyName(), "");
  EXPECT_STREQ(path.FileName(true), "");
  EXPECT_NE(capture.text().find("too long"), std::string::npos);

  // One byte under the capacity fits. Adding ";7" pushes it past the limit, because the whole text
  // is measured before it is split.
  const std::string fits(kResourceNameCapacity - 1, 'y');
  EXPECT_FALSE(path.Set((fits + ";7").c_str(), ResourceTypeTexture, 1));  // the whole text must fit
  EXPECT_TRUE(path.Set(fits.c_str(), ResourceTypeTexture, 7));
  EXPECT_EQ(path.KeyName(), fits + ".trvi;7");
}

}  // namespace
}  // namespace tarvi
