#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkaro/encrypt.h"

namespace velkaro::client {

// The tunnel servers in the configured order, with what their failures taught. The client runs
// on one thread, so nothing here takes a lock.
//
// A server that failed to connect backs off: it is tried after the others, for one second after
// its first failure and twice as long after each failure that follows a back-off, up to a
// minute; once it answers it is first again. Failures while it already backs off (the other
// connections that tried it at the same time) do not lengthen the back-off.
class ServerList {
public:
  using Clock = std::chrono::steady_clock;

  struct Server {
    std::string address; // host:port, for the logs
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<Cipher> cipher; // the template every connection copies
  };

  explicit ServerList(std::vector<Server> servers);

  // The order in which to try the servers now: those not backing off as configured, then those
  // backing off, the one that comes back first first.
  std::vector<std::size_t> Order(Clock::time_point now) const;
  // True when this failure starts or lengthens a back-off, which is worth a log line.
  bool Failed(std::size_t i, Clock::time_point now);
  void Answered(std::size_t i);
  // A tunnel through server i ended without a byte from it, as a server does that cannot
  // decrypt the request: true when that is worth telling now, at most once a minute per server.
  bool Unanswered(std::size_t i, Clock::time_point now);

  const Server &operator[](std::size_t i) const { return servers_[i]; }
  std::size_t size() const { return servers_.size(); }

private:
  struct Health {
    Clock::time_point retryAt; // backs off until then
    Clock::duration backoff{}; // zero while it answers
  };

  std::vector<Server> servers_;
  std::vector<Health> health_;
  std::vector<std::optional<Clock::time_point>> toldUnanswered_;
};

inline constexpr std::chrono::seconds firstBackoff{1};
inline constexpr std::chrono::seconds maxBackoff{60};
inline constexpr std::chrono::seconds unansweredEvery{60};

} // namespace velkaro::client
