// Starts the built server with a metrics endpoint, drives tunnels and real failures through it
// over loopback, and reads the endpoint with curl and promtool, as Prometheus would.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "support/tool.h"
#include "velkaro/encrypt.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using velkaro::test::ByteVec;
using velkaro::test::ClosedPort;
using velkaro::test::concat;
using velkaro::test::DomainHeader;
using velkaro::test::EchoDestination;
using velkaro::test::FreeServerPort;
using velkaro::test::IPv4Header;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::RunTool;
using velkaro::test::Samples;
using velkaro::test::ServerStart;
using velkaro::test::TempDir;
using velkaro::test::TestSocket;
using velkaro::test::ToolRun;
using velkaro::test::TunnelClient;

const std::filesystem::path sourceDir = VELKARO_SOURCE_DIR;
const std::string method = "aes-256-cfb";
const std::string password = "metrics secret";
// A load balancer's address: its connections must start with a PROXY header.
const char *const balancer = "127.0.0.9";

// promtool reads a scrape from its standard input only.
ToolRun checkMetrics(const std::string &scrape, const std::filesystem::path &dir) {
  const std::filesystem::path file = dir / "scrape.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << scrape;
  return RunTool("/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < scrape.txt"}, dir);
}

// The metric names a scrape declares.
std::set<std::string> families(const std::string &scrape) {
  std::set<std::string> names;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("# TYPE "))
      continue;
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    names.insert(name);
    // A histogram's samples are its buckets, sum and count.
    if (line.ends_with(" histogram"))
      for (const char *suffix : {"_bucket", "_sum", "_count"})
        names.insert(name + suffix);
  }
  return names;
}

// The metric names a PromQL expression uses: the words of this server's and the process's
// series, which is all a dashboard or a rule of this project may name.
std::set<std::string> seriesIn(const std::string &expr) {
  static const std::regex name("\\b(velkaro|process)_[a-z_]+\\b");
  std::set<std::string> names;
  for (std::sregex_iterator it(expr.begin(), expr.end(), name), end; it != end; ++it)
    names.insert(it->str());
  return names;
}

// The server on two ports with a metrics endpoint, in a working directory of its own; settings
// go into its configuration beside the ports.
class MetricsServer {
public:
  explicit MetricsServer(std::optional<unsigned> openFileLimit = std::nullopt,
                         nlohmann::json settings = nlohmann::json::object())
      : settings_(std::move(settings)) {
    process_ = velkaro::test::StartServer(
        dir_.path(),
        [this] {
          portA_ = FreeServerPort();
          portB_ = FreeServerPort();
          metricsPort_ = FreeServerPort();
          writeConfig({{portA_, password}, {portB_, password}});
          return ServerStart{{"-c", "config.json", "-t", "3"},
                             {"metrics listening", fmt::format("server listening port {}", portA_),
                              fmt::format("server listening port {}", portB_)}};
        },
        openFileLimit);
  }

  void writeConfig(const std::map<std::uint16_t, std::string> &ports) {
    nlohmann::json portPassword = nlohmann::json::object();
    for (const auto &[port, pass] : ports)
      portPassword[std::to_string(port)] = pass;
    nlohmann::json config = {{"port_password", portPassword},
                             {"method", method},
                             {"metrics", fmt::format("127.0.0.1:{}", metricsPort_)},
                             {"proxy_protocol_from", {balancer}}};
    config.update(settings_);
    std::ofstream(dir_.path() / "config.json", std::ios::trunc) << config.dump();
  }

  // A hang-up, and the reload's last line.
  bool Reload(const std::string &lastLine) {
    const std::size_t before = velkaro::test::Count(process_->Stdout(), lastLine);
    process_->Signal(SIGHUP);
    for (int i = 0; i < 200; ++i) {
      if (velkaro::test::Count(process_->Stdout(), lastLine) > before)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string url(const std::string &path = "/metrics") const {
    return fmt::format("http://127.0.0.1:{}{}", metricsPort_, path);
  }
  std::string Scrape() const {
    ToolRun curl =
        RunTool("/usr/bin/curl", {"-sS", "--fail", "--max-time", "10", url()}, dir_.path());
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    return curl.out;
  }
  // The status a request of this method and path is answered with.
  std::string Status(const std::string &httpMethod, const std::string &path) const {
    return RunTool("/usr/bin/curl",
                   {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-X",
                    httpMethod, url(path)},
                   dir_.path())
        .out;
  }

  // Scrapes until every connection of the port has ended, at most for bound.
  std::map<std::string, double> SettledSamples(std::uint16_t port) {
    const std::string active = fmt::format("velkaro_connections_active{{port=\"{}\"}}", port);
    std::map<std::string, double> values;
    for (int i = 0; i < 100; ++i) {
      values = Samples(Scrape());
      if (values.count(active) == 1 && values[active] == 0)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return values;
  }

  std::uint16_t metricsPort() const { return metricsPort_; }
  std::uint16_t portA() const { return portA_; }
  std::uint16_t portB() const { return portB_; }
  const std::filesystem::path &dir() const { return dir_.path(); }
  Process &process() { return *process_; }

private:
  TempDir dir_{"velkaro-metrics"};
  std::uint16_t portA_ = 0;
  std::uint16_t portB_ = 0;
  std::uint16_t metricsPort_ = 0;
  nlohmann::json settings_;
  std::unique_ptr<Process> process_;
};

std::string series(const std::string &name, std::uint16_t port, const std::string &more = "") {
  return fmt::format("{}{{port=\"{}\"{}}}", name, port, more);
}

std::shared_ptr<Cipher> cipher() {
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error(made.error().message());
  return *made;
}

// Raw bytes to the port from the address from, then a close, or a reset with reset.
void sendAndLeave(std::uint16_t port, const ByteVec &bytes, bool reset,
                  const char *from = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  if (reset)
    velkaro::test::LingerZero(socket);
  std::this_thread::sleep_for(50ms); // the bytes arrive ahead of the end
  socket.close();
}

TEST(MetricsEndpoint, CountsTheBytesOfEachTunnelAndTheReasonOfEachRealFailure) {
  EchoDestination echo;
  MetricsServer server;
  const std::uint16_t port = server.portA();

  // Tunnels of known sizes: payload behind the header, payload after it, and one of many relay
  // pieces, small enough to be echoed while the client still sends.
  std::size_t relayed = 0;
  for (const std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{65543}}) {
    TunnelClient client(cipher());
    ASSERT_TRUE(client.Connect(port));
    const ByteVec payload = PatternBytes(size, size);
    if (size == 5000) {
      ASSERT_TRUE(client.Send(IPv4Header(127, 0, 0, 1, echo.port())));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(client.Send(payload));
    } else {
      ASSERT_TRUE(client.Send(concat(IPv4Header(127, 0, 0, 1, echo.port()), payload)));
    }
    ASSERT_EQ(client.ReadExactly(payload.size(), 20s), payload);
    relayed += size;
  }

  // Failures as clients and destinations bring them about.
  const ByteVec halfIV(8, 0x42);     // aes-256-cfb sends a 16-byte IV
  sendAndLeave(port, {}, false);     // eof
  sendAndLeave(port, halfIV, false); // unexpected_eof
  sendAndLeave(port, halfIV, true);  // reset
  const std::string_view http = "GET / HTTP/1.0\r\n\r\n";
  sendAndLeave(port, ByteVec(http.begin(), http.end()), false, balancer); // proxy_header
  {
    TunnelClient badType(cipher());
    ASSERT_TRUE(badType.Connect(port));
    ASSERT_TRUE(badType.Send(ByteVec{9, 9, 9}));
    EXPECT_TRUE(badType.socket().WaitClosed(10s));
  }
  {
    TunnelClient silent(cipher()); // the IV, then nothing until the read time-out
    ASSERT_TRUE(silent.Connect(port));
    ASSERT_TRUE(silent.SendIV());
    EXPECT_TRUE(silent.socket().WaitClosed(15s));
  }
  {
    TunnelClient refused(cipher());
    ASSERT_TRUE(refused.Connect(port));
    ASSERT_TRUE(refused.Send(IPv4Header(127, 0, 0, 1, ClosedPort())));
    EXPECT_TRUE(refused.socket().WaitClosed(10s));
  }
  {
    // A name with a NUL byte is refused without asking any resolver.
    TunnelClient unknown(cipher());
    ASSERT_TRUE(unknown.Connect(port));
    ASSERT_TRUE(unknown.Send(DomainHeader(std::string("no\0name", 7), 80)));
    EXPECT_TRUE(unknown.socket().WaitClosed(10s));
  }

  std::map<std::string, double> values = server.SettledSamples(port);
  const std::map<std::string, double> expected = {
      {series("velkaro_connections_accepted_total", port), 3 + 6 + 2},
      {series("velkaro_connections_active", port), 0},
      {series("velkaro_tunnels_opened_total", port), 3},
      {series("velkaro_bytes_total", port, ",direction=\"up\""), relayed},
      {series("velkaro_bytes_total", port, ",direction=\"down\""), relayed},
      {series("velkaro_request_errors_total", port, ",reason=\"eof\""), 1},
      {series("velkaro_request_errors_total", port, ",reason=\"unexpected_eof\""), 1},
      {series("velkaro_request_errors_total", port, ",reason=\"reset\""), 1},
      {series("velkaro_request_errors_total", port, ",reason=\"addr_type\""), 1},
      {series("velkaro_request_errors_total", port, ",reason=\"timeout\""), 1},
      {series("velkaro_request_errors_total", port, ",reason=\"proxy_header\""), 1},
      {series("velkaro_request_errors_total", port, ",reason=\"other\""), 0},
      {series("velkaro_dial_errors_total", port, ",reason=\"refused\""), 1},
      {series("velkaro_dial_errors_total", port, ",reason=\"resolve\""), 1},
      {series("velkaro_dial_errors_total", port, ",reason=\"other\""), 0},
      // The other port saw nothing.
      {series("velkaro_connections_accepted_total", server.portB()), 0},
      {series("velkaro_bytes_total", server.portB(), ",direction=\"up\""), 0},
      {"velkaro_ports", 2},
      {series("velkaro_port_up", port), 1},
      {"velkaro_build_info{version=\"1.1.4\"}", 1},
      // Each tunnel once set up, whether its first byte came with the header or after it, and
      // once ended.
      {"velkaro_tunnel_setup_seconds_count", 3},
      {"velkaro_tunnel_duration_seconds_count", 3},
      {"velkaro_tunnel_duration_seconds_bucket{le=\"+Inf\"}", 3},
  };
  for (const auto &[name, value] : expected)
    EXPECT_EQ(values[name], value) << name;

  const std::string out = server.process().Stdout();
  for (const char *line : {" EOF", " unexpected EOF", "Connection reset by peer", "addr type 9",
                           "i/o timeout", "error connecting to:", "error getting PROXY header"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " not in\n" << out;
}

TEST(MetricsEndpoint, AScrapePassesPromtoolAndOtherRequestsAreTurnedAway) {
  const unsigned limit = 300;
  MetricsServer server(limit);
  const std::string scrape = server.Scrape();
  const ToolRun promtool = checkMetrics(scrape, server.dir());
  EXPECT_EQ(promtool.exitCode, 0) << promtool.out << promtool.err;
  EXPECT_EQ(promtool.out + promtool.err, "");

  std::map<std::string, double> values = Samples(scrape);
  EXPECT_EQ(values["process_max_fds"], limit);
  EXPECT_GT(values["process_open_fds"], 3);
  EXPECT_LT(values["process_open_fds"], 50);
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(values["process_start_time_seconds"], now, 60);
  EXPECT_GE(values["process_cpu_seconds_total"], 0);

  struct Case {
    const char *method;
    const char *path;
    const char *status;
  };
  for (const Case &c :
       {Case{"GET", "/metrics", "200"}, Case{"GET", "/metrics?x=1", "200"}, Case{"GET", "/", "404"},
        Case{"GET", "/metrics/", "404"}, Case{"POST", "/metrics", "405"},
        Case{"PUT", "/metrics", "405"}, Case{"DELETE", "/metrics", "405"},
        Case{"OPTIONS", "/metrics", "405"}, Case{"POST", "/other", "404"}})
    EXPECT_EQ(server.Status(c.method, c.path), c.status) << c.method << " " << c.path;
}

TEST(MetricsEndpoint, AReloadKeepsAChangedPortsCountsAndDropsARemovedPort) {
  EchoDestination echo;
  MetricsServer server;
  const std::uint16_t kept = server.portA();
  const std::uint16_t removed = server.portB();
  for (std::uint16_t port : {kept, removed}) {
    TunnelClient client(cipher());
    ASSERT_TRUE(client.Connect(port));
    const ByteVec payload = PatternBytes(100, port);
    ASSERT_TRUE(client.Send(concat(IPv4Header(127, 0, 0, 1, echo.port()), payload)));
    ASSERT_EQ(client.ReadExactly(payload.size(), 10s), payload);
  }
  const double started =
      server.SettledSamples(kept)["velkaro_reload_last_success_timestamp_seconds"];

  // A port another socket holds cannot be opened: it shows as down, not as gone.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("::"), 0});
  const std::uint16_t busy = taken.local_endpoint().port();
  server.writeConfig({{kept, "a new password"}, {busy, password}});
  ASSERT_TRUE(server.Reload("password updated"));
  const double reloaded = Samples(server.Scrape())["velkaro_reload_last_success_timestamp_seconds"];
  EXPECT_GT(started, 0);
  EXPECT_GE(reloaded, started);
  std::ofstream(server.dir() / "config.json", std::ios::trunc) << "{ not json";
  ASSERT_TRUE(server.Reload("error parsing config file"));

  const std::string scrape = server.Scrape();
  std::map<std::string, double> values = Samples(scrape);
  EXPECT_EQ(values[series("velkaro_connections_accepted_total", kept)], 1);
  EXPECT_EQ(values[series("velkaro_bytes_total", kept, ",direction=\"down\"")], 100);
  EXPECT_EQ(scrape.find(fmt::format("port=\"{}\"", removed)), std::string::npos) << scrape;
  EXPECT_EQ(values["velkaro_ports"], 1);
  EXPECT_EQ(values[series("velkaro_port_up", kept)], 1);
  EXPECT_EQ(values.count(series("velkaro_port_up", busy)), 1u) << scrape;
  EXPECT_EQ(values[series("velkaro_port_up", busy)], 0);
  EXPECT_EQ(values["velkaro_reload_last_success_timestamp_seconds"], reloaded)
      << "a failed reload moved the time of the last good one";
  EXPECT_EQ(values["velkaro_reloads_total{result=\"ok\"}"], 1);
  EXPECT_EQ(values["velkaro_reloads_total{result=\"error\"}"], 1);
}

TEST(MetricsEndpoint, AnAddressInUseEndsStartUpBeforeAnyPortOpens) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t metricsPort = taken.local_endpoint().port();
  TempDir dir("velkaro-metrics");
  const std::uint16_t port = FreeServerPort();
  std::ofstream(dir.path() / "config.json") << fmt::format(
      R"({{"server_port": {}, "password": "x", "metrics": "127.0.0.1:{}"}})", port, metricsPort);
  Process server(test::ServerBinary(), {"-c", "config.json"}, dir.path().string());
  std::optional<velkaro::test::ExitStatus> status = server.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 1);
  EXPECT_NE(
      server.Stdout().find(fmt::format("error listening metrics 127.0.0.1:{}: ", metricsPort)),
      std::string::npos)
      << server.Stdout();
  EXPECT_EQ(server.Stdout().find("server listening port"), std::string::npos);
}

// A plain TCP connection to the metrics endpoint for the hostile cases, non-blocking, so that a
// test can send and read at once and see when the server closed.
class RawPeer {
public:
  explicit RawPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  bool connected() const { return connected_; }
  // Sends what the socket takes now; false once the server has closed.
  bool Send(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n >= 0 || errno == EAGAIN;
  }
  // Reads what arrived; false once the stream has ended, by a close or a reset.
  bool Poll() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        got_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && errno == EAGAIN;
    }
  }
  // Sends head and then filler until total bytes went, while reading, until the server closed
  // or bound passed; what it answered.
  std::string SendWhileReading(const std::string &head, const std::string &filler,
                               std::size_t total, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::size_t sent = 0;
    std::string pending = head;
    while (std::chrono::steady_clock::now() < end) {
      if (sent < total && pending.empty())
        pending = filler;
      if (!pending.empty()) {
        const ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          pending.erase(0, static_cast<std::size_t>(n));
        }
      }
      if (!Poll())
        break;
      pollfd p{fd_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, 10);
    }
    return got_;
  }
  const std::string &got() const { return got_; }

private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// What curl makes of a scrape bounded by bound: its exit code and how long it took.
struct TimedScrape {
  int exitCode = -1;
  std::chrono::milliseconds took{};
};
TimedScrape timedScrape(MetricsServer &server, std::chrono::seconds bound) {
  const auto start = std::chrono::steady_clock::now();
  ToolRun curl = RunTool("/usr/bin/curl",
                         {"-sS", "--fail", "-o", "/dev/null", "--max-time",
                          std::to_string(bound.count()), server.url()},
                         server.dir());
  return {curl.exitCode, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)};
}

// Connections that send a header line now and then, each well within any per-read time-out,
// never hold a scrape off: the request time-out counts from the accept, and past
// metrics_connections the oldest goes. Every slow one is closed within its time-out.
TEST(MetricsEndpointAbuse, SlowRequestsHoldNoScrapeOff) {
  constexpr auto requestTimeout = 1s;
  for (const std::size_t slowCount : {std::size_t{2}, std::size_t{300}}) {
    SCOPED_TRACE(fmt::format("{} slow connections", slowCount));
    MetricsServer server(std::nullopt, {{"metrics_request_timeout", requestTimeout.count()}});
    std::vector<std::unique_ptr<RawPeer>> slow;
    for (std::size_t i = 0; i < slowCount; ++i) {
      slow.push_back(std::make_unique<RawPeer>(server.metricsPort()));
      ASSERT_TRUE(slow.back()->connected());
      slow.back()->Send("GET /metrics HTTP/1.1\r\n");
    }
    const auto start = std::chrono::steady_clock::now();
    std::size_t scrapes = 0;
    while (std::chrono::steady_clock::now() - start < requestTimeout + 1s) {
      for (auto &peer : slow)
        peer->Send("X-Slow: 1\r\n");
      const TimedScrape scrape = timedScrape(server, 1s);
      EXPECT_EQ(scrape.exitCode, 0) << "a scrape not answered within 1 s";
      EXPECT_LT(scrape.took, 1s);
      ++scrapes;
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_GE(scrapes, 3u);
    std::size_t open = 0;
    for (auto &peer : slow)
      open += peer->Poll() ? 1 : 0;
    EXPECT_EQ(open, 0u) << "slow connections outlived the request time-out";
  }
}

// The listening socket's backlog, as ss reports it for a socket that listens.
std::optional<unsigned> backlogOf(std::uint16_t port, const std::filesystem::path &dir) {
  ToolRun ss = RunTool("/bin/ss", {"-Hltn", fmt::format("sport = :{}", port)}, dir);
  std::istringstream line(ss.out);
  std::string state;
  unsigned queued = 0, backlog = 0;
  if (line >> state >> queued >> backlog)
    return backlog;
  return std::nullopt;
}

// Requests of any size are read no further than 8 KiB: too long a line is 414, too many header
// bytes 431, and Range is ignored, so an answer is never larger than the scrape. Each leaves
// the server's memory where it was.
TEST(MetricsEndpointAbuse, BloatedRequestsAreRefusedAndLeaveNoMemoryBehind) {
  MetricsServer server;
  EXPECT_GE(backlogOf(server.metricsPort(), server.dir()).value_or(0), 128u);
  const std::size_t scrapeSize = server.Scrape().size();
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 2000; ++i)
    ranges += fmt::format(",{}-{}", 2 * i, 2 * i);
  std::string fewRanges = "bytes=0-0";
  for (int i = 1; i < 500; ++i)
    fewRanges += fmt::format(",{}-{}", 2 * i, 2 * i);
  struct Case {
    const char *name;
    std::string head;
    std::string filler;
    std::size_t total; // bytes of filler sent behind head, at most
    std::string status;
  };
  const Case cases[] = {
      {"a request line of 64 MiB", "GET /", std::string(64 << 10, 'a'), 64 << 20, "414"},
      {"a million header lines", "GET /metrics HTTP/1.1\r\n", std::string(1000, 'x') + ": y\r\n",
       1'000'000 * std::size_t{1006}, "431"},
      {"2000 ranges", "GET /metrics HTTP/1.1\r\nRange: " + ranges + "\r\n\r\n", "", 0, "431"},
      {"500 ranges, under the bound", "GET /metrics HTTP/1.1\r\nRange: " + fewRanges + "\r\n\r\n",
       "", 0, "200"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "", 0, "400"},
  };
  // What a process's memory settles at after its first requests of each kind.
  for (const Case &c : cases)
    RawPeer(server.metricsPort()).SendWhileReading(c.head, c.filler, c.total, 10s);
  const std::size_t baselineKiB = velkaro::test::UsageOf(server.process().pid()).rssKiB;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      RawPeer peer(server.metricsPort());
      const std::string got = peer.SendWhileReading(c.head, c.filler, c.total, 10s);
      ASSERT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got.substr(0, 200);
      EXPECT_LT(got.size(), scrapeSize + 1024) << "an answer larger than the scrape";
      EXPECT_EQ(got.find(" 206 Partial Content"), std::string::npos);
    }
    const std::size_t rssKiB = velkaro::test::UsageOf(server.process().pid()).rssKiB;
    EXPECT_LT(rssKiB, baselineKiB + 2048) << "from " << baselineKiB << " KiB";
  }
}

// At the descriptor limit, metrics connections give theirs up before any tunnel: 300 slow ones,
// allowed to hold every descriptor, do not keep 5 tunnels from being served.
TEST(MetricsEndpointAbuse, AtTheDescriptorLimitTunnelsGoFirst) {
  EchoDestination echo;
  constexpr unsigned limit = 256;
  MetricsServer server(limit, {{"metrics_connections", 1000}, {"metrics_request_timeout", 60}});
  std::vector<std::unique_ptr<RawPeer>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawPeer>(server.metricsPort()));
    slow.back()->Send("GET /metrics HTTP/1.1\r\n");
  }
  // The endpoint has taken every descriptor it could.
  for (int i = 0; i < 200 && velkaro::test::UsageOf(server.process().pid()).fds < limit - 4; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(velkaro::test::UsageOf(server.process().pid()).fds, limit - 4);

  std::size_t served = 0;
  for (int i = 0; i < 5; ++i) {
    TunnelClient client(cipher());
    ASSERT_TRUE(client.Connect(server.portA()));
    const ByteVec payload = PatternBytes(1000, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(client.Send(concat(IPv4Header(127, 0, 0, 1, echo.port()), payload)));
    served += client.ReadExactly(payload.size(), 10s) == payload ? 1 : 0;
  }
  EXPECT_EQ(served, 5u) << server.process().Stdout();
}

// The README's alert rules and scrape configuration, as an operator would copy them.
std::string readmeBlock(const std::string &marker) {
  std::ifstream readme(sourceDir / "README.md");
  std::stringstream text;
  text << readme.rdbuf();
  const std::regex block("```yaml\n([^`]*" + marker + "[^`]*)```");
  std::smatch found;
  const std::string all = text.str();
  if (!std::regex_search(all, found, block))
    return "";
  return found[1];
}

TEST(MetricsFiles, TheReadmeRulesPassPromtoolAndNameOnlyExportedSeries) {
  MetricsServer server;
  const std::set<std::string> exported = families(server.Scrape());

  const std::string rules = readmeBlock("groups:");
  ASSERT_FALSE(rules.empty());
  std::ofstream(server.dir() / "rules.yml") << rules;
  ToolRun checked = RunTool("/usr/bin/promtool", {"check", "rules", "rules.yml"}, server.dir());
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("SUCCESS: 5 rules found"), std::string::npos) << checked.out;
  for (const std::string &name : seriesIn(rules))
    EXPECT_EQ(exported.count(name), 1) << name;

  // A browser's traffic: one destination in three refuses or does not answer, and every request
  // is sound; the request rule stays quiet, and so does the dial rule, which counts only the
  // server's own failures. A wrong password on the other port fires the request rule there.
  std::ofstream(server.dir() / "rules_test.yml") << R"(rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'velkaro_connections_accepted_total{job="velkaro",instance="a",port="1"}'
        values: '0+60x30'
      - series: 'velkaro_tunnels_opened_total{job="velkaro",instance="a",port="1"}'
        values: '0+40x30'
      - series: 'velkaro_dial_errors_total{job="velkaro",instance="a",port="1",reason="refused"}'
        values: '0+10x30'
      - series: 'velkaro_dial_errors_total{job="velkaro",instance="a",port="1",reason="unreachable"}'
        values: '0+10x30'
      - series: 'velkaro_request_errors_total{job="velkaro",instance="a",port="1",reason="addr_type"}'
        values: '0+0x30'
      - series: 'velkaro_connections_accepted_total{job="velkaro",instance="a",port="2"}'
        values: '0+60x30'
      - series: 'velkaro_request_errors_total{job="velkaro",instance="a",port="2",reason="addr_type"}'
        values: '0+60x30'
      - series: 'velkaro_port_up{job="velkaro",instance="a",port="1"}'
        values: '1x30'
    alert_rule_test:
      - eval_time: 25m
        alertname: VelkaroRequestErrorRatio
        exp_alerts:
          - exp_labels: {severity: warning, instance: a, port: "2"}
            exp_annotations:
              summary: "port 2 on a: 100% of requests fail"
      - eval_time: 25m
        alertname: VelkaroDialErrorRatio
        exp_alerts: []
      - eval_time: 25m
        alertname: VelkaroPortNotListening
        exp_alerts: []
)";
  checked = RunTool("/usr/bin/promtool", {"test", "rules", "rules_test.yml"}, server.dir());
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;

  const std::string scrapeConfig = readmeBlock("scrape_configs:");
  ASSERT_FALSE(scrapeConfig.empty());
  std::ofstream(server.dir() / "prometheus.yml") << scrapeConfig;
  checked = RunTool("/usr/bin/promtool", {"check", "config", "prometheus.yml"}, server.dir());
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

// Every query string of the dashboard, wherever Grafana keeps it.
void collectExprs(const nlohmann::json &node, std::vector<std::string> &exprs) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == "expr" && it->is_string())
        exprs.push_back(it->get<std::string>());
      else
        collectExprs(*it, exprs);
    }
  } else if (node.is_array()) {
    for (const nlohmann::json &child : node)
      collectExprs(child, exprs);
  }
}

TEST(MetricsFiles, TheDashboardIsJsonThatNamesOnlyExportedSeries) {
  std::ifstream file(sourceDir / "contrib" / "grafana" / "velkaro.json");
  ASSERT_TRUE(file);
  const nlohmann::json dashboard = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded()) << "not valid JSON";
  std::vector<std::string> exprs;
  collectExprs(dashboard, exprs);
  ASSERT_FALSE(exprs.empty());

  // The data source is a variable, so that a provisioned copy finds its data as an imported one
  // does; the ports are one too, and the port variable asks an exported series.
  EXPECT_EQ(dashboard.dump().find("${DS_"), std::string::npos) << "a data source only import fills";
  std::map<std::string, nlohmann::json> variables;
  for (const nlohmann::json &variable : dashboard["templating"]["list"])
    variables[variable["name"].get<std::string>()] = variable;
  ASSERT_EQ(variables.count("datasource"), 1u);
  EXPECT_EQ(variables["datasource"]["type"], "datasource");
  EXPECT_EQ(variables["datasource"]["query"], "prometheus");
  ASSERT_EQ(variables.count("port"), 1u);
  exprs.push_back(variables["port"]["definition"].get<std::string>());

  MetricsServer server;
  const std::set<std::string> exported = families(server.Scrape());
  std::set<std::string> used;
  for (const std::string &expr : exprs) {
    const std::set<std::string> names = seriesIn(expr);
    EXPECT_FALSE(names.empty()) << expr;
    used.insert(names.begin(), names.end());
  }
  for (const std::string &name : used)
    EXPECT_EQ(exported.count(name), 1) << name << " is not exported";
}

} // namespace
} // namespace velkaro
