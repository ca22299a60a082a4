#include "velkaro/log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velkaro {
namespace {

// Captures what the log writes by pointing it at a pipe.
class LogCapture {
public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    SetLogOutput(fds_[1]);
  }
  ~LogCapture() {
    SetLogOutput(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string Drain() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<size_t>(n));
    return text;
  }

private:
  int fds_[2] = {-1, -1};
};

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

} // namespace
} // namespace velkaro
