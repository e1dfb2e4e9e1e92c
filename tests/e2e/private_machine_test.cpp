// The test run gives each simulator test that does not install for real a machine of its own
// (tests/CMakeLists.txt, harness.cpp). If that wiring broke, the tests would share the fixed ports
// and /opt/KALDO while ctest runs them side by side.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {

class PrivateMachine : public SimulatorTest {};

ino_t namespace_of(const std::string& link) {
  struct stat info {};
  EXPECT_EQ(::stat(link.c_str(), &info), 0) << link;
  return info.st_ino;
}

TEST_F(PrivateMachine, TheTestRunGivesANetworkAndAnOptOfItsOwn) {
  const char* wanted = std::getenv("KALDO_TEST_PRIVATE_MACHINE");
  ASSERT_NE(wanted, nullptr) << "not started by ctest with the private machine's setting";
  // ctest, which started this process, stays on the machine's own.
  const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/";
  EXPECT_NE(namespace_of("/proc/self/ns/net"), namespace_of(parent + "net"));
  EXPECT_NE(namespace_of("/proc/self/ns/mnt"), namespace_of(parent + "mnt"));
  struct statfs opt {};
  ASSERT_EQ(::statfs("/opt", &opt), 0);
  EXPECT_EQ(opt.f_type, TMPFS_MAGIC);
}

}  // namespace
}  // namespace kaldo::e2e
