// Opens ports through the registry on a server's I/O threads, inside the test process. Port
// texts made only of zeros each bind a free port of their own while staying distinct keys.
#include "velkaro-server/portregistry.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/eventually.h"
#include "support/logcapture.h"
#include "support/server.h"
#include "velkaro-server/server.h"
#include "velkaro/config.h"
#include "velkaro/timeouts.h"

namespace velkaro::server {
namespace {

using namespace std::chrono_literals;
using velkaro::test::ByteVec;
using velkaro::test::EchoDestination;
using velkaro::test::Eventually;
using velkaro::test::LoopbackRequest;
using velkaro::test::PatternBytes;
using velkaro::test::TestSocket;
using velkaro::test::TunnelClient;

const std::string password = "in-process secret";

class PortRegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_.ioThreads().Start(2);
    server_.applyConfig(settings("aes-256-cfb", {}));
  }
  void TearDown() override { server_.ports().closeAll(); }

  static std::shared_ptr<Config> settings(std::string method,
                                          std::map<std::string, std::string> ports) {
    auto config = std::make_shared<Config>();
    config->Method = std::move(method);
    config->Timeout = 30;
    config->PortPassword = std::move(ports);
    return config;
  }

  std::uint16_t portNumber(const std::string &port) {
    std::shared_ptr<Port> opened = server_.ports().find(port);
    return opened != nullptr ? opened->LocalAddr().port() : 0;
  }

  Server server_{"config.json", DebugLog(false)};
};

TEST_F(PortRegistryTest, ServesAPortUntilItIsRemoved) {
  // Port text "0": the system picks a free port.
  ASSERT_TRUE(server_.ports().start(*settings("aes-256-cfb", {{"0", password}})));
  std::shared_ptr<Port> opened = server_.ports().find("0");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->password(), password);
  EXPECT_EQ(opened->state(), Port::State::serving);
  const std::uint16_t port = opened->LocalAddr().port();
  std::weak_ptr<Port> watched = opened;
  opened.reset();

  EchoDestination echo;
  auto made = NewCipher("aes-256-cfb", password);
  ASSERT_TRUE(made);
  for (const char *host : {"127.0.0.1", "::1"}) {
    TunnelClient client(*made);
    ASSERT_TRUE(client.Connect(port, host)) << host;
    const ByteVec payload = PatternBytes(5000, 3);
    ASSERT_TRUE(client.Send(LoopbackRequest(echo.port(), payload)));
    EXPECT_EQ(client.ReadExactly(payload.size(), 5s), payload) << host;
  }

  server_.ports().apply(*settings("aes-256-cfb", {}));
  EXPECT_EQ(server_.ports().find("0"), nullptr);
  // The accept loop ended and let go of the port.
  EXPECT_TRUE(Eventually([&] { return watched.expired(); }));
  TestSocket late;
  EXPECT_FALSE(late.Connect("127.0.0.1", port));
}

// Passwords that look alike but differ in their bytes are different passwords; a port with the
// same password keeps its listener, one with another is opened anew.
TEST_F(PortRegistryTest, ReopensAPortWhosePasswordDiffersByteForByte) {
  struct Case {
    const char *name;
    std::string before, after;
  };
  const Case cases[] = {
      {"letter case", "secret", "Secret"},
      {"trailing blank", "secret", "secret "},
      {"embedded NUL", "secret", std::string("secret\0", 7)},
      {"composed and decomposed accent", "caf\xc3\xa9", "cafe\xcc\x81"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_.ports().apply(*settings("aes-256-cfb", {{"0", c.before}}));
    std::shared_ptr<Port> first = server_.ports().find("0");
    ASSERT_NE(first, nullptr);
    server_.ports().apply(*settings("aes-256-cfb", {{"0", c.before}}));
    EXPECT_EQ(server_.ports().find("0"), first);
    server_.ports().apply(*settings("aes-256-cfb", {{"0", c.after}}));
    std::shared_ptr<Port> second = server_.ports().find("0");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->password(), c.after);
    EXPECT_EQ(first->state(), Port::State::closing);
    server_.ports().closeAll();
  }
}

TEST_F(PortRegistryTest, MakesThePortCipherFromTheConfigurationOfItsFirstConnection) {
  ASSERT_TRUE(server_.ports().start(*settings("aes-256-cfb", {{"0", password}})));
  // Replaced after the port started listening, before its first connection.
  server_.applyConfig(settings("chacha20", {{"0", password}}));

  EchoDestination echo;
  auto made = NewCipher("chacha20", password);
  ASSERT_TRUE(made);
  TunnelClient client(*made);
  ASSERT_TRUE(client.Connect(portNumber("0")));
  const ByteVec payload = PatternBytes(300, 4);
  ASSERT_TRUE(client.Send(LoopbackRequest(echo.port(), payload)));
  EXPECT_EQ(client.ReadExactly(payload.size(), 5s), payload);
}

TEST_F(PortRegistryTest, RetriesTheCipherOnEveryConnectionWhileItCannotBeMade) {
  ASSERT_TRUE(server_.ports().start(*settings("aes-256-cfb", {{"0", ""}}))); // makes no key
  const std::uint16_t port = portNumber("0");
  for (int i = 0; i < 2; ++i) {
    TestSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(client.WaitClosed(5s), std::optional<std::size_t>(0));
  }
}

// A port that cannot be opened stays in the registry as failed, and the next reload opens it
// anew as a new port; at start-up it stops the start.
TEST_F(PortRegistryTest, APortThatCannotBeOpenedIsOpenedAnewByTheNextReload) {
  velkaro::test::LogCapture capture;
  EXPECT_FALSE(server_.ports().start(*settings("aes-256-cfb", {{"0", "a"}, {"abc", "b"}})));
  ASSERT_NE(server_.ports().find("abc"), nullptr);
  EXPECT_EQ(server_.ports().find("abc")->state(), Port::State::failed);
  server_.ports().apply(*settings("aes-256-cfb", {{"0", "a"}, {"abc", "b"}}));
  const std::string log = capture.Drain();
  EXPECT_EQ(velkaro::test::Count(log, " error listening port abc: invalid port \"abc\"\n"), 2u)
      << log;
  EXPECT_EQ(velkaro::test::Count(log, " new port abc added\n"), 1u) << log;
  EXPECT_EQ(velkaro::test::Count(log, " new port 0 added\n"), 0u) << log;
}

// The descriptor of this process's socket that listens on the port; -1 when there is none.
int listeningDescriptor(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in6 address{}; // the port is where an IPv4 address has it too
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        ntohs(address.sin6_port) == port)
      return fd;
  }
  return -1;
}

TEST_F(PortRegistryTest, LogsAnAcceptErrorItDoesNotKnowAndTriesAgain) {
  velkaro::test::LogCapture capture;
  ASSERT_TRUE(server_.ports().start(*settings("aes-256-cfb", {{"0", password}})));
  std::weak_ptr<Port> watched = server_.ports().find("0");
  const int fd = listeningDescriptor(portNumber("0"));
  ASSERT_GE(fd, 0);
  // Shut down for reading, a listening socket stays readable and fails every accept with EINVAL.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(watched.expired()) << "the port stopped";

  server_.ports().closeAll();
  EXPECT_TRUE(Eventually([&] { return watched.expired(); }));
  const std::string log = capture.Drain();
  EXPECT_GE(velkaro::test::Count(log, " accept error: Invalid argument\n"), 2u) << log;
  EXPECT_EQ(velkaro::test::Count(log, "[DEBUG]"), 0u) << log;
}

} // namespace
} // namespace velkaro::server
