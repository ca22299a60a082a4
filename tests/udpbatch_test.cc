#include "velkaro-server/udpbatch.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "support/bytes.h"

namespace velkaro::server {
namespace {

using asio::ip::udp;
using test::ByteVec;
using test::PatternBytes;

const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);

// A loopback socket that takes what a flush sends it.
class Receiver {
public:
  explicit Receiver(asio::io_context &ctx) : socket_(ctx, loopback) { socket_.non_blocking(true); }

  udp::endpoint at() const { return socket_.local_endpoint(); }
  int fd() { return socket_.native_handle(); }

  // What waits, message by message; loopback delivers within the send, so all of it is there.
  std::vector<ByteVec> Drain() {
    std::vector<ByteVec> got;
    std::vector<std::uint8_t> buffer(UdpBatch::slotSize);
    for (int i = 0; i < 1000; ++i) {
      asio::error_code ec;
      const std::size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
      if (ec)
        break;
      got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }

private:
  udp::socket socket_;
};

class UdpBatchTest : public ::testing::Test {
protected:
  UdpBatchTest() : batch(asio::use_service<UdpBatch>(ctx)), sender(ctx, loopback) {}

  // Queues each payload to its receiver, flushes, and returns what the flushes sent.
  UdpBatch::Sent Send(const std::vector<std::pair<udp::endpoint, ByteVec>> &datagrams) {
    UdpBatch::Sent total;
    auto add = [&](const UdpBatch::Sent &sent) {
      total.datagrams += sent.datagrams;
      total.bytes += sent.bytes;
      total.failed += sent.failed;
    };
    for (const auto &[to, payload] : datagrams)
      add(batch.Queue(sender.native_handle(), payload, to, payload.size()));
    add(batch.Flush());
    return total;
  }

  asio::io_context ctx;
  UdpBatch &batch;
  udp::socket sender;
};

TEST_F(UdpBatchTest, EveryDatagramArrivesWholeAndInOrder) {
  struct Run {
    int receiver;
    std::size_t count;
    std::size_t size;
  };
  struct Case {
    std::string name;
    std::vector<Run> runs;
  };
  const std::vector<Case> cases = {
      {"a long run of one size", {{0, 12, 100}}},
      {"a long run with a shorter last", {{0, 9, 100}, {0, 1, 37}}},
      {"a run too short to cut", {{0, 3, 100}}},
      {"runs broken by another receiver", {{0, 8, 50}, {1, 8, 50}, {0, 1, 50}}},
      {"a larger datagram ends a run", {{0, 8, 100}, {0, 1, 200}, {0, 8, 100}}},
      {"a run more than a packet holds", {{0, 20, 4000}}},
      {"empty datagrams", {{0, 10, 0}}},
      {"a whole batch", {{1, UdpBatch::size, 1}}},
  };
  Receiver receivers[] = {Receiver(ctx), Receiver(ctx)};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<udp::endpoint, ByteVec>> datagrams;
    std::vector<ByteVec> wanted[2];
    std::size_t bytes = 0;
    for (const Run &run : c.runs)
      for (std::size_t i = 0; i < run.count; ++i) {
        ByteVec payload = PatternBytes(run.size, datagrams.size());
        bytes += payload.size();
        wanted[run.receiver].push_back(payload);
        datagrams.emplace_back(receivers[run.receiver].at(), std::move(payload));
      }
    const UdpBatch::Sent sent = Send(datagrams);
    EXPECT_EQ(sent.datagrams, datagrams.size());
    EXPECT_EQ(sent.bytes, bytes);
    EXPECT_EQ(sent.failed, 0u);
    for (int r = 0; r < 2; ++r)
      EXPECT_EQ(receivers[r].Drain(), wanted[r]) << "receiver " << r;
  }
}

// A receiver that takes cut messages as they are (UDP_GRO) sees how a run went: a long one as
// one message of all its bytes, a short one datagram by datagram.
TEST_F(UdpBatchTest, OnlyALongRunGoesAsOneMessage) {
  Receiver whole(ctx);
  const int on = 1;
  ASSERT_EQ(::setsockopt(whole.fd(), SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  for (const std::size_t count : {UdpBatch::minCutRun, UdpBatch::minCutRun - 1}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<udp::endpoint, ByteVec>> datagrams;
    ByteVec all;
    for (std::size_t i = 0; i < count; ++i) {
      datagrams.emplace_back(whole.at(), PatternBytes(300, i));
      all.insert(all.end(), datagrams.back().second.begin(), datagrams.back().second.end());
    }
    ASSERT_EQ(Send(datagrams).datagrams, count);
    const std::vector<ByteVec> got = whole.Drain();
    if (count < UdpBatch::minCutRun)
      EXPECT_EQ(got.size(), count);
    else
      EXPECT_EQ(got, std::vector<ByteVec>{all});
  }
}

// A socket that sends without UDP checksums cannot have a message cut: the run goes again,
// datagram by datagram, and none is lost.
TEST_F(UdpBatchTest, ARefusedCutRunGoesDatagramByDatagram) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  Receiver receiver(ctx);
  std::vector<std::pair<udp::endpoint, ByteVec>> datagrams;
  std::vector<ByteVec> wanted;
  for (std::size_t i = 0; i < 2 * UdpBatch::minCutRun; ++i) {
    datagrams.emplace_back(receiver.at(), PatternBytes(64, i));
    wanted.push_back(datagrams.back().second);
  }
  const UdpBatch::Sent sent = Send(datagrams);
  EXPECT_EQ(sent.datagrams, datagrams.size());
  EXPECT_EQ(sent.failed, 0u);
  EXPECT_EQ(receiver.Drain(), wanted);
}

} // namespace
} // namespace velkaro::server
