// The strict readers of the service's answers against a reference built from nlohmann's own
// parser: an answer is accepted exactly when it is one JSON object whose listed members occur
// once and have the right type, and the values read are the object's.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.hpp"
#include "cli/service_client.hpp"

namespace {

using nlohmann::json;

// Counts the top-level object's member names with the SAX interface, which, unlike the DOM,
// sees every occurrence of a repeated name.
struct MemberCounter : nlohmann::json_sax<json> {
  int depth = 0;
  std::map<std::string, int> count;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& name) override {
    if (depth == 1) ++count[name];
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

struct Member {
  const char* name;
  bool required;
  bool nullable;
};

// Whether the reader must accept `body` with these members.
template <std::size_t N>
bool acceptable(std::string_view body, const Member (&members)[N]) {
  // A byte-order mark is not white space, although nlohmann would skip it.
  if (body.starts_with("\xEF\xBB\xBF")) return false;
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  MemberCounter counter;
  KALDO_FUZZ_CHECK(json::sax_parse(body.begin(), body.end(), &counter));
  for (const Member& member : members) {
    if (counter.count[member.name] > 1) return false;
    auto it = value.find(member.name);
    if (it == value.end()) {
      if (member.required) return false;
    } else if (!it->is_string() && !(member.nullable && it->is_null())) {
      return false;
    }
  }
  return true;
}

std::string string_or_empty(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body{reinterpret_cast<const char*>(data), size};

  static constexpr Member kInfo[] = {
      {"id", true, false}, {"deviceType", false, false}, {"deviceName", false, true}};
  auto info = kaldo::cli::parse_installer_info(body);
  KALDO_FUZZ_CHECK(info.has_value() == acceptable(body, kInfo));
  if (info) {
    json object = json::parse(body.begin(), body.end());
    KALDO_FUZZ_CHECK(info->id == object.at("id").get<std::string>());
    KALDO_FUZZ_CHECK(info->deviceType == string_or_empty(object, "deviceType"));
    auto name = object.find("deviceName");
    bool has_name = name != object.end() && name->is_string();
    KALDO_FUZZ_CHECK(info->deviceName.has_value() == has_name);
    if (has_name) KALDO_FUZZ_CHECK(*info->deviceName == name->get<std::string>());
  } else {
    KALDO_FUZZ_CHECK(!info.error().empty());
  }

  static constexpr Member kActivated[] = {{"deviceId", false, false},
                                          {"installToken", false, false}};
  auto activated = kaldo::cli::parse_activated(body);
  KALDO_FUZZ_CHECK(activated.has_value() == acceptable(body, kActivated));
  if (activated) {
    json object = json::parse(body.begin(), body.end());
    KALDO_FUZZ_CHECK(activated->deviceId == string_or_empty(object, "deviceId"));
    KALDO_FUZZ_CHECK(activated->installToken == string_or_empty(object, "installToken"));
  } else {
    KALDO_FUZZ_CHECK(!activated.error().empty());
  }
  return 0;
}
