/*
 * Writes small JSON documents to a temporary file, reads them back through ParseConfig and
 * compares the resulting record or error text. Later tests lay a second Config, standing for the
 * command line, over the file's with UpdateConfig, and then do both steps at once with LoadConfig.
 * The error code matters along this path: no_such_file_or_directory is kept for an absent file,
 * because LoadConfig then goes on with the options alone, while other failures must stop it. The
 * last test compares the reader's list of keys with the manual page in both directions.
 */
#include "velkaro/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"
#include <sys/stat.h>
#include <unistd.h>

namespace velkaro {
namespace {

using nlohmann::json;

// A fresh directory per test, removed afterwards.
class ConfigFileTest : public ::testing::Test {
protected:
  // Uses the same path on each call, so a later call replaces the earlier document and a test can
  // write many in turn. Binary mode keeps the bytes as given, which the invalid UTF-8 case needs.
  // The stream is a temporary, so the content is flushed and closed before the path is returned.
  std::string Write(const std::string &content) {
    std::string path = dir_ / "config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // Has to be declared before dir_: members are initialised in declaration order, and dir_ is
  // taken from temp_.path().
  velkaro::test::TempDir temp_{"velkaro-config"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(ConfigFileTest, ReadsEveryField) {
  // Server is given as a list here and stays JSON in the record, while the port map and the
  // password lists become typed containers. The empty inner list in server_password is kept as an
  // empty entry, not dropped or refused.
  Result<Config> config = ParseConfig(Write(R"({
    "server": ["a.example", "b.example"],
    "server_port": 8388,
    "local_port": 1080,
    "password": "barfoo!",
    "method": "rc4-md5",
    "port_password": {"9000": "first", "9001": "second"},
    "timeout": 600,
    "server_password": [["a.example:8388", "pw"], []],
    "request_timeout": 10,
    "metrics": "[::1]:9184",
    "local_address": "::1"
  })"));
  // Asserted, not expected, since the lines below read through the result and it holds no record
  // after a failure. The message is printed to show why parsing failed.
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Server, json::array({"a.example", "b.example"}));
  EXPECT_EQ(config->ServerPort, 8388);
  EXPECT_EQ(config->LocalPort, 1080);
  EXPECT_EQ(config->Password, "barfoo!");
  EXPECT_EQ(config->Method, "rc4-md5");
  EXPECT_EQ(config->PortPassword,
            (std::map<std::string, std::string>{{"9000", "first"}, {"9001", "second"}}));
  EXPECT_EQ(config->Timeout, 600);
  EXPECT_EQ(config->ServerPassword,
            (std::vector<std::vector<std::string>>{{"a.example:8388", "pw"}, {}}));
  EXPECT_EQ(config->RequestTimeout, 10);
  EXPECT_EQ(config->Metrics, "[::1]:9184");
  EXPECT_EQ(config->LocalAddress, "::1");
}

// One document that must parse, with the values expected in three fields. These stand for the two
// kinds most rows vary, whole numbers and text; 0 and "" mean the field was left unset.
struct Accepted {
  const char *name;
  const char *content;
  // Signed 64-bit like the limit the reader enforces, so that the rows with INT64_MAX and
  // INT64_MIN can be stated exactly.
  std::int64_t serverPort;
  std::string password;
  std::int64_t timeout;
};

TEST_F(ConfigFileTest, AcceptsDocumentsThatFillTheRecord) {
  const Accepted cases[] = {
      {"empty object", "{}", 0, "", 0},
      {"only null", "null", 0, "", 0},
      {"null values leave fields empty",
       R"({"server_port": null, "password": null, "port_password": null, "server": null})", 0, "",
       0},
      {"key in other letter case", R"({"SERVER_Port": 9000, "PassWord": "x"})", 9000, "x", 0},
      {"exact key wins over other case", R"({"Server_Port": 1, "server_port": 2})", 2, "", 0},
      {"unknown keys ignored", R"({"fast_open": true, "workers": [1], "server_port": 7})", 7, "",
       0},
      {"largest integer", R"({"server_port": 9223372036854775807})", INT64_MAX, "", 0},
      {"smallest integer", R"({"server_port": -9223372036854775808})", INT64_MIN, "", 0},
      {"negative zero", R"({"timeout": -0})", 0, "", 0},
      {"surrounding white space", " \n {\"password\": \"a b\"} \n", 0, "a b", 0},
      {"escapes in texts", R"({"password": "q\"\u00e9\n"})", 0, "q\"\xc3\xa9\n", 0},
  };
  // The trace names the row in a failure. A failed ASSERT leaves the whole test, so rows after it
  // are not run.
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> config = ParseConfig(Write(c.content));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->ServerPort, c.serverPort);
    EXPECT_EQ(config->Password, c.password);
    EXPECT_EQ(config->Timeout, c.timeout);
  }
}

// One document that must be refused, with a fragment of the message that tells the user what to
// mend.
struct Rejected {
  const char *name;
  // A std::string because the nesting case is assembled at run time from 100000 brackets.
  std::string content;
  const char *inMessage; // a part of the error's description
};

TEST_F(ConfigFileTest, RejectsWholeFileWithReadableReason) {
  // Messages quote the key as the file spells it, so "METHOD" and "Request_Timeout" appear in that
  // form. Whole numbers are judged by how they are written: 9000.0 and 9e3 are refused although
  // their values are integral. Limits are tried one step outside: 9223372036854775808 is INT64_MAX
  // plus one, 1000001 is one microsecond over the busy-poll range, and /33 is one bit more than an
  // IPv4 address has. Some rows break a rule between keys, such as replay_redis given while
  // replay_filter is false.
  const Rejected cases[] = {
      {"empty file", "", "unexpected end of input"},
      {"white space only", "  \n", "unexpected end of input"},
      {"invalid JSON", R"({"server_port": )", "unexpected end of input"},
      {"text after the object", R"({"server_port": 1} x)", "expected end of input"},
      {"second document", "{}{}", "expected end of input"},
      {"top level number", "42", "want a JSON object, got number"},
      {"top level list", "[1, 2]", "want a JSON object, got array"},
      {"top level text", R"("config")", "want a JSON object, got string"},
      {"port as text", R"({"server_port": "9000"})", R"(key "server_port": want a whole number)"},
      {"port with fraction", R"({"server_port": 9000.5})", R"(key "server_port": number 9000.5)"},
      {"port with zero fraction", R"({"server_port": 9000.0})", "not a whole number"},
      {"port with exponent", R"({"server_port": 9e3})", "not a whole number"},
      {"port beyond 64 bits", R"({"server_port": 9223372036854775808})",
       "does not fit in a signed 64-bit integer"},
      {"negative beyond 64 bits", R"({"local_port": -9223372036854775809})", R"(key "local_port")"},
      {"timeout as boolean", R"({"timeout": true})", R"(key "timeout": want a whole number, got)"},
      {"number overflowing a double", R"({"timeout": 1e400})", "1e400"},
      {"password as number", R"({"password": 5})", R"(key "password": want a string, got number)"},
      {"method as list", R"({"METHOD": ["rc4"]})", R"(key "METHOD": want a string, got array)"},
      {"port map as list", R"({"port_password": ["9000"]})",
       R"(key "port_password": want an object)"},
      {"port map with number", R"({"port_password": {"9000": "a", "9001": 2}})",
       R"(port "9001", got number)"},
      {"server list of texts", R"({"server_password": ["a", "b"]})",
       R"(key "server_password": want an array of arrays)"},
      {"server list with number", R"({"server_password": [["a", 1]]})", "found number"},
      {"invalid UTF-8 in a text", "{\"password\": \"\xff\"}", "UTF-8"},
      {"too deeply nested", R"({"server": )" + std::string(100000, '[') + "]}", "nested deeper"},
      {"local address as number", R"({"local_address": 1080})",
       R"(key "local_address": want a string, got number)"},
      {"wrong field after a good one", R"({"password": "ok", "timeout": "60"})",
       R"(key "timeout")"},
      {"negative timeout", R"({"timeout": -1})",
       R"(key "timeout": invalid timeout -1: must not be negative)"},
      {"negative request timeout", R"({"request_timeout": -30})",
       R"(key "request_timeout": invalid timeout -30: must not be negative)"},
      {"request timeout as text", R"({"Request_Timeout": "5"})",
       R"(key "Request_Timeout": want a whole number, got string)"},
      {"negative shutdown time-out", R"({"shutdown_timeout": -1})",
       R"(key "shutdown_timeout": invalid timeout -1: must not be negative)"},
      {"shutdown time-out as text", R"({"shutdown_timeout": "5"})", R"(key "shutdown_timeout")"},
      {"reuse_port as number", R"({"reuse_port": 1})",
       R"(key "reuse_port": want true or false, got number)"},
      {"address block with host name", R"({"proxy_protocol_from": ["lb.example/24"]})",
       R"(key "proxy_protocol_from": "lb.example/24" is not an address block)"},
      {"address block too long", R"({"proxy_protocol_from": ["10.0.0.0/33"]})",
       "is not an address block"},
      {"address block length empty", R"({"proxy_protocol_from": ["10.0.0.0/"]})",
       "is not an address block"},
      {"address block as number", R"({"proxy_protocol_from": [10]})",
       R"(key "proxy_protocol_from": want an array of strings, found number)"},
      {"listen address as name", R"({"listen_address": "localhost"})",
       R"(key "listen_address": "localhost" is not an IP address)"},
      {"listen address as list", R"({"listen_address": ["::1"]})",
       R"(key "listen_address": want a string)"},
      {"two IPv4 outbound addresses", R"({"outbound_address": ["127.0.0.2", "127.0.0.3"]})",
       R"(key "outbound_address": want at most one IPv4 and one IPv6 address)"},
      {"outbound address as object", R"({"outbound_address": {}})",
       R"(key "outbound_address": want a string or an array of strings)"},
      {"prefer_ipv4 as text", R"({"prefer_ipv4": "yes"})", R"(key "prefer_ipv4")"},
      {"negative busy poll", R"({"busy_poll_us": -1})",
       R"(key "busy_poll_us": want microseconds from 0 to 1000000, got -1)"},
      {"busy poll over a second", R"({"busy_poll_us": 1000001})", R"(key "busy_poll_us")"},
      {"busy poll as text", R"({"busy_poll_us": "200"})",
       R"(key "busy_poll_us": want a whole number, got string)"},
      {"replay filter as text", R"({"replay_filter": "false"})",
       R"(key "replay_filter": want true or false, got string)"},
      {"replay filter as number", R"({"replay_filter": 0})", R"(key "replay_filter")"},
      {"replay capacity of zero", R"({"replay_capacity": 0})",
       R"(key "replay_capacity": want a number of IVs from 1 to)"},
      {"replay capacity too large", R"({"replay_capacity": 100000000000})",
       R"(key "replay_capacity")"},
      {"replay capacity as text", R"({"replay_capacity": "1000"})", R"(key "replay_capacity")"},
      {"replay file as boolean", R"({"replay_file": true})", R"(key "replay_file": want a string)"},
      {"replay redis as number", R"({"replay_redis": 6379})",
       R"(key "replay_redis": want a string or an array of strings)"},
      {"replay redis by name", R"({"replay_redis": ["redis.example:6379"]})",
       R"(key "replay_redis": "redis.example:6379" is neither an IP address with a port)"},
      {"replay redis without port", R"({"replay_redis": "127.0.0.1"})", R"(key "replay_redis")"},
      {"replay redis without socket path", R"({"replay_redis": "unix:"})",
       R"(key "replay_redis": "unix:" names no socket path)"},
      {"replay redis without the filter",
       R"({"replay_filter": false, "replay_redis": "127.0.0.1:6379", "replay_redis_secret": "s"})",
       R"(key "replay_redis": requires "replay_filter": true)"},
      {"replay redis without a secret", R"({"replay_redis": "127.0.0.1:6379"})",
       R"(key "replay_redis_secret": must be given with "replay_redis")"},
      {"replay redis window of zero", R"({"replay_redis_window": 0})",
       R"(key "replay_redis_window": want a number from 1, got 0)"},
      {"replay redis timeout as text", R"({"replay_redis_timeout": "50ms"})",
       R"(key "replay_redis_timeout": want a whole number)"},
      {"replay redis fail mode unknown", R"({"replay_redis_fail": "shut"})",
       R"(key "replay_redis_fail": want "open" or "closed", got "shut")"},
      {"probe resistance as text", R"({"Probe_Resistance": "yes"})",
       R"(key "Probe_Resistance": want true or false)"},
      {"forbidden destinations as text", R"({"forbidden_destinations": "private"})",
       R"(key "forbidden_destinations": want an array of strings, got string)"},
      {"forbidden destination as number", R"({"forbidden_destinations": ["private", 10]})",
       "found number"},
      {"forbidden destination not a network", R"({"forbidden_destinations": ["10.0.0.0/33"]})",
       R"(key "forbidden_destinations": "10.0.0.0/33" is not a network)"},
      {"metrics as number", R"({"metrics": 9184})", R"(key "metrics": want a string)"},
      {"metrics without port", R"({"metrics": "127.0.0.1"})", R"(key "metrics": want host:port)"},
      {"metrics IPv6 unbracketed", R"({"metrics": "::1:9184"})", R"(key "metrics")"},
      {"metrics request time-out of 0", R"({"metrics_request_timeout": 0})",
       R"(key "metrics_request_timeout": want a number of seconds from 1 to 3600, got 0)"},
      {"metrics request time-out as text", R"({"metrics_request_timeout": "5"})",
       R"(key "metrics_request_timeout")"},
      {"metrics connections negative", R"({"metrics_connections": -1})",
       R"(key "metrics_connections": want a number of connections from 1 to 100000, got -1)"},
      {"DNS server as name", R"({"dns_servers": ["dns.example"]})",
       R"(key "dns_servers": "dns.example" is not an address or address:port)"},
      {"DNS server port zero", R"({"dns_servers": "[::1]:0"})", R"(key "dns_servers")"},
      {"DNS server port out of range", R"({"dns_servers": ["127.0.0.1:65536"]})",
       R"(key "dns_servers")"},
      {"DNS servers as number", R"({"dns_servers": 53})",
       R"(key "dns_servers": want a string or an array of strings, got number)"},
      {"DNS time-out of zero", R"({"dns_timeout": 0})",
       R"(key "dns_timeout": want a number of seconds from 1 to 3600, got 0)"},
      {"DNS time-out as text", R"({"dns_timeout": "5"})", R"(key "dns_timeout": want a whole)"},
      {"cache time to live of zero", R"({"dns_cache_max_ttl": 0})", R"(key "dns_cache_max_ttl")"},
      {"negative cache size", R"({"dns_cache_size": -1})",
       R"(key "dns_cache_size": want a number of names from 0 to 10000000, got -1)"},
      {"negative connect time-out", R"({"connect_timeout": -1})",
       R"(key "connect_timeout": invalid timeout -1: must not be negative)"},
      {"connect time-out as boolean", R"({"connect_timeout": true})", R"(key "connect_timeout")"},
      {"mode not one of the three", R"({"mode": "udp"})",
       R"(key "mode": want "tcp_only", "tcp_and_udp" or "udp_only", got "udp")"},
      {"mode as boolean", R"({"mode": true})", R"(key "mode": want a string, got boolean)"},
      {"udp time-out of zero", R"({"udp_timeout": 0})",
       R"(key "udp_timeout": want a number from 1, got 0)"},
      {"udp time-out as text", R"({"udp_timeout": "60"})", R"(key "udp_timeout")"},
      {"no associations", R"({"udp_max_associations": -5})",
       R"(key "udp_max_associations": want a number from 1, got -5)"},
      {"restricted replies as text", R"({"udp_restrict_replies": "yes"})",
       R"(key "udp_restrict_replies": want true or false)"},
      {"core as other text", R"({"core": "all"})",
       R"(key "core": want a whole number or "auto", got "all")"},
      {"core as fraction", R"({"core": 1.5})", R"(key "core": number 1.5 is not a whole)"},
      {"core as boolean", R"({"core": true})", R"(key "core": want a whole number, got boolean)"},
  };
  for (const Rejected &c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> config = ParseConfig(Write(c.content));
    // One bad key refuses the document as a whole: in the row with a good password and a textual
    // timeout, no record comes back with the password filled in.
    ASSERT_FALSE(config);
    // Searches for a fragment so that the rest of the wording may change; the full message is
    // printed when the fragment is not found.
    EXPECT_NE(config.error().message().find(c.inMessage), std::string::npos)
        << config.error().message();
    // This is the prefix the JSON library puts on its own exception texts. It must be gone from
    // what the user reads, also for plain syntax errors.
    EXPECT_EQ(config.error().message().find("[json.exception"), std::string::npos);
    // A file that exists but is wrong must not carry the code for an absent one, or LoadConfig
    // would ignore it and start from the options alone.
    EXPECT_NE(config.error().code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(ConfigFileTest, ReadsServiceSettings) {
  // Gives values that differ from the defaults checked at the end of this test, so a key that was
  // ignored would show up.
  Result<Config> config = ParseConfig(Write(R"({
    "shutdown_timeout": 30,
    "reuse_port": true,
    "proxy_protocol_from": ["10.0.0.0/8", "2001:db8::/32", "192.0.2.7"],
    "listen_address": "127.0.0.2",
    "outbound_address": ["::1", "127.0.0.3"],
    "prefer_ipv4": true,
    "busy_poll_us": 200
  })"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->BusyPollUs, 200);
  EXPECT_EQ(config->ShutdownTimeout, 30);
  EXPECT_TRUE(config->ReusePort);
  ASSERT_EQ(config->ProxyProtocolFrom.size(), 3u);
  EXPECT_EQ(config->ProxyProtocolFrom[2].Text(), "192.0.2.7/32");
  EXPECT_EQ(config->ListenAddress, asio::ip::make_address("127.0.0.2"));
  // The order of the list is kept, here IPv6 before IPv4. One address of each family is the most
  // the reader takes.
  EXPECT_EQ(config->OutboundAddress,
            (std::vector{asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.3")}));
  EXPECT_TRUE(config->PreferIPv4);

  // Both keys also accept a plain string, which counts as a list of one.
  Result<Config> single = ParseConfig(Write(R"({"outbound_address": "127.0.0.2",
                                               "proxy_protocol_from": "127.0.0.1"})"));
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(single->OutboundAddress, std::vector{asio::ip::make_address("127.0.0.2")});
  EXPECT_EQ(single->ProxyProtocolFrom.size(), 1u);

  // An empty object shows the defaults. ListenAddress is empty rather than some wildcard address,
  // so callers can tell that none was given.
  Result<Config> none = ParseConfig(Write("{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ShutdownTimeout, 0);
  EXPECT_FALSE(none->ReusePort);
  EXPECT_TRUE(none->ProxyProtocolFrom.empty());
  EXPECT_FALSE(none->ListenAddress);
  EXPECT_TRUE(none->OutboundAddress.empty());
  EXPECT_FALSE(none->PreferIPv4);
  EXPECT_EQ(none->BusyPollUs, 0);
}

TEST_F(ConfigFileTest, ReadsHowDestinationsAreReached) {
  // Covers the four spellings of a DNS server: IPv4 and IPv6, each with and without a port. The
  // cache size of 0 is a real value here, the lowest one accepted, and must not be mistaken for an
  // absent key.
  Result<Config> config = ParseConfig(Write(R"({
    "dns_servers": ["192.0.2.53", "192.0.2.54:5353", "2001:db8::53", "[2001:db8::54]:5353"],
    "dns_timeout": 2,
    "dns_cache_max_ttl": 60,
    "dns_cache_size": 0,
    "connect_timeout": 10
  })"));
  ASSERT_TRUE(config) << config.error().message();
  using asio::ip::make_address;
  using asio::ip::udp;
  // Port 53 is filled in where none is written. An IPv6 address needs brackets to carry a port,
  // because without them 2001:db8::53 is read as an address to its end, and its last group is not
  // a port.
  EXPECT_EQ(config->DnsServers, (std::vector<udp::endpoint>{
                                    {make_address("192.0.2.53"), 53},
                                    {make_address("192.0.2.54"), 5353},
                                    {make_address("2001:db8::53"), 53},
                                    {make_address("2001:db8::54"), 5353},
                                }));
  EXPECT_EQ(config->DnsTimeout, 2);
  EXPECT_EQ(config->DnsCacheMaxTtl, 60);
  EXPECT_EQ(config->DnsCacheSize, 0);
  EXPECT_EQ(config->ConnectTimeout, 10);

  // Absent keys give 5 seconds, 300 and 10000 names, whereas the connect time-out stays 0. These
  // defaults are non-zero, so they show that the reader does not simply leave such fields cleared.
  Result<Config> none = ParseConfig(Write("{}"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->DnsServers.empty());
  EXPECT_EQ(none->DnsTimeout, 5);
  EXPECT_EQ(none->DnsCacheMaxTtl, 300);
  EXPECT_EQ(none->DnsCacheSize, 10'000);
  EXPECT_EQ(none->ConnectTimeout, 0);
}

TEST_F(ConfigFileTest, HardeningKeysHaveSafeDefaultsAndAreRead) {
  // The replay filter is the one switch here that is on without being asked for; probe resistance,
  // the forbidden list and the shared Redis store have to be configured.
  Result<Config> defaults = ParseConfig(Write("{}"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->ReplayFilterEnabled);
  EXPECT_EQ(defaults->ReplayCapacity, 1'000'000);
  EXPECT_EQ(defaults->ReplayFile, "");
  EXPECT_FALSE(defaults->ProbeResistance);
  EXPECT_TRUE(defaults->ForbiddenDestinations.empty());
  EXPECT_TRUE(defaults->ReplayRedis.empty());
  EXPECT_EQ(defaults->ReplayRedisWindow, 3600);
  EXPECT_EQ(defaults->ReplayRedisTimeout, 50);
  EXPECT_FALSE(defaults->ReplayRedisFailClosed);

  // Turning the filter off is accepted as long as no replay_redis is given with it; the two
  // together are refused, as the table of rejected documents shows.
  Result<Config> config = ParseConfig(Write(R"({"replay_filter": false, "replay_capacity": 5,
    "replay_file": "/var/lib/velkaro/replay", "probe_resistance": true,
    "forbidden_destinations": ["private", "192.0.2.0/24"]})"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->ReplayFilterEnabled);
  EXPECT_EQ(config->ReplayCapacity, 5);
  EXPECT_EQ(config->ReplayFile, "/var/lib/velkaro/replay");
  EXPECT_TRUE(config->ProbeResistance);
  EXPECT_TRUE(config->ForbiddenDestinations.Forbids(asio::ip::make_address("192.0.2.7")));
  EXPECT_TRUE(config->ForbiddenDestinations.Forbids(asio::ip::make_address("10.1.2.3")));
  EXPECT_FALSE(config->ForbiddenDestinations.Forbids(asio::ip::make_address("192.0.3.7")));

  // Takes the three accepted forms of a server: IPv4 with port, bracketed IPv6 with port, and a
  // socket path after "unix:". The secret is part of the document because replay_redis is refused
  // without one.
  Result<Config> shared = ParseConfig(Write(R"({"replay_redis": ["127.0.0.1:6379", "[::1]:6380",
    "unix:/run/redis/r.sock"], "replay_redis_secret": "fleet", "replay_redis_window": 60,
    "replay_redis_timeout": 20, "replay_redis_fail": "closed"})"));
  ASSERT_TRUE(shared) << shared.error().message();
  // The servers stay text in the record, in the order and spelling of the file.
  EXPECT_EQ(shared->ReplayRedis,
            (std::vector<std::string>{"127.0.0.1:6379", "[::1]:6380", "unix:/run/redis/r.sock"}));
  EXPECT_EQ(shared->ReplayRedisSecret, "fleet");
  EXPECT_EQ(shared->ReplayRedisWindow, 60);
  EXPECT_EQ(shared->ReplayRedisTimeout, 20);
  // The file says "open" or "closed" and the record keeps a boolean: "closed" gives true, and an
  // absent key gives false, the same as "open".
  EXPECT_TRUE(shared->ReplayRedisFailClosed);

  // The command line's record never sets them: the file's stay.
  Config cmdConfig;
  cmdConfig.ReplayFilterEnabled = true;
  UpdateConfig(*config, cmdConfig);
  EXPECT_FALSE(config->ReplayFilterEnabled);
  EXPECT_EQ(config->ReplayFile, "/var/lib/velkaro/replay");
}

TEST_F(ConfigFileTest, UdpKeysDefaultToTcpOnlyAndAreRead) {
  // Without these keys a port serves TCP alone, so UDP has to be asked for through mode. The
  // time-out and the association limit have usable defaults because zero is refused for
  // udp_timeout and the limit has to be at least 1.
  Result<Config> defaults = ParseConfig(Write("{}"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Mode, PortMode::tcp_only);
  EXPECT_EQ(defaults->UdpTimeout, 60);
  EXPECT_EQ(defaults->UdpMaxAssociations, 4096);
  EXPECT_FALSE(defaults->UdpRestrictReplies);

  // Runs the same document once for each mode text. The other keys use values that differ from
  // their defaults, 5 instead of 60 and 2 instead of 4096, to prove they were read.
  for (const auto &[text, mode] :
       {std::pair{"tcp_only", PortMode::tcp_only}, std::pair{"tcp_and_udp", PortMode::tcp_and_udp},
        std::pair{"udp_only", PortMode::udp_only}}) {
    // Doubled braces are literal ones to fmt; the single pair in the middle takes the mode.
    Result<Config> config = ParseConfig(Write(fmt::format(R"({{"mode": "{}", "udp_timeout": 5,
      "udp_max_associations": 2, "udp_restrict_replies": true}})",
                                                          text)));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Mode, mode);
    EXPECT_EQ(config->UdpTimeout, 5);
    EXPECT_EQ(config->UdpMaxAssociations, 2);
    EXPECT_TRUE(config->UdpRestrictReplies);
  }
}

TEST_F(ConfigFileTest, MissingFileIsToldApart) {
  // The directory exists and the file does not, so the failure concerns the last part of the path
  // alone.
  Result<Config> config = ParseConfig((dir_ / "absent.json").string());
  ASSERT_FALSE(config);
  // Callers compare this code and not the message, since it decides whether the options may stand
  // in for the file.
  EXPECT_EQ(config.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(config.error().message(), "No such file or directory");
}

TEST_F(ConfigFileTest, DirectoryIsAnErrorNotMissing) {
  // A directory at the path is a mistake worth reporting: its code differs from the one for a
  // missing file, so it does not count as absent.
  Result<Config> directory = ParseConfig(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code(), std::errc::is_a_directory);

  // Here a regular file is used as if it were a directory. Nothing exists at that path either, yet
  // the system reports not_a_directory, and this too has to stay distinct from a missing file.
  Result<Config> throughFile = ParseConfig(Write("{}") + "/inner.json");
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error().code(), std::errc::not_a_directory);
}

TEST_F(ConfigFileTest, UnreadableFileIsAnError) {
  // Root may open a file whatever its mode bits say, so the read below would succeed and the test
  // would fail for no fault of the reader.
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind root";
  std::string path = Write("{}");
  // With no mode bits set even the owner cannot open the file. It can still be removed afterwards,
  // as deleting depends on the directory's permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  Result<Config> unreadable = ParseConfig(path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), std::errc::permission_denied);
}

// Stands for a parsed file with each field that the merge tests look at set to a recognisable
// value. It returns a new record on each call, so a test may change its copy and still compare
// with a fresh one.
Config fileConfig() {
  Config c;
  c.Server = "file.example";
  c.ServerPort = 8388;
  c.LocalPort = 1080;
  c.Password = "file-pw";
  c.Method = "rc4";
  c.PortPassword = {{"9000", "a"}};
  c.Timeout = 600;
  c.ServerPassword = {{"x", "y"}};
  c.LocalAddress = "127.0.0.2";
  return c;
}

TEST(UpdateConfigTest, SetOptionsWinAndTheRestStays) {
  // Leaves LocalPort unset on purpose, to see the file's 1080 survive among values that are
  // replaced.
  Config options;
  options.Server = json::array({"cmd.example"});
  options.ServerPort = 9000;
  options.Password = "cmd-pw";
  options.Method = "aes-128-cfb";
  // The per-port and per-server password tables come from the file alone. These entries are set to
  // show that the merge passes over them even when the options hold some.
  options.PortPassword = {{"1", "ignored"}};
  options.Timeout = 300;
  options.ServerPassword = {{"ignored"}};
  options.LocalAddress = "::1";

  Config merged = UpdateConfig(fileConfig(), options);
  // The value is replaced as a whole, including its kind: the file had a single text and the
  // result is the list from the options.
  EXPECT_EQ(merged.Server, json::array({"cmd.example"}));
  EXPECT_EQ(merged.ServerPort, 9000);
  EXPECT_EQ(merged.LocalPort, 1080);
  EXPECT_EQ(merged.Password, "cmd-pw");
  EXPECT_EQ(merged.Method, "aes-128-cfb");
  EXPECT_EQ(merged.PortPassword, fileConfig().PortPassword);
  EXPECT_EQ(merged.Timeout, 300);
  EXPECT_EQ(merged.ServerPassword, fileConfig().ServerPassword);
  EXPECT_EQ(merged.LocalAddress, "::1");
}

// Zero and empty text mean unset for most fields, but not for Timeout. The options here leave it
// at 0 and the file has 600, and the merged record gets 0, so whoever fills in the options must
// put the wanted default there.
TEST(UpdateConfigTest, UnsetOptionsKeepFileValuesButTimeoutAlwaysCopied) {
  struct Case {
    const char *name;
    json server;        // the options' Server
    std::string method; // the file's Method
    json wantServer;
    std::string wantMethod;
  };
  // An empty text as server counts as unset, while the number 0 is taken over, since its kind is
  // checked later by GetServerArray. The method "table" turns into an empty one, but the
  // comparison is exact, so "Table" passes through unchanged.
  const Case cases[] = {
      {"nothing set", json(), "rc4", "file.example", "rc4"},
      {"empty text server is no value", json(""), "rc4", "file.example", "rc4"},
      {"numeric server is a value", json(0), "rc4", json(0), "rc4"},
      {"table method emptied", json(), "table", "file.example", ""},
      {"other case of table kept", json(), "Table", "file.example", "Table"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that a method set for one row does not carry over to the next.
    Config file = fileConfig();
    file.Method = c.method;
    Config options;
    options.Server = c.server;
    Config merged = UpdateConfig(file, options);
    EXPECT_EQ(merged.Server, c.wantServer);
    EXPECT_EQ(merged.Method, c.wantMethod);
    EXPECT_EQ(merged.ServerPort, 8388);
    EXPECT_EQ(merged.Password, "file-pw");
    EXPECT_EQ(merged.LocalAddress, "127.0.0.2");
    EXPECT_EQ(merged.Timeout, 0);
  }
}

TEST(UpdateConfigTest, TableFromOptionsIsEmptiedToo) {
  // The file's method is rc4, so the empty result can come only from the option: "table" is
  // emptied after it has won over the file, not skipped as if unset.
  Config options;
  options.Method = "table";
  EXPECT_EQ(UpdateConfig(fileConfig(), options).Method, "");
}

TEST_F(ConfigFileTest, LoadConfigMergesTheOptionsOverTheFileOrStandsInForIt) {
  // Password and timeout are in both sources and the method is in the file alone, so one merge
  // shows an override and a value that stays.
  Config options;
  options.Password = "cmd-pw";
  options.Timeout = 300;
  const std::string path = Write(R"({"password": "file-pw", "method": "rc4", "timeout": 9})");

  Result<Config> merged = LoadConfig(path, options);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->Password, "cmd-pw");
  EXPECT_EQ(merged->Method, "rc4");
  EXPECT_EQ(merged->Timeout, 300);

  // Changed from 300 so that the next result cannot be confused with the first merge.
  options.Timeout = 7;
  // An absent file is no failure here: the options become the configuration. The method is then
  // empty, which shows that nothing from the earlier document is left.
  Result<Config> alone = LoadConfig((dir_ / "absent.json").string(), options);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(alone->Password, "cmd-pw");
  EXPECT_EQ(alone->Method, "");
  EXPECT_EQ(alone->Timeout, 7);

  // A file that exists but does not parse ends the load even though the options could stand alone;
  // otherwise a typing mistake would silently drop the user's settings.
  Result<Config> broken = LoadConfig(Write("{"), options);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().code(), std::errc::no_such_file_or_directory);
}

// Server may hold any JSON value, so this is where its kind is settled. Nothing or an empty list
// gives no servers and is not an error, and one text becomes a list of one.
TEST(GetServerArrayTest, ListsTextsOrNamesTheWrongKind) {
  struct Case {
    const char *name;
    json server;
    std::vector<std::string> want;
    const char *error; // null when the call succeeds
  };
  // The message names the kind of the whole value, not of the element at fault: a list holding "a"
  // and 1 is reported as array.
  const Case cases[] = {
      {"absent", json(), {}, nullptr},
      {"one text", "a.example", {"a.example"}, nullptr},
      {"list of texts", json::array({"a", "b"}), {"a", "b"}, nullptr},
      {"empty list", json::array(), {}, nullptr},
      {"number", 42, {}, "Config.Server type error number"},
      {"boolean", true, {}, "Config.Server type error boolean"},
      {"object", json::object({{"a", "b"}}), {}, "Config.Server type error object"},
      {"list with a number", json::array({"a", 1}), {}, "Config.Server type error array"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Server = c.server;
    Result<std::vector<std::string>> servers = config.GetServerArray();
    // The null pointer selects the branch; in rows that expect an error, want is left empty and is
    // not looked at.
    if (c.error == nullptr) {
      ASSERT_TRUE(servers) << servers.error().message();
      EXPECT_EQ(*servers, c.want);
    } else {
      ASSERT_FALSE(servers);
      EXPECT_EQ(servers.error().message(), c.error);
    }
  }
}

// Pins down the split of work: ParseConfig stores the server value without checking its kind, and
// the error comes when the list is asked for. Callers therefore have to check the result of
// GetServerArray even after a successful parse.
TEST_F(ConfigFileTest, ServerGivenAsNumberIsAcceptedButNotAList) {
  Result<Config> config = ParseConfig(Write(R"({"server": 42})"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->GetServerArray());
}

// The reader's keys and the file format's page, both ways: a key added to the reader must be
// described, and the page must not describe a key nobody reads.
TEST(ConfigKeysTest, ManualPageDescribesEveryKeyTheReaderKnows) {
  // The path starts from the source directory given at build time, so the test does not depend on
  // where it is run from.
  const std::filesystem::path page =
      std::filesystem::path(VELKARO_SOURCE_DIR) / "dist" / "velkaro-config.5";
  std::ifstream text(page);
  // Without this an unreadable page would look like one that describes nothing, and each key would
  // be reported as undocumented.
  ASSERT_TRUE(text) << page;
  // The KEYS section lists each key as ".It Ic key" (or several, ".It Ic a , b").
  std::set<std::string> described;
  bool inKeys = false;
  for (std::string line; std::getline(text, line);) {
    // Each section heading sets the flag anew, so the KEYS section ends at the next ".Sh " line
    // and list items of other sections are not taken for keys.
    if (line.starts_with(".Sh "))
      inKeys = line == ".Sh KEYS";
    if (!inKeys || !line.starts_with(".It Ic "))
      continue;
    // Drops the macro and splits the rest at white space: ".It Ic a , b" gives a, the comma and b,
    // and the comma is skipped. A comma therefore has to stand alone on the page, since "a," would
    // be stored as a key of that name.
    std::istringstream words(line.substr(std::string_view(".It Ic ").size()));
    for (std::string word; words >> word;)
      if (word != ",")
        described.insert(word);
  }
  const std::vector<std::string> keys = ConfigKeys();
  // An empty list would let the first loop pass without checking anything.
  ASSERT_FALSE(keys.empty());
  // Uses EXPECT so that one run names all the missing keys instead of stopping at the first.
  for (const std::string &key : keys)
    EXPECT_TRUE(described.contains(key))
        << "the configuration reader knows the key \"" << key << "\" but " << page
        << " does not describe it: add \".It Ic " << key
        << "\" with its meaning to the list under \".Sh KEYS\", and the key to README.md's Keys";
  // The other direction: a key that was removed or renamed in the reader but left on the page is
  // caught here, as is a misspelt one.
  for (const std::string &key : described)
    EXPECT_TRUE(std::find(keys.begin(), keys.end(), key) != keys.end())
        << page << " describes the key \"" << key
        << "\", which the configuration reader does not know";
}

} // namespace
} // namespace velkaro
