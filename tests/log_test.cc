#include "velkaro/log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>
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

} // namespace
} // namespace velkaro
