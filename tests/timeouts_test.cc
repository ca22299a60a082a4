#include "velkaro/timeouts.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

using namespace std::chrono_literals;

TEST(TimeoutOfTest, TooLargeToRepresentMeansNone) {
  EXPECT_EQ(timeoutOf(INT64_MAX), 0s);
  EXPECT_EQ(timeoutOf(9'300'000'000), 0s);
  // A deadline is now plus the time-out: the largest one kept still leaves room for now.
  EXPECT_GT(timeoutOf(4'000'000'000), 0s);
  EXPECT_LT(timeoutOf(4'000'000'000), std::chrono::nanoseconds::max() / 2);
  EXPECT_EQ(timeoutOf(300), 300s);
  EXPECT_EQ(timeoutOf(0), 0s);
}

// The request's time-out is the read time-out unless the record gives its own.
TEST(TimeoutOfTest, RequestTimeoutFollowsTheReadTimeoutUnlessGiven) {
  Config settings;
  settings.Timeout = 30;
  EXPECT_EQ(readTimeoutOf(settings), 30s);
  EXPECT_EQ(requestTimeoutOf(settings), 30s);
  settings.RequestTimeout = 4;
  EXPECT_EQ(readTimeoutOf(settings), 30s);
  EXPECT_EQ(requestTimeoutOf(settings), 4s);
  settings.RequestTimeout = 0;
  EXPECT_EQ(requestTimeoutOf(settings), 0s);
}

} // namespace
} // namespace velkaro
