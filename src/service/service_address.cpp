#include "service/service_address.hpp"

#include <fmt/format.h>

#include "service/service_hosts.hpp"
#include "service/service_paths.hpp"

namespace kaldo::service {

std::optional<Environment> parse_environment(std::string_view name) {
  if (name == "prod") return Environment::Prod;
  if (name == "test") return Environment::Test;
  if (name == "dev") return Environment::Dev;
  return std::nullopt;
}

std::string_view service_authority(Environment environment) {
  switch (environment) {
    case Environment::Test:
      return kServiceHostTest;
    case Environment::Dev:
      return kServiceHostDev;
    case Environment::Prod:
      break;
  }
  // Prod leaves the switch to arrive here, so a value outside the enumerators also gets the
  // production host instead of running off the end of the function.
  return kServiceHostProd;
}

std::string service_base_url(Environment environment) {
  return fmt::format("https://{}{}", service_authority(environment), kServiceBasePath);
}

std::string action_url(std::string_view base_url, std::string_view installer_id,
                       std::string_view action) {
  return fmt::format("{}{}{}", base_url, installer_id, action);
}

}  // namespace kaldo::service
