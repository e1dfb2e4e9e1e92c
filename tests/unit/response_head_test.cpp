#include "net/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldo::net {
namespace {

ResponseHead feed_all(const std::vector<std::string>& lines) {
  ResponseHead head;
  for (const auto& line : lines) head.feed(line);
  return head;
}

TEST(ResponseHead, StatusLines) {
  struct Case {
    const char* line;
    long status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 404\r\n", 404},
      {"HTTP/1.1 301\n", 301},
      {"HTTP/1.0 599 Whatever it likes\r\n", 599},
      // not three digits, or not a status at all
      {"HTTP/1.1 2000 OK\r\n", 0},
      {"HTTP/1.1 20\r\n", 0},
      {"HTTP/1.1 099 Low\r\n", 0},
      {"HTTP/1.1 -20 OK\r\n", 0},
      {"HTTP/1.1\r\n", 0},
      {"HTTP/1.1 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(feed_all({c.line}).status, c.status);
  }
}

TEST(ResponseHead, FieldsContinuationsAndTheEnd) {
  auto head = feed_all({"HTTP/1.1 302 Found\r\n", "Content-Type:  text/plain \r\n",
                        "X-Long: one\r\n", "\t two \r\n", "no colon here\r\n", ": no name\r\n",
                        "LOCATION: /next\r\n", "\r\n", "After: the end\r\n"});
  EXPECT_EQ(head.status, 302);
  ASSERT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.headers[0].name, "Content-Type");
  EXPECT_EQ(head.headers[0].value, "text/plain");
  EXPECT_EQ(head.headers[1].value, "one two");
  EXPECT_EQ(find_header(head.headers, "location"), "/next");
  EXPECT_TRUE(head.has_location);
  EXPECT_TRUE(head.complete);
  EXPECT_FALSE(head.interim());
}

TEST(ResponseHead, ANewStatusLineStartsAFreshHead) {
  // An interim head, then the real one: nothing of the first may remain.
  auto head = feed_all({"HTTP/1.1 100 Continue\r\n", "Location: /stale\r\n", "\r\n",
                        "HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"});
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.has_location);
  EXPECT_FALSE(head.complete);
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers[0].name, "Content-Length");

  EXPECT_TRUE(feed_all({"HTTP/1.1 103 Early Hints\r\n", "\r\n"}).interim());
  // Empty folds add no blanks, so a Location stays exactly what it was.
  auto folded = feed_all(
      {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", " \r\n", "Empty:\r\n", "\t b\r\n"});
  EXPECT_EQ(find_header(folded.headers, "location"), "/next");
  EXPECT_EQ(find_header(folded.headers, "empty"), "b");
  // A continuation line before any field has nothing to continue.
  EXPECT_TRUE(feed_all({"HTTP/1.1 200 OK\r\n", " orphan\r\n", ""}).headers.empty());
}

}  // namespace
}  // namespace kaldo::net
