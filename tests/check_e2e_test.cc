// velkaro-check on good and broken files: what it prints and how it exits.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/binaries.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using velkaro::test::Process;
using velkaro::test::TempDir;

// The -1 differs from every exit code the tests expect, so a result that was not filled in cannot
// pass.
struct Checked {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the checker inside dir, so a relative file name is found there and shows up in the messages
// as it was given. A checker that has not exited after 10 seconds yields -1. The output is read
// after the wait, when a checker that exited has written all of it.
Checked check(const TempDir &dir, const std::string &file) {
  Process checker(velkaro::test::CheckBinary(), {"-c", file}, dir.path());
  std::optional<velkaro::test::ExitStatus> status = checker.WaitExit(10s);
  return {status ? status->exitCode : -1, checker.Stdout(), checker.Stderr()};
}

TEST(CheckTest, PrintsValidOrTheLineAReloadWouldLog) {
  struct Case {
    const char *name;
    const char *content; // nullptr: no file
    int exitCode;
    Matcher<std::string> out;
    Matcher<std::string> err;
  };
  // Most refusals start with this text. The file without a port does not: its message is a line of
  // its own.
  const std::string refused = "error parsing config file config.json to update password: ";
  // Success writes to stdout alone and refusal to stderr alone. The text that is not JSON is 21
  // characters long, so column 22 is just past its end; HasSubstr leaves the parser's further
  // words open. In the port maps a single bad entry refuses the file, even beside a good one like
  // 8388.
  const Case cases[] = {
      {"port map", R"({"port_password": {"8388": "a", "8389": "b"}, "method": "chacha20"})", 0,
       Eq("configuration file config.json is valid\n"), IsEmpty()},
      {"single port", R"({"server_port": 8388, "password": "a"})", 0,
       Eq("configuration file config.json is valid\n"), IsEmpty()},
      {"not JSON", R"({"server_port": 8388,)", 1, IsEmpty(),
       HasSubstr(refused + "parse error at line 1, column 22: ")},
      {"wrong kind", R"({"server_port": "8388", "password": "a"})", 1, IsEmpty(),
       Eq(refused + "key \"server_port\": want a whole number, got string\n")},
      {"unknown method", R"({"server_port": 8388, "password": "a", "method": "rot13"})", 1,
       IsEmpty(), Eq(refused + "Unsupported encryption method: rot13\n")},
      {"no port", R"({"method": "chacha20"})", 1, IsEmpty(),
       Eq("must specify both port and password\n")},
      {"port no number", R"({"port_password": {"8388": "a", "83x8": "b"}})", 1, IsEmpty(),
       Eq(refused + "key \"port_password\": invalid port \"83x8\"\n")},
      {"port too large", R"({"port_password": {"65536": "a"}})", 1, IsEmpty(),
       Eq(refused + "key \"port_password\": invalid port \"65536\"\n")},
      {"missing file", nullptr, 1, IsEmpty(), HasSubstr(refused + "No such file or directory")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps an earlier config.json from being found by the case that
    // needs the file to be missing.
    TempDir dir("velkaro-check");
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the checker starts.
    if (c.content != nullptr)
      std::ofstream(dir / "config.json") << c.content;
    const Checked checked = check(dir, "config.json");
    EXPECT_EQ(checked.exitCode, c.exitCode);
    EXPECT_THAT(checked.out, c.out);
    EXPECT_THAT(checked.err, c.err);
  }
}

TEST(CheckTest, BadOptionPrintsItsUsage) {
  // The folder stays empty: exit code 2 must come from the unknown option, since a missing file
  // would give 1.
  TempDir dir("velkaro-check");
  Process checker(velkaro::test::CheckBinary(), {"-x"}, dir.path());
  std::optional<velkaro::test::ExitStatus> status = checker.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 2);
  EXPECT_THAT(checker.Stderr(), HasSubstr("  -c=\"config.json\": specify config file\n"));
}

} // namespace
} // namespace velkaro
