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

// The server on two ports with a metrics endpoint, in a working directory of its own.
class MetricsServer {
public:
  explicit MetricsServer(std::optional<unsigned> openFileLimit = std::nullopt) {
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
    const nlohmann::json config = {{"port_password", portPassword},
                                   {"method", method},
                                   {"metrics", fmt::format("127.0.0.1:{}", metricsPort_)},
                                   {"proxy_protocol_from", {balancer}}};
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

  std::uint16_t portA() const { return portA_; }
  std::uint16_t portB() const { return portB_; }
  const std::filesystem::path &dir() const { return dir_.path(); }
  Process &process() { return *process_; }

private:
  TempDir dir_{"velkaro-metrics"};
  std::uint16_t portA_ = 0;
  std::uint16_t portB_ = 0;
  std::uint16_t metricsPort_ = 0;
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
      {"velkaro_build_info{version=\"1.1.4\"}", 1},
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
  server.SettledSamples(kept);

  server.writeConfig({{kept, "a new password"}});
  ASSERT_TRUE(server.Reload("password updated"));
  std::ofstream(server.dir() / "config.json", std::ios::trunc) << "{ not json";
  ASSERT_TRUE(server.Reload("error parsing config file"));

  const std::string scrape = server.Scrape();
  std::map<std::string, double> values = Samples(scrape);
  EXPECT_EQ(values[series("velkaro_connections_accepted_total", kept)], 1);
  EXPECT_EQ(values[series("velkaro_bytes_total", kept, ",direction=\"down\"")], 100);
  EXPECT_EQ(scrape.find(fmt::format("port=\"{}\"", removed)), std::string::npos) << scrape;
  EXPECT_EQ(values["velkaro_ports"], 1);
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
  EXPECT_NE(checked.out.find("SUCCESS: 3 rules found"), std::string::npos) << checked.out;
  for (const std::string &name : seriesIn(rules))
    EXPECT_EQ(exported.count(name), 1) << name;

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
