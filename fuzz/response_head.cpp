// The response head as libcurl hands it over, one raw line at a time. The input is split into
// lines after each LF, which stays with its line.
#include "net/response_head.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "sys/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input{reinterpret_cast<const char*>(data), size};
  kaldo::net::ResponseHead head;
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view line = input.substr(0, end == std::string_view::npos ? end : end + 1);
    input.remove_prefix(line.size());

    const auto before = head.headers.size();
    const bool was_complete = head.complete;
    head.feed(line);

    // Nothing after the blank line belongs to the head, until a new status line starts one.
    if (was_complete && !line.starts_with("HTTP/")) {
      KALDO_FUZZ_CHECK(head.complete && head.headers.size() == before);
    }
    KALDO_FUZZ_CHECK(head.status == 0 || (head.status >= 100 && head.status <= 999));
    bool location = false;
    for (const auto& header : head.headers) {
      KALDO_FUZZ_CHECK(!header.name.empty() && header.name.find(':') == std::string_view::npos);
      KALDO_FUZZ_CHECK(header.value.find_first_of("\r\n") == std::string_view::npos);
      // A field value has no white space at its ends, folded or not (what Location resolves).
      KALDO_FUZZ_CHECK(kaldo::sys::trim_blanks(header.value).size() == header.value.size());
      location = location || kaldo::sys::iequals_ascii(header.name, "location");
    }
    KALDO_FUZZ_CHECK(head.has_location == location);
  }
  return 0;
}
