#include "cli/flow.hpp"

#include <fmt/format.h>

#include "cli/code_mask.hpp"
#include "cli/console.hpp"
#include "cli/download.hpp"
#include "cli/service_client.hpp"
#include "hardware/hardware.hpp"
#include "install/install.hpp"
#include "install/install_record.hpp"
#include "install/temp_dir_text.hpp"
#include "service/service_address.hpp"
#include "service/service_paths.hpp"
#include "sys/private_file.hpp"
#include "sys/process.hpp"

namespace kaldo::cli {

std::expected<void, std::string> run_flow(std::string_view code, std::string_view base_url) {
  // An unsafe temporary directory must fail before the activation, not leave an activated device
  // without its agent.
  if (sys::is_root()) {
    if (auto dir = sys::temp_dir(); !dir) {
      return std::unexpected(fmt::format("Schreibfehler: {}", dir.error()));
    }
  }

  auto client = make_service_client();
  if (!client) return std::unexpected(client.error());

  print_out("Prüfe Aktivierungscode …");
  auto installer = lookup_installer(*client, base_url, code);
  if (!installer) return std::unexpected(installer.error());
  print_out(fmt::format("Gerät: {}", mask_code(device_label(*installer), code)));

  print_out("Sammle Geräteinformationen …");
  auto hardware = hardware::collect_hardware();
  if (!hardware) return std::unexpected(hardware.error());

  print_out("Aktiviere Gerät …");
  auto activated = activate_device(*client, base_url, installer->id, hardware::to_json(*hardware));
  if (!activated) return std::unexpected(activated.error());

  print_out("Lade Agent …");
  auto agent =
      download(*client, service::action_url(base_url, installer->id, service::kDownloadAction));
  if (!agent) return std::unexpected(agent.error());

  print_out("Installiere Agent (benötigt Root — ggf. mit sudo ausführen) …");
  auto exit_code =
      install::install_and_record(journal::origin_of(journal::Mode::headless, base_url),
                                  activated->deviceId, agent->path, agent->digest);
  if (!exit_code) return std::unexpected(exit_code.error());
  if (*exit_code != 0 && *exit_code != install::kExitCodeRebootPending) {
    return std::unexpected(fmt::format("Installer beendete sich mit Exit-Code {}.", *exit_code));
  }

  report_installed(*client, base_url, installer->id, activated->installToken);
  return {};
}

}  // namespace kaldo::cli
