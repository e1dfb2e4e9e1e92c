// HTTP transfers that stall, are cancelled or fail half-way: time limits, cancellation and
// failures inside the client's callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_client_fixture.hpp"
#include "sys/fd.hpp"

namespace kaldo::net {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpClientTest, AStalledBodyFailsButASlowOneArrives) {
  serve({{"/stalled", {.body = "never", .chunk_delay = 5000ms}},
         {"/slow", {.body = "12345678", .chunk_delay = 300ms, .chunk_size = 1}}});
  auto http = client({.stall_timeout = 1s});
  auto stalled = http.send({.url = url("/stalled")});
  ASSERT_TRUE(stalled.has_value()) << stalled.error().text;
  auto cut = stalled->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text.starts_with("Operation too slow")) << cut.error().text;
  EXPECT_EQ(cut.error().kind, Error::Kind::time_limit);

  auto slow = http.send({.url = url("/slow")});
  ASSERT_TRUE(slow.has_value()) << slow.error().text;
  EXPECT_EQ(slow->read_all().value_or("failed"), "12345678");
}

TEST_F(HttpClientTest, CancellingEndsAStalledWait) {
  serve({{"/stalled-head", {.body = "late", .head_delay = 20'000ms}},
         {"/stalled-body", {.body = "late", .chunk_delay = 20'000ms}}});
  auto cancel_soon = [](Cancellation& cancel) {
    return std::jthread{[&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel.cancel();
    }};
  };
  {
    auto cancel = std::make_shared<Cancellation>();
    auto http = client({.cancel = cancel});
    auto canceller = cancel_soon(*cancel);
    auto head = http.send({.url = url("/stalled-head")});
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().text, "cancelled (" + url("/stalled-head") + ")");
    EXPECT_EQ(head.error().kind, Error::Kind::cancelled);
  }
  auto cancel = std::make_shared<Cancellation>();
  auto http = client({.cancel = cancel});
  auto response = http.send({.url = url("/stalled-body")});
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto canceller = cancel_soon(*cancel);
  auto body = response->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().text, "cancelled (" + url("/stalled-body") + ")");
  EXPECT_EQ(body.error().kind, Error::Kind::cancelled);
}

// A server that takes the connection and never says a word: a send to it waits in the TLS
// handshake, with no deadline of its own, until the cancellation wakes it.
TEST(HttpCancellation, EndsASendToASilentServer) {
  struct Case {
    const char* name;
    bool before_the_send;
  };
  for (const Case c :
       {Case{"cancelled before the send", true}, Case{"cancelled while it waits", false}}) {
    SCOPED_TRACE(c.name);
    sys::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(listener) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), generic, length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 8), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(listener.get(), generic, &length), 0) << std::strerror(errno);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    auto cancel = std::make_shared<Cancellation>();
    auto created = HttpClient::create({.cancel = cancel});
    ASSERT_TRUE(created.has_value()) << created.error().text;
    if (c.before_the_send) cancel->cancel();
    sys::UniqueFd connection;
    std::jthread canceller{[&] {
      if (c.before_the_send) return;
      // Once the client's hello is in and libcurl's early connection timers (200 ms) are past, the
      // send waits for the 30 s connect limit: only the wake-up ends it sooner. The polls are
      // bounded only so that a send that fails otherwise cannot hang the test.
      pollfd connected{.fd = listener.get(), .events = POLLIN, .revents = 0};
      if (::poll(&connected, 1, 30'000) != 1) return;
      connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      pollfd hello{.fd = connection.get(), .events = POLLIN, .revents = 0};
      if (::poll(&hello, 1, 30'000) != 1) return;
      std::this_thread::sleep_for(500ms);
      cancel->cancel();
    }};
    auto sent = created->send({.url = url});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, "cancelled (" + url + ")");
    EXPECT_EQ(sent.error().kind, Error::Kind::cancelled);
  }
  // A cancellation that outlives its client must not wake the client's handle once it is gone.
  auto cancel = std::make_shared<Cancellation>();
  { auto gone = HttpClient::create({.cancel = cancel}); }
  cancel->cancel();
  EXPECT_TRUE(cancel->cancelled());
}

TEST_F(HttpClientTest, AFalseLengthOrAFailingReceiverEndsInAnError) {
  // A terabyte announced and ten bytes sent: nothing may be set aside for the announcement.
  serve({{"/huge", {.generated_size = std::uint64_t{1} << 40, .drop_after = 10}},
         {"/body", {.body = std::string(100'000, 'x')}}});
  auto http = client();
  auto huge = http.send({.url = url("/huge")});
  ASSERT_TRUE(huge.has_value()) << huge.error().text;
  auto cut = huge->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().text.find("transfer closed"), std::string::npos) << cut.error().text;
  EXPECT_EQ(cut.error().kind, Error::Kind::transport);

  // A receiver that fails ends the read after that chunk: its own error is the read's, kind and
  // text as it gave them, so that the caller can tell its own failure from the transfer's.
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>()> fail;
    Error expected;
  };
  const Case cases[] = {
      {"its own failure",
       [] {
         return std::unexpected(Error{Error::Kind::sink, "Schreibfehler: disk full"});
       },
       {Error::Kind::sink, "Schreibfehler: disk full"}},
      {"more than it takes",
       [] {
         return std::unexpected(Error{Error::Kind::too_large, "too much"});
       },
       {Error::Kind::too_large, "too much"}},
      {"an exception",
       []() -> std::expected<void, Error> { throw std::runtime_error("receiver broke"); },
       {Error::Kind::transport, "receiver broke (" + url("/body") + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = http.send({.url = url("/body")});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    int chunks = 0;
    auto failed = response->read_body([&](std::string_view) {
      ++chunks;
      return c.fail();
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.expected.kind);
    EXPECT_EQ(failed.error().text, c.expected.text);
    EXPECT_EQ(chunks, 1);
  }
}

}  // namespace
}  // namespace kaldo::net
