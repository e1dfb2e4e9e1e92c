// A proxy's user part kept out of texts. The input is a proxy URL, a NUL byte and a text; the
// proxy stands for a variable's value as an admin pasted it, the text for libcurl's words.
#include "net/url_user.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "sys/handle.hpp"

namespace {

std::string decoded(std::string_view text) {
  if (text.empty()) return {};
  int length = 0;
  char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  kaldo::sys::Owned<char, curl_free> owned{raw};
  return raw == nullptr ? std::string{} : std::string{raw, static_cast<std::size_t>(length)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input{reinterpret_cast<const char*>(data), size};
  const auto split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string proxy{input.substr(0, split)};
  const std::string_view text = input.substr(split + 1);

  const std::string_view user = kaldo::net::user_part(proxy);
  const std::string cleaned = kaldo::net::without_user(proxy);
  if (user.empty()) {
    // At most an empty user part's '@' is gone.
    KALDO_FUZZ_CHECK(cleaned == proxy || cleaned.size() + 1 == proxy.size());
  } else {
    // Exactly the user part and its '@' are gone, and no '@' is left after where it began.
    KALDO_FUZZ_CHECK(cleaned.size() == proxy.size() - user.size() - 1);
    const std::size_t start = static_cast<std::size_t>(user.data() - proxy.data());
    KALDO_FUZZ_CHECK(cleaned.find('@', start) == std::string::npos);
  }

  const std::string proxies[] = {proxy};
  const std::string shown = kaldo::net::without_proxy_users(text, proxies);
  if (user.empty()) {
    KALDO_FUZZ_CHECK(shown == text);
    return 0;
  }
  const auto colon = user.find(':');
  const std::string_view name = user.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? std::string_view{} : user.substr(colon + 1);
  for (std::string_view secret : {user, name, password}) {
    for (const std::string& form : {std::string{secret}, decoded(secret)}) {
      if (form.size() >= 4) KALDO_FUZZ_CHECK(shown.find(form) == std::string::npos);
    }
  }
  return 0;
}
