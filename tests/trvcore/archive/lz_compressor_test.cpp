// LzCompressor: match coding at every form boundary, the match finder's window, parsing into groups, and
// round trips through the decoder over a generated corpus and real files.
#include "trvcore/archive/lz_compressor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/interrupt_at.h"
#include "tests/support/lz_block_walk.h"
#include "tests/support/requirements.h"
#include "trvcore/archive/lz_decompress.h"
#include "trvcore/archive/zlibFormat.h"

namespace tarvi {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::compressBlock;
using testing::LzWalk;
using testing::WalkLzBlock;

// Decodes block into a fresh buffer of exactly the input's size and compares.
void expectRoundTrip(const Bytes& input, const Bytes& block) {
  Bytes out(input.size());
  ASSERT_EQ(LzDecompress(block.data(), static_cast<unsigned>(block.size()), out.data(),
                         static_cast<unsigned>(out.size())),
            kLzOk);
  EXPECT_TRUE(out == input);
}

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The output's last 8 bytes are literals: no match may end inside them.
void expectLiteralTail(const LzWalk& walk) {
  uint64_t at = 0;
  for (const auto& item : walk.items) {
    if (item.match) {
      EXPECT_LE(at + item.length, walk.uncompressed - std::min<uint64_t>(8, walk.uncompressed));
    }
    at += item.length;
  }
}

// Coded size of each form at its boundaries, and the bytes read back by an independent form decoder.
TEST(LzCompressor, EncodeMatchPicksTheFirstFormThatFits) {
  struct Case {
    int length, offset, size;
  };
  const Case cases[] = {
      {3, 0, 1},     {3, 63, 1},     {3, 64, 2},    {3, 16383, 2},     {3, 16384, 3}, {3, 65535, 3},
      {3, 65536, 4}, {4, 1, 2},      {18, 1023, 2}, {19, 1023, 3},     {4, 1024, 3},  {34, 65535, 3},
      {35, 1, 4},    {34, 65536, 4}, {258, 1, 4},   {258, 2097151, 4}, {0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " offset " << c.offset);
    EXPECT_EQ(LzCompressor::EncodeMatch({c.length, c.offset}, nullptr), c.size);
  }
  // Every length at the offsets that bound the forms reads back as itself, in the size announced.
  int failures = 0;
  for (int length = 3; length <= 258; ++length) {
    for (int offset : {1, 2, 3, 63, 64, 1023, 1024, 16383, 16384, 65535, 65536, 2097151}) {
      uint8_t item[4] = {0, 0, 0, 0};
      const int size = LzCompressor::EncodeMatch({length, offset}, item);
      const uint32_t word = item[0] | item[1] << 8 | item[2] << 16 | uint32_t{item[3]} << 24;
      const testing::LzItem back = testing::DecodeLzMatchWord(word);
      if (back.length != static_cast<unsigned>(length) || back.offset != static_cast<unsigned>(offset)
          || back.size != static_cast<unsigned>(size)) {
        ++failures;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(LzCompressor, BestMatchIsTheLongestThatSavesBytes) {
  const LzMatch rising[] = {{3, 10}, {4, 2000}, {5, 70000}};
  // 5 at 70000 codes in 4 bytes (saves 1), so it wins over the shorter ones.
  EXPECT_EQ(LzCompressor::GetBestMatch(rising, 3).length, 5);
  // 4 at 70000 saves nothing, 3 at 20000 neither: no match.
  const LzMatch useless[] = {{3, 20000}, {4, 70000}};
  EXPECT_EQ(LzCompressor::GetBestMatch(useless, 2).length, 0);
  const LzMatch mixed[] = {{3, 20}, {4, 70000}};
  EXPECT_EQ(LzCompressor::GetBestMatch(mixed, 2).offset, 20);
  EXPECT_EQ(LzCompressor::GetBestMatch(nullptr, 0).length, 0);
}

// The finder reports candidates in increasing length, each with its distance back.
TEST(LzCompressor, FindMatchesListsLongerCandidatesNearestFirst) {
  // 0         1         2
  // 0123456789012345678901234567
  // abcdXabcdYabcdXabQ..........   at 10: "abcdXab" from 0 (7 bytes), "abcd" from 5 (4 bytes)
  const std::string text = "abcdXabcdYabcdXabQ0123456789zyxwvu";
  LzCompressor compressor;
  ASSERT_TRUE(compressor.SetBuffer(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<unsigned>(text.size())));
  for (int i = 0; i < 10; ++i) compressor.Skip();
  LzMatch found[LzCompressor::kMaxCandidates];
  const int count = compressor.FindMatches(found);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(found[0].length, 4);
  EXPECT_EQ(found[0].offset, 5);
  EXPECT_EQ(found[1].length, 7);
  EXPECT_EQ(found[1].offset, 10);
}

// Random bytes with copies planted at chosen (length, offset) pairs just past the first 2 MiB, so that
// offsets reach the end of the window; each copy is bounded by differing bytes on both sides. A run of
// zeros after the plants pays for the control words of the random stretch, so the block is compressed.
struct Plant {
  unsigned length, offset;
};

Bytes plantedInput(const std::vector<Plant>& plants, size_t size, unsigned seed) {
  Bytes data = randomBytes(size, seed);
  size_t at = (1u << 21) + 64;  // every plant has room for its offset behind it
  for (const Plant& p : plants) {
    const size_t from = at - p.offset;
    for (unsigned i = 0; i < p.length; ++i) data[at + i] = data[from + i];
    if (data[at - 1] == data[from - 1]) data[at - 1] ^= 0x5A;
    if (data[at + p.length] == data[from + p.length]) data[at + p.length] ^= 0xA5;
    at += p.length + 40;
  }
  EXPECT_LT(at + 16, size);
  std::fill(data.begin() + static_cast<long>(at) + 16, data.end() - 16, 0);
  return data;
}

TEST(LzCompressor, RoundTripsEveryFormAtItsBoundaries) {
  // Each pair sits at a boundary of a form (length 3: 1 byte below offset 64, 2 bytes below 16384;
  // lengths 4-18 below offset 1024: 2 bytes; lengths up to 34 up to 65535: 3 bytes; else 4 bytes) or
  // of the window (offset 2097151 is the farthest position still in it).
  const std::vector<Plant> plants = {
      {3, 2},      {3, 63},      {3, 64},        {3, 16383},     {4, 1},       {4, 1023},  {18, 1023},
      {19, 1023},  {4, 1024},    {34, 65535},    {5, 65535},     {35, 65535},  {5, 65536}, {35, 1},
      {258, 1000}, {258, 65536}, {258, 2097151}, {100, 2097151}, {6, 2000000},
  };
  const Bytes input = plantedInput(plants, 2700000, 11);
  const Bytes block = compressBlock(input);
  const LzWalk walk = WalkLzBlock(block);
  ASSERT_TRUE(walk.ok);
  ASSERT_FALSE(walk.stored);
  std::set<std::pair<unsigned, unsigned>> matches;
  for (const auto& item : walk.items) {
    if (item.match) matches.insert({item.length, item.offset});
  }
  for (const Plant& p : plants) {
    EXPECT_TRUE(matches.count({p.length, p.offset})) << "length " << p.length << " offset " << p.offset;
  }
  expectLiteralTail(walk);
  expectRoundTrip(input, block);
}

// A copy exactly 2 MiB back is outside the window: it is never coded (its offset would not fit).
TEST(LzCompressor, NeverReachesPastTheWindow) {
  const Bytes input = plantedInput({{258, 1u << 21}, {40, (1u << 21) + 5}}, 2700000, 12);
  const Bytes block = compressBlock(input);
  const LzWalk walk = WalkLzBlock(block);
  ASSERT_TRUE(walk.ok);
  for (const auto& item : walk.items) EXPECT_LT(item.offset, 1u << 21);
  expectRoundTrip(input, block);
}

// Runs and short periods give matches that overlap their own output (offsets 1, 2 and 3).
TEST(LzCompressor, RoundTripsRunsAndShortPeriods) {
  for (unsigned period = 1; period <= 3; ++period) {
    for (size_t n : {20u, 21u, 100u, 300u, 1000u, 5000u}) {
      SCOPED_TRACE(::testing::Message() << "period " << period << " size " << n);
      Bytes input(n);
      for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>("xyz"[i % period]);
      const Bytes block = compressBlock(input);
      const LzWalk walk = WalkLzBlock(block);
      ASSERT_TRUE(walk.ok);
      ASSERT_FALSE(walk.stored);
      EXPECT_TRUE(std::any_of(walk.items.begin(), walk.items.end(),
                              [&](const auto& item) { return item.match && item.offset == period; }));
      expectLiteralTail(walk);
      expectRoundTrip(input, block);
    }
  }
  // A run between random bytes, and runs long enough for several 258-byte matches.
  Bytes mixed = randomBytes(3000, 5);
  std::fill(mixed.begin() + 100, mixed.begin() + 2000, 0x00);
  expectRoundTrip(mixed, compressBlock(mixed));
}

// Up to 11 bytes nothing is searched; at 12 only position 0, which has nothing behind it. Both are
// stored. 13 equal bytes give a literal, a 2-byte match of length 4 and 8 tail literals.
TEST(LzCompressor, ShortInputsAreStoredUntilAMatchPays) {
  LzCompressor compressor;
  for (size_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    const Bytes input(n, 0x41);
    const Bytes block = compressBlock(compressor, input);
    ASSERT_EQ(block.size(), n + 3);
    EXPECT_EQ(block[0], 0x80);
    expectRoundTrip(input, block);
  }
  const Bytes thirteen(13, 0x41);
  const Bytes block = compressBlock(thirteen);
  EXPECT_EQ(block, (Bytes{0x00, 13,   22,   0x02, 0x00, 0x00, 0x80, 0x41, (1 << 6) | (1 << 2) | 2,
                          0x00, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
                          0,    0,    0,    0}));
  expectRoundTrip(thirteen, block);
}

// Items fill control words of 31: a random stretch of r literals before a run of zeros gives about
// r + 11 items, so the item counts cover a last group that ends exactly at 31 and 62 items, and groups
// that hold one more.
TEST(LzCompressor, GroupsHoldThirtyOneItems) {
  std::set<size_t> item_counts;
  LzCompressor compressor;
  for (size_t r = 10; r < 70; ++r) {
    Bytes input = randomBytes(r, static_cast<unsigned>(r));
    input.resize(r + 300, 0);
    const Bytes block = compressBlock(compressor, input);
    const LzWalk walk = WalkLzBlock(block);
    ASSERT_TRUE(walk.ok);
    ASSERT_FALSE(walk.stored);
    for (size_t g = 0; g + 1 < walk.group_sizes.size(); ++g) ASSERT_EQ(walk.group_sizes[g], 31u);
    item_counts.insert(walk.items.size());
    expectRoundTrip(input, block);
  }
  for (size_t count : {30u, 31u, 32u, 62u, 63u}) EXPECT_TRUE(item_counts.count(count)) << count << " items";
}

// One compressor packs many inputs with the blocks that fresh compressors give, in any order.
TEST(LzCompressor, ReusedCompressorGivesTheSameBlocks) {
  std::vector<Bytes> inputs;
  inputs.push_back(plantedInput({{40, 500}, {258, 100000}}, 2700000, 21));
  inputs.push_back(Bytes(500, 0x41));
  inputs.push_back(randomBytes(3000, 22));
  inputs.push_back(inputs[0]);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "joint_" + std::to_string(i % 37) + "/mesh;";
  inputs.emplace_back(text.begin(), text.end());
  LzCompressor shared;
  for (const Bytes& input : inputs) {
    const Bytes reused = compressBlock(shared, input);
    EXPECT_TRUE(reused == compressBlock(input)) << "input of " << input.size() << " bytes";
    expectRoundTrip(input, reused);
  }
}

TEST(LzCompressor, RefusesEmptyInputsAndShortCapacity) {
  LzCompressor compressor;
  const Bytes input(100, 7);
  Bytes out(200, 0xEE);
  unsigned size = 12345;
  EXPECT_EQ(compressor.Compress(input.data(), 0, out.data(), 200, &size), kLzCompressRefused);
  EXPECT_EQ(compressor.Compress(input.data(), 100, out.data(), 116, &size), kLzCompressRefused);
  EXPECT_EQ(compressor.Compress(input.data(), 0xFFFFFFF0u, out.data(), 0xFFFFFFFFu, &size),
            kLzCompressRefused);
  EXPECT_EQ(size, 12345u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(compressor.Compress(input.data(), 100, out.data(), 117, &size), kLzCompressOk);
}

// Real files: COLLADA, FBX and images from the assimp test models.
TEST(LzCompressor, RoundTripsModelFiles) {
  const char* const files[] = {
      "/usr/share/assimp/models/Collada/duck.dae",
      "/usr/share/assimp/models/FBX/box.fbx",
      "/usr/share/assimp/models/Collada/duckCM.tga",
  };
  LzCompressor compressor;
  int found = 0;
  for (const char* path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const Bytes input((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(path);
    ++found;
    const Bytes block = compressBlock(compressor, input);
    const LzWalk walk = WalkLzBlock(block);
    ASSERT_TRUE(walk.ok);
    expectLiteralTail(walk);
    expectRoundTrip(input, block);
  }
  if (found == 0) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
}

// The parse written out step by step with the public match-finder calls: Compress runs its searches
// interleaved, and must give exactly this block.
Bytes referenceParse(const Bytes& input) {
  const unsigned n = static_cast<unsigned>(input.size());
  const unsigned bound = n + 17;
  const unsigned header = bound < 256 ? 3 : bound <= 65535 ? 5 : 9;
  const unsigned width = (header - 1) / 2;
  Bytes out(header + 4, 0);
  size_t control_at = header;
  uint32_t control = 0x80000000u;
  unsigned item = 0;
  auto putU32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  LzCompressor finder;
  EXPECT_TRUE(finder.SetBuffer(input.data(), n));
  LzMatch list[LzCompressor::kMaxCandidates];
  auto search = [&] { return LzCompressor::GetBestMatch(list, finder.FindMatches(list)); };
  finder.Skip();
  unsigned position = 1;  // mirrors the finder's
  LzMatch next{0, 0};
  while (position - 1 < n) {
    if (out.size() + 12 > bound) {
      Bytes stored = {static_cast<uint8_t>(0x80 | ((width - 1) << 3))};
      for (unsigned i = 0; i < width; ++i) stored.push_back(static_cast<uint8_t>(n >> (8 * i)));
      for (unsigned i = 0; i < width; ++i) stored.push_back(static_cast<uint8_t>((n + header) >> (8 * i)));
      stored.insert(stored.end(), input.begin(), input.end());
      return stored;
    }
    if (item == 31) {
      putU32(control_at, control);
      control = 0x80000000u;
      item = 0;
      control_at = out.size();
      out.resize(out.size() + 4);
    }
    LzMatch current = next;
    next = search();
    ++position;
    if (current.length != 0
        && LzCompressor::EncodeMatch(current, nullptr) * (next.length + 1)
               > (LzCompressor::EncodeMatch(next, nullptr) + 1) * current.length) {
      current.length = 0;
    }
    if (current.length == 0) {
      out.push_back(input[position - 2]);
    } else {
      control |= 1u << item;
      uint8_t coded[4];
      const int size = LzCompressor::EncodeMatch(current, coded);
      out.insert(out.end(), coded, coded + size);
      for (int i = 0; i < current.length - 2; ++i, ++position) finder.Skip();
      next = search();
      ++position;
    }
    ++item;
  }
  putU32(control_at, control);
  out.insert(out.end(), 4, 0);
  out[0] = static_cast<uint8_t>((width - 1) << 3);
  for (unsigned i = 0; i < width; ++i) {
    out[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    out[1 + width + i] = static_cast<uint8_t>(out.size() >> (8 * i));
  }
  return out;
}

TEST(LzCompressor, CompressEqualsTheStepByStepParse) {
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(100, 0x41));
  inputs.push_back(randomBytes(300, 31));
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "<node id=\"joint" + std::to_string(i % 97) + "\"/>";
  inputs.emplace_back(text.begin(), text.end());
  Bytes mixed = randomBytes(70000, 32);
  for (size_t i = 20000; i < 70000; ++i)
    mixed[i] = static_cast<uint8_t>(mixed[i - 1 - (i * 7919) % 3000] + (i % 53 == 0));
  inputs.push_back(mixed);
  // Past the window: slots of the first 2 MiB are taken over while walks are in flight.
  Bytes large(2300000);
  std::mt19937 random(33);
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<uint8_t>(random() % 16);
  }
  inputs.push_back(large);
  std::ifstream duck("/usr/share/assimp/models/Collada/duck.dae", std::ios::binary);
  if (duck) inputs.emplace_back(std::istreambuf_iterator<char>(duck), std::istreambuf_iterator<char>());
  LzCompressor shared;
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    const Bytes block = compressBlock(shared, input);
    EXPECT_TRUE(block == referenceParse(input));
    expectRoundTrip(input, block);
  }
}

// Asked to stop inside one input, the compressor stops at its next question (one every kStopCheckBytes of
// input) and says so; the same compressor then packs the whole input as it always does. A stop flag raised
// by another thread (a pack's caller, for its workers) stops it at its first question.
TEST(LzCompressor, AStopInsideTheInputEndsItAtTheNextQuestion) {
  std::mt19937 random(7);
  Bytes input(4 * LzCompressor::kStopCheckBytes + 1000);
  for (uint8_t& b : input) b = static_cast<uint8_t>('a' + random() % 8);  // compressible, not trivial
  const auto n = static_cast<unsigned>(input.size());
  LzCompressor compressor;
  Bytes out(LzMaxCompressedSize(n));
  const auto capacity = static_cast<unsigned>(out.size());
  unsigned size = 0;
  {
    const testing::InterruptAt interrupt(2);
    EXPECT_EQ(compressor.Compress(input.data(), n, out.data(), capacity, &size), kLzCompressInterrupted);
    EXPECT_EQ(testing::InterruptAt::questions(), 2) << "stopped after 512 KiB of the input";
  }
  {
    const testing::InterruptAt never(1 << 30);
    ASSERT_EQ(compressor.Compress(input.data(), n, out.data(), capacity, &size), kLzCompressOk);
    EXPECT_EQ(testing::InterruptAt::questions(), 4);
  }
  expectRoundTrip(input, Bytes(out.begin(), out.begin() + size));
  {
    const testing::InterruptAt never(1 << 30);
    os::RequestStop();
    EXPECT_EQ(compressor.Compress(input.data(), n, out.data(), capacity, &size), kLzCompressInterrupted);
    void* block = nullptr;
    unsigned block_size = 0;
    EXPECT_FALSE(zlibFormat().Compress(input.data(), &block, n, &block_size, compressor));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(testing::InterruptAt::questions(), 0) << "the raised flag answers first";
  }
}

}  // namespace
}  // namespace tarvi
