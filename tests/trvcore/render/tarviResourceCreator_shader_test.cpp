// CreateShader: one registered shader per descriptor, queued for the build thread, with no reference for
// the caller; threads racing for a new descriptor all get the one registered shader.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

// A descriptor no other test registers: word 7 holds no field but is part of the name.
tarviShaderDescriptor descriptorWithId(uint32_t id) {
  tarviShaderDescriptor descriptor;
  descriptor.GetValue()[7] = 0x5AD00000u | id;
  descriptor.UpdateDerivedFields();
  return descriptor;
}

TEST(ResourceCreatorShader, SecondRequestGetsTheSameShaderAndNoReference) {
  tarviResourceManager::Create();
  const tarviShaderDescriptor descriptor = descriptorWithId(1);
  tarviShader* first = tarviResourceCreator::Instance()->CreateShader(descriptor);
  ASSERT_NE(first, nullptr);
  tarviShader* second = tarviResourceCreator::Instance()->CreateShader(descriptor);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->ReferenceCount(), 1);  // the registry's
  EXPECT_EQ(
      tarviResourceManager::Instance()->FindResource(descriptor.ToHexString().c_str(), ResourceTypeShader, 1),
      first);
  // Queued: the build thread builds it.
  EXPECT_TRUE(first->WaitBuild());
  int count = 0;
  EXPECT_NE(first->GetShaderAttributes(&count), nullptr);
  EXPECT_GT(count, 0);
}

TEST(ResourceCreatorShader, RacingThreadsGetOneShader) {
  tarviResourceManager::Create();
  for (uint32_t round = 0; round < 8; ++round) {
    const tarviShaderDescriptor descriptor = descriptorWithId(0x100 + round);
    std::vector<tarviShader*> got(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = tarviResourceCreator::Instance()->CreateShader(descriptor);
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_NE(got[0], nullptr);
    for (tarviShader* shader : got) EXPECT_EQ(shader, got[0]);
    EXPECT_EQ(got[0]->ReferenceCount(), 1);
    EXPECT_TRUE(got[0]->WaitBuild());
  }
}

}  // namespace
}  // namespace tarvi
