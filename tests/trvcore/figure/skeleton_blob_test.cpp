// The skeleton blob written through the label writer: custom data, placement in a shared buffer, refusals
// and the hierarchy of random forests, read back through the blob's own view.
#include "trvcore/figure/skeleton_blob.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/label_writer.h"
#include "base/name_hash.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

// Builds a skeleton with one joint per entry of parents, keeping parents, basePose,
// noScaleCompensation and jointNameHashes as long as numJoints, which the blob build checks. Joint
// i sits at x = i and its name hash is that of the decimal string of i, so joint 0 hashes "0".
EditableSkeleton skeletonWithParents(const std::vector<int32_t>& parents) {
  EditableSkeleton s;
  for (int32_t p : parents) {
    Joint pose;
    pose.translation = Vec<3>(static_cast<float>(s.numJoints), 0, 0);
    s.parents.push_back(p);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(NameHash(std::to_string(s.numJoints).c_str()));
    s.numJoints += 1;
  }
  return s;
}

// Reads through memcpy, so the offset need not be 4-byte aligned; the value comes out in host byte
// order.
uint32_t u32At(const uint8_t* b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}

// Copies from byte `from` to the end, so a blob written after a prefix can be compared with one
// written at the start.
std::vector<uint8_t> bytesOf(const ByteBuffer& buffer, std::size_t from) {
  return std::vector<uint8_t>(buffer.Data() + from, buffer.Data() + buffer.Size());
}

// Custom-data writer appending user, user + 1, ..., user + 4; with 0x40 it writes 0x40 to 0x44.
void writeFiveBytes(LabelWriter* w, int user) {
  for (int i = 0; i < 5; ++i) w->AppendU8(static_cast<uint8_t>(user + i));
}

// A 32-bit offset to a label of its own, counted from the slot, then five bytes and the label.
void writeWithOwnFixup(LabelWriter* w, int) {
  w->WriteLabelDifference32("CustomEnd", "");
  w->AppendZeros(5);
  w->DefineLabel("CustomEnd", 1);
}

TEST(SkeletonBlob, CustomDataLiesBetweenAlignedBounds) {
  const EditableSkeleton one = skeletonWithParents({-1});
  ByteBuffer buffer;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&buffer, &one, &writeFiveBytes, 0x40));
  // 176 bytes: the five custom bytes take a 16-byte section from 144 to 160, and 16 bytes of name
  // hashes follow from 160 to 176.
  ASSERT_EQ(buffer.Size(), 176u);
  const uint8_t* b = buffer.Data();
  EXPECT_EQ(u32At(b, 4), 176u);
  EXPECT_EQ(u32At(b, 8), 16u);         // custom data size
  // Header offsets count from their own field: 48 + 96 = 144 here, just as 32 plus the stored
  // value gives 160 below.
  EXPECT_EQ(u32At(b, 48), 96u);        // CustomData at 144
  EXPECT_EQ(32 + u32At(b, 32), 160u);  // JointNameHashes
  EXPECT_EQ(u32At(b, 12), 16u);        // names size
  // The eleven unlisted bytes are zero, so the comparison also checks that the padding from 5 to
  // 16 bytes is zeros.
  const uint8_t custom[16] = {0x40, 0x41, 0x42, 0x43, 0x44};
  EXPECT_EQ(std::memcmp(b + 144, custom, 16), 0);
  // The view follows the header to joint 0's hash; skeletonWithParents named that joint "0".
  EXPECT_EQ(SkeletonBlobView(b).JointNameHash(0), NameHash("0"));

  // A label and a fix-up of the custom data's own are resolved with the blob's.
  ByteBuffer own;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&own, &one, &writeWithOwnFixup, 0));
  ASSERT_EQ(own.Size(), 176u);
  // 9 = the 4-byte slot plus the 5 zero bytes before CustomEnd, so the writer's own label was
  // resolved in the same build as the blob's offsets.
  EXPECT_EQ(u32At(own.Data(), 144), 9u);

  // Without a writer: no custom section, offset and size 0.
  ByteBuffer none;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&none, &one, nullptr, 0));
  EXPECT_EQ(none.Size(), 160u);
  EXPECT_EQ(u32At(none.Data(), 8), 0u);
  EXPECT_EQ(u32At(none.Data(), 48), 0u);
}

TEST(SkeletonBlob, WrittenAfterOtherDataOnA16ByteBoundary) {
  EditableSkeleton s = skeletonWithParents({-1, 0, 0});
  s.userChannels.push_back(UserChannelInfo{NameHash("node"), NameHash("ch"), 1, 2});
  s.numUserChannels = 1;
  ByteBuffer alone;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&alone, &s, &writeWithOwnFixup, 0));

  ByteBuffer after16;
  ASSERT_TRUE(after16.AppendZeros(16));
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&after16, &s, &writeWithOwnFixup, 0));
  // Identical bytes after a 16-byte prefix: nothing written depends on where the blob starts, as
  // long as the start keeps 16-byte alignment.
  EXPECT_EQ(bytesOf(after16, 16), bytesOf(alone, 0));

  testing::LogCapture log;
  ByteBuffer after8;
  ASSERT_TRUE(after8.AppendZeros(8));
  // After 8 bytes the SIMD hierarchy would fall on an 8-byte boundary, so the build fails and the
  // buffer goes back to its earlier size.
  EXPECT_FALSE(tarviEditableFigure::BuildSkeletonBlob(&after8, &s, &writeWithOwnFixup, 0));
  EXPECT_EQ(after8.Size(), 8u);
  EXPECT_NE(log.text().find("error:trvcore/tarviEditableFigure/"), std::string::npos);
  EXPECT_NE(log.text().find("Error Skeleton SIMD Hierarchy must be aligned to a 16 byte boundary'\n"),
            std::string::npos);
}

// Reallocation hook that always fails, so any growth past the reserved capacity fails partway
// through a build.
void* refuseGrowth(void*, std::size_t) {
  return nullptr;
}

TEST(SkeletonBlob, RefusedSkeletonsLeaveTheBufferAtItsSize) {
  struct Case {
    const char* name;
    std::function<void(EditableSkeleton&)> change;
    const char* message;
    bool refuseGrowth;
  };
  // Each case makes one change to the four-joint skeleton {-1, 0, 1, 0}: parent indices must lie
  // in -1..3, list lengths must match the counts, and at most 16384 joints and 65535 user channels
  // are accepted.
  const Case cases[] = {
      {"parent below -1", [](EditableSkeleton& s) { s.parents[2] = -2; },
       "joint 2 has parent index -2 (expected -1..3)", false},
      {"parent past the last joint", [](EditableSkeleton& s) { s.parents[1] = 4; },
       "joint 1 has parent index 4 (expected -1..3)", false},
      {"parent list short", [](EditableSkeleton& s) { s.parents.pop_back(); },
       "3 parent indices for a count of 4", false},
      {"pose list long", [](EditableSkeleton& s) { s.basePose.emplace_back(); },
       "5 base-pose joints for a count of 4", false},
      {"name-hash list short", [](EditableSkeleton& s) { s.jointNameHashes.pop_back(); },
       "3 joint name hashes for a count of 4", false},
      {"user channel list short", [](EditableSkeleton& s) { s.numUserChannels = 2; },
       "0 user channels for a count of 2", false},
      {"16385 joints", [](EditableSkeleton& s) { s = skeletonWithParents(std::vector<int32_t>(16385, -1)); },
       "16385 joints (at most 16384)", false},
      {"65536 user channels",
       [](EditableSkeleton& s) {
         s.userChannels.assign(65536, UserChannelInfo{});
         s.numUserChannels = 65536;
       },
       "65536 user channels (at most 65535)", false},
      {"circular parentage",
       [](EditableSkeleton& s) {
         // Joints 1 and 3 name each other as parents, so neither can be placed before the other.
         s.parents = {-1, 3, 0, 1};
       },
       "unable to construct skeleton hierarchy (circular dependency in parentage?).", false},
      {"growth refused", [](EditableSkeleton&) {}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditableSkeleton s = skeletonWithParents({-1, 0, 1, 0});
    c.change(s);
    testing::LogCapture log;
    ByteBuffer buffer;
    // 64 bytes hold the prefix and the header but not the whole blob, so the growth-refused case
    // fails after writing has begun.
    ASSERT_TRUE(buffer.Reserve(64));  // room for the header, not for the whole blob
    ASSERT_TRUE(buffer.AppendZeros(16));
    if (c.refuseGrowth) buffer.reallocate = &refuseGrowth;
    EXPECT_FALSE(tarviEditableFigure::BuildSkeletonBlob(&buffer, &s, nullptr, 0));
    // A refusal, whether by validation or by failed growth, leaves the size at the 16-byte prefix
    // and the cursor at the data end.
    EXPECT_EQ(buffer.Size(), 16u);
    EXPECT_EQ(buffer.cursor, buffer.dataEnd);
    if (c.message != nullptr) {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
  }

  // The largest skeleton a blob holds: every parent index stays below bit 14.
  std::vector<int32_t> roots(16384, -1);
  // At the 16384-joint limit the highest index is 16383 = 0x3FFF and its parent 16382 = 0x3FFE,
  // both below 0x4000.
  roots.back() = 16382;
  const EditableSkeleton largest = skeletonWithParents(roots);
  ByteBuffer buffer;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&buffer, &largest, nullptr, 0));
  EXPECT_EQ(SkeletonBlobView(buffer.Data()).ParentWord(16383), 16382);
}

// Random forests, parents listed before or after their children: the hierarchy holds every joint once,
// each entry's parents were placed by earlier entries, and short entries repeat their last pair.
TEST(SkeletonBlob, HierarchyOfRandomForestsPlacesParentsFirst) {
  // A fixed seed makes every round reproducible; each round draws 0 to 40 joints, so empty
  // skeletons are covered too.
  std::mt19937 random(18);
  for (int round = 0; round < 200; ++round) {
    const int joints = std::uniform_int_distribution<int>(0, 40)(random);
    std::vector<int> order(static_cast<std::size_t>(joints));
    std::iota(order.begin(), order.end(), 0);
    // The shuffle decides which joints may be parents, so a parent's index can lie above or below
    // its child's.
    std::shuffle(order.begin(), order.end(), random);
    std::vector<int32_t> parents(order.size(), -1);
    for (std::size_t i = 1; i < order.size(); ++i) {
      // Each joint hangs under one that comes earlier in the shuffled order, or is a root.
      const int pick = std::uniform_int_distribution<int>(-1, static_cast<int>(i) - 1)(random);
      if (pick >= 0) parents[static_cast<std::size_t>(order[i])] = order[static_cast<std::size_t>(pick)];
    }
    EditableSkeleton s = skeletonWithParents(parents);
    for (std::size_t j = 0; j < parents.size(); ++j) s.noScaleCompensation[j] = random() % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << joints << " joints");

    ByteBuffer buffer;
    ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&buffer, &s, nullptr, 0));
    const SkeletonBlobView view(buffer.Data());
    std::set<int> placed;
    for (int e = 0; e < view.NumHierarchyEntries(); ++e) {
      const SimdHierarchyEntry& entry = view.Hierarchy()[e];
      std::set<int> group;
      // Entries hold four pairs; distinct counts those before the first repeat of the previous
      // joint, e.g. joints 5, 7, 7, 7 give distinct = 2.
      int distinct = 4;
      for (int k = 1; k < 4 && distinct == 4; ++k) {
        if (entry.pairs[k][0] == entry.pairs[k - 1][0]) distinct = k;
      }
      for (int k = 0; k < 4; ++k) {
        const int joint = entry.pairs[k][0];
        const uint16_t word = entry.pairs[k][1];
        // Pairs past distinct are padding and must copy the last real pair exactly.
        if (k >= distinct) {
          EXPECT_EQ(joint, entry.pairs[distinct - 1][0]);
          EXPECT_EQ(word, entry.pairs[distinct - 1][1]);
          continue;
        }
        ASSERT_LT(joint, joints);
        EXPECT_TRUE(placed.count(joint) == 0 && group.insert(joint).second) << "joint " << joint;
        const int32_t parent = parents[static_cast<std::size_t>(joint)];
        if (parent == -1) {
          EXPECT_EQ(word, 0xFFFF);
        } else {
          const bool flag = s.noScaleCompensation[static_cast<std::size_t>(joint)];
          // Parent index in the low bits, with 0x8000 added when the joint has noScaleCompensation
          // set; e.g. parent 3 with the flag gives 0x8003.
          EXPECT_EQ(word, parent | (flag ? 0x8000 : 0)) << "joint " << joint;
          // placed grows only after the whole entry has been checked, so a parent sitting in the
          // same entry also fails here.
          EXPECT_EQ(placed.count(parent), 1u) << "joint " << joint << ", parent " << parent;
        }
        // ParentWord carries no flag: a root reads as static_cast<uint16_t>(-1) = 0xFFFF and any
        // other joint as its plain parent index.
        EXPECT_EQ(view.ParentWord(joint), static_cast<uint16_t>(parent));
      }
      placed.insert(group.begin(), group.end());
    }
    // Together with the duplicate check, every joint appears exactly once across the entries.
    EXPECT_EQ(placed.size(), static_cast<std::size_t>(joints));
  }
}

}  // namespace
}  // namespace tarvi
