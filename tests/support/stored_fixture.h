// Fixture files that the code under test writes: a test compares the stored file with what the code makes
// now, or rewrites it when TRV_WRITE_FIXTURES is set.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi::testing {

inline void MatchOrWriteFixture(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (std::getenv("TRV_WRITE_FIXTURES") != nullptr) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing; TRV_WRITE_FIXTURES=1 writes it";
  const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, bytes) << path;
}

}  // namespace tarvi::testing
