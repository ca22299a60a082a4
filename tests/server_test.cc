/*
 * Checks that applying a configuration stores its time-outs in readTimeout and requestTimeout, the
 * second taking the value of the first when it is not given.
 */
#include "velkaro-server/server.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "velkaro/timeouts.h"

namespace velkaro::server {
namespace {

using namespace std::chrono_literals;

TEST(ApplyConfig, SetsTheTimeOutsTheRequestsFollowingTheReadsUnlessGiven) {
  // Both time-outs outlive the server object, so they are saved here and put back at the end for
  // later tests.
  const std::chrono::nanoseconds savedRead = readTimeout.load();
  const std::chrono::nanoseconds savedRequest = requestTimeout.load();
  Server server("config.json", DebugLog(false));
  auto apply = [&](std::int64_t timeout, std::optional<std::int64_t> request) {
    auto config = std::make_shared<Config>();
    config->Timeout = timeout;
    config->RequestTimeout = request;
    server.applyConfig(config);
    EXPECT_EQ(server.config(), config);
  };
  apply(30, std::nullopt);
  EXPECT_EQ(readTimeout.load(), 30s);
  EXPECT_EQ(requestTimeout.load(), 30s);
  apply(30, 4);
  EXPECT_EQ(readTimeout.load(), 30s);
  EXPECT_EQ(requestTimeout.load(), 4s);
  // Zero counts as given: it is stored as 0s, not replaced by the 30s.
  apply(30, 0);
  EXPECT_EQ(requestTimeout.load(), 0s);
  readTimeout.store(savedRead);
  requestTimeout.store(savedRequest);
}

} // namespace
} // namespace velkaro::server
