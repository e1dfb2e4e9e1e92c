/*
 * Checks that PackageHasher, used in the order create, update as often as needed, finish, reports
 * the same SHA-256 and size however the input is split.
 */
#include "install/package_digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kaldo::install {
namespace {

// The published SHA-256 test vectors, fed whole and in uneven pieces: the digest and the size
// must not depend on how the transfer cut the body.
TEST(PackageDigest, IsTheSha256AndSizeOfTheBytesHoweverTheyArrive) {
  struct Case {
    std::string bytes;
    std::string sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string{"\0\xff\n", 3},
       "712450d3c4a79eea9509e75dc1dacdeff58034df538536cfae2da882bd8a0c50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    // Comparing the struct as a whole covers the byte count along with the hash.
    const PackageDigest expected{.sha256 = c.sha256, .size = c.bytes.size()};
    auto once = PackageHasher::create();
    ASSERT_TRUE(once.has_value()) << once.error();
    ASSERT_TRUE(once->update(c.bytes).has_value());
    auto whole = once->finish();
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(*whole, expected);

    auto hasher = PackageHasher::create();
    ASSERT_TRUE(hasher.has_value()) << hasher.error();
    std::string_view rest = c.bytes;
    // The pieces grow as 1, 10, 73, 514, 3601 and so on, so the cuts keep falling inside SHA-256's
    // 64-byte blocks. For the empty input the loop never runs, and finish follows create directly.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 7 + 3) {
      std::string_view chunk = rest.substr(0, piece);
      ASSERT_TRUE(hasher->update(chunk).has_value());
      // An empty piece in mid-stream must change neither hash nor size.
      ASSERT_TRUE(hasher->update({}).has_value());
      // substr shortens the last piece to what is left, so the step is the chunk's size and not
      // piece, which could run past the end.
      rest.remove_prefix(chunk.size());
    }
    auto pieces = hasher->finish();
    ASSERT_TRUE(pieces.has_value()) << pieces.error();
    EXPECT_EQ(*pieces, expected);
  }
}

}  // namespace
}  // namespace kaldo::install
