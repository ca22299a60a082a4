// An exception thrown inside a port's accept loop or inside a connection's set-up is logged, and
// what it interrupted is given back or started again: the port keeps accepting and the counts
// return to zero. The places that throw are armed in this executable alone.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/eventually.h"
#include "support/logcapture.h"
#include "support/server.h"
#include "velkaro-server/server.h"
#include "velkaro/config.h"
#include "velkaro/fault.h"
#include "velkaro/timeouts.h"

namespace velkaro {
namespace {

// How many times each place is still to throw.
std::atomic<int> acceptFaults{0};
std::atomic<int> setUpFaults{0};

} // namespace

void InjectFault(FaultPoint point) {
  std::atomic<int> &armed = point == FaultPoint::accept ? acceptFaults : setUpFaults;
  if (armed.load() > 0 && armed.fetch_sub(1) > 0)
    throw std::runtime_error("injected fault");
}

namespace server {
namespace {

using namespace std::chrono_literals;
using velkaro::test::ByteVec;
using velkaro::test::Count;
using velkaro::test::EchoDestination;
using velkaro::test::Eventually;
using velkaro::test::LoopbackRequest;
using velkaro::test::PatternBytes;
using velkaro::test::TunnelClient;

const std::string password = "thrown";

class ExceptionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_.ioThreads().Start(2);
    auto settings = std::make_shared<Config>();
    settings->Method = "aes-256-cfb";
    settings->Timeout = 5;
    settings->PortPassword = {{"0", password}};
    server_.applyConfig(settings);
    ASSERT_TRUE(server_.ports().start(*settings));
    port_ = server_.ports().find("0")->LocalAddr().port();
    Result<std::shared_ptr<Cipher>> made = NewCipher("aes-256-cfb", password);
    ASSERT_TRUE(made);
    cipher_ = *made;
  }
  void TearDown() override { server_.ports().closeAll(); }

  // Whether a tunnel through the port echoes.
  bool tunnels() {
    TunnelClient client(cipher_);
    const ByteVec payload = PatternBytes(1000, 5);
    return client.Connect(port_) && client.Send(LoopbackRequest(echo_.port(), payload)) &&
           client.ReadExactly(payload.size(), 5s) == payload;
  }

  // The port's connections the metrics see open.
  bool noneActive() {
    return server_.metrics().Scrape().find("velkaro_connections_active{port=\"0\"} 0\n") !=
           std::string::npos;
  }

  velkaro::test::LogCapture capture_;
  EchoDestination echo_;
  Server server_{"config.json", DebugLog(false)};
  std::uint16_t port_ = 0;
  std::shared_ptr<Cipher> cipher_;
};

TEST_F(ExceptionsTest, AnAcceptLoopThatThrowsStartsAgain) {
  acceptFaults = 1;
  velkaro::test::TestSocket dropped;
  ASSERT_TRUE(dropped.Connect("127.0.0.1", port_));
  EXPECT_EQ(dropped.WaitClosed(5s), std::optional<std::size_t>(0));
  EXPECT_TRUE(tunnels());
  const std::string log = capture_.Drain();
  EXPECT_EQ(Count(log, "failed: injected fault\n"), 1u) << log;
  EXPECT_EQ(Count(log, " accept loop on "), 1u) << log;
}

TEST_F(ExceptionsTest, ASetUpThatThrowsGivesItsCountsBack) {
  setUpFaults = 1;
  TunnelClient thrown(cipher_);
  ASSERT_TRUE(thrown.Connect(port_));
  EXPECT_EQ(thrown.socket().WaitClosed(5s), std::optional<std::size_t>(0));
  EXPECT_TRUE(Eventually([&] { return server_.connections().load() == 0; }));
  EXPECT_TRUE(Eventually([&] { return noneActive(); })) << server_.metrics().Scrape();
  EXPECT_TRUE(tunnels());
  EXPECT_TRUE(Eventually([&] { return server_.connections().load() == 0 && noneActive(); }));
  const std::string log = capture_.Drain();
  EXPECT_EQ(Count(log, " set-up of a connection failed: injected fault\n"), 1u) << log;
}

} // namespace
} // namespace server
} // namespace velkaro
