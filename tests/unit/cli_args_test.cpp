#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/service_client.hpp"

namespace kaldo::cli {
namespace {

TEST(ArgValue, FirstMatchInEitherFormDecides) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"prog", "--code", "ABCD-1234"}, "--code", "ABCD-1234"},
      {{"prog", "--code=ABCD-1234"}, "--code", "ABCD-1234"},
      {{"prog", "-c=X"}, "-c", "X"},
      {{"prog", "--code", "AAAA", "--code", "BBBB"}, "--code", "AAAA"},
      {{"prog", "--code=AAAA", "--code", "BBBB"}, "--code", "AAAA"},
      {{"prog", "--code", "--env", "test"}, "--code", "--env"},
      {{"prog", "--code", "--env", "test"}, "--env", "test"},
      {{"prog", "--code="}, "--code", ""},
      {{"prog", "--code=a=b"}, "--code", "a=b"},
      // the option as last element ends the search
      {{"prog", "-c", "X", "--code"}, "--code", std::nullopt},
      {{"prog", "--code", "X", "--env"}, "--env", std::nullopt},
      {{"prog", "--codex", "X"}, "--code", std::nullopt},
      {{"prog", "--CODE", "X"}, "--code", std::nullopt},
      {{"--code", "first-element"}, "--code", "first-element"},
      {{}, "--code", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace + " " + c.name);
    EXPECT_EQ(arg_value(c.args, c.name), c.expected);
  }
}

TEST(NormalizeCode, TrimsUnicodeSpaceAndUpperCasesFully) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  abcd-1234\n", "ABCD-1234"},
      {"straße", "STRASSE"},
      {"\u00a0\u3000ab cd\u2003\t", "AB CD"},
      {"\u0085x\u000b", "X"},
      {"ﬁ-ǆ", "FI-Ǆ"},
      {"", ""},
      {"\u200bzw\u200b", "\u200bZW\u200b"},  // zero width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_code(c.in), c.out);
  }
}

TEST(EncodePathSegment, KeepsUnreservedAndEncodesEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABCD-1234", "ABCD-1234"},
      {"az09-_.!~*'()", "az09-_.!~*'()"},
      {"A/B?C#D%E F", "A%2FB%3FC%23D%25E%20F"},
      {"STRASSE+Ä", "STRASSE%2B%C3%84"},
      // URL parsing would resolve these against the base path.
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"A..", "A.."},
      {".A", ".A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_path_segment(c.in), c.out);
  }
}

}  // namespace
}  // namespace kaldo::cli
