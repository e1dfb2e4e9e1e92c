#include "desktop/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/download_agent.hpp"
#include "hardware/hardware.hpp"
#include "install/install.hpp"
#include "install/install_record.hpp"
#include "journal/journal.hpp"
#include "shell/invocation.hpp"
#include "shell/runtime.hpp"

namespace kaldo::desktop {
namespace {

using webshell::Invocation;

// A job that throws is answered with a description instead of leaving the page waiting.
template <typename Work>
auto guarded(std::string command, std::shared_ptr<webshell::Responder> responder, Work work) {
  return [command = std::move(command), responder = std::move(responder),
          work = std::move(work)]() mutable {
    try {
      work(*responder);
    } catch (const std::exception& error) {
      responder->reject(fmt::format("task {} failed: {}", command, error.what()));
    } catch (...) {
      responder->reject(fmt::format("task {} failed", command));
    }
  };
}

// The packages download_agent returned in this process, the only files install_agent hands to
// the root shell: a page that names any other path must not get it installed as root. Each keeps
// the digest of its own bytes, the only bytes root then installs from it, and the service it came
// from, which its install record names.
struct Download {
  install::PackageDigest digest;
  journal::Origin origin;
};

class Downloads {
 public:
  void add(const install::DownloadedPackage& package, journal::Origin origin) {
    std::lock_guard lock{mutex_};
    downloads_.insert_or_assign(package.path, Download{package.digest, std::move(origin)});
  }
  // Compared as returned: another spelling of the same file is another path.
  std::optional<Download> find(std::string_view path) const {
    std::lock_guard lock{mutex_};
    auto found = downloads_.find(path);
    if (found == downloads_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Download, std::less<>> downloads_;
};

// Never destroyed: a download may still finish while the process ends.
Downloads& downloads() {
  static auto* const all = new Downloads;
  return *all;
}

void collect_hardware(Invocation& call) {
  call.runtime->spawn_blocking(
      guarded(call.command, call.responder, [](webshell::Responder& responder) {
        auto ids = hardware::collect_hardware();
        if (!ids) return responder.reject(ids.error());
        responder.resolve_json(hardware::to_json(*ids));
      }));
}

void install_agent(Invocation& call) {
  auto device_id = webshell::string_arg(call, "deviceId");
  if (!device_id) return call.responder->reject(device_id.error());
  auto agent_path = webshell::string_arg(call, "agentPath");
  if (!agent_path) return call.responder->reject(agent_path.error());
  auto download = downloads().find(*agent_path);
  if (!download) {
    return call.responder->reject(
        fmt::format("Installation abgelehnt: Das Agentenpaket {} wurde nicht von diesem Installer "
                    "heruntergeladen.",
                    *agent_path));
  }
  auto work = [device_id = *device_id, agent_path = *agent_path,
               download = *download](webshell::Responder& responder) {
    auto code =
        install::install_and_record(download.origin, device_id, agent_path, download.digest);
    if (!code) return responder.reject(code.error());
    responder.resolve(*code);
  };
  call.runtime->spawn_blocking(guarded(call.command, call.responder, std::move(work)));
}

void download(Invocation& call) {
  auto url = webshell::string_arg(call, "url");
  if (!url) return call.responder->reject(url.error());
  // The task keeps its own copy of the window's rules.
  webshell::AccessRules access = call.access ? *call.access : webshell::AccessRules{};
  call.runtime->spawn(guarded(
      call.command, call.responder,
      [url = *url, access = std::move(access), emit = call.emit](webshell::Responder& responder) {
        auto package = download_agent(url, access, [&](const agent::Progress& progress) {
          webshell::Json payload = webshell::Json::object();
          payload["downloaded"] = progress.downloaded;
          payload["total"] =
              progress.total ? webshell::Json(*progress.total) : webshell::Json(nullptr);
          emit("download-progress", std::move(payload));
        });
        if (!package) return responder.reject(package.error());
        // Known before the page hears of it, so that its install call finds it.
        downloads().add(*package, journal::origin_of(journal::Mode::desktop, url));
        responder.resolve(package->path);
      }));
}

}  // namespace

void register_commands(webshell::CommandRegistry& commands) {
  commands.add("collect_hardware", webshell::kNoPermission, &collect_hardware);
  commands.add("download_agent", webshell::kNoPermission, &download);
  commands.add("install_agent", webshell::kNoPermission, &install_agent);
}

}  // namespace kaldo::desktop
