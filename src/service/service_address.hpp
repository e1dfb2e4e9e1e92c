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

}  // namespace kaldo::service
