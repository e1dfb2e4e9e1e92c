#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kaldo::cli {

// The headless enrolment: lookup, hardware, activation, download, installation, report.
// Prints one progress line before each step; returns the first failure's German message.
std::expected<void, std::string> run_flow(std::string_view code, std::string_view base_url);

}  // namespace kaldo::cli
