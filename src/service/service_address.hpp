#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kaldo::service {

enum class Environment { Prod, Test, Dev };

// "prod", "test" or "dev", compared exactly.
std::optional<Environment> parse_environment(std::string_view name);

// The service authority (host[:port]) of an environment, as configured at build time.
std::string_view service_authority(Environment environment);

// "https://{authority}/device/v1/deviceinstaller/"
std::string service_base_url(Environment environment);

// Where every request after the lookup goes: {base URL}{installer id}{action}, the action one of
// service_paths.hpp's.
std::string action_url(std::string_view base_url, std::string_view installer_id,
                       std::string_view action);

}  // namespace kaldo::service
