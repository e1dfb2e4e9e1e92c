#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace kaldo::net {

// The bare file name proposed by the response's Content-Disposition header, if usable.
std::optional<std::string> content_disposition_filename(const Headers& headers);

}  // namespace kaldo::net
