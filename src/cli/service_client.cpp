#include "cli/service_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/code_mask.hpp"
#include "client_unavailable.hpp"
#include "journal/journal.hpp"
#include "service/service_address.hpp"
#include "service/service_paths.hpp"

namespace kaldo::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Parses one JSON object and rejects a listed member that occurs twice; nlohmann itself would
// silently keep the last one.
std::expected<json, std::string> parse_object(std::string_view body,
                                              std::span<const std::string_view> listed) {
  // The JSON reader would skip a byte-order mark, but it is not white space.
  if (body.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string{"byte-order mark before the JSON value"});
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  // Depth 1 means the members of the outermost object, so an `id` inside a nested object is not
  // counted. In {"id":"a","id":"b"} the second insert fails and `duplicate` becomes "id". The
  // first duplicate is kept, and parsing goes on, so a later syntax error takes precedence over
  // it. Returning true keeps the parsed value in the result; false would discard it.
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool is_listed = std::ranges::find(listed, key) != listed.end();
      if (is_listed && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(body.begin(), body.end(), callback);
  } catch (const json::exception& error) {
    // The reader ends with what it read last, which can be a piece of the install token.
    std::string text = error.what();
    if (auto quoted = text.find("; last read:"); quoted != std::string::npos) text.erase(quoted);
    return std::unexpected(std::move(text));
  }
  if (duplicate) return std::unexpected(fmt::format("duplicate member `{}`", *duplicate));
  // Valid JSON of another kind ends here: `[]` gives "expected a JSON object, got array". Past
  // this point callers can look up members.
  if (!value.is_object())
    return std::unexpected(fmt::format("expected a JSON object, got {}", value.type_name()));
  return value;
}

// A string member; `nullable` lets null mean absent.
std::expected<std::optional<std::string>, std::string> string_member(const json& object,
                                                                     std::string_view name,
                                                                     bool nullable) {
  // There are three outcomes: an error for a wrong type, an empty optional for an absent member,
  // and the text. With `nullable` false, null counts as a wrong type: "member `id` must be a
  // string, got null".
  auto it = object.find(name);
  if (it == object.end() || (nullable && it->is_null())) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(
        fmt::format("member `{}` must be a string, got {}", name, it->type_name()));
  }
  return it->get<std::string>();
}

// Must match the names the parsers below read: a member missing from its list could occur twice
// unnoticed, with the last value winning.
constexpr std::array<std::string_view, 3> kInstallerInfoMembers{"id", "deviceType", "deviceName"};
constexpr std::array<std::string_view, 2> kActivatedMembers{"deviceId", "installToken"};

// Statuses outside 400 to 599 pass, so a 204 or an unfollowed 304 goes on to the JSON parser and
// fails there if its body is no valid answer.
bool is_refusal(long status) { return status >= 400 && status <= 599; }

// The journal record of one service call, written once its outcome is known. A body that cannot
// be parsed is recorded without the parser's words, which may quote the body and its token.
class ServiceCall {
 public:
  // The clock starts with construction, so the object has to be created before the request is sent
  // for the duration to cover it.
  ServiceCall(journal::Step step, std::string_view base_url, std::string method)
      : record_{.step = step,
                .origin = journal::origin_of(journal::Mode::headless, base_url),
                .method = std::move(method)} {}

  void status(long status) { record_.http_status = status; }
  // Writes the record immediately, and a second call would write a second one. There is no
  // destructor to do it, so each return path of a caller must call done() itself. No error means
  // success.
  void done(std::optional<std::string> error = std::nullopt) {
    record_.duration = journal::since(started_);
    record_.error = std::move(error);
    journal::write(record_);
  }

 private:
  journal::Record record_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// For an answer that cannot be parsed the journal gets this text alone; the message returned to
// the user adds the parser's reason.
constexpr std::string_view kInvalidAnswer = "Ungültige Antwort";

// The messages of a service call that failed before its answer was read.
struct CallWords {
  std::string_view failed;   // before the transport error: "{failed}: {error}"
  std::string_view refused;  // the whole message when the service refuses
};

// Sends `request` and reads the answer with `parse`. A transport failure, a refusal, a body that
// cannot be read and an answer that cannot be parsed each end in their message; the call leaves
// one journal record. `masked` cleans what a message quotes of the request or the answer.
template <typename Mask, typename Parse>
auto call_service(net::HttpClient& client, std::string_view base_url, journal::Step step,
                  const net::HttpRequest& request, CallWords words, const Mask& masked,
                  const Parse& parse) -> decltype(parse(std::string_view{})) {
  ServiceCall call{step, base_url, request.method};
  auto response = client.send(request);
  if (!response) {
    auto error = fmt::format("{}: {}", words.failed, masked(response.error().text));
    call.done(error);
    return std::unexpected(error);
  }
  call.status(response->status());
  if (is_refusal(response->status())) {
    call.done(journal::failure(response->status(), {}));
    return std::unexpected(std::string{words.refused});
  }
  auto body = response->read_all();
  if (!body) {
    auto error = fmt::format("{}: {}", kInvalidAnswer, masked(body.error().text));
    call.done(error);
    return std::unexpected(error);
  }
  auto parsed = parse(*body);
  if (!parsed) {
    call.done(std::string{kInvalidAnswer});
    return std::unexpected(fmt::format("{}: {}", kInvalidAnswer, masked(parsed.error())));
  }
  call.done();
  return parsed;
}

}  // namespace

std::expected<net::HttpClient, std::string> make_service_client() {
  auto client =
      net::HttpClient::create({.head_timeout = 30s, .body_timeout = 30s, .max_redirects = 10});
  if (!client)
    return std::unexpected(fmt::format("{}: {}", kClientUnavailable, client.error().text));
  return std::move(*client);
}

std::string encode_path_segment(std::string_view text) {
  // URL parsing resolves "." and ".." against the base path: encoded, they stay one segment.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  constexpr std::string_view kUnreserved = "-_.!~*'()";
  std::string encoded;
  // Unsigned, so that bytes from 0x80 up format as two hex digits: "ü" (C3 BC) becomes "%C3%BC". A
  // slash becomes "%2F" and cannot split the segment, and "%" itself becomes "%25", so input that
  // looks like an escape stays literal.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                kUnreserved.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

std::string device_label(const InstallerInfo& info) {
  // An empty name counts as none; otherwise the label would start with a blank before the
  // parenthesis.
  if (info.deviceName && !info.deviceName->empty()) {
    return fmt::format("{} ({})", *info.deviceName, info.deviceType);
  }
  return info.deviceType;
}

// Only `id` must be present, since the later request URLs are built from it. A missing
// `deviceType` becomes an empty string, and a missing or null `deviceName` stays absent. A wrong
// type is an error for each of the three.
std::expected<InstallerInfo, std::string> parse_installer_info(std::string_view body) {
  auto object = parse_object(body, kInstallerInfoMembers);
  if (!object) return std::unexpected(object.error());
  auto id = string_member(*object, "id", false);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(std::string{"missing member `id`"});
  auto type = string_member(*object, "deviceType", false);
  if (!type) return std::unexpected(type.error());
  auto name = string_member(*object, "deviceName", true);
  if (!name) return std::unexpected(name.error());
  return InstallerInfo{std::move(**id), type->value_or(""), std::move(*name)};
}

// Both members may be missing: `{}` parses to two empty strings, not to an error. Null or a number
// is still refused.
std::expected<Activated, std::string> parse_activated(std::string_view body) {
  auto object = parse_object(body, kActivatedMembers);
  if (!object) return std::unexpected(object.error());
  auto device_id = string_member(*object, "deviceId", false);
  if (!device_id) return std::unexpected(device_id.error());
  auto token = string_member(*object, "installToken", false);
  if (!token) return std::unexpected(token.error());
  return Activated{device_id->value_or(""), token->value_or("")};
}

std::expected<InstallerInfo, std::string> lookup_installer(net::HttpClient& client,
                                                           std::string_view base_url,
                                                           std::string_view code) {
  // Transport errors name the URL, which holds the code; a broken answer may repeat it.
  auto masked = [&](std::string_view error) { return mask_code(error, code, base_url); };
  return call_service(client, base_url, journal::Step::lookup,
                      {.method = "GET",
                       .url = fmt::format("{}{}", base_url, encode_path_segment(code)),
                       .headers = {{"Accept", "application/json"}},
                       .body = {}},
                      {.failed = "Anfrage fehlgeschlagen",
                       .refused = "Ungültiger Aktivierungscode oder Serverfehler."},
                      masked, parse_installer_info);
}

std::expected<Activated, std::string> activate_device(net::HttpClient& client,
                                                      std::string_view base_url,
                                                      std::string_view installer_id,
                                                      const std::string& hardware_json) {
  auto as_is = [](std::string_view error) { return std::string{error}; };
  return call_service(
      client, base_url, journal::Step::activation,
      {.method = "POST",
       .url = service::action_url(base_url, installer_id, service::kActivateAction),
       .headers = {{"Content-Type", "application/json"}},
       .body = hardware_json},
      {.failed = "Aktivierung fehlgeschlagen", .refused = "Aktivierung fehlgeschlagen."}, as_is,
      parse_activated);
}

void report_installed(net::HttpClient& client, std::string_view base_url,
                      std::string_view installer_id, std::string_view token) {
  nlohmann::json body{{"token", std::string{token}}};
  ServiceCall call{journal::Step::report, base_url, "POST"};
  // Only the head is awaited, so a silent service delays the run by one time limit at most.
  auto response =
      client.send({.method = "POST",
                   .url = service::action_url(base_url, installer_id, service::kInstalledAction),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = body.dump()});
  if (!response) return call.done(std::move(response.error().text));
  call.status(response->status());
  call.done(response->status() >= 200 && response->status() <= 299
                ? std::nullopt
                : std::optional{journal::failure(response->status(), {})});
}

}  // namespace kaldo::cli
