/*
 * Checks how a client configuration is turned into settings: which keys are needed, which defaults
 * apply, what wins when two kinds of server keys are given, and the reason returned on refusal.
 * The tests of clientSettings start from the valid configuration of singleServer and change it, so
 * a different result can be put down to that change. The last test takes the splitting of one host
 * and port text by itself.
 */
#include "velkaro-client/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkaro::client {
namespace {

using nlohmann::json;

// Holds just the keys that clientSettings insists on: the refusal cases below spoil them one by
// one. Method and local address are left out, so they come back as defaults.
Config singleServer() {
  Config c;
  c.Server = "192.0.2.1";
  c.ServerPort = 8388;
  c.Password = "pw";
  c.LocalPort = 1080;
  return c;
}

TEST(ClientSettingsTest, SingleServerKeysWithDefaults) {
  Result<Settings> s = clientSettings(singleServer());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->method, "aes-256-cfb");
  EXPECT_EQ(s->local, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1080));
  ASSERT_EQ(s->servers.size(), 1u);
  EXPECT_EQ(s->servers[0].host, "192.0.2.1");
  EXPECT_EQ(s->servers[0].port, 8388);
  EXPECT_EQ(s->servers[0].password, "pw");
}

TEST(ClientSettingsTest, EveryAddressOfTheServerListInItsOrder) {
  Config c = singleServer();
  c.Server = json::array({"b.example", "[2001:db8::1]", "192.0.2.1"});
  c.LocalAddress = "::1";
  c.Method = "chacha20";
  Result<Settings> s = clientSettings(c);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->servers.size(), 3u);
  EXPECT_EQ(s->servers[0].host, "b.example");
  EXPECT_EQ(s->servers[1].host, "2001:db8::1");
  EXPECT_EQ(s->servers[2].host, "192.0.2.1");
  EXPECT_EQ(s->method, "chacha20");
  EXPECT_EQ(s->local.address(), asio::ip::make_address("::1"));
}

TEST(ClientSettingsTest, ServerPasswordWinsOverTheSingleServerKeys) {
  Config c = singleServer();
  c.ServerPassword = {{"a.example:9000", "first"}, {"[::1]:9001", "second"}};
  ::testing::internal::CaptureStderr();
  Result<Settings> s = clientSettings(c);
  // The text is compared whole, so the notice has to come just once and with nothing else on
  // standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "given server_password, ignore server, server_port and password option\n");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->servers.size(), 2u);
  EXPECT_EQ(s->servers[0].host, "a.example");
  EXPECT_EQ(s->servers[0].port, 9000);
  EXPECT_EQ(s->servers[0].password, "first");
  EXPECT_EQ(s->servers[1].host, "::1");
  EXPECT_EQ(s->servers[1].port, 9001);
  EXPECT_EQ(s->servers[1].password, "second");
}

TEST(ClientSettingsTest, RefusesWhatCannotBeServedWithTheReason) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing; they get the
    // configuration to spoil as their argument.
    void (*change)(Config &);
    const char *message;
  };
  const Case cases[] = {
      {"no server", [](Config &c) { c.Server = json(); },
       "must specify server address, server port and password"},
      {"no server port", [](Config &c) { c.ServerPort = 0; },
       "must specify server address, server port and password"},
      {"no password", [](Config &c) { c.Password.clear(); },
       "must specify server address, server port and password"},
      {"server port too large", [](Config &c) { c.ServerPort = 65536; },
       "invalid server port 65536"},
      {"server of the wrong kind", [](Config &c) { c.Server = 42; }, "Config.Server type error"},
      {"no local port", [](Config &c) { c.LocalPort = 0; }, "must specify local port"},
      {"negative local port", [](Config &c) { c.LocalPort = -1; }, "invalid local port -1"},
      {"local address a name", [](Config &c) { c.LocalAddress = "localhost"; },
       R"(invalid local address "localhost")"},
      {"unknown method", [](Config &c) { c.Method = "rot13"; },
       "Unsupported encryption method: rot13"},
      {"server_password entry of one text", [](Config &c) { c.ServerPassword = {{"a:1"}}; },
       R"(server_password entry 1: want ["host:port", "password"])"},
      {"server_password address without port",
       [](Config &c) {
         // The first entry is well formed, so the error has to come from the second, whose address
         // the message names.
         c.ServerPassword = {{"a:1", "x"}, {"b", "y"}};
       },
       R"(invalid server address "b": want host:port)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a key spoiled by one case does not reach the next.
    Config config = singleServer();
    c.change(config);
    ::testing::internal::CaptureStderr();
    Result<Settings> s = clientSettings(config);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s);
    // Looks for the expected text inside the message, so the message may say more around it.
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << s.error().message();
  }
}

TEST(SplitServerAddressTest, TakesHostAndPortOrSaysWhy) {
  struct Case {
    const char *address;
    const char *host; // null: refused
    std::uint16_t port;
  };
  // Ports have to lie in 1 to 65535, so 0 and 65536 are refused just outside either end.
  // 2001:db8::1:443 is refused without brackets, since 443 could be the last group of the address
  // as well as a port.
  const Case cases[] = {
      {"192.0.2.1:8388", "192.0.2.1", 8388},
      {"name.example:1", "name.example", 1},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"2001:db8::1:443", nullptr, 0},
      {"name.example", nullptr, 0},
      {":8388", nullptr, 0},
      {"name:0", nullptr, 0},
      {"name:65536", nullptr, 0},
      {"name:8x", nullptr, 0},
      {"name:", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[192.0.2.1]:8388", nullptr, 0}, // brackets hold an IPv6 address, as everywhere
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    Result<ServerSetting> s = splitServerAddress(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
  }
}

} // namespace
} // namespace velkaro::client
