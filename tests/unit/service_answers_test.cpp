#include <gtest/gtest.h>

#include <string>

#include "cli/service_client.hpp"

namespace kaldo::cli {
namespace {

TEST(InstallerInfoAnswer, ReadsValidAnswers) {
  struct Case {
    const char* body;
    const char* id;
    const char* label;
  };
  const Case cases[] = {
      {R"({"id":"i1","deviceType":"Notebook","deviceName":"Büro-PC"})", "i1", "Büro-PC (Notebook)"},
      {" \n{\"id\":\"i1\",\"deviceType\":\"Server\"}\t", "i1", "Server"},
      {R"({"id":"i1","deviceType":"Server","deviceName":null})", "i1", "Server"},
      {R"({"id":"i1","deviceType":"Server","deviceName":""})", "i1", "Server"},
      {R"({"id":"i1","deviceName":"PC"})", "i1", "PC ()"},
      {R"({"id":"i1"})", "i1", ""},
      // members that are not listed are ignored, even when repeated or odd
      {R"({"id":"i1","extra":1,"extra":[null],"nested":{"id":5,"id":6}})", "i1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = parse_installer_info(c.body);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->id, c.id);
    EXPECT_EQ(device_label(*info), c.label);
  }
}

TEST(InstallerInfoAnswer, RejectsUnreadableAnswers) {
  const char* bodies[] = {
      "",
      "<html>Bad gateway</html>",
      "[]",
      "\"id\"",
      "null",
      R"({})",
      R"({"id":42})",
      R"({"id":null})",
      R"({"id":"i1","deviceType":null})",
      R"({"id":"i1","deviceType":7})",
      R"({"id":"i1","deviceName":false})",
      R"({"id":"i1","id":"i2"})",
      R"({"id":"i1","deviceName":"a","deviceName":"b"})",
      R"({"id":"i1"} {"id":"i2"})",
      R"({"id":"i1")",
      "{\"id\":\"\xff\"}",
      // a byte-order mark is not white space
      "\xEF\xBB\xBF{\"id\":\"i1\"}",
      " \xEF\xBB\xBF{\"id\":\"i1\"}",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto info = parse_installer_info(body);
    ASSERT_FALSE(info.has_value());
    EXPECT_FALSE(info.error().empty());
    EXPECT_EQ(info.error().find('\n'), std::string::npos);
  }
}

TEST(ActivatedAnswer, MissingMembersAreEmptyButWrongTypesAreNot) {
  auto empty = parse_activated("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->deviceId, "");
  EXPECT_EQ(empty->installToken, "");

  auto full = parse_activated(R"({"deviceId":"d-1","installToken":"t-1","more":true})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->deviceId, "d-1");
  EXPECT_EQ(full->installToken, "t-1");

  for (const char* body :
       {R"({"deviceId":null})", R"({"installToken":null})", R"({"deviceId":1})",
        R"({"deviceId":"a","deviceId":"a"})", R"(["deviceId"])", "nope", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_activated(body).has_value());
  }
}

}  // namespace
}  // namespace kaldo::cli
