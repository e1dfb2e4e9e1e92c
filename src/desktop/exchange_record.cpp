#include "desktop/exchange_record.hpp"

#include <glib.h>

#include <string>
#include <vector>

#include "service/service_address.hpp"
#include "service/service_paths.hpp"
#include "sys/handle.hpp"

namespace kaldo::desktop {
namespace {

// The step of a request to `rest`, the part of its URL after the service base URL.
std::optional<journal::Step> step_of(std::string_view method, std::string_view rest) {
  auto slash = rest.find('/');
  if (method == "GET" && !rest.empty() && rest.find_first_of("/?#") == std::string_view::npos)
    return journal::Step::lookup;
  if (method != "POST" || slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view action = rest.substr(slash);
  if (action == service::kActivateAction) return journal::Step::activation;
  if (action == service::kInstalledAction) return journal::Step::report;
  return std::nullopt;
}

}  // namespace

journal::Record exchange_record(const webshell::ExchangeEnd& end) {
  journal::Record record{.origin = journal::origin_of(journal::Mode::desktop, end.url),
                         .method = std::string{end.method},
                         .http_status = end.status,
                         .duration = end.duration};
  // The lookup's last segment is the code, as sent and as typed.
  std::vector<std::string> secrets;
  if (auto environment = service::parse_environment(record.origin.env)) {
    const std::string base = service::service_base_url(*environment);
    if (end.url.starts_with(base)) {
      std::string_view rest = end.url.substr(base.size());
      record.step = step_of(end.method, rest);
      if (record.step == journal::Step::lookup) {
        secrets.emplace_back(rest);
        // An error may repeat either form: "AB%2D12" as sent is "AB-12" decoded. The decoder
        // returns null for a malformed escape, and then only the sent form is masked.
        sys::Owned<char, g_free> decoded{g_uri_unescape_string(std::string{rest}.c_str(), nullptr)};
        if (decoded) secrets.emplace_back(decoded.get());
      }
    }
  }
  if (end.error) {
    // A reported error takes precedence over the status. Without one, a missing status or one
    // outside 200 to 299 is recorded as a failure, so 304 counts as one and 204 does not.
    record.error = journal::masked(*end.error, secrets);
  } else if (!end.status || *end.status < 200 || *end.status > 299) {
    record.error = journal::failure(end.status, "no response");
  }
  return record;
}

void record_exchange(const webshell::ExchangeEnd& end) { journal::write(exchange_record(end)); }

}  // namespace kaldo::desktop
