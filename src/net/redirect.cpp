#include "net/redirect.hpp"

#include <fmt/format.h>

#include "net/http.hpp"
#include "net/transfer.hpp"

namespace kaldo::net {

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void follow_redirect(HttpRequest& request, long status, std::string url) {
  request.url = std::move(url);
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    if (request.method != "HEAD") request.method = "GET";
    request.body.reset();
  }
}

RedirectStep usual_redirect(const Redirect& hop, const ApproveUrl& approve,
                            const RedirectLimitText& limit_text) {
  if (!hop.target) return std::nullopt;
  if (hop.followed == hop.max_redirects) {
    return std::unexpected(
        Error{Error::Kind::refused, limit_text ? limit_text(hop)
                                               : fmt::format("Maximum ({}) redirects followed ({})",
                                                             hop.max_redirects, hop.from)});
  }
  if (!approve) return *hop.target;
  auto approved = approve(*hop.target);
  if (!approved) return std::unexpected(Error{Error::Kind::refused, std::move(approved.error())});
  return std::move(*approved);
}

std::optional<std::string> HttpResponse::redirect_url() const {
  // libcurl only fills CURLINFO_REDIRECT_URL once the whole response is read; the Location is
  // resolved here, against this hop's URL, the way libcurl would resolve it.
  auto location = find_header(transfer_->head.headers, "location");
  if (!location || location->empty()) return std::nullopt;
  sys::Owned<CURLU, curl_url_cleanup> url{curl_url()};
  if (!url || curl_url_set(url.get(), CURLUPART_URL, transfer_->url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  std::string target{*location};
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  sys::Owned<char, curl_free> owned_text{text};
  return std::string{owned_text.get()};
}

}  // namespace kaldo::net
