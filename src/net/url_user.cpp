/*
 * Locates the user name and password inside proxy URLs and removes or masks them in text.
 * user_part finds the section up to the last '@', and the other functions build on it.
 * HttpResponse::Transfer::describe first uses user_pieces_taken_for_host to drop a libcurl message
 * that names a piece of the user part, then passes what remains through without_proxy_users. That
 * second step expands each user part into its possible spellings and replaces every one it finds.
 * Nothing is kept between calls, but user_part returns a view into its argument, which must
 * outlive it.
 */
#include "net/url_user.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "sys/handle.hpp"

namespace kaldo::net {
namespace {

// Must stay above the length of kUserMask (three): each replacement then shortens the text, which
// is what ends the loop in without_proxy_users.
constexpr std::size_t kMinForm = 4;
constexpr std::string_view kCuts = "/#?@: ";

bool is_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
    return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

// Where the user part would start: after "scheme://", else at the start.
std::size_t user_start(std::string_view url) {
  auto separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) return 0;
  return separator + 3;
}

std::string from_curl(char* text) {
  sys::Owned<char, curl_free> owned{text};
  return text == nullptr ? std::string{} : std::string{text};
}

// libcurl takes a length of 0 for "up to the NUL".
std::string decoded(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return {};
  // The length is taken from libcurl because a decoded "%00" puts a NUL inside the text.
  int length = 0;
  char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  sys::Owned<char, curl_free> owned{raw};
  return raw == nullptr ? std::string{} : std::string{raw, static_cast<std::size_t>(length)};
}

std::string encoded(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return {};
  return from_curl(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
}

// libcurl escapes with upper-case digits, while a text may hold "%2f" for "%2F"; only the two
// characters after a '%' change.
std::string lower_hex(std::string text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      if (text[j] >= 'A' && text[j] <= 'F') text[j] = static_cast<char>(text[j] - 'A' + 'a');
    }
    i += 2;
  }
  return text;
}

void add_form(std::vector<std::string>& forms, std::string form) {
  if (form.size() >= kMinForm && std::ranges::find(forms, form) == forms.end())
    forms.push_back(std::move(form));
}

// Every form of a user part that a text could hold (see without_proxy_users).
void add_forms(std::vector<std::string>& forms, std::string_view user) {
  // The split is at the first colon, so a password keeps its later ones. For "bob:pass%2Fword" the
  // password yields "pass%2Fword", "pass/word", "pass%2fword" and the pieces "pass" and "word";
  // "bob" is too short to be added.
  std::vector<std::string_view> parts{user};
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    parts.push_back(user.substr(0, colon));
    parts.push_back(user.substr(colon + 1));
  }
  for (auto part : parts) {
    for (const std::string& plain : {std::string{part}, decoded(part)}) {
      const std::string escaped = encoded(plain);
      for (const std::string& form : {plain, escaped, lower_hex(escaped)}) {
        add_form(forms, form);
        std::size_t start = 0;
        // Running to form.size() inclusive treats the end as a cut, so the last piece is added
        // too.
        for (std::size_t i = 0; i <= form.size(); ++i) {
          if (i < form.size() && kCuts.find(form[i]) == std::string_view::npos) continue;
          add_form(forms, form.substr(start, i - start));
          start = i + 1;
        }
      }
    }
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string_view user_part(std::string_view url) {
  const std::size_t start = user_start(url);
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  return url.substr(start, at - start);
}

std::string without_user(std::string_view url) {
  const std::size_t start = user_start(url);
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string{url};
  return std::string{url.substr(0, start)}.append(url.substr(at + 1));
}

std::vector<std::string> proxy_variables() {
  static constexpr std::array kNames{"https_proxy", "HTTPS_PROXY", "all_proxy",
                                     "ALL_PROXY",   "http_proxy",  "HTTP_PROXY"};
  std::vector<std::string> values;
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && std::ranges::find(values, value) == values.end())
      values.emplace_back(value);
  }
  return values;
}

std::string without_proxy_users(std::string_view text, std::span<const std::string> proxies) {
  std::string out{text};
  std::vector<std::string> forms;
  for (const auto& proxy : proxies) {
    auto user = user_part(proxy);
    if (user.empty()) continue;
    // Whole URLs go first: once a form inside one were masked, the quoted proxy would no longer
    // match.
    replace_all(out, proxy, without_user(proxy));
    add_forms(forms, user);
  }
  // Longest first: with "secret" before "secretary", the latter would leave "***ary" behind.
  std::ranges::sort(forms, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // A mask can complete a form with what stands beside it; each round only shortens the text.
  for (bool again = !forms.empty(); again;) {
    again = false;
    for (const auto& form : forms) {
      if (out.find(form) == std::string::npos) continue;
      replace_all(out, form, kUserMask);
      again = true;
    }
  }
  return out;
}

std::vector<std::string> user_pieces_taken_for_host(std::string_view proxy) {
  const std::string_view user = user_part(proxy);
  if (user.empty()) return {};
  const std::string plain_user = decoded(user);
  sys::Owned<CURLU, curl_url_cleanup> url{curl_url()};
  // As libcurl reads a proxy: a missing scheme is guessed, and any scheme is taken.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string{proxy}.c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
    return {};
  std::vector<std::string> pieces;
  // The host is read raw and percent-decoded, since a message may show either spelling.
  for (unsigned int flags : {0U, static_cast<unsigned int>(CURLU_URLDECODE)}) {
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &raw, flags) != CURLUE_OK) continue;
    std::string host = from_curl(raw);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    // For "al/ice:pw@host" libcurl ends the host at the '/', giving "al", which the user part
    // contains. An empty host would be found in any text, hence the check below.
    bool piece =
        user.find(host) != std::string_view::npos || plain_user.find(host) != std::string::npos;
    if (!host.empty() && piece && std::ranges::find(pieces, host) == pieces.end())
      pieces.push_back(std::move(host));
  }
  return pieces;
}

}  // namespace kaldo::net
