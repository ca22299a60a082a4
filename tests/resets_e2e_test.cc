// How a tunnel passes on the end of a stream, through the built server and client over loopback:
// an orderly end as an orderly end, a reset as a reset, either way. The stream carries no end
// marker, so a reset is all that tells an application a cut download from a whole one.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "velkaro/encrypt.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::ByteVec;
using test::concat;
using test::PatternBytes;
using test::Process;
using test::ServerStart;
using test::TempDir;
using test::TestSocket;
using test::TunnelClient;

const std::string method = "chacha20";
const std::string password = "resets";
constexpr std::size_t pieceSize = 256 << 10;

// How a destination saw its peer end: reset or orderly, after how many bytes.
struct SeenEnd {
  std::size_t bytes = 0;
  bool reset = false;
};

// Reads until the stream ends.
SeenEnd readToEnd(tcp::socket &socket) {
  SeenEnd seen;
  ByteVec chunk(64 << 10);
  for (;;) {
    asio::error_code ec;
    seen.bytes += socket.read_some(asio::buffer(chunk), ec);
    if (ec) {
      seen.reset = ec == asio::error::connection_reset;
      return seen;
    }
  }
}

// Ends a socket the way a case asks: a reset, or an orderly end whose close waits for the
// peer's, so that no unread byte turns it into a reset.
void endStream(tcp::socket &socket, bool reset) {
  asio::error_code ec;
  if (reset) {
    test::LingerZero(socket);
  } else {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    readToEnd(socket);
  }
  socket.close(ec);
}

// A destination on 127.0.0.1 that serves one connection with script, on a thread of its own;
// what the script returns is there once the thread is joined.
class ScriptedDestination {
public:
  explicit ScriptedDestination(std::function<SeenEnd(tcp::socket &)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      asio::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      accepted_ = true;
      if (!ec)
        seen_ = script(socket);
    });
  }
  // A blocking accept does not end when its socket closes: a connection of its own ends it.
  ~ScriptedDestination() {
    if (!thread_.joinable())
      return;
    if (!accepted_) {
      tcp::socket wake(io_);
      asio::error_code ignored;
      wake.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What the script saw; waits for it to end.
  std::optional<SeenEnd> Seen() {
    thread_.join();
    return seen_;
  }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::optional<SeenEnd> seen_;
  std::atomic<bool> accepted_ = false;
};

// The server with a metrics endpoint, and curl to read it.
class Server {
public:
  Server() {
    process_ = test::StartServer(dir_.path(), [this] {
      port_ = test::FreeServerPort();
      metricsPort_ = test::FreeServerPort();
      std::ofstream(dir_ / "config.json", std::ios::trunc) << fmt::format(
          R"({{"port_password": {{"{}": "{}"}}, "method": "{}", "metrics": "127.0.0.1:{}"}})",
          port_, password, method, metricsPort_);
      return ServerStart{{"-c", "config.json", "-t", "10"},
                         {"metrics listening", fmt::format("server listening port {}", port_)}};
    });
  }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path &dir() const { return dir_.path(); }
  // The value of a relay error series, once the server has counted n tunnels closed.
  double RelayErrors(const std::string &reason) {
    const std::string series =
        fmt::format("velkaro_relay_errors_total{{port=\"{}\",reason=\"{}\"}} ", port_, reason);
    Process curl(
        test::Which("curl"),
        {"-sS", "--max-time", "10", fmt::format("http://127.0.0.1:{}/metrics", metricsPort_)},
        dir_.path().string());
    curl.WaitExit(15s);
    const std::string out = curl.Stdout();
    const std::size_t at = out.find(series);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + series.size()));
  }

private:
  TempDir dir_{"velkaro-resets"};
  std::uint16_t port_ = 0;
  std::uint16_t metricsPort_ = 0;
  std::unique_ptr<Process> process_;
};

std::shared_ptr<Cipher> cipher() {
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error(made.error().message());
  return *made;
}

struct Case {
  const char *name;
  bool fromDestination; // which end ends its stream
  bool reset;
};
const Case cases[] = {
    {"destination resets", true, true},
    {"destination ends", true, false},
    {"client resets", false, true},
    {"client ends", false, false},
};

TEST(ResetsE2E, TheServerPassesOnAResetAsAResetAndAnEndAsAnEnd) {
  Server server;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> delivered;
    ScriptedDestination destination(
        [&, arrived = delivered.get_future().share()](tcp::socket &socket) {
          if (!c.fromDestination)
            return readToEnd(socket);
          const ByteVec piece = PatternBytes(pieceSize, 1);
          asio::error_code ec;
          asio::write(socket, asio::buffer(piece), ec);
          // The stream ends once the client has the piece, so that the end cuts nothing.
          arrived.wait_for(10s);
          endStream(socket, c.reset);
          return SeenEnd{};
        });
    TunnelClient client(cipher());
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(test::LoopbackHeader(destination.port())));
    if (c.fromDestination) {
      ASSERT_TRUE(client.ReadExactly(pieceSize, 10s));
      delivered.set_value();
      std::optional<TestSocket::End> end = client.socket().WaitEnd(10s);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->reset, c.reset);
      EXPECT_EQ(end->bytes, 0u);
      if (!c.reset) { // half-closed: the other way goes on
        ASSERT_TRUE(client.Send(PatternBytes(100, 2)));
      }
      client.socket().Close();
    } else {
      ASSERT_TRUE(client.Send(PatternBytes(pieceSize, 2)));
      std::this_thread::sleep_for(50ms);
      if (c.reset)
        client.socket().Reset();
      else
        client.socket().ShutdownWrite();
      std::optional<SeenEnd> seen = destination.Seen();
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->reset, c.reset);
      if (!c.reset) {
        EXPECT_EQ(seen->bytes, pieceSize);
      }
    }
  }
  // Each reset counts as the relay error it is; the destination's is seen by the relay's read,
  // the client's may be seen by the write of the way back.
  for (int i = 0; i < 100 && server.RelayErrors("reset") < 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.RelayErrors("reset"), 2);
  EXPECT_EQ(server.RelayErrors("other"), 0);
}

// The client in front of the server, as an application sees it.
class BothEnds {
public:
  BothEnds() {
    client_ = test::StartClient(dir_.path(), [&] {
      socksPort_ = test::FreeServerPort();
      return ServerStart{{"-s", "127.0.0.1", "-p", std::to_string(server_.port()), "-k", password,
                          "-m", method, "-l", std::to_string(socksPort_)},
                         {"starting local socks5 server at"}};
    });
  }
  std::uint16_t socksPort() const { return socksPort_; }
  const std::filesystem::path &dir() const { return dir_.path(); }

private:
  TempDir dir_{"velkaro-resets-client"};
  Server server_;
  std::uint16_t socksPort_ = 0;
  std::unique_ptr<Process> client_;
};

// A download whose length only the end of the stream tells, as HTTP/1.0 without a
// Content-Length: cut by a reset after a part, curl must fail; ended, it succeeds.
TEST(ResetsE2E, ACutDownloadThroughTheClientFailsInCurl) {
  BothEnds ends;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly end");
    ScriptedDestination http([&](tcp::socket &socket) {
      asio::streambuf request;
      asio::error_code ec;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      asio::write(socket, asio::buffer(PatternBytes(4 * pieceSize, 3)), ec);
      std::this_thread::sleep_for(50ms);
      endStream(socket, reset);
      return SeenEnd{};
    });
    Process curl(test::Which("curl"),
                 {"-sS", "--max-time", "20", "--socks5-hostname",
                  fmt::format("127.0.0.1:{}", ends.socksPort()), "-o", "got.bin",
                  fmt::format("http://127.0.0.1:{}/", http.port())},
                 ends.dir().string());
    std::optional<test::ExitStatus> status = curl.WaitExit(30s);
    ASSERT_TRUE(status);
    if (reset) {
      EXPECT_NE(status->exitCode, 0) << "a cut download taken for a whole one";
    } else {
      EXPECT_EQ(status->exitCode, 0) << curl.Stderr();
      EXPECT_EQ(std::filesystem::file_size(ends.dir() / "got.bin"), 4 * pieceSize);
    }
  }
}

// An application's reset reaches the destination as a reset, through the client and the server.
TEST(ResetsE2E, AnApplicationsResetReachesTheDestinationThroughTheClient) {
  BothEnds ends;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly end");
    ScriptedDestination destination([](tcp::socket &socket) { return readToEnd(socket); });
    TestSocket app;
    ASSERT_TRUE(app.Connect("127.0.0.1", ends.socksPort()));
    ASSERT_TRUE(
        app.SendAll(concat(ByteVec{5, 1, 0, 5, 1, 0}, test::LoopbackHeader(destination.port()))));
    ByteVec replies(2 + 10);
    std::size_t got = 0;
    while (got < replies.size()) {
      std::optional<std::size_t> n = app.Recv(Bytes(replies).subspan(got), 10000ms);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    ASSERT_EQ(replies[3], 0) << "the CONNECT succeeded";
    ASSERT_TRUE(app.SendAll(PatternBytes(pieceSize, 4)));
    std::this_thread::sleep_for(50ms);
    if (reset)
      app.Reset();
    else
      app.ShutdownWrite();
    std::optional<SeenEnd> seen = destination.Seen();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->reset, reset);
    if (!reset) {
      EXPECT_EQ(seen->bytes, pieceSize);
    }
  }
}

} // namespace
} // namespace velkaro
