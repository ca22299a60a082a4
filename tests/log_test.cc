/*
 * Captures what the log writes and matches the whole text against a regular expression, so a
 * missing, extra or misordered line fails. The plain tests cover timestamps, line ends and the
 * debug switch. The fixture's tests set JOURNAL_STREAM to a device:inode pair, point the log at
 * the capture and look for a <n> priority before each line. That variable belongs to the whole
 * process, so the fixture clears it after each test.
 */
#include "velkaro/log.h"

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/logcapture.h"

namespace velkaro {
namespace {

using velkaro::test::LogCapture;

TEST(LogTest, OrdinaryLineHasDateTimeAndOneNewline) {
  LogCapture capture;
  log::Printf("server listening port {} ...\n", "8388");
  log::Println("creating cipher for port:", "8388");
  std::string text = capture.Drain();
  std::regex lines(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} server listening port 8388 \.\.\.
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} creating cipher for port: 8388
)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(LogTest, DebugLineOnlyWhenSwitchIsOn) {
  LogCapture capture;
  DebugLog(false).Println("write:", "broken pipe");
  DebugLog(true).Printf("piping {}<->{}", "a", "b");
  DebugLog(true).Println("write:", 42);
  std::string text = capture.Drain();
  std::regex lines(R"(\[DEBUG\] \d{2}:\d{2}:\d{2} piping a<->b
\[DEBUG\] \d{2}:\d{2}:\d{2} write: 42
)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// JOURNAL_STREAM naming the log's own descriptor, another file, or nothing a number reads.
class JournalPrefixTest : public ::testing::Test {
protected:
  // Runs even after a failed assertion, so the variable cannot reach a later test in the same
  // process.
  ~JournalPrefixTest() override { ::unsetenv("JOURNAL_STREAM"); }

  static std::string streamOf(int fd) {
    struct stat file {};
    EXPECT_EQ(::fstat(fd, &file), 0);
    return fmt::format("{}:{}", file.st_dev, file.st_ino);
  }

  // Every priority once, through the log's output once JOURNAL_STREAM is set to stream.
  static std::string written(const std::function<std::string(int fd)> &stream) {
    LogCapture capture;
    ::setenv("JOURNAL_STREAM", stream(capture.fd()).c_str(), 1);
    // The capture has to exist before the variable can name its descriptor, and the log is handed
    // that descriptor with the variable already set.
    SetLogOutput(capture.fd());
    log::Errorf("error listening port {}: {}\n", 1, "in use");
    log::Warnln("error getting request", "A", "B", "EOF");
    log::Println("password updated");
    DebugLog(true).Println("piping");
    return capture.Drain();
  }
};

TEST_F(JournalPrefixTest, EachLineStartsWithItsPriorityWhenTheOutputIsTheJournal) {
  const std::string text = written(streamOf);
  const std::regex lines(R"(<3>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error listening port 1: in use
<4>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error getting request A B EOF
<6>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} password updated
<7>\[DEBUG\] \d{2}:\d{2}:\d{2} piping
)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(JournalPrefixTest, NoPrefixWhenTheJournalIsAnotherFileOrUnreadable) {
  // Three lines must start with a digit and hold no '<', and the fourth must start with [DEBUG],
  // so a prefix on any line breaks the match.
  const std::regex plain(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^<\n]+\n){3}\[DEBUG\] [^\n]+\n)");
  // If a pair were 2049:12, the first three would give 2049:127 (from standard input), 2049:12x
  // and :12, which lacks its device.
  const std::function<std::string(int)> streams[] = {
      [](int) { return streamOf(STDIN_FILENO) + "7"; },
      [](int fd) { return streamOf(fd) + "x"; },
      [](int fd) { return streamOf(fd).substr(streamOf(fd).find(':')); },
      [](int) { return std::string(); },
  };
  for (const auto &stream : streams) {
    const std::string text = written(stream);
    EXPECT_TRUE(std::regex_match(text, plain)) << text;
  }
  ::unsetenv("JOURNAL_STREAM");
  LogCapture capture;
  log::Errorf("error listening port {}: {}\n", 1, "in use");
  EXPECT_EQ(capture.Drain().find('<'), std::string::npos);
}

} // namespace
} // namespace velkaro
