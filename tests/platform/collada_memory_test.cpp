// The memory of a COLLADA document's objects: requests cut from its blocks are aligned and apart at every
// size and alignment up to the cut limit, larger ones come from the heap and go back one by one (the
// sanitizer tree tells an overlap, an overrun or a leak), and lists grown in it keep their values.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/collada/fcd_memory.h"

namespace tarvi {
namespace {

TEST(ColladaMemory, RequestsAreAlignedAndApart) {
  FCDMemory memory;
  struct Request {
    unsigned char* at;
    size_t bytes;
    size_t alignment;
  };
  std::vector<Request> requests;
  const size_t sizes[] = {1,
                          3,
                          8,
                          24,
                          100,
                          511,
                          FCDMemory::kLargestCut,
                          FCDMemory::kLargestCut + 1,
                          5000,
                          FCDMemory::kBlockBytes};
  const size_t alignments[] = {1, 2, 4, 8, 16, 64};
  unsigned char fill = 1;
  for (int round = 0; round < 30; ++round)
    for (const size_t bytes : sizes)
      for (const size_t alignment : alignments) {
        auto* at = static_cast<unsigned char*>(memory.allocate(bytes, alignment));
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % alignment, 0u) << bytes << " bytes at " << alignment;
        std::memset(at, fill++, bytes);
        requests.push_back({at, bytes, alignment});
      }
  // Every request still holds its own bytes: none overlaps another.
  fill = 1;
  for (const Request& request : requests) {
    const unsigned char expected = fill++;
    EXPECT_TRUE(
        std::all_of(request.at, request.at + request.bytes, [&](unsigned char c) { return c == expected; }))
        << request.bytes << " bytes at " << request.alignment;
  }
  // Heap requests go back now; cut ones stay until the memory goes.
  for (const Request& request : requests) memory.deallocate(request.at, request.bytes, request.alignment);
}

TEST(ColladaMemory, ListsGrownInItKeepTheirValues) {
  FCDMemory memory;
  std::pmr::vector<uint32_t> small(&memory), large(&memory);
  std::vector<std::pmr::vector<uint64_t>> many;
  for (uint32_t i = 0; i < 5000; ++i) {
    large.push_back(i * 7);  // passes the cut limit on the way: its copies go back to the heap
    if (i % 3 == 0) small.push_back(i);
    if (i % 50 == 0) many.emplace_back(std::initializer_list<uint64_t>{i, i + 1u, i + 2u}, &memory);
  }
  for (uint32_t i = 0; i < 5000; ++i) EXPECT_EQ(large[i], i * 7);
  for (size_t k = 0; k < small.size(); ++k) EXPECT_EQ(small[k], k * 3);
  for (size_t k = 0; k < many.size(); ++k)
    EXPECT_EQ(many[k], (std::pmr::vector<uint64_t>{k * 50, k * 50 + 1, k * 50 + 2}));
}

}  // namespace
}  // namespace tarvi
