// The file name a server proposes: whatever the header says, what is accepted is one plain
// component that can be created inside the private download directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "net/download_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value{reinterpret_cast<const char*>(data), size};
  auto name = kaldo::net::content_disposition_filename({{"Content-Disposition", value}});
  if (!name) return 0;

  KALDO_FUZZ_CHECK(!name->empty());
  KALDO_FUZZ_CHECK(*name != "." && *name != "..");
  KALDO_FUZZ_CHECK(name->find('/') == std::string::npos);
  // Printable ASCII and inner tabs only: no NUL to cut the path short, no line breaks in messages.
  KALDO_FUZZ_CHECK(
      std::ranges::all_of(*name, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }));
  KALDO_FUZZ_CHECK(name->front() != ' ' && name->front() != '\t' && name->back() != ' ' &&
                   name->back() != '\t');
  // Taken from the header, never made up.
  KALDO_FUZZ_CHECK(value.find(*name) != std::string::npos);
  return 0;
}
