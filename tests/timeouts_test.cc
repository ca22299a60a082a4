#include "velkaro/timeouts.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

using namespace std::chrono_literals;

TEST(ReadTimeoutTest, SaturatesInsteadOfWrapping) {
  const std::chrono::nanoseconds saved = readTimeout.load();
  storeReadTimeout(INT64_MAX);
  EXPECT_EQ(readTimeout.load(), std::chrono::nanoseconds::max());
  storeReadTimeout(INT64_MIN);
  EXPECT_EQ(readTimeout.load(), std::chrono::nanoseconds::min());
  storeReadTimeout(-5);
  EXPECT_EQ(readTimeout.load(), -5s);
  storeReadTimeout(0);
  EXPECT_EQ(readTimeout.load(), 0s);
  readTimeout.store(saved);
}

} // namespace
} // namespace velkaro
