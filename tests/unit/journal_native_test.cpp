#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/native_send.hpp"
#include "sys/fd.hpp"

namespace kaldo::journal {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A datagram socket bound in a directory of the test's own, as the journal's is. Nothing reads
// it unless the test does.
class NativeJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kaldo-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    path_ = (dir_ / "socket").string();
    receiver_ = bound(path_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static sys::UniqueFd bound(const std::string& path) {
    sys::UniqueFd sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    EXPECT_TRUE(sock) << std::strerror(errno);
    sockaddr_un address = address_of(path);
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    return sock;
  }

  // The next datagram that waits in the queue, if one does.
  std::optional<std::string> received() {
    std::string buffer(1 << 20, '\0');
    ssize_t n = ::recv(receiver_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Queues one-byte datagrams from a socket of the test's own until the queue takes no more.
  void fill_queue() {
    sys::UniqueFd filler{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(filler) << std::strerror(errno);
    sockaddr_un address = address_of(path_);
    while (::sendto(filler.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == 1) {
    }
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
  }

  fs::path dir_;
  std::string path_;
  sys::UniqueFd receiver_;
};

// A value holding a newline must take the binary form, its length as 64-bit little endian; one
// entry is one datagram.
TEST_F(NativeJournal, EachFieldInTheFormItsValueNeeds) {
  const std::string long_value = "\n" + std::string(299, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string datagram;
  };
  const Case cases[] = {
      {"text",
       {"MESSAGE=install succeeded", "PRIORITY=6"},
       "MESSAGE=install succeeded\nPRIORITY=6\n"},
      {"newline inside",
       {"MESSAGE=a\nb", "PRIORITY=3"},
       "MESSAGE\n\x03\0\0\0\0\0\0\0a\nb\nPRIORITY=3\n"s},
      {"newline at the end", {"KALDO_ERROR=done\n"}, "KALDO_ERROR\n\x05\0\0\0\0\0\0\0done\n\n"s},
      {"length above one byte",
       {"MESSAGE=" + long_value},
       "MESSAGE\n\x2c\x01\0\0\0\0\0\0"s + long_value + "\n"},
      {"equals sign and empty value",
       {"KALDO_ERROR=a=b", "KALDO_PACKAGE_VERSION="},
       "KALDO_ERROR=a=b\nKALDO_PACKAGE_VERSION=\n"},
      {"no name", {"=value", "no equals sign", "PRIORITY=6"}, "PRIORITY=6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = native_entry(c.fields);
    EXPECT_EQ(entry, c.datagram);
    EXPECT_TRUE(send_native(path_.c_str(), entry));
    EXPECT_EQ(received(), c.datagram);
    EXPECT_EQ(received(), std::nullopt);
  }
}

// A full queue is not waited for (a send that waited would never return here, since nothing
// reads, and the test's time limit would fail it); the record is dropped, and once there is
// room again the next one goes.
TEST_F(NativeJournal, ARecordTheQueueHasNoRoomForIsDropped) {
  fill_queue();
  EXPECT_FALSE(send_native(path_.c_str(), "MESSAGE=dropped\n"));
  ASSERT_EQ(received(), "x");
  EXPECT_TRUE(send_native(path_.c_str(), "MESSAGE=next\n"));
  std::vector<std::string> queued;
  for (auto datagram = received(); datagram; datagram = received()) queued.push_back(*datagram);
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back(), "MESSAGE=next\n");
  queued.pop_back();
  for (const auto& datagram : queued) EXPECT_EQ(datagram, "x");
}

TEST_F(NativeJournal, ARecordLargerThanOneDatagramIsDroppedAndTheNextGoes) {
  const std::string huge = "MESSAGE=" + std::string(16 << 20, 'x') + "\n";
  EXPECT_FALSE(send_native(path_.c_str(), huge));
  EXPECT_TRUE(send_native(path_.c_str(), "MESSAGE=next\n"));
  EXPECT_EQ(received(), "MESSAGE=next\n");
  EXPECT_EQ(received(), std::nullopt);
}

TEST_F(NativeJournal, WithoutAJournalNothingIsSent) {
  const std::string closed = (dir_ / "closed").string();
  bound(closed).reset();  // bound, then closed: a journal that went away
  const std::string too_long = "/run/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& path : {(dir_ / "none").string(), closed, too_long}) {
    EXPECT_FALSE(send_native(path.c_str(), "MESSAGE=x\n")) << path;
  }
}

}  // namespace
}  // namespace kaldo::journal
