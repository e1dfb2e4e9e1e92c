/*
 * Checks that PackageBuffer hands back through view() exactly the bytes appended to it, with or
 * without a prior reserve, and that a failed reserve leaves it usable.
 */
#include "agent/package_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldo::agent {
namespace {

// The bytes repeat every 251 positions, which fits no power of two, so data moved by a page or a
// chunk boundary shows up. A new seed per chunk exposes swapped chunks.
std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed) % 251);
  return text;
}

// Whatever the announced size and however the body is cut, the buffer holds exactly what came.
TEST(PackageBuffer, KeepsEveryByteAcrossGrowth) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t reserve;  // 0: no announced length
    std::vector<std::size_t> chunks;
  };
  // In the "too small" row the second chunk starts one byte before the reserved end and crosses
  // it. 700 chunks of 16411 bytes make about 11 MiB.
  const std::vector<Case> cases = {
      {"empty body", 0, {}},
      {"empty chunks only", 0, {0, 0}},
      {"small, no length", 0, {1, 16384, 3}},
      {"exactly the reserved size", 3 * MiB, {MiB, MiB, MiB}},
      {"length too small: grows past it", MiB, {MiB - 1, 2, 5 * MiB}},
      {"no length, many chunks over several remaps", 0, std::vector<std::size_t>(700, 16411)},
      {"one chunk larger than twice the capacity", 0, {10, 9 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuffer buffer;
    if (c.reserve != 0) {
      ASSERT_TRUE(buffer.reserve(c.reserve).has_value());
    }
    std::string expected;
    unsigned seed = 0;
    for (std::size_t size : c.chunks) {
      std::string chunk = pattern(size, ++seed);
      ASSERT_TRUE(buffer.append(chunk).has_value());
      expected += chunk;
    }
    ASSERT_EQ(buffer.view().size(), expected.size());
    // A plain comparison, because EXPECT_EQ would print megabytes on failure.
    EXPECT_TRUE(buffer.view() == expected);
  }
}

TEST(PackageBuffer, ReportsMemoryThatCannotBeHad) {
  PackageBuffer buffer;
  // More than the address space can hold, so the request fails without using up real memory.
  auto reserved = buffer.reserve(SIZE_MAX / 2);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error(), "Cannot allocate memory (os error 12)");
  EXPECT_TRUE(buffer.append("still usable").has_value());
  EXPECT_EQ(buffer.view(), "still usable");
}

}  // namespace
}  // namespace kaldo::agent
