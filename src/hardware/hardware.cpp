/*
 * Collects the values that identify this device and writes them as JSON. Serial numbers come from
 * DMI files, the system name from a command or a file, and the platform from the package tool that
 * is found. A value that cannot be obtained stays an empty optional and becomes null in the JSON,
 * so one missing source does not fail the collection.
 */
#include "hardware/hardware.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "hardware/hardware_keys.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace kaldo::hardware {
namespace {

// Compared with the whole trimmed text and with case, so "none" is kept as a value. The empty
// entry also covers a file that holds only whitespace.
constexpr std::array<std::string_view, 5> kPlaceholders{"", "0", "None", "Default string",
                                                        "To Be Filled By O.E.M."};

// Identity files are small; anything that cannot be read whole (a directory, an I/O error, a
// file that never ends, a FIFO with no writer) counts as absent.
constexpr std::size_t kMaxIdentityFile = 64 * 1024;

std::optional<std::string> read_utf8_file(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The read then reports the
  // end of the file, and the callers drop the empty content.
  sys::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.get() < 0) return std::nullopt;
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Checked before appending, so the content never grows past the limit: 65536 bytes are
    // accepted, one more yields nothing instead of a cut-off value.
    if (content.size() + static_cast<std::size_t>(n) > kMaxIdentityFile) return std::nullopt;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!sys::is_valid_utf8(content)) return std::nullopt;
  return content;
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string{text};
}

std::optional<std::string> host_name() {
  if (auto run = sys::run_captured({"hostname"})) {
    std::string output = sys::utf8_lossy(run->out);
    // Blank output falls through to /etc/hostname, just as a command that could not be run does.
    if (auto name = non_empty(sys::trim_unicode(output))) return name;
  }
  auto file = read_utf8_file("/etc/hostname");
  if (!file) return std::nullopt;
  return non_empty(sys::trim_unicode(*file));
}

nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

struct Field {
  std::string_view key;
  // A plain function pointer is enough because the lambdas in kFields capture nothing, and it lets
  // the table be constexpr.
  nlohmann::ordered_json (*value)(const HardwareIds&);
};

constexpr std::array<Field, 5> kFields{{
    {"serialNumber", [](const HardwareIds& ids) { return or_null(ids.serialNumber); }},
    {"biosSerialNumber", [](const HardwareIds& ids) { return or_null(ids.biosSerialNumber); }},
    {"systemName", [](const HardwareIds& ids) { return or_null(ids.systemName); }},
    {"autopilotHardwareHash",
     [](const HardwareIds& ids) { return or_null(ids.autopilotHardwareHash); }},
    {"platform", [](const HardwareIds& ids) { return nlohmann::ordered_json(ids.platform); }},
}};

// The order is the page's too; a key list that misses a field or names an unknown one would
// change the body, so it stops the build.
static_assert(std::ranges::is_permutation(kHardwareKeys, kFields, {}, {}, &Field::key),
              "config/protocol.json: hardwareKeys must name each field of HardwareIds once");

}  // namespace

std::string to_json(const HardwareIds& ids) {
  nlohmann::ordered_json json;
  for (std::string_view key : kHardwareKeys) {
    // The result is dereferenced without a check because the static_assert guarantees that each
    // key has a field.
    const Field& field = *std::ranges::find(kFields, key, &Field::key);
    // ordered_json keeps the order of insertion, so this loop sets the order of the keys in the
    // output.
    json[key] = field.value(ids);
  }
  // dump throws on strings that are not UTF-8. The collected values meet this because files are
  // checked when read and command output goes through utf8_lossy.
  return json.dump();
}

std::optional<std::string> read_identity_file(const std::string& path) {
  auto content = read_utf8_file(path);
  if (!content) return std::nullopt;
  std::string_view trimmed = sys::trim_unicode(*content);
  for (std::string_view placeholder : kPlaceholders) {
    if (trimmed == placeholder) return std::nullopt;
  }
  return std::string{trimmed};
}

std::optional<std::string> dmi(std::string_view attribute) {
  return read_identity_file("/sys/class/dmi/id/" + std::string{attribute});
}

bool which(std::string_view program) {
  // The program name becomes part of the shell's command text, so a space or metacharacter in it
  // would change the command.
  auto run = sys::run_captured({"sh", "-c", "command -v " + std::string{program}});
  return run && run->status.success();
}

std::expected<HardwareIds, std::string> collect_hardware() {
  HardwareIds ids;
  // Linux normally lets only root read these two serial files, so a run as an ordinary user
  // usually leaves both values empty.
  ids.serialNumber = dmi("product_serial");
  ids.biosSerialNumber = dmi("board_serial");
  ids.systemName = host_name();
  // The order matters where both tools exist: dpkg wins and the platform is linux-deb. With
  // neither tool it is linux-deb as well, so the platform is never empty.
  if (which("dpkg")) {
    ids.platform = "linux-deb";
  } else if (which("rpm")) {
    ids.platform = "linux-rpm";
  } else {
    ids.platform = "linux-deb";
  }
  return ids;
}

}  // namespace kaldo::hardware
