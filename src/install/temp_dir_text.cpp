/*
 * Words a temporary directory failure: the OS error's text when no unsafe directory is reported,
 * else a German sentence with the temporary directory, the path at fault and what is wrong with
 * it.
 */
#include "install/temp_dir_text.hpp"

#include "sys/os_error.hpp"

namespace kaldo::install {
namespace {

std::string_view problem_text(sys::UnsafeTempDir::Problem problem) {
  switch (problem) {
    case sys::UnsafeTempDir::Problem::not_a_directory:
      return "ist kein Verzeichnis";
    case sys::UnsafeTempDir::Problem::not_owned_by_root:
      return "gehört nicht root";
    case sys::UnsafeTempDir::Problem::writable_by_others:
      // Leaves the switch for the last return, so the function has a value after it too.
      break;
  }
  return "ist für andere beschreibbar";
}

}  // namespace

std::string describe(const sys::TempDirError& error) {
  if (!error.unsafe) return sys::os_error_text(error.os_error);
  const sys::UnsafeTempDir& unsafe = *error.unsafe;
  return fmt::format("Temporäres Verzeichnis {} ist für root nicht sicher: {} {}", unsafe.dir,
                     unsafe.path, problem_text(unsafe.problem));
}

}  // namespace kaldo::install
