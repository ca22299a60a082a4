#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

struct redisContext;

namespace velkaro::test {

// A redis-server of the test's own: its own directory, nothing saved, on a free loopback port
// or on a unix socket in that directory. Stopped by its PID, and at the end.
class RedisServer {
public:
  enum class Listen { loopbackPort, unixSocket };
  explicit RedisServer(Listen listen = Listen::unixSocket);
  RedisServer(const RedisServer &) = delete;
  RedisServer &operator=(const RedisServer &) = delete;
  ~RedisServer() { Stop(); }

  // As "replay_redis" names it: "127.0.0.1:port" or "unix:/path".
  const std::string &address() const { return address_; }

  // Starts it again, empty, at the same address; each waits until the server is ready or gone.
  void Start();
  void Stop();
  // SIGSTOP and SIGCONT: the server holds its connections but answers nothing meanwhile.
  void Pause();
  void Resume();

  // One command over a connection of its own: the reply's text, or its number as text, or an
  // array's elements so, between spaces; nullopt when the server did not answer within a second.
  std::optional<std::string> Command(const std::vector<std::string> &args) const;
  // The same for a command formatted for the wire as it is.
  std::optional<std::string> Formatted(std::string_view command) const;
  // A number of a section of INFO, such as "used_memory" of "memory".
  std::optional<std::int64_t> Info(const std::string &section, const std::string &field) const;

private:
  // What send gets back over a connection of its own, as Command gives it.
  std::optional<std::string> reply(const std::function<void *(redisContext &)> &send) const;

  TempDir dir_{"velkaro-redis"};
  Listen listen_;
  std::uint16_t port_ = 0;
  std::string address_;
  std::unique_ptr<Process> process_;
};

} // namespace velkaro::test
