#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo::hardware {

struct HardwareIds {
  std::optional<std::string> serialNumber;
  std::optional<std::string> biosSerialNumber;
  std::optional<std::string> systemName;
  std::optional<std::string> autopilotHardwareHash;
  std::string platform;
};

// Compact JSON, keys in the order the page sends them too (kHardwareKeys), absent values as null.
std::string to_json(const HardwareIds& ids);

// A DMI identity value, trimmed; nothing when unreadable, not UTF-8 or a firmware placeholder.
std::optional<std::string> dmi(std::string_view attribute);
std::optional<std::string> read_identity_file(const std::string& path);

// True when the shell finds the command. Only for fixed names: it is not quoted.
bool which(std::string_view program);

// Never fails on Linux; the error side exists for platforms that can.
std::expected<HardwareIds, std::string> collect_hardware();

}  // namespace kaldo::hardware
