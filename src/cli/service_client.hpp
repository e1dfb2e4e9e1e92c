#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace kaldo::cli {

struct InstallerInfo {
  std::string id;
  std::string deviceType;
  std::optional<std::string> deviceName;
};

struct Activated {
  std::string deviceId;
  std::string installToken;
};

// The one HTTP client of a headless run: 30 s for the head, a fresh 30 s for the body.
std::expected<net::HttpClient, std::string> make_service_client();

// One path segment: bytes outside A-Z a-z 0-9 - _ . ! ~ * ' ( ) become %XX.
std::string encode_path_segment(std::string_view text);

// The name and the type in parentheses, or the type alone when there is no name.
std::string device_label(const InstallerInfo& info);

// Strict readers: one JSON object, listed members once and of the right type; others ignored.
// The error describes why the answer is unreadable.
std::expected<InstallerInfo, std::string> parse_installer_info(std::string_view body);
std::expected<Activated, std::string> parse_activated(std::string_view body);

// The service operations with the German messages of a failed enrolment step. The lookup's
// messages show the code and its URL segment masked (mask_code).
std::expected<InstallerInfo, std::string> lookup_installer(net::HttpClient& client,
                                                           std::string_view base_url,
                                                           std::string_view code);
std::expected<Activated, std::string> activate_device(net::HttpClient& client,
                                                      std::string_view base_url,
                                                      std::string_view installer_id,
                                                      const std::string& hardware_json);
// Best effort: every failure is ignored.
void report_installed(net::HttpClient& client, std::string_view base_url,
                      std::string_view installer_id, std::string_view token);

}  // namespace kaldo::cli
