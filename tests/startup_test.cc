/*
 * Checks how settleConfig merges command-line options with an optional JSON file, and how
 * unifyPortPassword turns a single port and password into a port map. A table of cases drives the
 * first test: each row's file is written, or left absent, at one path in a fresh temporary
 * directory, then the merged method, port map and time-out are compared with the row. The second
 * test calls unifyPortPassword on records built in place, and looks at both the error it returns
 * and the record it leaves behind.
 */
#include "velkaro-server/startup.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "velkaro-server/portpassword.h"

namespace velkaro::server {
namespace {

using namespace std::chrono_literals;
using PortMap = std::map<std::string, std::string>;

// The record the command line gives before any option: only -t has a default.
Config options(auto change) {
  Config c;
  c.Timeout = 300;
  // Runs after the default is set, so a case may replace it: a lambda that sets Timeout to 0
  // yields 0, not 300.
  change(c);
  return c;
}

struct Case {
  const char *name;
  const char *file; // null: no configuration file
  Config cmdConfig;
  std::string method;
  PortMap portPassword;
  std::chrono::seconds timeout;
  // Kept apart from the value because a Timeout of 300 looks the same whether typed or defaulted.
  // Two rows share one file and the same options, differ in this flag, and expect 600s and 300s.
  bool timeoutGiven = false; // -t on the command line
};

// The settled record is what the listeners and the reload start from, so check it whole.
TEST(SettleConfigTest, MergesOptionsOverTheFile) {
  const Case cases[] = {
      {"options alone", nullptr, options([](Config &c) {
         c.ServerPort = 9000;
         c.Password = "secret";
       }),
       "aes-256-cfb", PortMap{{"9000", "secret"}}, 300s},
      {"table option without a file", nullptr, options([](Config &c) {
         c.ServerPort = 9000;
         c.Password = "secret";
         // As an option "table" is kept, whereas the same method in a file, further down, must
         // settle as aes-256-cfb.
         c.Method = "table";
       }),
       "table", PortMap{{"9000", "secret"}}, 300s},
      {"no time-out option without a file", nullptr, options([](Config &c) {
         // The port goes into the map as text, sign included, so the expected key is "-5".
         c.ServerPort = -5;
         c.Password = "secret";
         c.Timeout = 0;
       }),
       "aes-256-cfb", PortMap{{"-5", "secret"}}, 0s, true},
      {"file's time-out applies without -t",
       R"({"server_port": 9000, "password": "x", "timeout": 600})", options([](Config &) {}),
       "aes-256-cfb", PortMap{{"9000", "x"}}, 600s},
      {"file's time-out of none applies without -t",
       R"({"server_port": 9000, "password": "x", "timeout": 0})", options([](Config &) {}),
       "aes-256-cfb", PortMap{{"9000", "x"}}, 0s},
      {"a file without a time-out keeps the option's default",
       R"({"server_port": 9000, "password": "x", "timeout": null})", options([](Config &) {}),
       "aes-256-cfb", PortMap{{"9000", "x"}}, 300s},
      {"-t given wins over the file's time-out, even at its default",
       R"({"server_port": 9000, "password": "x", "timeout": 600})", options([](Config &) {}),
       "aes-256-cfb", PortMap{{"9000", "x"}}, 300s, true},
      {"file's table method becomes the default",
       R"({"server_port": 9000, "password": "x", "method": "table"})", options([](Config &) {}),
       "aes-256-cfb", PortMap{{"9000", "x"}}, 300s},
      {"method option wins", R"({"server_port": 9000, "password": "x", "method": "rc4"})",
       options([](Config &c) {
         c.Method = "aes-128-cfb";
         c.Timeout = 0;
       }),
       "aes-128-cfb", PortMap{{"9000", "x"}}, 0s, true},
      {"file's method kept", R"({"server_port": 9000, "password": "x", "method": "rc4-md5"})",
       options([](Config &) {}), "rc4-md5", PortMap{{"9000", "x"}}, 300s},
      {"port and password options over the file", R"({"server_port": 1, "password": "x"})",
       options([](Config &c) {
         c.ServerPort = 2;
         c.Password = "y";
       }),
       "aes-256-cfb", PortMap{{"2", "y"}}, 300s},
      {"port map only from the file", R"({"port_password": {"9000": "a", "9001": "b"}})",
       options([](Config &c) {
         // Port 7 and its password must leave no entry: the file's map replaces the single pair
         // instead of being joined with it.
         c.ServerPort = 7;
         c.Password = "y";
       }),
       "aes-256-cfb", PortMap{{"9000", "a"}, {"9001", "b"}}, 300s},
  };

  std::string pattern = (std::filesystem::temp_directory_path() / "velkaro-startup-XXXXXX");
  // mkdtemp overwrites the six X characters in place, so the directory's name can be taken from
  // pattern only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path dir = pattern;
  const std::string configFile = (dir / "config.json").string();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one path, so the previous file has to go; otherwise a row with a null file would
    // read its predecessor's settings.
    std::filesystem::remove(configFile);
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before settleConfig reads it.
    if (c.file != nullptr)
      std::ofstream(configFile) << c.file;
    std::optional<Config> settled = settleConfig(configFile, c.cmdConfig, c.timeoutGiven);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->Method, c.method);
    EXPECT_EQ(settled->PortPassword, c.portPassword);
    EXPECT_EQ(std::chrono::seconds(settled->Timeout), c.timeout);
  }
  std::filesystem::remove_all(dir);
}

TEST(UnifyPortPasswordTest, BuildsTheMapOnlyFromBothPortAndPassword) {
  Config single;
  single.ServerPort = 8388;
  single.Password = "pw";
  // False means success here: an Error converts to true when it holds a failure.
  EXPECT_FALSE(unifyPortPassword(single));
  EXPECT_EQ(single.PortPassword, (PortMap{{"8388", "pw"}}));

  Config mapped;
  mapped.ServerPort = 8388;
  mapped.PortPassword = {{"9000", "a"}};
  EXPECT_FALSE(unifyPortPassword(mapped));
  EXPECT_EQ(mapped.PortPassword, (PortMap{{"9000", "a"}}));
  EXPECT_EQ(mapped.ServerPort, 8388) << "the unused values stay in the record";

  Config portOnly;
  portOnly.ServerPort = 8388;
  Error error = unifyPortPassword(portOnly);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "not enough options");
  EXPECT_TRUE(portOnly.PortPassword.empty());
}

} // namespace
} // namespace velkaro::server
